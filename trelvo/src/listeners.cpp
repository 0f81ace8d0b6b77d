// The listeners of a libtrelvo handle.
#include "listeners.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <exception>
#include <utility>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

void run_data_callback(ListenerHost& host, const std::string& topic, const Trelvo::DataCallback& cb, Message& msg) {
    if (!cb) return;
    CallbackScope scope(host.gate(), "data");
    if (!scope.open()) return;
    try {
        cb(std::move(msg.source), std::move(msg.dest), std::move(msg.kind), std::move(msg.correlation_id),
           std::move(msg.content_type), msg.payload);
    } catch (const std::exception& e) {
        host.log(topic + ": data callback threw: " + e.what());
    } catch (...) {
        host.log(topic + ": data callback threw a non-standard exception");
    }
}

WriterListener::WriterListener(ListenerHost& host, std::string topic) : host_(host), topic_(std::move(topic)) {}

void WriterListener::on_publication_matched(DataWriter*, const PublicationMatchedStatus& s) {
    matched_.store(s.current_count, std::memory_order_relaxed);
    if (s.current_count_change > 0) {
        host_.log(topic_ + ": matched subscriber (" + std::to_string(s.current_count) + " in total)");
    } else if (s.current_count_change < 0) {
        host_.log(topic_ + ": lost subscriber (" + std::to_string(s.current_count) + " left)");
    }
}

void WriterListener::on_offered_incompatible_qos(DataWriter*, const OfferedIncompatibleQosStatus& s) {
    host_.log(topic_ + ": a subscriber requests incompatible QoS (policy id " + std::to_string(s.last_policy_id) +
              ")");
}

ReaderListener::ReaderListener(ListenerHost& host, std::string topic, bool latest_only, DeliveryQueue* queue,
                               Trelvo::DataCallback direct)
    : host_(host), topic_(std::move(topic)), latest_only_(latest_only), queue_(queue), direct_(std::move(direct)) {}

void ReaderListener::on_data_available(DataReader* reader) {
    Message msg;
    SampleInfo info;
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) {
            if (queue_ != nullptr) queue_->push(std::move(msg));
            else run_data_callback(host_, topic_, direct_, msg);
        }
        msg = Message();
    }
}

void ReaderListener::on_sample_lost(DataReader*, const SampleLostStatus& s) {
    if (latest_only_ || s.total_count_change <= 0) return;
    if (queue_ != nullptr) {
        queue_->lost_on_the_way(uint32_t(s.total_count_change));
    } else {
        host_.log(topic_ + ": " + std::to_string(s.total_count_change) + " messages lost before they arrived");
    }
}

void ReaderListener::on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& s) {
    if (s.current_count_change > 0) {
        host_.log(topic_ + ": matched publisher (" + std::to_string(s.current_count) + " in total)");
    } else if (s.current_count_change < 0) {
        host_.log(topic_ + ": lost publisher (" + std::to_string(s.current_count) + " left)");
    }
}

void ReaderListener::on_requested_incompatible_qos(DataReader*, const RequestedIncompatibleQosStatus& s) {
    host_.log(topic_ + ": a publisher offers incompatible QoS (policy id " + std::to_string(s.last_policy_id) + ")");
}

ParticipantListener::ParticipantListener(ListenerHost& host) : host_(host) {}

void ParticipantListener::on_participant_discovery(DomainParticipant* self,
                                                   eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
    using Info = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
    if (info.info.m_guid == self->guid()) return;
    if (info.info.m_participantName.to_string() != host_.bus_name()) return;
    if (info.status == Info::DISCOVERED_PARTICIPANT) {
        host_.namesake_found(info.info.m_guid);
    } else if (info.status == Info::REMOVED_PARTICIPANT || info.status == Info::DROPPED_PARTICIPANT) {
        host_.namesake_gone(info.info.m_guid);
    }
}

}  // namespace trelvo
