// libtrelvo: the message bus over Fast DDS. One handle = one DomainParticipant
// with one publisher and one subscriber; one DDS topic per bus topic, all of
// the type trelvo::Message (message_type.h). This file creates, publishes and
// tears down; the participant's configuration is participant_config.h, the
// QoS per topic topic_qos.h, the Fast DDS listeners listeners.h.
#include "trelvo/Trelvo.h"

#include "announcement.h"
#include "callback_scope.h"
#include "delivery_queue.h"
#include "dest_filter.h"
#include "filter_expression.h"
#include "listeners.h"
#include "message_codec.h"
#include "message_type.h"
#include "outbox.h"
#include "participant_config.h"
#include "start_thread.h"
#include "topic_qos.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// How long the destructor lets queued messages reach their subscribers.
constexpr auto kDestructorFlush = std::chrono::milliseconds(500);

std::string rc_text(const ReturnCode_t& rc) { return "return code " + std::to_string(rc()); }

}  // namespace

struct Trelvo::Impl final : trelvo::ListenerHost {
    // Serialises calls of the log callback; never held while deleting entities.
    std::mutex log_mutex;
    LogCallback log_cb;
    std::string name;
    uint32_t domain = 0;

    DomainParticipant* participant = nullptr;
    Publisher* publisher = nullptr;
    Subscriber* subscriber = nullptr;
    TypeSupport type{new trelvo::MessageType()};
    trelvo::DestFilterFactory filter_factory;
    trelvo::ParticipantListener participant_listener{*this};

    // Guards the namesakes and the callback; never held while calling it.
    std::mutex namesake_mutex;
    std::set<eprosima::fastrtps::rtps::GUID_t> namesakes;
    std::shared_ptr<NamesakeCallback> namesake_cb;

    struct WriterEntry {
        DataWriter* writer = nullptr;
        std::unique_ptr<trelvo::WriterListener> listener;
        trelvo::Outbox::Lane* lane = nullptr;  // the writer's lane in outbox
        bool keeps = false;  // its messages wait for late joiners (durability not volatile)
    };
    struct ReaderEntry {
        std::string topic;
        DataReader* reader = nullptr;
        std::unique_ptr<trelvo::DeliveryQueue> queue;
        std::unique_ptr<trelvo::ReaderListener> listener;
    };

    // Guards the other participants as discovery knows them; held only to
    // copy or update them.
    mutable std::mutex peers_mutex;
    std::map<eprosima::fastrtps::rtps::GUID_t, PeerInfo> peers;

    // Guards the maps below (never held while calling into a callback or
    // deleting entities).
    mutable std::mutex mutex;
    std::map<std::string, Topic*> topics;
    std::map<std::string, WriterEntry> writers;
    std::vector<std::unique_ptr<ReaderEntry>> readers;
    unsigned filtered_count = 0;
    bool outbox_started = false;  // its threads run (started with the first writer)
    std::atomic<uint64_t> outbox_refused{0};  // messages the outbox refused

    // Subscribers matched by the writer on topic, and publishers by its
    // readers (summed); others_only leaves this participant's own out.
    std::size_t subscribers(const std::string& topic, bool others_only) const;
    std::size_t publishers(const std::string& topic, bool others_only) const;

    // Every call of a user callback runs in a scope of this gate
    // (callback_scope.h).
    trelvo::CallbackGate callback_gate;
    trelvo::CallbackGate& gate() override { return callback_gate; }

    // Where the writers' messages go once a subscriber stops acknowledging
    // (outbox.h); declared after what log() uses. Stopped in teardown(),
    // before the writers are deleted.
    trelvo::Outbox outbox{[this](const std::string& line) { log(line); }};

    void log(const std::string& text) override {
        // A library call made from inside the log callback logs on this
        // thread, which already holds log_mutex.
        const bool nested = trelvo::CallbackScope::inside(callback_gate, "log");
        // The scope before the lock, so that it ends after the lock is released.
        trelvo::CallbackScope scope(callback_gate, "log");
        if (!scope.open()) return;
        if (nested) {
            call_log_locked(text);
            return;
        }
        std::lock_guard<std::mutex> lock(log_mutex);
        call_log_locked(text);
    }

    // Caller holds log_mutex. A log callback that throws cannot report it
    // through itself: its line and what it threw go to standard error.
    void call_log_locked(const std::string& text) {
        if (!log_cb) return;
        const std::string line = "[trelvo] " + text;
        try {
            log_cb(line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[trelvo] log callback threw: %s; its line was: %s\n", e.what(), line.c_str());
        } catch (...) {
            std::fprintf(stderr, "[trelvo] log callback threw a non-standard exception; its line was: %s\n",
                         line.c_str());
        }
    }

    const std::string& bus_name() const override { return name; }

    void namesake_found(const eprosima::fastrtps::rtps::GUID_t& guid) override {
        std::shared_ptr<NamesakeCallback> cb;
        {
            std::lock_guard<std::mutex> lock(namesake_mutex);
            if (!namesakes.insert(guid).second) return;
            cb = namesake_cb;
        }
        call_namesake(cb);
    }
    void namesake_gone(const eprosima::fastrtps::rtps::GUID_t& guid) override {
        std::lock_guard<std::mutex> lock(namesake_mutex);
        namesakes.erase(guid);
    }
    void peer_seen(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& peer_name,
                   const std::vector<uint8_t>& user_data) override {
        PeerInfo info{peer_name, trelvo::decode_announcement(user_data.data(), user_data.size())};
        std::lock_guard<std::mutex> lock(peers_mutex);
        peers[guid] = std::move(info);
    }
    void peer_gone(const eprosima::fastrtps::rtps::GUID_t& guid) override {
        std::lock_guard<std::mutex> lock(peers_mutex);
        peers.erase(guid);
    }
    // False once the handle stopped calling its callbacks (it was deleted
    // from inside one): the caller must not touch the handle any more.
    bool call_namesake(const std::shared_ptr<NamesakeCallback>& cb) {
        trelvo::CallbackScope scope(callback_gate, "namesake");
        if (!scope.open()) return false;
        if (!cb || !*cb) return true;
        try {
            (*cb)(name);
        } catch (const std::exception& e) {
            log(std::string("namesake callback threw: ") + e.what());
        } catch (...) {
            log("namesake callback threw a non-standard exception");
        }
        return scope.open();
    }

    // Caller holds mutex. Null, with error set, when the topic cannot be created.
    Topic* topic_for(const std::string& topic_name, std::string& error) {
        auto it = topics.find(topic_name);
        if (it != topics.end()) return it->second;
        TopicQos qos = participant->get_default_topic_qos();
        trelvo::apply_topic_qos(trelvo::topic_policy(topic_name), qos);
        Topic* topic = participant->create_topic(topic_name, trelvo::kTypeName, qos);
        if (topic == nullptr) {
            error = "create_topic failed for topic '" + topic_name + "'";
            return nullptr;
        }
        topics.emplace(topic_name, topic);
        return topic;
    }

    // Caller holds mutex. As above, logging why it failed. Kept out of line:
    // the library has always exported it.
    [[gnu::noinline]] Topic* topic_for(const std::string& topic_name) {
        std::string error;
        Topic* topic = topic_for(topic_name, error);
        if (topic == nullptr) log(error);
        return topic;
    }

    // The one way to subscribe: create_sub and subscribe both come here.
    trelvo::SubscribeResult subscribe(const std::string& topic, DataCallback callback, const std::string& filter,
                                      const std::vector<std::string>& params, Delivery delivery);

    // The destructor, called on a thread that is inside one of this handle's
    // callbacks (scope): stops every callback at once and leaves the teardown
    // to a thread of its own, which waits for the running callbacks to return
    // and then frees self.
    static void defer_teardown(std::unique_ptr<Impl> self, const trelvo::CallbackScope& scope);

    void teardown() {
        if (participant == nullptr) return;
        // No callback may start once the entities begin to go: remove every
        // listener first. Deleting then waits for a callback in flight.
        std::map<std::string, WriterEntry> ws;
        std::vector<std::unique_ptr<ReaderEntry>> rs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ws.swap(writers);
            rs.swap(readers);
            topics.clear();
        }
        for (auto& r : rs) {
            if (r->reader->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
                log("set_listener(nullptr) failed on a reader of topic '" + r->topic + "'");
            }
        }
        // Then the delivery threads, each after its callback in flight; a
        // sample that still arrives goes nowhere. The queues themselves go
        // with rs, after the readers.
        for (auto& r : rs) {
            if (r->queue) r->queue->stop();
        }
        for (auto& w : ws) {
            if (w.second.writer->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
                log("set_listener(nullptr) failed on the writer of topic '" + w.first + "'");
            }
        }
        // No write of the outbox may outlive its writer.
        outbox.stop();
        if (participant->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
            log("set_listener(nullptr) failed on participant '" + name + "'");
        }
        {
            std::lock_guard<std::mutex> lock(namesake_mutex);
            namesake_cb.reset();
        }
        ReturnCode_t rc = participant->delete_contained_entities();
        if (rc != ReturnCode_t::RETCODE_OK) log("delete_contained_entities failed, " + rc_text(rc));
        rc = DomainParticipantFactory::get_instance()->delete_participant(participant);
        if (rc != ReturnCode_t::RETCODE_OK) log("delete_participant failed, " + rc_text(rc));
        participant = nullptr;
        publisher = nullptr;
        subscriber = nullptr;
        // The listeners (in ws and rs) are destroyed here, after their entities.
    }

    [[noreturn]] void fail(const std::string& text) {
        log(text);
        teardown();
        throw std::runtime_error("trelvo: " + text);
    }
};

Trelvo::Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log)
    : Trelvo(Config{domain, lease_ms, std::move(name), std::move(log), DomainFrom::Environment, {}}) {}

Trelvo::Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log, DomainFrom from)
    : Trelvo(Config{domain, lease_ms, std::move(name), std::move(log), from, {}}) {}

Trelvo::Trelvo(const Config& config) : impl_(new Impl) {
    Impl& d = *impl_;
    d.log_cb = config.log;
    d.name = config.name;
    const uint32_t domain = config.domain;
    const uint16_t lease_ms = config.lease_ms;
    const DomainFrom from = config.from;
    const std::string refused = trelvo::announcement_problem(config.announcement);
    if (!refused.empty()) d.fail("announcement refused for '" + d.name + "': " + refused);

    // The domain asked for first, the participant QoS (profiles) next, then
    // whether that domain fits the QoS's ports (participant_config.h).
    const trelvo::DomainChoice choice =
        trelvo::choose_domain(domain, from == DomainFrom::Environment, trelvo::env_value("TRELVO_DOMAIN_ID"));
    if (!choice.ok) d.fail(choice.error);
    d.domain = choice.domain;
    DomainParticipantQos qos;
    std::string error = trelvo::load_participant_qos(trelvo::env_value("FASTRTPS_DEFAULT_PROFILES_FILE"), qos);
    if (!error.empty()) d.fail(error);
    qos.name(d.name);
    qos.user_data().data_vec(trelvo::encode_announcement(config.announcement));
    trelvo::set_lease(qos, lease_ms);
    trelvo::own_guid_prefix(qos);  // in a forked child (participant_config.h)
    error = trelvo::domain_port_error(d.domain, trelvo::port_layout(qos));
    if (!error.empty()) d.fail(error);

    // The listener from the start, so that no participant discovered while
    // this one is created escapes on_namesake(); it only hears of participants
    // (no entity status: StatusMask::none()). The threads Fast DDS starts for
    // it are named "fastdds", not after the caller's thread.
    trelvo::NameScope fastdds_threads("fastdds");
    d.participant = DomainParticipantFactory::get_instance()->create_participant(
        DomainId_t(d.domain), qos, &d.participant_listener, StatusMask::none());
    if (d.participant == nullptr) {
        d.fail("create_participant failed for '" + d.name + "' on domain " + std::to_string(d.domain));
    }
    trelvo::note_participant(d.participant->guid().guidPrefix);
    ReturnCode_t rc = d.type.register_type(d.participant);
    if (rc != ReturnCode_t::RETCODE_OK) d.fail("register_type failed, " + rc_text(rc));
    rc = d.participant->register_content_filter_factory(trelvo::kDestFilterClass, &d.filter_factory);
    if (rc != ReturnCode_t::RETCODE_OK) d.fail("register_content_filter_factory failed, " + rc_text(rc));
    d.publisher = d.participant->create_publisher(d.participant->get_default_publisher_qos());
    if (d.publisher == nullptr) d.fail("create_publisher failed");
    d.subscriber = d.participant->create_subscriber(d.participant->get_default_subscriber_qos());
    if (d.subscriber == nullptr) d.fail("create_subscriber failed");
    d.log("participant '" + d.name + "' joined domain " + std::to_string(d.domain));
}

void Trelvo::Impl::defer_teardown(std::unique_ptr<Impl> self, const trelvo::CallbackScope& scope) {
    Impl& d = *self;
    const std::string line = "handle '" + d.name + "' deleted from inside its own " + scope.what() +
                             " callback: it cannot be torn down there (that would wait for this very callback); "
                             "no callback of it runs any more, and a library thread tears it down once the "
                             "running callbacks have returned";
    d.log(line);  // also from inside the log callback (see log())
    d.callback_gate.closed.store(true, std::memory_order_release);
    Impl* raw = self.release();
    const bool started = trelvo::DeferredTeardowns::instance().start([raw] {
        raw->teardown();
        // Calls still running on other threads (not the library's, which the
        // teardown has waited for) may still touch the handle's members.
        while (raw->callback_gate.running.load(std::memory_order_acquire) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        delete raw;
    });
    if (!started) {
        // No thread: the handle stays closed (no callback is called) and is
        // never freed, which is still safe.
        std::fprintf(stderr, "[trelvo] handle '%s': no thread for its deferred teardown; it is left closed\n",
                     raw->name.c_str());
    }
}

std::string Trelvo::check_settings(uint32_t domain, DomainFrom from) {
    const char* env_domain = trelvo::env_value("TRELVO_DOMAIN_ID");
    const trelvo::DomainChoice choice = trelvo::choose_domain(domain, from == DomainFrom::Environment, env_domain);
    if (!choice.ok) return choice.error;
    DomainParticipantQos qos;
    std::string error = trelvo::load_participant_qos(trelvo::env_value("FASTRTPS_DEFAULT_PROFILES_FILE"), qos);
    if (!error.empty()) return error;
    error = trelvo::domain_port_error(choice.domain, trelvo::port_layout(qos));
    if (error.empty()) return {};
    if (from == DomainFrom::Environment && env_domain != nullptr) {
        return std::string("TRELVO_DOMAIN_ID=") + env_domain + ": " + error;
    }
    return error;
}

void Trelvo::use_shared_memory(bool on) { trelvo::set_shared_memory(on); }

Trelvo::~Trelvo() {
    Impl& d = *impl_;
    if (d.participant == nullptr) return;
    if (const trelvo::CallbackScope* inside = trelvo::CallbackScope::find(d.callback_gate)) {
        Impl::defer_teardown(std::move(impl_), *inside);
        return;
    }
    // Give queued messages a short chance to reach their subscribers.
    std::vector<DataWriter*> ws;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (auto& w : d.writers) ws.push_back(w.second.writer);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDestructorFlush;
    (void)d.outbox.drain(kDestructorFlush);
    for (DataWriter* w : ws) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        (void)w->wait_for_acknowledgments(Duration_t(double(left.count()) / 1000.0));
    }
    d.teardown();
}

bool Trelvo::create_pub(std::string topic) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.writers.count(topic) != 0) return true;  // one writer per topic and handle
    Topic* t = d.topic_for(topic);
    if (t == nullptr) return false;
    DataWriterQos qos = d.publisher->get_default_datawriter_qos();
    trelvo::apply_writer_qos(trelvo::topic_policy(topic),
                             d.participant->get_qos().wire_protocol().builtin.discovery_config.leaseDuration, qos);
    auto listener = std::make_unique<trelvo::WriterListener>(d, topic);
    DataWriter* w = d.publisher->create_datawriter(t, qos, listener.get(), StatusMask::all());
    if (w == nullptr) {
        d.log("create_datawriter failed for topic '" + topic + "'");
        return false;
    }
    if (!d.outbox_started) {
        // Without its threads every write stays on the caller's thread, as
        // before; the handle still works.
        std::string why;
        d.outbox_started = d.outbox.start(why);
        if (!d.outbox_started) d.log("cannot start the send thread: " + why);
    }
    const bool keeps = qos.durability().kind != VOLATILE_DURABILITY_QOS;
    d.writers.emplace(topic, Impl::WriterEntry{w, std::move(listener),
                                               d.outbox.add_lane(topic, w, trelvo::congested_lifespan(
                                                                               trelvo::topic_policy(topic))),
                                               keeps});
    return true;
}

bool Trelvo::create_sub(std::string topic, DataCallback callback, std::string filter,
                        std::vector<std::string> params) {
    return create_sub(std::move(topic), std::move(callback), std::move(filter), std::move(params),
                      Delivery::OwnThread);
}

bool Trelvo::create_sub(std::string topic, DataCallback callback, std::string filter,
                        std::vector<std::string> params, Delivery delivery) {
    trelvo::SubscribeResult r = impl_->subscribe(topic, std::move(callback), filter, params, delivery);
    if (!r.ok) impl_->log(r.error);
    return r.ok;
}

trelvo::SubscribeResult Trelvo::subscribe(std::string topic, std::string filter, trelvo::MessageCallback callback,
                                          Delivery delivery) {
    // The message callback behind the one subscription path: the strings and
    // the payload are moved back into a message, nothing is copied.
    DataCallback as_data;
    if (callback) {
        as_data = [topic, cb = std::move(callback)](std::string source, std::string dest, std::string kind,
                                                    std::string correlation_id, std::string content_type,
                                                    std::vector<uint8_t>& payload) {
            trelvo::Message msg;
            msg.topic = topic;
            msg.source = std::move(source);
            msg.dest = std::move(dest);
            msg.kind = std::move(kind);
            msg.correlation_id = std::move(correlation_id);
            msg.content_type = std::move(content_type);
            msg.payload.swap(payload);
            msg.sender = trelvo::current_sender();
            cb(msg);
        };
    }
    return impl_->subscribe(topic, std::move(as_data), filter, {}, delivery);
}

trelvo::SubscribeResult Trelvo::Impl::subscribe(const std::string& topic, DataCallback callback,
                                                const std::string& filter, const std::vector<std::string>& params,
                                                Delivery delivery) {
    auto failed = [](std::string why) { return trelvo::SubscribeResult{false, std::move(why)}; };
    Impl& d = *this;
    trelvo::DestFilter parsed;
    std::string error;
    if (!filter.empty() && !trelvo::parse_dest_filter(filter, params, parsed, error)) {
        return failed("subscription refused for topic '" + topic + "': filter \"" + filter +
                      "\" cannot be applied: " + error + " (supported: dest = 'NAME' or dest = %0)");
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    Topic* t = d.topic_for(topic, error);
    if (t == nullptr) return failed(error);
    TopicDescription* description = t;
    if (!filter.empty()) {
        std::string cft_name = topic + "_trelvo_filter_" + std::to_string(++d.filtered_count);
        ContentFilteredTopic* cft =
            d.participant->create_contentfilteredtopic(cft_name, t, filter, params, trelvo::kDestFilterClass);
        if (cft == nullptr) {
            return failed("create_contentfilteredtopic failed for topic '" + topic + "' with filter \"" + filter +
                          "\"");
        }
        description = cft;
    }
    const trelvo::TopicPolicy& policy = trelvo::topic_policy(topic);
    DataReaderQos qos = d.subscriber->get_default_datareader_qos();
    trelvo::apply_reader_qos(policy, qos);
    auto entry = std::make_unique<Impl::ReaderEntry>();
    entry->topic = topic;
    Impl* impl = &d;
    if (delivery == Delivery::BusThread) {
        entry->listener =
            std::make_unique<trelvo::ReaderListener>(d, topic, policy.latest_only, nullptr, std::move(callback));
    } else {
        entry->queue = std::make_unique<trelvo::DeliveryQueue>(
            topic, trelvo::delivery_limits(policy),
            [impl, topic, cb = std::move(callback)](trelvo::Message& msg) {
                trelvo::run_data_callback(*impl, topic, cb, msg);
            },
            [impl](const std::string& line) { impl->log(line); });
        std::string why;
        if (!entry->queue->start(why)) {
            if (description != t) (void)d.participant->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
            return failed("subscription to topic '" + topic + "' failed: cannot start its delivery thread: " + why);
        }
        entry->listener =
            std::make_unique<trelvo::ReaderListener>(d, topic, policy.latest_only, entry->queue.get(), nullptr);
    }
    entry->reader = d.subscriber->create_datareader(description, qos, entry->listener.get(), StatusMask::all());
    if (entry->reader == nullptr) {
        if (entry->queue) entry->queue->stop();
        if (description != t) (void)d.participant->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
        return failed("create_datareader failed for topic '" + topic + "'");
    }
    d.readers.push_back(std::move(entry));
    return {true, {}};
}

Trelvo::PublishResult Trelvo::send(std::string topic, std::string source, std::string dest, std::string kind,
                                   const uint8_t* data, uint64_t len, std::string correlation_id,
                                   std::string content_type) {
    using Status = PublishResult::Status;
    Impl& d = *impl_;
    if (len > trelvo::kMaxPayload) {
        return {Status::Failed, "publish refused on topic '" + topic + "': payload of " + std::to_string(len) +
                                    " bytes exceeds the limit of 65535"};
    }
    if (data == nullptr && len != 0) {
        return {Status::Failed, "publish refused on topic '" + topic + "': null payload pointer"};
    }
    DataWriter* w = nullptr;
    const trelvo::WriterListener* listener = nullptr;
    trelvo::Outbox::Lane* lane = nullptr;
    bool keeps = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.writers.find(topic);
        if (it != d.writers.end()) {
            w = it->second.writer;
            listener = it->second.listener.get();
            lane = it->second.lane;
            keeps = it->second.keeps;
        }
    }
    if (w == nullptr) return {Status::Failed, "publish refused: no writer for topic '" + topic + "' (create_pub first)"};
    trelvo::Message msg;
    msg.topic = std::move(topic);
    msg.source = std::move(source);
    msg.dest = std::move(dest);
    msg.kind = std::move(kind);
    if (len != 0) msg.payload.assign(data, data + len);
    msg.correlation_id = std::move(correlation_id);
    msg.content_type = std::move(content_type);
    // Read before the write: a subscriber matched then has been sent the message.
    const bool matched = listener->matched() > 0;
    if (trelvo::Outbox::direct(*lane)) {
        // DataWriter::write is thread-safe; no lock of ours is held here.
        ReturnCode_t rc = w->write(&msg, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (rc != ReturnCode_t::RETCODE_OK) {
            return {Status::Failed, "write failed on topic '" + msg.topic + "', " + rc_text(rc)};
        }
        trelvo::Outbox::written(*lane);
    } else {
        std::string error;
        if (!d.outbox.hand_off(*lane, std::move(msg), error)) {
            d.outbox_refused.fetch_add(1, std::memory_order_relaxed);
            return {Status::Failed, std::move(error)};
        }
    }
    if (matched) return {Status::Delivered, {}};
    return {keeps ? Status::Kept : Status::NoSubscriber, {}};
}

Trelvo::PublishResult Trelvo::send(const trelvo::Message& msg) {
    return send(msg.topic, msg.source, msg.dest, msg.kind, msg.payload.data(), msg.payload.size(), msg.correlation_id,
                msg.content_type);
}

bool Trelvo::publish(std::string topic, std::string source, std::string dest, std::string kind,
                     const uint8_t* data, uint64_t len, std::string correlation_id,
                     std::string content_type) {
    PublishResult r = send(std::move(topic), std::move(source), std::move(dest), std::move(kind), data, len,
                           std::move(correlation_id), std::move(content_type));
    if (r.status != PublishResult::Status::Failed) return true;
    impl_->log(r.error);
    return false;
}

void Trelvo::on_namesake(NamesakeCallback cb) {
    Impl& d = *impl_;
    auto shared = cb ? std::make_shared<NamesakeCallback>(std::move(cb)) : nullptr;
    std::size_t known = 0;
    {
        std::lock_guard<std::mutex> lock(d.namesake_mutex);
        d.namesake_cb = shared;
        known = d.namesakes.size();
    }
    for (std::size_t i = 0; i < known; ++i) {
        if (!d.call_namesake(shared)) return;  // deleted from inside the callback
    }
}

bool Trelvo::set_announcement(const std::map<std::string, std::string>& pairs) {
    Impl& d = *impl_;
    const std::string refused = trelvo::announcement_problem(pairs);
    if (!refused.empty()) {
        d.log("set_announcement refused: " + refused);
        return false;
    }
    // Fast DDS sends the participant's discovery data again when its
    // USER_DATA changes (set_qos), and peers report it as a changed QoS.
    DomainParticipantQos qos;
    ReturnCode_t rc = d.participant->get_qos(qos);
    if (rc != ReturnCode_t::RETCODE_OK) {
        d.log("get_qos failed on participant '" + d.name + "', " + rc_text(rc));
        return false;
    }
    qos.user_data().data_vec(trelvo::encode_announcement(pairs));
    rc = d.participant->set_qos(qos);
    if (rc != ReturnCode_t::RETCODE_OK) {
        d.log("set_qos failed on participant '" + d.name + "' (announcement), " + rc_text(rc));
        return false;
    }
    return true;
}

std::vector<Trelvo::PeerInfo> Trelvo::peers() const {
    std::vector<PeerInfo> out;
    {
        std::lock_guard<std::mutex> lock(impl_->peers_mutex);
        out.reserve(impl_->peers.size());
        for (const auto& p : impl_->peers) out.push_back(p.second);
    }
    std::stable_sort(out.begin(), out.end(), [](const PeerInfo& a, const PeerInfo& b) { return a.name < b.name; });
    return out;
}

uint32_t Trelvo::domain_id() const { return impl_->domain; }

std::map<std::string, std::string> Trelvo::announcement_of(const std::string& sender) const {
    std::lock_guard<std::mutex> lock(impl_->peers_mutex);
    for (const auto& p : impl_->peers) {
        if (trelvo::sender_id(p.first.guidPrefix) == sender) return p.second.announcement;
    }
    return {};
}

std::size_t Trelvo::Impl::subscribers(const std::string& topic, bool others_only) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = writers.find(topic);
    if (it == writers.end()) return 0;
    PublicationMatchedStatus s;
    if (it->second.writer->get_publication_matched_status(s) != ReturnCode_t::RETCODE_OK) return 0;
    const int32_t n = s.current_count - (others_only ? it->second.listener->own() : 0);
    return n > 0 ? std::size_t(n) : 0;
}

std::size_t Trelvo::Impl::publishers(const std::string& topic, bool others_only) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t total = 0;
    for (auto& r : readers) {
        if (r->topic != topic) continue;
        SubscriptionMatchedStatus s;
        if (r->reader->get_subscription_matched_status(s) != ReturnCode_t::RETCODE_OK) continue;
        const int32_t n = s.current_count - (others_only ? r->listener->own() : 0);
        if (n > 0) total += std::size_t(n);
    }
    return total;
}

std::size_t Trelvo::matched_subscribers(const std::string& topic) const { return impl_->subscribers(topic, false); }
std::size_t Trelvo::matched_publishers(const std::string& topic) const { return impl_->publishers(topic, false); }
std::size_t Trelvo::peer_subscribers(const std::string& topic) const { return impl_->subscribers(topic, true); }
std::size_t Trelvo::peer_publishers(const std::string& topic) const { return impl_->publishers(topic, true); }

Trelvo::OutboxFigures Trelvo::outbox_figures() const {
    OutboxFigures f;
    f.queued = impl_->outbox.queued();
    f.refused = impl_->outbox_refused.load(std::memory_order_relaxed);
    return f;
}

namespace {
template <class F>
bool poll_until(F f, uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
}  // namespace

bool Trelvo::wait_for_subscribers(const std::string& topic, std::size_t count, uint32_t timeout_ms) const {
    return poll_until([&] { return matched_subscribers(topic) >= count; }, timeout_ms);
}

bool Trelvo::wait_for_publishers(const std::string& topic, std::size_t count, uint32_t timeout_ms) const {
    return poll_until([&] { return matched_publishers(topic) >= count; }, timeout_ms);
}

bool Trelvo::flush(const std::string& topic, uint32_t timeout_ms) {
    DataWriter* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->writers.find(topic);
        if (it != impl_->writers.end()) w = it->second.writer;
    }
    if (w == nullptr) return false;
    // Messages that wait in the outbox first, then their acknowledgements.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!impl_->outbox.drain(std::chrono::milliseconds(timeout_ms))) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return w->wait_for_acknowledgments(Duration_t(double(std::max<int64_t>(left.count(), 0)) / 1000.0)) ==
           ReturnCode_t::RETCODE_OK;
}
