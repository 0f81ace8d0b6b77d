// The quality of service of each bus topic, in one table (topic_qos.cpp):
// what a topic, its writers, its readers and a subscription's delivery queue
// get. The contract these settings keep is "Quality of service" and
// "Delivery" in trelvo/Trelvo.h; the table's comments say only how and why.
// Internal to libtrelvo.
#pragma once

#include "delivery_queue.h"

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelvo {

// The history of one side (writers or readers) of a topic, per destination
// (dest is the key, one DDS instance per destination).
struct SideHistory {
    eprosima::fastdds::dds::HistoryQosPolicyKind kind;
    int32_t depth;     // KEEP_LAST only: messages kept per destination
    int32_t per_dest;  // resource limit: samples held per destination
};

// One row of the table. Every topic is RELIABLE.
struct TopicPolicy {
    const char* topic;  // null: every topic without a row of its own
    eprosima::fastdds::dds::DurabilityQosPolicyKind durability;
    SideHistory writer;
    SideHistory reader;             // the topic itself carries the readers' history
    int32_t max_dests;              // destinations a writer or reader keeps track of
    uint32_t heartbeat_ms;          // a writer announces unacknowledged messages this often
    bool lifespan_of_lease;         // a writer keeps a message no longer than the lease + 1 s (else until acknowledged)
    bool latest_only;               // one message per dest: replacing an older one is no loss
    std::size_t queue_messages;     // a subscription's delivery queue, in messages
    std::size_t queue_bytes;        // and in payload bytes
};

// The row for topic.
const TopicPolicy& topic_policy(const std::string& topic);

// The QoS of the topic itself, of its writers and of its readers, applied
// over the given (default) QoS.
void apply_topic_qos(const TopicPolicy& p, eprosima::fastdds::dds::TopicQos& qos);
// lease: the participant's liveliness lease (see TopicPolicy::lifespan_of_lease).
void apply_writer_qos(const TopicPolicy& p, const eprosima::fastrtps::Duration_t& lease,
                      eprosima::fastdds::dds::DataWriterQos& qos);
void apply_reader_qos(const TopicPolicy& p, eprosima::fastdds::dds::DataReaderQos& qos);

// How long a writer of the topic keeps an unacknowledged message while its
// outbox lane is congested (outbox.h): shorter than its own lifespan for a
// topic whose writers keep a deep history, infinite (no change) otherwise.
eprosima::fastrtps::Duration_t congested_lifespan(const TopicPolicy& p);

// The limits of a subscription's delivery queue on the topic.
DeliveryQueue::Limits delivery_limits(const TopicPolicy& p);

}  // namespace trelvo
