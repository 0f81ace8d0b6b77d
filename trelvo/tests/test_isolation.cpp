// What a slow or stopped peer costs the others, what send() reports, and the
// namesake report: real Fast DDS participants in one process, in the private
// network namespace of the test process, each test on its own domain.
#include "support.h"
#include "trelvo/lease.h"

#include <trelvo/Trelvo.h>

#include "message_codec.h"
#include "message_type.h"
#include "outbox.h"
#include "topic_qos.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using trelvo_test::Collector;
using trelvo_test::LogLines;
namespace fdds = eprosima::fastdds::dds;

namespace {

constexpr uint16_t kLease = trelvo::LEASE_MS;
using Status = trelvo::Result::Status;

// A gate that a callback waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool wait_for_waiter(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Sequence numbers in the first 4 payload bytes.
std::vector<uint8_t> numbered(uint32_t i) {
    return {
        uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0xC0, 0xFF, 0xEE, 0x00};
}
uint32_t number_of(const std::vector<uint8_t>& p) {
    return uint32_t(p.at(0)) << 24 | uint32_t(p.at(1)) << 16 | uint32_t(p.at(2)) << 8 | p.at(3);
}

// Percentiles of publish-call durations, for the test's figures.
struct Latencies {
    std::vector<double> us;
    void add(std::chrono::steady_clock::duration d) {
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    double pct(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1, std::size_t(p * double(us.size())))];
    }
    void print(const char* label) {
        std::printf("publish latency, %s: n=%zu p50=%.1f us p99=%.1f us max=%.1f us\n", label,
                    us.size(), pct(0.50), pct(0.99), pct(1.0));
    }
};

// Publishes numbers [from, to) in batches, each batch once the healthy
// collector has everything before it (a pace the healthy one sets, never a
// clock). Returns the number of publishes that failed.
int publish_paced(Trelvo& a, Collector& healthy, uint32_t from, uint32_t to, Latencies& lat) {
    constexpr uint32_t kBatch = 500;
    int failed = 0;
    for (uint32_t i = from; i < to;) {
        const uint32_t end = std::min(to, i + kBatch);
        for (; i < end; ++i) {
            auto p = numbered(i);
            const auto t0 = std::chrono::steady_clock::now();
            bool ok = a.publish("Command", "Sender", "Peer", "command", p.data(), p.size(), "", "");
            lat.add(std::chrono::steady_clock::now() - t0);
            if (!ok) ++failed;
        }
        if (!healthy.wait_for(end, 30s)) break;
    }
    return failed;
}

void expect_whole_and_in_order(Collector& got, uint32_t n) {
    auto r = got.snapshot();
    ASSERT_EQ(r.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(number_of(r[i].payload), i);
}

int count_lines(LogLines& log, const std::string& needle) {
    int n = 0;
    for (auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace

// A subscriber whose callback blocks (a tool whose output nobody reads) costs
// the publisher and a healthy subscriber nothing: every publish succeeds, the
// healthy one gets every message in order, and the stuck one's participant
// still acknowledges everything (flush succeeds while it is stuck). The
// stuck one keeps the first message and the newest 10,000, says once that it
// does not keep up and, released, once how many it lost.
TEST(Isolation, StuckSubscriberCostsTheOthersNothing) {
    constexpr uint32_t kBefore = 2000, kTotal = 17000;
    LogLines log_a, log_c;
    Trelvo a(trelvo_test::node(22, kLease, "Sender", log_a.callback()));
    Trelvo b(trelvo_test::node(22, kLease, "Peer", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    Collector healthy;
    ASSERT_TRUE(b.create_sub("Command", healthy.callback(), "dest = 'Peer'", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));

    Latencies alone, with_stuck;
    EXPECT_EQ(publish_paced(a, healthy, 0, kBefore, alone), 0);

    Gate gate;
    std::mutex stuck_mu;
    std::vector<uint32_t> stuck_got;
    auto c = std::make_unique<Trelvo>(22, kLease, "Stuck", log_c.callback());
    ASSERT_TRUE(c->create_sub("Command",
                              [&](std::string, std::string, std::string, std::string, std::string,
                                  std::vector<uint8_t>& p) {
                                  {
                                      std::lock_guard<std::mutex> lock(stuck_mu);
                                      stuck_got.push_back(number_of(p));
                                  }
                                  static std::atomic<bool> first{true};
                                  if (first.exchange(false)) gate.wait();
                              },
                              "", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 2, 10000));
    ASSERT_TRUE(c->bus().wait_for_publishers("Command", 1, 10000));

    EXPECT_EQ(publish_paced(a, healthy, kBefore, kTotal, with_stuck), 0);
    ASSERT_TRUE(healthy.wait_for(kTotal, 30s)) << healthy.count();
    ASSERT_TRUE(gate.wait_for_waiter(10s));
    // Everything was acknowledged by both subscribers, the stuck one included.
    EXPECT_TRUE(a.bus().flush("Command", 10000));
    expect_whole_and_in_order(healthy, kTotal);
    EXPECT_FALSE(log_a.contains("write failed"));
    EXPECT_EQ(count_lines(log_c, "Command: subscriber does not keep up"), 1);
    EXPECT_EQ(count_lines(log_c, "caught up"), 0);

    gate.open();
    const std::string caught_up = "[trelvo] Command: subscriber caught up; ";
    for (int i = 0; i < 3000 && !log_c.contains(caught_up); ++i) std::this_thread::sleep_for(10ms);
    std::vector<uint32_t> got;
    {
        std::lock_guard<std::mutex> lock(stuck_mu);
        got = stuck_got;
    }
    const uint32_t sent = kTotal - kBefore;
    ASSERT_EQ(got.size(), 1u + 10000u);
    EXPECT_EQ(got[0], kBefore);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], kTotal - 10000 + (i - 1)) << i;
    EXPECT_EQ(count_lines(log_c, caught_up + std::to_string(sent - got.size()) +
                                     " messages lost while it lagged"),
              1);
    EXPECT_EQ(count_lines(log_c, "Command: subscriber does not keep up"), 1);
    std::printf("stuck subscriber: healthy got %zu of %u, stuck got %zu of %u, lost %zu\n",
                healthy.count(), kTotal, got.size(), sent, sent - got.size());
    alone.print("one healthy subscriber");
    with_stuck.print("a healthy and a stuck subscriber");
    c.reset();
}

namespace {
// A peer of another library that stops acknowledging: a plain Fast DDS
// reader whose receive thread blocks in its listener until released.
class StoppedPeer : public fdds::DataReaderListener {
public:
    explicit StoppedPeer(uint32_t domain) {
        auto* factory = fdds::DomainParticipantFactory::get_instance();
        fdds::DomainParticipantQos pqos;
        factory->get_default_participant_qos(pqos);
        pqos.name("Stopped_Peer");
        participant_ = factory->create_participant(domain, pqos);
        if (participant_ == nullptr) return;
        type_.register_type(participant_);
        topic_ = participant_->create_topic("Command", trelvo::kTypeName,
                                            participant_->get_default_topic_qos());
        subscriber_ = participant_->create_subscriber(participant_->get_default_subscriber_qos());
        if (topic_ == nullptr || subscriber_ == nullptr) return;
        fdds::DataReaderQos rqos = subscriber_->get_default_datareader_qos();
        rqos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        rqos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        reader_ = subscriber_->create_datareader(topic_, rqos, this, fdds::StatusMask::all());
    }
    ~StoppedPeer() override {
        gate.open();
        if (participant_ == nullptr) return;
        if (reader_ != nullptr) reader_->set_listener(nullptr);
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
    bool ok() const { return reader_ != nullptr; }
    void on_data_available(fdds::DataReader* r) override {
        trelvo::Message msg;
        fdds::SampleInfo info;
        while (r->take_next_sample(&msg, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK)
            ++taken;
        gate.wait();
    }
    void on_sample_lost(fdds::DataReader*, const fdds::SampleLostStatus& s) override {
        lost = s.total_count;
    }

    Gate gate;
    std::atomic<int> taken{0}, lost{0};

private:
    fdds::TypeSupport type_{new trelvo::MessageType()};
    fdds::DomainParticipant* participant_ = nullptr;
    fdds::Topic* topic_ = nullptr;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};
}  // namespace

// A peer that stops acknowledging altogether costs the publisher and a
// healthy subscriber nothing either: the writer drops the oldest messages
// for that peer alone instead of waiting for room.
TEST(Isolation, PeerThatStopsAcknowledgingCostsThePublisherNothing) {
    constexpr uint32_t kTotal = 20000;
    LogLines log_a;
    Trelvo a(trelvo_test::node(23, kLease, "Sender", log_a.callback()));
    Trelvo b(trelvo_test::node(23, kLease, "Peer", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    Collector healthy;
    ASSERT_TRUE(b.create_sub("Command", healthy.callback(), "", {}));
    StoppedPeer stopped(23);
    ASSERT_TRUE(stopped.ok());
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 2, 10000));
    Latencies lat;
    EXPECT_EQ(publish_paced(a, healthy, 0, kTotal, lat), 0);
    ASSERT_TRUE(healthy.wait_for(kTotal, 30s)) << healthy.count();
    ASSERT_TRUE(stopped.gate.wait_for_waiter(10s));
    expect_whole_and_in_order(healthy, kTotal);
    EXPECT_FALSE(log_a.contains("write failed"));
    stopped.gate.open();
    std::this_thread::sleep_for(
        1s);  // room for the released peer to take what reaches it (a figure only)
    std::printf("stopped peer: healthy got %zu of %u; the released peer took %d, lost %d\n",
                healthy.count(), kTotal, stopped.taken.load(), stopped.lost.load());
    lat.print("a healthy subscriber and a peer that stopped acknowledging");
}

namespace {
// A writer of the library's own kind (type and QoS of "Command") without a
// handle around it, for the outbox alone.
class RawWriter {
public:
    explicit RawWriter(uint32_t domain) {
        auto* factory = fdds::DomainParticipantFactory::get_instance();
        fdds::DomainParticipantQos pqos;
        factory->get_default_participant_qos(pqos);
        pqos.name("Raw_Writer");
        participant_ = factory->create_participant(domain, pqos);
        if (participant_ == nullptr) return;
        type_.register_type(participant_);
        topic_ = participant_->create_topic("Command", trelvo::kTypeName,
                                            participant_->get_default_topic_qos());
        publisher_ = participant_->create_publisher(participant_->get_default_publisher_qos());
        if (topic_ == nullptr || publisher_ == nullptr) return;
        fdds::DataWriterQos wqos = publisher_->get_default_datawriter_qos();
        trelvo::apply_writer_qos(trelvo::TopicOptions{}, eprosima::fastrtps::Duration_t(3, 0),
                                 wqos);
        writer = publisher_->create_datawriter(topic_, wqos);
    }
    ~RawWriter() {
        if (participant_ == nullptr) return;
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
    fdds::DataWriter* writer = nullptr;

private:
    fdds::TypeSupport type_{new trelvo::MessageType()};
    fdds::DomainParticipant* participant_ = nullptr;
    fdds::Topic* topic_ = nullptr;
    fdds::Publisher* publisher_ = nullptr;
};
}  // namespace

// The outbox of a writer that a peer stopped acknowledging: the lane turns
// congested, the writer keeps unacknowledged messages for the short
// lifespan meanwhile, its messages go through the send thread and still
// reach a healthy subscriber once each and in order, across the switch and
// back; once the peer acknowledges again the caller writes itself again,
// with the writer's own lifespan.
TEST(Isolation, OutboxTakesOverTheWritesWhileAcknowledgementsStop) {
    constexpr uint32_t kDomain = 31;
    LogLines log;
    RawWriter raw(kDomain);
    ASSERT_NE(raw.writer, nullptr);
    trelvo::Outbox box(log.callback());
    std::string why;
    ASSERT_TRUE(box.start(why)) << why;
    trelvo::Outbox::Lane* lane =
        box.add_lane("Command", raw.writer, trelvo::congested_lifespan(trelvo::TopicOptions{}));
    auto lifespan_s = [&] { return raw.writer->get_qos().lifespan().duration.to_ns() / 1e9; };
    auto lifespan_becomes = [&](double s) {
        for (int i = 0; i < 100 && lifespan_s() != s; ++i) std::this_thread::sleep_for(10ms);
        return lifespan_s();
    };
    EXPECT_DOUBLE_EQ(lifespan_s(), 4.0);
    Trelvo b(trelvo_test::node(kDomain, kLease, "Peer", nullptr));
    Collector healthy;
    ASSERT_TRUE(b.create_sub("Command", healthy.callback(), "", {}));
    StoppedPeer stopped(kDomain);
    ASSERT_TRUE(stopped.ok());
    fdds::PublicationMatchedStatus matched;
    for (int i = 0; i < 1000 && (raw.writer->get_publication_matched_status(matched),
                                 matched.current_count < 2);
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(matched.current_count, 2);

    uint32_t sent = 0, direct = 0;
    auto send = [&] {
        trelvo::Message m;
        m.topic = "Command";
        m.source = "Raw_Writer";
        m.dest = "Peer";
        m.kind = "command";
        m.payload = numbered(sent++);
        if (trelvo::Outbox::direct(*lane)) {
            ++direct;
            ASSERT_EQ(raw.writer->write(&m, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown),
                      eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
            trelvo::Outbox::written(*lane);
        } else {
            std::string error;
            ASSERT_TRUE(box.hand_off(*lane, std::move(m), error)) << error;
        }
    };
    // The peer takes the first message and stops; a message every 5 ms
    // until the lane is congested.
    for (int i = 0; i < 2000 && !trelvo::Outbox::congested(*lane); ++i) {
        send();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(trelvo::Outbox::congested(*lane));
    EXPECT_DOUBLE_EQ(lifespan_becomes(0.5), 0.5);
    ASSERT_TRUE(stopped.gate.wait_for_waiter(10s));
    const uint32_t direct_before = direct;
    for (int i = 0; i < 2000; ++i) send();
    EXPECT_EQ(direct, direct_before);  // all 2,000 handed off
    ASSERT_TRUE(healthy.wait_for(sent, 30s)) << healthy.count() << " of " << sent;
    expect_whole_and_in_order(healthy, sent);

    // Released, the peer catches up; the lane clears, and writes are the
    // caller's again.
    stopped.gate.open();
    for (int i = 0; i < 2000 && trelvo::Outbox::congested(*lane); ++i) {
        send();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(trelvo::Outbox::congested(*lane));
    EXPECT_DOUBLE_EQ(lifespan_becomes(4.0), 4.0);
    ASSERT_TRUE(box.drain(10s));
    const uint32_t direct_after = direct;
    send();
    EXPECT_EQ(direct, direct_after + 1);
    ASSERT_TRUE(healthy.wait_for(sent, 30s)) << healthy.count() << " of " << sent;
    expect_whole_and_in_order(healthy, sent);
    box.stop();
    EXPECT_FALSE(log.contains("write failed"));
    EXPECT_FALSE(log.contains("not written"));
}

// The outbox's bounds: handed messages faster than its send thread can write
// them, it refuses the one beyond kMaxMessages and says why; stopped, it
// drops what still waits with one line, refuses every later message, and
// leaves the lane to the caller.
TEST(Isolation, OutboxRefusesBeyondItsBoundAndDropsWhatWaitsAtStop) {
    LogLines log;
    RawWriter raw(32);
    ASSERT_NE(raw.writer, nullptr);
    trelvo::Outbox box(log.callback());
    std::string error;
    ASSERT_TRUE(box.start(error)) << error;
    trelvo::Outbox::Lane* lane = box.add_lane("Command", raw.writer);

    // A queue push costs far less than a write, so the queue fills long
    // before a million messages.
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < 1000000 && error.empty(); ++i) {
        trelvo::Message m;
        m.topic = "Command";
        m.source = "Raw_Writer";
        m.dest = "Peer";
        m.kind = "command";
        m.payload = numbered(i);
        if (box.hand_off(*lane, std::move(m), error)) ++accepted;
    }
    EXPECT_NE(error.find("publish refused on topic 'Command': 10000 messages already wait"),
              std::string::npos)
        << error;
    EXPECT_GE(accepted, trelvo::Outbox::kMaxMessages);
    EXPECT_FALSE(trelvo::Outbox::direct(*lane));

    box.stop();
    EXPECT_TRUE(log.contains("messages not written: the handle closed")) << "nothing left at stop?";
    EXPECT_TRUE(trelvo::Outbox::direct(*lane));
    error.clear();
    trelvo::Message late;
    late.topic = "Command";
    EXPECT_FALSE(box.hand_off(*lane, std::move(late), error));
    EXPECT_NE(error.find("the handle is closing"), std::string::npos) << error;
    EXPECT_FALSE(log.contains("write failed"));
}

// Bus::publish tells a message that reached a matched subscriber from one
// that went nowhere, from one kept for a late joiner (which then gets it)
// and from one refused, and logs nothing; Trelvo::publish logs the refusal.
TEST(Isolation, SendTellsWhatBecameOfTheMessage) {
    LogLines log_a;
    Trelvo a(trelvo_test::node(24, kLease, "Sender", log_a.callback()));
    ASSERT_TRUE(a.create_pub("Command"));
    ASSERT_TRUE(a.create_pub("Telemetry"));
    std::vector<uint8_t> p = {1, 2, 3, 4};
    std::vector<uint8_t> big(65536, 7);

    struct Case {
        const char* label;
        std::string topic;
        const uint8_t* data;
        uint64_t len;
        Status status;
        std::string error;
    };
    const std::vector<Case> before_match = {
        {"no subscriber", "Command", p.data(), p.size(), Status::NoSubscriber, ""},
        {"kept for late joiners", "Telemetry", p.data(), p.size(), Status::Kept, ""},
        {"no writer", "Other", p.data(), p.size(), Status::Refused,
         "publish refused: no writer for topic 'Other' (create_pub first)"},
        {"too large", "Command", big.data(), big.size(), Status::Refused,
         "publish refused on topic 'Command': payload of 65536 bytes exceeds the limit of 65535"},
        {"null payload", "Command", nullptr, 4, Status::Refused,
         "publish refused on topic 'Command': null payload pointer"},
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const std::size_t lines_before = log_a.lines().size();
            if (c.data != nullptr) {  // (a message always has its payload)
                trelvo::Message m{c.topic,
                                  "Sender",
                                  "Peer",
                                  "command",
                                  "",
                                  "",
                                  std::vector<uint8_t>(c.data, c.data + c.len)};
                auto r = a.bus().publish(m);
                EXPECT_EQ(int(r.status), int(c.status));
                EXPECT_EQ(r.reason, c.error);
                EXPECT_EQ(log_a.lines().size(), lines_before);  // Bus::publish logs nothing
            }
            EXPECT_EQ(a.publish(c.topic, "Sender", "Peer", "command", c.data, c.len, "", ""),
                      c.status != Status::Refused);
            if (c.status == Status::Refused) {
                EXPECT_TRUE(log_a.contains("[trelvo] " + c.error));
            }
        }
    };
    check(before_match);

    Trelvo b(trelvo_test::node(24, kLease, "Peer", nullptr));
    Collector late;
    ASSERT_TRUE(b.create_sub("Telemetry", late.callback(), "", {}));
    ASSERT_TRUE(late.wait_for(1, 10s)) << "the kept message did not reach the late joiner";
    Collector got;
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
    check({{"delivered", "Command", p.data(), p.size(), Status::Delivered, ""},
           {"too large, matched", "Command", big.data(), big.size(), Status::Refused,
            "publish refused on topic 'Command': payload of 65536 bytes exceeds the limit of "
            "65535"}});
    ASSERT_TRUE(got.wait_for(2, 10s));
}

// on_namesake reports every other participant with this handle's name: one
// already known when it is registered, one that appears later, one that
// comes back; never one of another name or itself.
TEST(Isolation, NamesakesAreReported) {
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> names;
        trelvo::Bus::NamesakeCallback callback() {
            return [this](const std::string& n) {
                std::lock_guard<std::mutex> lock(mu);
                names.push_back(n);
                cv.notify_all();
            };
        }
        bool wait_for(std::size_t n) {
            std::unique_lock<std::mutex> lock(mu);
            return cv.wait_for(lock, 15s, [&] { return names.size() >= n; });
        }
        std::size_t count() {
            std::lock_guard<std::mutex> lock(mu);
            return names.size();
        }
    } seen_a, seen_b;
    Trelvo a(trelvo_test::node(25, kLease, "Mebrik_Service", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    a.bus().on_namesake(seen_a.callback());
    Trelvo other(trelvo_test::node(25, kLease, "Mebrik_Service_2", nullptr));
    Trelvo other2(trelvo_test::node(25, kLease, "mebrik_service", nullptr));
    {
        Trelvo b(trelvo_test::node(25, kLease, "Mebrik_Service", nullptr));
        Collector got;
        ASSERT_TRUE(b.create_sub("Command", got.callback(), "", {}));
        ASSERT_TRUE(seen_a.wait_for(1));
        // Once b has matched a's writer it knows a: registered now, b hears
        // of a at once, on this thread.
        ASSERT_TRUE(b.bus().wait_for_publishers("Command", 1, 10000));
        b.bus().on_namesake(seen_b.callback());
        EXPECT_EQ(seen_b.count(), 1u);
        EXPECT_EQ(seen_b.names.at(0), "Mebrik_Service");
    }
    // b left (its participant said so when deleted); a new one is reported again.
    std::this_thread::sleep_for(300ms);
    Trelvo b2(trelvo_test::node(25, kLease, "Mebrik_Service", nullptr));
    ASSERT_TRUE(seen_a.wait_for(2));
    std::this_thread::sleep_for(500ms);  // room for a wrong report of the others to show up
    EXPECT_EQ(seen_a.count(), 2u);
    for (auto& n : seen_a.names) EXPECT_EQ(n, "Mebrik_Service");
}

// A handle's own writer and reader match each other: no peer, so no line, and
// the totals in the lines count other participants only; the counts of
// matched_subscribers() and matched_publishers() still hold every match,
// peer_subscribers() and peer_publishers() the others' only.
TEST(Isolation, OwnMatchesAreNoPeers) {
    LogLines log_a;
    Trelvo a(trelvo_test::node(27, kLease, "Self", log_a.callback()));
    Collector own;
    ASSERT_TRUE(a.create_pub("Telemetry"));
    ASSERT_TRUE(a.create_sub("Telemetry", own.callback(), "", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Telemetry", 1, 10000));
    ASSERT_TRUE(a.bus().wait_for_publishers("Telemetry", 1, 10000));
    EXPECT_EQ(a.bus().peer_subscribers("Telemetry"), 0u);
    EXPECT_EQ(a.bus().peer_publishers("Telemetry"), 0u);
    {
        Trelvo b(trelvo_test::node(27, kLease, "Peer", nullptr));
        Collector got;
        ASSERT_TRUE(b.create_pub("Telemetry"));
        ASSERT_TRUE(b.create_sub("Telemetry", got.callback(), "", {}));
        ASSERT_TRUE(a.bus().wait_for_subscribers("Telemetry", 2, 10000));
        ASSERT_TRUE(a.bus().wait_for_publishers("Telemetry", 2, 10000));
        EXPECT_EQ(a.bus().matched_subscribers("Telemetry"), 2u);
        EXPECT_EQ(a.bus().matched_publishers("Telemetry"), 2u);
        EXPECT_EQ(a.bus().peer_subscribers("Telemetry"), 1u);
        EXPECT_EQ(a.bus().peer_publishers("Telemetry"), 1u);
        EXPECT_EQ(a.bus().peer_subscribers("Command"), 0u);  // no writer on it
        EXPECT_EQ(a.bus().outbox_figures().queued, 0u);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(log_a.contains("Telemetry: lost subscriber") &&
             log_a.contains("Telemetry: lost publisher")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> matches;
    for (const std::string& l : log_a.lines()) {
        const std::string head = "[trelvo] Telemetry: ";
        if (l.compare(0, head.size(), head) == 0) matches.push_back(l.substr(9));
    }
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{"Telemetry: lost publisher (0 left)",
                                                 "Telemetry: lost subscriber (0 left)",
                                                 "Telemetry: matched publisher (1 in total)",
                                                 "Telemetry: matched subscriber (1 in total)"}));
}
