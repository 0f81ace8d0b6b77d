// The state of one trelvo::Bus: one DomainParticipant with one publisher and
// one subscriber, one DDS topic per bus topic, all of the type
// trelvo::Message (message_type.h). Its jobs live in a file each: the handle
// and its lifetime (bus.cpp), publishing (publish.cpp), subscribing
// (subscribe.cpp), peers, namesakes and announcements (peers.cpp), the
// census of every endpoint (census.cpp). The
// participant's configuration is participant_config.h, the QoS of a topic
// topic_qos.h, the Fast DDS listeners listeners.h. Internal to libtrelvo.
//
// Threads: the constructor and the destructor are one thread's; every other
// member may be called from any thread, under the mutex its field names.
// The Fast DDS listeners call the ListenerHost members on Fast DDS's
// threads.
#pragma once

#include "trelvo/bus.h"

#include "callback_scope.h"
#include "delivery_queue.h"
#include "dest_filter.h"
#include "listeners.h"
#include "message_type.h"
#include "outbox.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/Guid.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace trelvo {

// "return code N", for a failed Fast DDS call's line.
std::string rc_text(const eprosima::fastrtps::types::ReturnCode_t& rc);

class Handle final : public ListenerHost {
public:
    using PeerInfo = Bus::PeerInfo;
    using NamesakeCallback = Bus::NamesakeCallback;

    // Fixed by the constructor (bus.cpp) before the participant exists.
    Bus::LogCallback log_cb;
    std::string name;
    uint32_t domain = 0;

    // Set by the constructor, cleared by teardown(); the constructor's and
    // destructor's thread writes them, every other reads.
    eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
    eprosima::fastdds::dds::Publisher* publisher = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber = nullptr;
    eprosima::fastdds::dds::TypeSupport type{new MessageType()};
    DestFilterFactory filter_factory;
    ParticipantListener participant_listener{*this};

    // Serialises calls of the log callback; never held while deleting entities.
    std::mutex log_mutex;

    // Guards the namesakes and the callback; never held while calling it.
    std::mutex namesake_mutex;
    std::set<eprosima::fastrtps::rtps::GUID_t> namesakes;
    std::shared_ptr<NamesakeCallback> namesake_cb;

    // Guards the other participants as discovery knows them; held only to
    // copy or update them.
    mutable std::mutex peers_mutex;
    std::map<eprosima::fastrtps::rtps::GUID_t, PeerInfo> peers;
    // With a census, also under peers_mutex: every other participant's
    // writers and readers.
    std::map<eprosima::fastrtps::rtps::GUID_t, Bus::Endpoint> endpoints;

    struct WriterEntry {
        eprosima::fastdds::dds::DataWriter* writer = nullptr;
        std::unique_ptr<WriterListener> listener;
        Outbox::Lane* lane = nullptr;  // the writer's lane in outbox
        bool keeps = false;  // its messages wait for late joiners (durability not volatile)
    };
    struct ReaderEntry {
        std::string topic;
        eprosima::fastdds::dds::DataReader* reader = nullptr;
        std::unique_ptr<DeliveryQueue> queue;
        std::unique_ptr<ReaderListener> listener;
    };

    // Guards the maps below (never held while calling into a callback or
    // deleting entities).
    mutable std::mutex mutex;
    std::map<std::string, eprosima::fastdds::dds::Topic*> topics;
    std::map<std::string, WriterEntry> writers;
    std::vector<std::unique_ptr<ReaderEntry>> readers;
    unsigned filtered_count = 0;
    bool outbox_started = false;              // its threads run (started with the first writer)
    std::atomic<uint64_t> outbox_refused{0};  // messages the outbox refused (any thread)

    // Every call of a user callback runs in a scope of this gate
    // (callback_scope.h).
    CallbackGate callback_gate;

    // Where the writers' messages go once a subscriber stops acknowledging
    // (outbox.h); declared after what log() uses. Stopped in teardown(),
    // before the writers are deleted.
    Outbox outbox{[this](const std::string& line) { log(line); }};

    // bus.cpp: the participant, joined as config says; throws (after
    // logging) when it cannot be.
    explicit Handle(const Bus::Config& config);

    // ListenerHost (bus.cpp, peers.cpp).
    void log(const std::string& text) override;
    const std::string& bus_name() const override { return name; }
    CallbackGate& gate() override { return callback_gate; }
    void namesake_found(const eprosima::fastrtps::rtps::GUID_t& guid) override;
    void namesake_gone(const eprosima::fastrtps::rtps::GUID_t& guid) override;
    void peer_seen(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& peer_name,
                   const std::vector<uint8_t>& user_data) override;
    void peer_gone(const eprosima::fastrtps::rtps::GUID_t& guid) override;
    void endpoint_seen(const eprosima::fastrtps::rtps::GUID_t& guid,
                       const Bus::Endpoint* endpoint) override;

    // peers.cpp: calls the namesake callback cb once. False once the handle
    // stopped calling its callbacks (it was deleted from inside one): the
    // caller must not touch the handle any more.
    bool call_namesake(const std::shared_ptr<NamesakeCallback>& cb);

    // publish.cpp: caller holds mutex. The DDS topic, created with options
    // on first use; null, with error set, when it cannot be created.
    eprosima::fastdds::dds::Topic* topic_for(const std::string& topic_name,
                                             const TopicOptions& options, std::string& error);

    // publish.cpp: subscribers matched by the writer on topic; subscribe.cpp:
    // publishers by its readers (summed). others_only leaves this
    // participant's own out.
    std::size_t subscribers(const std::string& topic, bool others_only) const;
    std::size_t publishers(const std::string& topic, bool others_only) const;

    // bus.cpp: gives queued messages up to the destructor's flush time,
    // then tears down (below).
    void close();

    // bus.cpp: the destructor, called on a thread that is inside one of
    // this handle's callbacks (scope): stops every callback at once and
    // leaves the teardown to a thread of its own, which waits for the
    // running callbacks to return and then frees self.
    static void defer_teardown(std::unique_ptr<Handle> self, const CallbackScope& scope);

    // bus.cpp: removes every listener, stops the delivery threads and the
    // outbox, and deletes the participant. Idempotent.
    void teardown();

private:
    // Caller holds log_mutex (or is nested inside the log callback).
    void call_log_locked(const std::string& text);
    [[noreturn]] void fail(const std::string& text);
};

}  // namespace trelvo
