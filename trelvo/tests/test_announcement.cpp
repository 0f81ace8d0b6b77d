// A participant's announcement: the codec by table (what may be announced,
// what a peer's bytes decode to), then real participants on loopback: a
// peer sees the pairs from the start and every change, a plain Fast DDS
// participant's user data is no announcement, and pairs that cannot be
// announced are refused.
#include "announcement.h"
#include "support.h"
#include "trelvo/lease.h"

#include <trelvo/Trelvo.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using trelvo::Announcement;

namespace {

constexpr uint16_t kLease = trelvo::LEASE_MS;

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct ProblemCase {
    const char* label;
    Announcement pairs;
    std::string problem;  // empty: accepted
};

TEST(Announcement, WhatMayBeAnnounced) {
    const std::string key64(64, 'k');
    Announcement many;
    // One pair more than the 32 allowed. Encoded they would take only 196 bytes, so the count is
    // the only limit they exceed.
    for (int i = 0; i < 33; ++i) many["k" + std::to_string(i)] = "v";
    Announcement big;
    // Each pair encodes to 104 bytes (a key of 2, '=', a value of 100, a newline). Ten of them and
    // the 8-byte head line make the 1048 bytes named in the expected message.
    for (int i = 0; i < 10; ++i) big["k" + std::to_string(i)] = std::string(100, 'v');
    // The refused cases pair with the exact text expected, and the lengths sit on both sides of a
    // limit (a key of 64 passes, one of 65 does not). The newline case matters most for the
    // format: written out unchecked, that value would read back as a second pair, role=active.
    const ProblemCase cases[] = {
        {"none", {}, ""},
        {"usual", {{"interface", "can0"}, {"host", "host-a"}, {"role", "active"}}, ""},
        {"emptyValue", {{"role", ""}}, ""},
        {"key64", {{key64, "v"}}, ""},
        {"key65", {{key64 + "k", "v"}}, "key of 65 bytes exceeds 64"},
        {"emptyKey", {{"", "v"}}, "empty key"},
        {"equalsInKey", {{"a=b", "v"}}, "key holds '='"},
        {"newlineInValue",
         {{"host", "a\nrole=active"}},
         "value of host holds a byte that is not printable ASCII"},
        {"controlInKey", {{"ho\x01st", "a"}}, "key holds a byte that is not printable ASCII"},
        {"nonAsciiValue",
         {{"host", "h\xc3\xa9"}},
         "value of host holds a byte that is not printable ASCII"},
        {"thirtyThreePairs", many, "33 pairs exceed 32"},
        {"overKilobyte", big, "announcement of 1048 bytes exceeds 1024"},
    };
    // Accepted pairs are also encoded and decoded again, which shows that whatever passes the
    // check survives the trip to a peer unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(trelvo::announcement_problem(c.pairs), c.problem) << c.label;
        if (!c.problem.empty()) continue;
        const std::vector<uint8_t> encoded = trelvo::encode_announcement(c.pairs);
        EXPECT_EQ(trelvo::decode_announcement(encoded.data(), encoded.size()), c.pairs) << c.label;
    }
}

TEST(Announcement, EncodingIsTheDocumentedText) {
    // The pairs are given with role first, but the expected text has them in key order, so the
    // same pairs give the same bytes.
    EXPECT_EQ(trelvo::encode_announcement({{"role", "active"}, {"interface", "can0"}}),
              bytes("trelvo1\ninterface=can0\nrole=active\n"));
    // No pairs give no bytes at all, not even the head line.
    EXPECT_TRUE(trelvo::encode_announcement({}).empty());
}

struct DecodeCase {
    const char* label;
    std::string data;
    Announcement pairs;
};

// Decoding is all or nothing. In lastLineCut and keyTwice the first line is well formed, yet the
// expected result is empty: a peer's pairs are taken whole or not at all.
TEST(Announcement, PeerBytesDecodedWithEveryByteChecked) {
    const std::string head = "trelvo1\n";
    // Only the first '=' of a line separates, so k=a=b gives the value a=b. The length 6 in
    // nulInValue is needed because a string built from a plain literal would stop at the zero
    // byte. The case overKilobyte comes to 8 + 2 + 1020 + 1 = 1031 bytes, past 1024 although its
    // single key is short.
    const DecodeCase cases[] = {
        {"nothing", "", {}},
        {"headOnly", head, {}},
        {"usual", head + "host=a\ninterface=can1\n", {{"host", "a"}, {"interface", "can1"}}},
        {"valueWithEquals", head + "k=a=b\n", {{"k", "a=b"}}},
        {"emptyValue", head + "role=\n", {{"role", ""}}},
        {"otherVendor", "hello, world", {}},
        {"otherVersion", "trelvo2\nk=v\n", {}},
        {"cutHead", "trelvo", {}},
        {"lastLineCut", head + "host=a\ninterface=ca", {}},
        {"lineWithoutEquals", head + "host\n", {}},
        {"emptyKey", head + "=v\n", {}},
        {"keyTwice", head + "k=1\nk=2\n", {}},
        {"nulInValue", head + std::string("k=a\0b\n", 6), {}},
        {"controlInKey", head + "k\tx=v\n", {}},
        {"nonAscii", head + "k=\xff\n", {}},
        {"keyOf65", head + std::string(65, 'k') + "=v\n", {}},
        {"overKilobyte", head + "k=" + std::string(1020, 'v') + "\n", {}},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> b = bytes(c.data);
        EXPECT_EQ(trelvo::decode_announcement(b.data(), b.size()), c.pairs) << c.label;
    }
    std::string many = head;
    // The decoder has to hold to the pair limit by itself, since a peer's bytes need not come from
    // encode_announcement.
    for (int i = 0; i < 33; ++i) many += "k" + std::to_string(i) + "=v\n";
    const std::vector<uint8_t> b = bytes(many);
    EXPECT_TRUE(trelvo::decode_announcement(b.data(), b.size()).empty()) << "33 pairs";
    // A null pointer gives no pairs even when the length claims 5 bytes.
    EXPECT_TRUE(trelvo::decode_announcement(nullptr, 5).empty());
}

// The announcement of the peer called name as seen by bus, once it matches
// want (polled: discovery runs on Fast DDS's threads).
bool sees(const Trelvo& bus, const std::string& name, const Announcement& want,
          std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The name and the complete set of pairs must match in the same peer entry; an extra or an
        // outdated pair keeps the wait going.
        for (const auto& p : bus.bus().peers()) {
            if (p.name == name && p.announcement == want) return true;
        }
        // The deadline is tested after the scan, so a timeout of 0ms still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Each test that makes participants has a domain number of its own (61 to 65 in these tests), so
// that participants of one are not discovered in another.
TEST(Announcement, PeerSeesThePairsAndEveryChange) {
    trelvo_test::LogLines log;
    const Announcement first{{"interface", "can0"}, {"host", "host-a"}};
    Trelvo a(trelvo_test::node(61, kLease, "Mebrik_can0", log.callback(),
                               trelvo::DomainFrom::Argument, first));
    Trelvo b(
        trelvo_test::node(61, kLease, "Tovrel_Service", nullptr, trelvo::DomainFrom::Argument));
    ASSERT_TRUE(sees(b, "Mebrik_can0", first));
    // b announces nothing; a sees it with no pairs, and never itself.
    ASSERT_TRUE(sees(a, "Tovrel_Service", {}));
    for (const auto& p : a.bus().peers()) EXPECT_NE(p.name, "Mebrik_can0");

    // set_announcement is given the full set each time, not a difference: interface and host are
    // sent again along with the role.
    Announcement active = first;
    active["role"] = "active";
    ASSERT_TRUE(a.bus().set_announcement(active));
    EXPECT_TRUE(sees(b, "Mebrik_can0", active));
    active["role"] = "standby";
    ASSERT_TRUE(a.bus().set_announcement(active));
    EXPECT_TRUE(sees(b, "Mebrik_can0", active));

    // Refused: the pairs announced so far stay, the result says why, and
    // nothing is logged.
    const std::size_t lines_before = log.lines().size();
    const trelvo::Result refused = a.bus().set_announcement({{"role", "a\nb"}});
    EXPECT_EQ(refused.status, trelvo::Result::Status::Refused);
    EXPECT_EQ(refused.reason,
              "set_announcement refused: value of role holds a byte that is not printable ASCII");
    EXPECT_EQ(log.lines().size(), lines_before);
    // Gives a change sent by mistake time to reach b. The check after it then looks once, without
    // waiting, for the pairs from before the refusal.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sees(b, "Mebrik_can0", active, 0ms));

    // No pair at all: no user data, and a peer sees none.
    ASSERT_TRUE(a.bus().set_announcement({}));
    EXPECT_TRUE(sees(b, "Mebrik_can0", {}));
}

TEST(Announcement, PeerThatLeftIsNoLongerListed) {
    // Declared outside the inner block, so that b lives on to notice that a has gone.
    Trelvo b(trelvo_test::node(62, kLease, "Observer", nullptr, trelvo::DomainFrom::Argument));
    {
        Trelvo a(trelvo_test::node(62, kLease, "Mebrik_can1", nullptr, trelvo::DomainFrom::Argument,
                                   {{"interface", "can1"}}));
        // The peer has to be seen first; otherwise the empty list expected at the end could simply
        // mean that it was never discovered.
        ASSERT_TRUE(sees(b, "Mebrik_can1", {{"interface", "can1"}}));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polled, because b learns of the departure on Fast DDS's threads. The loop also ends at the
    // deadline, and the expectation after it decides the result.
    while (!b.bus().peers().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(b.bus().peers().empty());
}

// A participant of Fast DDS alone, with user data of its own: libtrelvo
// lists it with its name and no pairs.
TEST(Announcement, PlainParticipantsUserDataIsNoAnnouncement) {
    using namespace eprosima::fastdds::dds;
    Trelvo b(trelvo_test::node(63, kLease, "Observer", nullptr, trelvo::DomainFrom::Argument));
    DomainParticipantQos qos = PARTICIPANT_QOS_DEFAULT;
    qos.name("Plain");
    // The head line is the right one, so these bytes get past the check of the head and fail only
    // on the line after it, which has neither '=' nor a closing newline.
    qos.user_data().data_vec(bytes("trelvo1\nbroken"));
    DomainParticipant* plain =
        DomainParticipantFactory::get_instance()->create_participant(63, qos);
    ASSERT_NE(plain, nullptr);
    // Waits until the participant is listed under its name, which shows that undecodable user data
    // does not hide the peer itself.
    EXPECT_TRUE(sees(b, "Plain", {}));
    // A participant made directly through the factory is not owned by any handle, so the test
    // deletes it.
    EXPECT_EQ(DomainParticipantFactory::get_instance()->delete_participant(plain),
              ReturnCode_t::RETCODE_OK);
}

TEST(Announcement, ConstructorRefusesPairsThatCannotBeAnnounced) {
    // Outlives the try block, so the line logged by the failing constructor can still be looked up
    // after the exception.
    trelvo_test::LogLines log;
    try {
        Trelvo bad(trelvo_test::node(64, kLease, "Bad", log.callback(),
                                     trelvo::DomainFrom::Argument, {{"", "x"}}));
        // FAIL() returns from the test, so the log check below runs only after the exception was
        // caught.
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        // The exception and the log line carry the same reason and differ only in their prefix,
        // "trelvo: " against "[trelvo] ".
        EXPECT_EQ(std::string(e.what()), "trelvo: announcement refused for 'Bad': empty key");
    }
    EXPECT_TRUE(log.contains("[trelvo] announcement refused for 'Bad': empty key"));
}

}  // namespace

// A received message names its writer's participant (Message::sender), on
// both deliveries alike, and announcement_of(sender) gives that participant's
// pairs: a reader can tell who wrote a message whatever its fields say.
TEST(Announcement, AMessageNamesItsSenderWhoseAnnouncementCanBeRead) {
    // Only member announces pairs; other has none, which makes the two senders distinguishable
    // through announcement_of.
    const Announcement group{{"group", "Mebrik_Service"}};
    Trelvo member(
        trelvo_test::node(65, kLease, "Member", nullptr, trelvo::DomainFrom::Argument, group));
    Trelvo other(trelvo_test::node(65, kLease, "Other", nullptr, trelvo::DomainFrom::Argument));
    Trelvo reader(trelvo_test::node(65, kLease, "Reader", nullptr, trelvo::DomainFrom::Argument));
    std::mutex mu;
    std::vector<trelvo::Message> got[2];
    const trelvo::Delivery deliveries[2] = {trelvo::Delivery::OwnThread,
                                            trelvo::Delivery::BusThread};
    for (int d = 0; d < 2; d++) {
        // d is captured by value, since each callback needs the index of its own delivery after
        // the loop has moved on; mu and got are shared by reference.
        ASSERT_TRUE(reader.bus().subscribe("Command",
                                           [&, d](const trelvo::Message& m) {
                                               std::lock_guard<std::mutex> lock(mu);
                                               got[d].push_back(m);
                                           },
                                           {"", trelvo::TopicOptions{}, deliveries[d]}));
    }
    ASSERT_TRUE(member.create_pub("Command"));
    ASSERT_TRUE(other.create_pub("Command"));
    // Each writer waits for 2 because reader has two subscriptions to the topic. Publishing
    // earlier could reach only one of them, and the wait for two messages per delivery would time
    // out.
    ASSERT_TRUE(member.bus().wait_for_subscribers("Command", 2, 10000));
    ASSERT_TRUE(other.bus().wait_for_subscribers("Command", 2, 10000));
    // The other participant writes the member's name as its source: the
    // sender still tells them apart.
    ASSERT_TRUE(member.publish("Command", "Member", "Reader", "command", nullptr, 0, "member", ""));
    ASSERT_TRUE(other.publish("Command", "Member", "Reader", "command", nullptr, 0, "other", ""));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            // The lock is confined to this block, so that the callbacks can take it while the loop
            // sleeps.
            std::lock_guard<std::mutex> lock(mu);
            if (got[0].size() >= 2 && got[1].size() >= 2) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mu);
    for (int d = 0; d < 2; d++) {
        SCOPED_TRACE(d == 0 ? "own thread" : "bus thread");
        // Two publishes must give two messages per delivery; a duplicate that had already arrived
        // would fail here.
        ASSERT_EQ(got[d].size(), 2u);
        // The two writers' messages come in either order: the member's first.
        if (got[d][0].correlation_id != "member") std::swap(got[d][0], got[d][1]);
        // The sender is text: 24 lowercase hexadecimal digits, which is 12 bytes.
        EXPECT_EQ(got[d][0].sender.size(), 24u);
        EXPECT_EQ(got[d][0].sender.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(got[d][0].sender, got[d][1].sender);
        // Compares the two deliveries when d is 1. By then got[0] has been put in order by the
        // first round, so its first entry is the member's message.
        EXPECT_EQ(got[d][0].sender, got[0][0].sender);
        EXPECT_EQ(got[d][1].sender, got[0][1].sender);
        // Both messages claim Member as their source, yet only the sender of the first leads to
        // the group's pairs.
        EXPECT_EQ(reader.bus().announcement_of(got[d][0].sender), group);
        EXPECT_TRUE(reader.bus().announcement_of(got[d][1].sender).empty());
    }
    // A sender that names no participant gives an empty announcement.
    EXPECT_TRUE(reader.bus().announcement_of("").empty());
}
