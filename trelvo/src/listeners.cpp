// The listeners of a libtrelvo handle.
#include "listeners.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/builtin/data/WriterProxyData.h>

#include <exception>
#include <utility>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

// Writes two lowercase hex digits per prefix byte, high half first and without separators: the
// bytes 0x01 0xaf become 01af.
std::string sender_id(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * prefix.size);
    for (unsigned i = 0; i < prefix.size; i++) {
        out.push_back(digits[prefix.value[i] >> 4]);
        out.push_back(digits[prefix.value[i] & 0xf]);
    }
    return out;
}

void run_data_callback(ListenerHost& host, const std::string& topic, const MessageCallback& cb,
                       Message& msg) {
    if (!cb) return;
    // The scope must last for the whole callback, since teardown waits on the gate for running
    // callbacks. When the scope does not open, the message is dropped without a call.
    CallbackScope scope(host.gate(), "data");
    if (!scope.open()) return;
    // The subscription's topic, whatever the writer put in the field.
    if (msg.topic != topic) msg.topic = topic;
    // Nothing thrown by the callback may leave here: it would unwind into the thread that
    // delivers, which belongs to Fast DDS or to the queue.
    try {
        cb(msg);
    } catch (const std::exception& e) {
        host.log(topic + ": data callback threw: " + e.what());
    } catch (...) {
        host.log(topic + ": data callback threw a non-standard exception");
    }
}

WriterListener::WriterListener(ListenerHost& host, std::string topic)
    : host_(host), topic_(std::move(topic)) {}

namespace {

// Whether the remote entity of a match event belongs to the participant of
// the local entity (local_guid): then it is the handle's own.
bool same_participant(const eprosima::fastrtps::rtps::GUID_t& local_guid,
                      const eprosima::fastrtps::rtps::InstanceHandle_t& remote) {
    // Entities of one participant share its GUID prefix and differ only in the entity id, so
    // comparing prefixes is enough.
    return eprosima::fastrtps::rtps::iHandle2GUID(remote).guidPrefix == local_guid.guidPrefix;
}

// Applies one match event to the count of the handle's own matches and
// returns the count of the others', or -1 when the event was the handle's
// own match and is not told.
int32_t others_after(std::atomic<int32_t>& own, bool is_own, int32_t change, int32_t current) {
    if (is_own) {
        if (change > 0) own.fetch_add(1, std::memory_order_relaxed);
        else if (change < 0) own.fetch_sub(1, std::memory_order_relaxed);
        return -1;
    }
    // current includes the handle's own matches. With current 3 and own 1, the others are 2.
    return current - own.load(std::memory_order_relaxed);
}

}  // namespace

void WriterListener::on_publication_matched(DataWriter* writer, const PublicationMatchedStatus& s) {
    // Stores the total, own matches included, and does so before the early return below so that it
    // follows own matches too.
    matched_.store(s.current_count, std::memory_order_relaxed);
    bool own = writer != nullptr && same_participant(writer->guid(), s.last_subscription_handle);
    // Must run for own matches as well, although they are not logged: it keeps own_ up to date,
    // and later counts of the others are computed from it.
    int32_t others = others_after(own_, own, s.current_count_change, s.current_count);
    if (others < 0) return;
    if (s.current_count_change > 0) {
        host_.log(topic_ + ": matched subscriber (" + std::to_string(others) + " in total)");
    } else if (s.current_count_change < 0) {
        host_.log(topic_ + ": lost subscriber (" + std::to_string(others) + " left)");
    }
}

void WriterListener::on_offered_incompatible_qos(DataWriter*,
                                                 const OfferedIncompatibleQosStatus& s) {
    host_.log(topic_ + ": a subscriber requests incompatible QoS (policy id " +
              std::to_string(s.last_policy_id) + ")");
}

// With a queue, samples go there and direct is not used; a null queue means direct is called on
// the listener's thread. The queue is not owned: Handle::ReaderEntry declares it before the
// listener, so the listener is destroyed first.
ReaderListener::ReaderListener(ListenerHost& host, std::string topic, bool latest_only,
                               DeliveryQueue* queue, MessageCallback direct)
    : host_(host),
      topic_(std::move(topic)),
      latest_only_(latest_only),
      queue_(queue),
      direct_(std::move(direct)) {}

void ReaderListener::on_data_available(DataReader* reader) {
    Message msg;
    SampleInfo info;
    // Takes until nothing is left, because one notification may stand for several samples.
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        // A sample without valid data reports only a change of instance state and carries no
        // message.
        if (info.valid_data) {
            // Overwrites whatever the field held with the prefix of the writer that Fast DDS
            // reports, so the sender does not depend on the payload.
            msg.sender = sender_id(
                eprosima::fastrtps::rtps::iHandle2GUID(info.publication_handle).guidPrefix);
            // push moves the message out and returns without waiting for delivery. In the direct
            // case the next sample is not taken until the callback returns.
            if (queue_ != nullptr) queue_->push(std::move(msg));
            else run_data_callback(host_, topic_, direct_, msg);
        }
        // After the move the contents of msg are unspecified, so each take starts from a fresh
        // message and no field carries over from the previous sample.
        msg = Message();
    }
}

void ReaderListener::on_sample_lost(DataReader*, const SampleLostStatus& s) {
    // Where only the latest message matters, skipped ones are not reported. The sign test also
    // guards the cast below, which would turn -1 into 4294967295.
    if (latest_only_ || s.total_count_change <= 0) return;
    if (queue_ != nullptr) {
        queue_->lost_on_the_way(uint32_t(s.total_count_change));
    } else {
        host_.log(topic_ + ": " + std::to_string(s.total_count_change) +
                  " messages lost before they arrived");
    }
}

void ReaderListener::on_subscription_matched(DataReader* reader,
                                             const SubscriptionMatchedStatus& s) {
    bool own = reader != nullptr && same_participant(reader->guid(), s.last_publication_handle);
    int32_t others = others_after(own_, own, s.current_count_change, s.current_count);
    if (others < 0) return;
    if (s.current_count_change > 0) {
        host_.log(topic_ + ": matched publisher (" + std::to_string(others) + " in total)");
    } else if (s.current_count_change < 0) {
        host_.log(topic_ + ": lost publisher (" + std::to_string(others) + " left)");
    }
}

void ReaderListener::on_requested_incompatible_qos(DataReader*,
                                                   const RequestedIncompatibleQosStatus& s) {
    host_.log(topic_ + ": a publisher offers incompatible QoS (policy id " +
              std::to_string(s.last_policy_id) + ")");
}

ParticipantListener::ParticipantListener(ListenerHost& host) : host_(host) {}

void ParticipantListener::on_participant_discovery(
    DomainParticipant* self, eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
    using Info = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
    // The handle's own participant is neither its peer nor its namesake.
    if (info.info.m_guid == self->guid()) return;
    const std::string name = info.info.m_participantName.to_string();
    const bool gone =
        info.status == Info::REMOVED_PARTICIPANT || info.status == Info::DROPPED_PARTICIPANT;
    if (info.status == Info::DISCOVERED_PARTICIPANT ||
        info.status == Info::CHANGED_QOS_PARTICIPANT) {
        const auto& data = info.info.m_userData.data_vec();
        host_.peer_seen(info.info.m_guid, name, std::vector<uint8_t>(data.begin(), data.end()));
    } else if (gone) {
        host_.peer_gone(info.info.m_guid);
    }
    // The peer table is updated for every name above; only participants with this handle's name go
    // on. A QoS change updates the peer but does not announce the namesake a second time.
    if (name != host_.bus_name()) return;
    if (info.status == Info::DISCOVERED_PARTICIPANT) {
        host_.namesake_found(info.info.m_guid);
    } else if (gone) {
        host_.namesake_gone(info.info.m_guid);
    }
}

void ParticipantListener::on_subscriber_discovery(
    DomainParticipant*, eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) {
    using Info = eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
    // Without a census, endpoints are not recorded at all.
    if (!census) return;
    // A null endpoint tells the host to forget this GUID; topic and filter are not needed for
    // that.
    if (info.status == Info::REMOVED_READER) {
        host_.endpoint_seen(info.info.guid(), nullptr);
        return;
    }
    if (info.status != Info::DISCOVERED_READER && info.status != Info::CHANGED_QOS_READER) return;
    Bus::Endpoint e;
    e.publishes = false;
    e.topic = info.info.topicName().to_string();
    const auto& cf = info.info.content_filter();
    if (!cf.filter_expression.empty()) {
        // A filtered reader announces the topic it filters; its DDS topic
        // is a content-filtered topic of another name.
        if (cf.related_topic_name.size() != 0) e.topic = cf.related_topic_name.to_string();
        // The expression is kept as announced: for dest = %0 the placeholder stays in filter and
        // its value goes into params.
        e.filter = cf.filter_expression;
        for (const auto& p : cf.expression_parameters) e.params.push_back(p.to_string());
    }
    // e lives only until this method returns, so the host has to copy it during the call, as
    // Handle::endpoint_seen does. A QoS change arrives under the same GUID and replaces the
    // earlier entry.
    host_.endpoint_seen(info.info.guid(), &e);
}

void ParticipantListener::on_publisher_discovery(
    DomainParticipant*, eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) {
    using Info = eprosima::fastrtps::rtps::WriterDiscoveryInfo;
    if (!census) return;
    if (info.status == Info::REMOVED_WRITER) {
        host_.endpoint_seen(info.info.guid(), nullptr);
        return;
    }
    if (info.status != Info::DISCOVERED_WRITER && info.status != Info::CHANGED_QOS_WRITER) return;
    // filter and params stay at their defaults, as filters are taken from readers only.
    Bus::Endpoint e;
    e.publishes = true;
    e.topic = info.info.topicName().to_string();
    host_.endpoint_seen(info.info.guid(), &e);
}

}  // namespace trelvo
