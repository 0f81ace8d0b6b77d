// libtrelvo: the message bus over Fast DDS. One handle = one DomainParticipant
// with one publisher and one subscriber; one DDS topic per bus topic, all of
// the type trelvo::Message (message_type.h).
#include "trelvo/Trelvo.h"

#include "delivery_queue.h"
#include "dest_filter.h"
#include "filter_expression.h"
#include "message_codec.h"
#include "message_type.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Quality of service. Reliable everywhere.
//  - "Telemetry" keeps the latest snapshot per destination (dest is the key):
//    TRANSIENT_LOCAL + KEEP_LAST 1, so a subscriber that starts late gets the
//    last message addressed to it, and only that one.
//  - "Command" and any other topic: VOLATILE, so a restarted peer does not
//    get old commands replayed. The writer keeps KEEP_LAST kWriterDepth per
//    destination (the key) and kMaxDestinations destinations: a message
//    leaves its history as soon as every matched subscriber acknowledged it
//    (VOLATILE), so the history only fills for a subscriber that stopped
//    acknowledging, and then the oldest message is dropped for it instead
//    of publish() waiting for room (KEEP_ALL made every publish wait up to
//    1 s, on the caller's thread, once one subscriber's callback blocked).
//    Readers stay KEEP_ALL, bounded by kMaxQueued per destination: the
//    receive thread moves every sample on into the subscription's delivery
//    queue at once (delivery_queue.h), so they never fill with a slow
//    callback and keep acknowledging. Sent synchronously: Fast DDS 2.9's
//    asynchronous writer with a flow controller was seen to lose the first
//    commands after matching when the machine was loaded, the synchronous one
//    never. Writers announce unacknowledged messages every kHeartbeatPeriod,
//    so a lost datagram is sent again within that.
//  - History memory is reserved per sample (DYNAMIC_RESERVE): a participant
//    with two writers and a filtered reader needs about half the memory of
//    Fast DDS's preallocating default.
constexpr const char* kTelemetryTopic = "Telemetry";
// Messages a writer keeps per destination for a subscriber that has not
// acknowledged them: how far a subscriber may fall behind on the wire
// before it loses the oldest.
constexpr int32_t kWriterDepth = 10000;
// Samples a reader's DDS history holds per destination before the receive
// thread moves them to the delivery queue.
constexpr int32_t kMaxQueued = 1000;
// Distinct destinations (instances) a writer or reader keeps track of.
constexpr int32_t kMaxDestinations = 1000;
// A subscription's delivery queue: how far its callback may fall behind
// before the oldest messages are dropped.
constexpr std::size_t kDeliveryMessages = 10000;
constexpr std::size_t kDeliveryBytes = 64u << 20;
const Duration_t kMaxBlocking{1, 0};
// How soon a writer with unacknowledged messages announces them again, which
// is how a subscriber learns of a lost datagram and asks for it (Fast DDS's
// default is 3 s).
const Duration_t kHeartbeatPeriod{0, 100 * 1000 * 1000};
// How long the destructor lets queued messages reach their subscribers.
constexpr auto kDestructorFlush = std::chrono::milliseconds(500);

std::string rc_text(const ReturnCode_t& rc) { return "return code " + std::to_string(rc()); }

bool is_telemetry(const std::string& topic) { return topic == kTelemetryTopic; }

void disable_intraprocess_delivery() {
    using eprosima::fastrtps::xmlparser::XMLProfileManager;
    eprosima::fastrtps::LibrarySettingsAttributes settings = XMLProfileManager::library_settings();
    if (settings.intraprocess_delivery == eprosima::fastrtps::INTRAPROCESS_OFF) return;
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    XMLProfileManager::library_settings(settings);
}

}  // namespace

struct Trelvo::Impl {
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

    class WriterListener : public DataWriterListener {
    public:
        WriterListener(Impl* impl, std::string topic) : impl_(impl), topic_(std::move(topic)) {}
        void on_publication_matched(DataWriter*, const PublicationMatchedStatus& s) override {
            matched.store(s.current_count, std::memory_order_relaxed);
            if (s.current_count_change > 0) {
                impl_->log(topic_ + ": matched subscriber (" + std::to_string(s.current_count) + " in total)");
            } else if (s.current_count_change < 0) {
                impl_->log(topic_ + ": lost subscriber (" + std::to_string(s.current_count) + " left)");
            }
        }
        void on_offered_incompatible_qos(DataWriter*, const OfferedIncompatibleQosStatus& s) override {
            impl_->log(topic_ + ": a subscriber requests incompatible QoS (policy id " +
                       std::to_string(s.last_policy_id) + ")");
        }

        // Subscribers matched now, as the last match event said.
        std::atomic<int32_t> matched{0};

    private:
        Impl* impl_;
        std::string topic_;
    };

    // Moves every sample into the subscription's delivery queue, whose thread
    // runs the user's callback; or, without a queue (Delivery::BusThread),
    // runs the callback right here (see deliver()).
    class ReaderListener : public DataReaderListener {
    public:
        ReaderListener(Impl* impl, std::string topic, trelvo::DeliveryQueue* queue, DataCallback direct)
            : impl_(impl), topic_(std::move(topic)), queue_(queue), direct_(std::move(direct)) {}
        void on_data_available(DataReader* reader) override {
            trelvo::Message msg;
            SampleInfo info;
            while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) {
                    if (queue_ != nullptr) queue_->push(std::move(msg));
                    else deliver(impl_, topic_, direct_, msg);
                }
                msg = trelvo::Message();
            }
        }
        void on_sample_lost(DataReader*, const SampleLostStatus& s) override {
            // A replaced snapshot is Telemetry's contract, not a loss.
            if (is_telemetry(topic_) || s.total_count_change <= 0) return;
            if (queue_ != nullptr) {
                queue_->lost_on_the_way(uint32_t(s.total_count_change));
            } else {
                impl_->log(topic_ + ": " + std::to_string(s.total_count_change) +
                           " messages lost before they arrived");
            }
        }
        void on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& s) override {
            if (s.current_count_change > 0) {
                impl_->log(topic_ + ": matched publisher (" + std::to_string(s.current_count) + " in total)");
            } else if (s.current_count_change < 0) {
                impl_->log(topic_ + ": lost publisher (" + std::to_string(s.current_count) + " left)");
            }
        }
        void on_requested_incompatible_qos(DataReader*, const RequestedIncompatibleQosStatus& s) override {
            impl_->log(topic_ + ": a publisher offers incompatible QoS (policy id " +
                       std::to_string(s.last_policy_id) + ")");
        }

    private:
        Impl* impl_;
        std::string topic_;
        trelvo::DeliveryQueue* queue_;  // null: deliver on this thread
        DataCallback direct_;           // the callback, without a queue
    };

    // Hands one message to a subscription's callback (on its queue's thread).
    static void deliver(Impl* impl, const std::string& topic, const DataCallback& cb, trelvo::Message& msg) {
        if (!cb) return;
        try {
            cb(std::move(msg.source), std::move(msg.dest), std::move(msg.kind), std::move(msg.correlation_id),
               std::move(msg.content_type), msg.payload);
        } catch (const std::exception& e) {
            impl->log(topic + ": data callback threw: " + e.what());
        } catch (...) {
            impl->log(topic + ": data callback threw a non-standard exception");
        }
    }

    // Keeps the other participants that carry this handle's name.
    class ParticipantListener : public DomainParticipantListener {
    public:
        explicit ParticipantListener(Impl* impl) : impl_(impl) {}
        void on_participant_discovery(DomainParticipant* self,
                                      eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override {
            using Info = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
            if (info.info.m_guid == self->guid()) return;
            if (info.info.m_participantName.to_string() != impl_->name) return;
            if (info.status == Info::DISCOVERED_PARTICIPANT) {
                impl_->namesake_found(info.info.m_guid);
            } else if (info.status == Info::REMOVED_PARTICIPANT || info.status == Info::DROPPED_PARTICIPANT) {
                impl_->namesake_gone(info.info.m_guid);
            }
        }

    private:
        Impl* impl_;
    };
    ParticipantListener participant_listener{this};

    // Guards the namesakes and the callback; never held while calling it.
    std::mutex namesake_mutex;
    std::set<eprosima::fastrtps::rtps::GUID_t> namesakes;
    std::shared_ptr<NamesakeCallback> namesake_cb;

    void namesake_found(const eprosima::fastrtps::rtps::GUID_t& guid) {
        std::shared_ptr<NamesakeCallback> cb;
        {
            std::lock_guard<std::mutex> lock(namesake_mutex);
            if (!namesakes.insert(guid).second) return;
            cb = namesake_cb;
        }
        call_namesake(cb);
    }
    void namesake_gone(const eprosima::fastrtps::rtps::GUID_t& guid) {
        std::lock_guard<std::mutex> lock(namesake_mutex);
        namesakes.erase(guid);
    }
    void call_namesake(const std::shared_ptr<NamesakeCallback>& cb) {
        if (!cb || !*cb) return;
        try {
            (*cb)(name);
        } catch (const std::exception& e) {
            log(std::string("namesake callback threw: ") + e.what());
        } catch (...) {
            log("namesake callback threw a non-standard exception");
        }
    }

    struct WriterEntry {
        DataWriter* writer = nullptr;
        std::unique_ptr<WriterListener> listener;
    };
    struct ReaderEntry {
        std::string topic;
        DataReader* reader = nullptr;
        std::unique_ptr<trelvo::DeliveryQueue> queue;
        std::unique_ptr<ReaderListener> listener;
    };

    // Guards the maps below (never held while calling into a callback or
    // deleting entities).
    mutable std::mutex mutex;
    std::map<std::string, Topic*> topics;
    std::map<std::string, WriterEntry> writers;
    std::vector<std::unique_ptr<ReaderEntry>> readers;
    unsigned filtered_count = 0;

    void log(const std::string& text) {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (!log_cb) return;
        try {
            log_cb("[trelvo] " + text);
        } catch (...) {
            // A throwing log callback must not take the library's thread down.
        }
    }

    // Caller holds mutex.
    Topic* topic_for(const std::string& name) {
        auto it = topics.find(name);
        if (it != topics.end()) return it->second;
        TopicQos qos = participant->get_default_topic_qos();
        apply_delivery_qos(name, qos);
        Topic* topic = participant->create_topic(name, trelvo::kTypeName, qos);
        if (topic == nullptr) {
            log("create_topic failed for topic '" + name + "'");
            return nullptr;
        }
        topics.emplace(name, topic);
        return topic;
    }

    // Reliability, durability and history of a topic, for the topic itself
    // and for its writers and readers.
    template <class Qos>
    static void apply_delivery_qos(const std::string& topic, Qos& qos) {
        qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        if (is_telemetry(topic)) {
            qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
            qos.history().kind = KEEP_LAST_HISTORY_QOS;
            qos.history().depth = 1;
        } else {
            qos.durability().kind = VOLATILE_DURABILITY_QOS;
            qos.history().kind = KEEP_ALL_HISTORY_QOS;
        }
    }

    // Resource limits and memory of a topic's writers and readers; the
    // writer's history on top of that in writer_qos().
    template <class Qos>
    static void apply_topic_qos(const std::string& topic, Qos& qos) {
        apply_delivery_qos(topic, qos);
        qos.reliability().max_blocking_time = kMaxBlocking;
        qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
        if (is_telemetry(topic)) {
            qos.resource_limits().max_samples = kMaxDestinations;
            qos.resource_limits().max_instances = kMaxDestinations;
            qos.resource_limits().max_samples_per_instance = 1;
        } else {
            qos.resource_limits().max_samples = kMaxDestinations * kMaxQueued;
            qos.resource_limits().max_instances = kMaxDestinations;
            qos.resource_limits().max_samples_per_instance = kMaxQueued;
        }
        clamp_allocated(qos);
    }

    static void writer_qos(const std::string& topic, DataWriterQos& qos) {
        apply_topic_qos(topic, qos);
        if (!is_telemetry(topic)) {
            qos.history().kind = KEEP_LAST_HISTORY_QOS;
            qos.history().depth = kWriterDepth;
            qos.resource_limits().max_samples = kMaxDestinations * kWriterDepth;
            qos.resource_limits().max_samples_per_instance = kWriterDepth;
            clamp_allocated(qos);
        }
        qos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
        qos.reliable_writer_qos().times.heartbeatPeriod = kHeartbeatPeriod;
    }

    template <class Qos>
    static void clamp_allocated(Qos& qos) {
        if (qos.resource_limits().allocated_samples > qos.resource_limits().max_samples) {
            qos.resource_limits().allocated_samples = qos.resource_limits().max_samples;
        }
    }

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
    : impl_(new Impl) {
    Impl& d = *impl_;
    d.log_cb = std::move(log);
    d.name = std::move(name);
    d.domain = domain;

    if (const char* env = std::getenv("TRELVO_DOMAIN_ID"); env != nullptr && *env != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(env, &end, 10);
        if (*end != '\0' || errno != 0 || env[0] == '-' || v > 0xFFFFFFFFul) {
            d.fail(std::string("TRELVO_DOMAIN_ID='") + env + "' is not a domain number");
        }
        d.domain = uint32_t(v);
    }

    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    const char* env_xml = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    const char* xml = env_xml != nullptr && *env_xml != '\0' ? env_xml : nullptr;
    if (xml != nullptr) {
        // Fast DDS only warns about a profiles file it cannot use and goes on
        // with built-in defaults; a bus participant must not silently come up
        // with transports or security other than configured.
        std::ifstream probe(xml);
        if (!probe.good()) d.fail(std::string("profiles file '") + xml + "' (FASTRTPS_DEFAULT_PROFILES_FILE) cannot be read");
    }
    // Default QoS as the base, so XML profiles and ROS_DISCOVERY_SERVER apply.
    // The factory reads the profiles only when asked to (or at the first
    // create_participant, too late for the copy taken here).
    if (factory->load_profiles() != ReturnCode_t::RETCODE_OK) d.fail("load_profiles failed");
    DomainParticipantQos qos;
    if (factory->get_default_participant_qos(qos) != ReturnCode_t::RETCODE_OK) {
        d.fail("get_default_participant_qos failed");
    }
    if (xml != nullptr) {
        // Loading again after the factory did is a no-op for a good file and
        // the only way to learn that a bad one was skipped.
        if (factory->load_XML_profiles_file(xml) != ReturnCode_t::RETCODE_OK) {
            d.fail(std::string("load_XML_profiles_file failed for '") + xml + "' (FASTRTPS_DEFAULT_PROFILES_FILE)");
        }
    }
    // Participants of one process talk over their transports, not Fast DDS's
    // intraprocess shortcut: with it, Fast DDS 2.9 sometimes hands a second
    // late-joining reader of a TRANSIENT_LOCAL writer in the same process
    // none of the kept messages, ever. The setting is the whole process's and
    // a profiles file can set it too, so it is set after the profiles are
    // loaded, before every participant.
    disable_intraprocess_delivery();
    qos.name(d.name);
    if (lease_ms != 0) {
        auto& disc = qos.wire_protocol().builtin.discovery_config;
        disc.leaseDuration = Duration_t(double(lease_ms) / 1000.0);
        disc.leaseDuration_announcementperiod = Duration_t(double(lease_ms) / 3000.0);
    }

    // Fast DDS ends the whole process (exit) when a domain's RTPS port does
    // not fit in 16 bits; refuse such a domain here instead.
    {
        const auto& port = qos.wire_protocol().port;
        const uint64_t base = uint64_t(port.portBase) + uint64_t(port.domainIDGain) * d.domain;
        const uint64_t highest = base + std::max({uint64_t(port.offsetd0), uint64_t(port.offsetd1),
                                                  uint64_t(port.offsetd2), uint64_t(port.offsetd3)});
        if (highest > 65535) {
            d.fail("domain " + std::to_string(d.domain) + " is outside the DDS domain range (its port " +
                   std::to_string(highest) + " exceeds 65535; with the default ports domains go from 0 to 232)");
        }
    }
    // The listener from the start, so that no participant discovered while
    // this one is created escapes on_namesake(); it only hears of participants
    // (no entity status: StatusMask::none()).
    d.participant = factory->create_participant(DomainId_t(d.domain), qos, &d.participant_listener, StatusMask::none());
    if (d.participant == nullptr) {
        d.fail("create_participant failed for '" + d.name + "' on domain " + std::to_string(d.domain));
    }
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

Trelvo::~Trelvo() {
    Impl& d = *impl_;
    if (d.participant == nullptr) return;
    // Give queued messages a short chance to reach their subscribers.
    std::vector<DataWriter*> ws;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (auto& w : d.writers) ws.push_back(w.second.writer);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDestructorFlush;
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
    Impl::writer_qos(topic, qos);
    auto listener = std::make_unique<Impl::WriterListener>(&d, topic);
    DataWriter* w = d.publisher->create_datawriter(t, qos, listener.get(), StatusMask::all());
    if (w == nullptr) {
        d.log("create_datawriter failed for topic '" + topic + "'");
        return false;
    }
    d.writers.emplace(topic, Impl::WriterEntry{w, std::move(listener)});
    return true;
}

bool Trelvo::create_sub(std::string topic, DataCallback callback, std::string filter,
                        std::vector<std::string> params) {
    return create_sub(std::move(topic), std::move(callback), std::move(filter), std::move(params),
                      Delivery::OwnThread);
}

bool Trelvo::create_sub(std::string topic, DataCallback callback, std::string filter,
                        std::vector<std::string> params, Delivery delivery) {
    Impl& d = *impl_;
    trelvo::DestFilter parsed;
    std::string error;
    if (!filter.empty() && !trelvo::parse_dest_filter(filter, params, parsed, error)) {
        d.log("create_sub refused for topic '" + topic + "': filter \"" + filter + "\" cannot be applied: " +
              error + " (supported: dest = 'NAME' or dest = %0)");
        return false;
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    Topic* t = d.topic_for(topic);
    if (t == nullptr) return false;
    TopicDescription* description = t;
    if (!filter.empty()) {
        std::string cft_name = topic + "_trelvo_filter_" + std::to_string(++d.filtered_count);
        ContentFilteredTopic* cft =
            d.participant->create_contentfilteredtopic(cft_name, t, filter, params, trelvo::kDestFilterClass);
        if (cft == nullptr) {
            d.log("create_contentfilteredtopic failed for topic '" + topic + "' with filter \"" + filter + "\"");
            return false;
        }
        description = cft;
    }
    DataReaderQos qos = d.subscriber->get_default_datareader_qos();
    Impl::apply_topic_qos(topic, qos);
    auto entry = std::make_unique<Impl::ReaderEntry>();
    entry->topic = topic;
    Impl* impl = &d;
    if (delivery == Delivery::BusThread) {
        entry->listener = std::make_unique<Impl::ReaderListener>(&d, topic, nullptr, std::move(callback));
    } else {
        const trelvo::DeliveryQueue::Limits limits{kDeliveryMessages, kDeliveryBytes, is_telemetry(topic)};
        entry->queue = std::make_unique<trelvo::DeliveryQueue>(
            topic, limits,
            [impl, topic, cb = std::move(callback)](trelvo::Message& msg) { Impl::deliver(impl, topic, cb, msg); },
            [impl](const std::string& line) { impl->log(line); });
        std::string why;
        if (!entry->queue->start(why)) {
            d.log("create_sub failed for topic '" + topic + "': cannot start its delivery thread: " + why);
            if (description != t) (void)d.participant->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
            return false;
        }
        entry->listener = std::make_unique<Impl::ReaderListener>(&d, topic, entry->queue.get(), nullptr);
    }
    entry->reader = d.subscriber->create_datareader(description, qos, entry->listener.get(), StatusMask::all());
    if (entry->reader == nullptr) {
        d.log("create_datareader failed for topic '" + topic + "'");
        if (entry->queue) entry->queue->stop();
        if (description != t) (void)d.participant->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
        return false;
    }
    d.readers.push_back(std::move(entry));
    return true;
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
    const Impl::WriterListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.writers.find(topic);
        if (it != d.writers.end()) {
            w = it->second.writer;
            listener = it->second.listener.get();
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
    const bool matched = listener->matched.load(std::memory_order_relaxed) > 0;
    // DataWriter::write is thread-safe; no lock of ours is held here.
    ReturnCode_t rc = w->write(&msg, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
    if (rc != ReturnCode_t::RETCODE_OK) return {Status::Failed, "write failed on topic '" + msg.topic + "', " + rc_text(rc)};
    return {matched ? Status::Delivered : Status::NoSubscriber, {}};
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
    for (std::size_t i = 0; i < known; ++i) d.call_namesake(shared);
}

uint32_t Trelvo::domain_id() const { return impl_->domain; }

std::size_t Trelvo::matched_subscribers(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->writers.find(topic);
    if (it == impl_->writers.end()) return 0;
    PublicationMatchedStatus s;
    if (it->second.writer->get_publication_matched_status(s) != ReturnCode_t::RETCODE_OK) return 0;
    return std::size_t(s.current_count);
}

std::size_t Trelvo::matched_publishers(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::size_t n = 0;
    for (auto& r : impl_->readers) {
        if (r->topic != topic) continue;
        SubscriptionMatchedStatus s;
        if (r->reader->get_subscription_matched_status(s) == ReturnCode_t::RETCODE_OK) n += std::size_t(s.current_count);
    }
    return n;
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
    return w->wait_for_acknowledgments(Duration_t(double(timeout_ms) / 1000.0)) == ReturnCode_t::RETCODE_OK;
}
