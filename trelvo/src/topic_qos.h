// The quality of service of a bus topic: what a topic, its writers, its
// readers and a subscription's delivery queue get from the caller's
// TopicOptions (trelvo/topic_options.h, which says what each preset keeps;
// topic_qos.cpp says how and why). Internal to libtrelvo.
#pragma once

#include "delivery_queue.h"
#include "trelvo/topic_options.h"

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelvo {

// The QoS of the topic itself, of its writers and of its readers, applied
// over the given (default) QoS.
void apply_topic_qos(const TopicOptions& p, eprosima::fastdds::dds::TopicQos& qos);
// lease: the participant's liveliness lease (see TopicOptions::lifespan_of_lease).
void apply_writer_qos(const TopicOptions& p, const eprosima::fastrtps::Duration_t& lease,
                      eprosima::fastdds::dds::DataWriterQos& qos);
void apply_reader_qos(const TopicOptions& p, eprosima::fastdds::dds::DataReaderQos& qos);

// How long a writer of the topic keeps an unacknowledged message while its
// outbox lane is congested (outbox.h): shorter than its own lifespan for a
// topic whose writers keep a deep history, infinite (no change) otherwise.
eprosima::fastrtps::Duration_t congested_lifespan(const TopicOptions& p);

// The limits of a subscription's delivery queue on the topic.
DeliveryQueue::Limits delivery_limits(const TopicOptions& p);

}  // namespace trelvo
