// The Fast DDS listeners of a libtrelvo handle: one per writer, one per
// reader, one for the participant. They run on Fast DDS's threads and only
// log, count, move samples on, or tell their handle (ListenerHost). A
// listener must outlive its entity's callbacks: the handle removes it from
// the entity (set_listener(nullptr)) and deletes the entity before
// destroying it. Internal to libtrelvo.
#pragma once

#include "trelvo/bus.h"
#include "trelvo/message.h"

#include "callback_scope.h"
#include "delivery_queue.h"
#include "message_codec.h"

#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/rtps/common/Guid.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace trelvo {

// What the listeners need of their handle. Every member may be called from
// several Fast DDS threads at once.
class ListenerHost {
public:
    // Logs one line of the library (the handle adds its prefix).
    virtual void log(const std::string& text) = 0;
    // The handle's bus name (its participant's name); fixed before the
    // participant exists.
    virtual const std::string& bus_name() const = 0;
    // Another participant called bus_name() appeared, or left.
    virtual void namesake_found(const eprosima::fastrtps::rtps::GUID_t& guid) = 0;
    virtual void namesake_gone(const eprosima::fastrtps::rtps::GUID_t& guid) = 0;
    // The handle's callback gate: every user callback runs in a scope of it.
    virtual CallbackGate& gate() = 0;
    // Another participant appeared or changed its discovery data (name and
    // USER_DATA bytes as announced), or left.
    virtual void peer_seen(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& name,
                           const std::vector<uint8_t>& user_data) = 0;
    virtual void peer_gone(const eprosima::fastrtps::rtps::GUID_t& guid) = 0;
    // A writer or reader of another participant appeared or changed
    // (endpoint set), or left (endpoint null); told only to a handle that
    // keeps a census.
    virtual void endpoint_seen(const eprosima::fastrtps::rtps::GUID_t& guid,
                               const Bus::Endpoint* endpoint) = 0;

protected:
    ~ListenerHost() = default;
};

// A participant's GUID prefix as trelvo::Message::sender gives it.
std::string sender_id(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix);

// Hands one message, its topic set to the subscription's, to a
// subscription's callback (an empty one takes nothing, and so does any once
// the handle stopped calling its callbacks), inside a CallbackScope of the
// handle; what the callback throws is logged in one line naming topic and
// goes no further: the message counts as delivered.
void run_data_callback(ListenerHost& host, const std::string& topic, const MessageCallback& cb,
                       Message& msg);

// A writer's: logs matched and lost subscribers of other participants (a
// reader of its own participant is not told, and not in the totals told) and
// incompatible QoS, and counts the subscribers matched now, its own included.
class WriterListener : public eprosima::fastdds::dds::DataWriterListener {
public:
    WriterListener(ListenerHost& host, std::string topic);
    void on_publication_matched(eprosima::fastdds::dds::DataWriter*,
                                const eprosima::fastdds::dds::PublicationMatchedStatus& s) override;
    void on_offered_incompatible_qos(
        eprosima::fastdds::dds::DataWriter*,
        const eprosima::fastdds::dds::OfferedIncompatibleQosStatus& s) override;

    // Subscribers matched now, as the last match event said.
    int32_t matched() const { return matched_.load(std::memory_order_relaxed); }
    // Of them, readers of this writer's own participant.
    int32_t own() const { return own_.load(std::memory_order_relaxed); }

private:
    ListenerHost& host_;
    const std::string topic_;
    std::atomic<int32_t> matched_{0};
    std::atomic<int32_t> own_{0};  // of them, readers of this writer's own participant
};

// A reader's: moves every sample into the subscription's delivery queue,
// whose thread runs the callback; without a queue (Delivery::BusThread) runs
// the callback itself. Counts messages lost on the way (into the queue, or
// logged per loss without one) unless latest_only (a replaced snapshot is
// no loss). Logs matched and lost publishers of other participants (as the
// writer's listener does) and incompatible QoS.
class ReaderListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    // queue: null to deliver on the receive thread through direct.
    ReaderListener(ListenerHost& host, std::string topic, bool latest_only, DeliveryQueue* queue,
                   MessageCallback direct);
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_sample_lost(eprosima::fastdds::dds::DataReader*,
                        const eprosima::fastdds::dds::SampleLostStatus& s) override;
    void on_subscription_matched(
        eprosima::fastdds::dds::DataReader*,
        const eprosima::fastdds::dds::SubscriptionMatchedStatus& s) override;
    void on_requested_incompatible_qos(
        eprosima::fastdds::dds::DataReader*,
        const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& s) override;

    // Writers of this reader's own participant matched now.
    int32_t own() const { return own_.load(std::memory_order_relaxed); }

private:
    ListenerHost& host_;
    const std::string topic_;
    const bool latest_only_;
    DeliveryQueue* const queue_;    // null: deliver on this thread
    const MessageCallback direct_;  // the callback, without a queue
    std::atomic<int32_t> own_{0};   // writers of this reader's own participant matched
};

// The participant's: tells the host of every other participant (for its
// peers) and of those that carry its bus name, and, with census, of every
// writer and reader. Hears only of discovery (the handle creates the
// participant with no entity status).
class ParticipantListener : public eprosima::fastdds::dds::DomainParticipantListener {
public:
    explicit ParticipantListener(ListenerHost& host);
    void on_participant_discovery(
        eprosima::fastdds::dds::DomainParticipant* self,
        eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    void on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant* self,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
    void on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant* self,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;

    // Set before the participant exists: whether endpoints are told.
    bool census = false;

private:
    ListenerHost& host_;
};

}  // namespace trelvo
