// The topic QoS table. What each row promises is written in trelvo/Trelvo.h
// ("Quality of service", "Delivery"); here is how, and why so.
#include "topic_qos.h"

using namespace eprosima::fastdds::dds;

namespace trelvo {

namespace {

constexpr int32_t kMaxDests = 1000;
// Fast DDS's default heartbeat period is 3 s: a lost datagram would wait
// that long to be asked for again.
constexpr uint32_t kHeartbeatMs = 100;
// A message that some subscriber has not acknowledged within the lease and
// this leaves the writer's history (WriterLifespan::LeasePlusSecond).
const eprosima::fastrtps::Duration_t kLifespanBeyondLease{1, 0};
// WriterLifespan::Repair: five heartbeat periods.
constexpr uint32_t kRepairMs = 5 * kHeartbeatMs;
constexpr std::size_t kQueueMessages = 10000;
constexpr std::size_t kQueueBytes = 64u << 20;

// Writers keep KEEP_LAST per destination rather than KEEP_ALL: KEEP_ALL made
// every publish wait up to 1 s on the caller's thread once one subscriber's
// callback blocked. Readers stay KEEP_ALL: the receive thread moves every
// sample on into the delivery queue at once, so they never fill with a slow
// callback.
// The writers of volatile topics also give up a message that a subscriber
// has not acknowledged after a while (a writer-side lifespan): a subscriber
// that stopped acknowledging would otherwise hold up to 10,000 messages per
// dest in the writer, and Fast DDS 2.9's cost of a write grows with that
// backlog (each write is added to, and each dropped message erased from, the
// stuck reader's list of unacknowledged changes). That cost is paid by the
// one thread that writes for everybody: measured in the kernel-CAN guest
// with a reader that stopped acknowledging, 5 to 10 ms a write with the
// backlog of a 4 s lifespan at 300 messages/s (1,200), so the writes fell
// behind the messages and a healthy subscriber got them up to 300 ms late
// (at 600/s: seconds late, 869 of 6,000 not within 3 s). "Command" and the
// topics without a row of their own keep an unacknowledged message for five
// heartbeat periods (500 ms): a subscriber that keeps up acknowledges within
// about one, and asks again for a lost datagram within about that too; the
// stuck one's backlog stays below half a second of messages. What this
// gives up: a subscriber cut off for longer than that (still matched, not
// acknowledging) misses what was written meanwhile, and its own libtrelvo
// counts it as lost on the way. The election's messages keep the lease and
// 1 s: at most 8 per dest are held anyway, and a hand-over must outlive a
// short cut. Telemetry keeps its snapshot for late joiners: no lifespan
// there.
const TopicPolicy kTable[] = {
    // "Telemetry", and below "Command" and every other topic: see Quality of
    // service in trelvo/Trelvo.h.
    {"Telemetry", TRANSIENT_LOCAL_DURABILITY_QOS,
     /*writer*/ {KEEP_LAST_HISTORY_QOS, 1, 1}, /*reader*/ {KEEP_LAST_HISTORY_QOS, 1, 1},
     kMaxDests, kHeartbeatMs, WriterLifespan::UntilAcknowledged, /*latest_only*/ true, kQueueMessages, kQueueBytes},
    // "Mebrik_Redundancy": the gateways' heartbeats, every 100 ms, and their
    // hand-overs. Volatile (an old heartbeat is worth nothing to a member
    // that joins), and a short history: a heartbeat the next one overtakes
    // need not be kept, a hand-over that follows a burst must not be dropped.
    {"Mebrik_Redundancy", VOLATILE_DURABILITY_QOS,
     /*writer*/ {KEEP_LAST_HISTORY_QOS, 8, 8}, /*reader*/ {KEEP_LAST_HISTORY_QOS, 8, 8},
     /*max_dests*/ 16, kHeartbeatMs, WriterLifespan::LeasePlusSecond, /*latest_only*/ false,
     /*queue*/ 64, 64u << 10},
    {nullptr, VOLATILE_DURABILITY_QOS,
     /*writer*/ {KEEP_LAST_HISTORY_QOS, 10000, 10000}, /*reader*/ {KEEP_ALL_HISTORY_QOS, 0, 1000},
     kMaxDests, kHeartbeatMs, WriterLifespan::Repair, /*latest_only*/ false, kQueueMessages, kQueueBytes},
};

// How long a write may wait for room in a writer's history.
const eprosima::fastrtps::Duration_t kMaxBlocking{1, 0};

template <class Qos>
void apply_delivery(const TopicPolicy& p, const SideHistory& h, Qos& qos) {
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = p.durability;
    qos.history().kind = h.kind;
    if (h.kind == KEEP_LAST_HISTORY_QOS) qos.history().depth = h.depth;
}

template <class Qos>
void apply_endpoint(const TopicPolicy& p, const SideHistory& h, Qos& qos) {
    apply_delivery(p, h, qos);
    qos.reliability().max_blocking_time = kMaxBlocking;
    // History memory reserved per sample: a participant with two writers and
    // a filtered reader needs about half the memory of Fast DDS's
    // preallocating default.
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    auto& limits = qos.resource_limits();
    limits.max_samples = p.max_dests * h.per_dest;
    limits.max_instances = p.max_dests;
    limits.max_samples_per_instance = h.per_dest;
    if (limits.allocated_samples > limits.max_samples) limits.allocated_samples = limits.max_samples;
}

}  // namespace

const TopicPolicy& topic_policy(const std::string& topic) {
    for (const TopicPolicy& p : kTable) {
        if (p.topic != nullptr && topic == p.topic) return p;
    }
    return kTable[sizeof kTable / sizeof kTable[0] - 1];
}

void apply_topic_qos(const TopicPolicy& p, TopicQos& qos) { apply_delivery(p, p.reader, qos); }

void apply_writer_qos(const TopicPolicy& p, const eprosima::fastrtps::Duration_t& lease, DataWriterQos& qos) {
    apply_endpoint(p, p.writer, qos);
    // Sent synchronously: Fast DDS 2.9's asynchronous writer with a flow
    // controller was seen to lose the first messages after matching on a
    // loaded machine, the synchronous one never.
    qos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
    qos.reliable_writer_qos().times.heartbeatPeriod =
        eprosima::fastrtps::Duration_t(int32_t(p.heartbeat_ms / 1000), (p.heartbeat_ms % 1000) * 1000u * 1000u);
    switch (p.lifespan) {
    case WriterLifespan::UntilAcknowledged: break;
    case WriterLifespan::LeasePlusSecond:
        if (lease != eprosima::fastrtps::c_TimeInfinite) qos.lifespan().duration = lease + kLifespanBeyondLease;
        break;
    case WriterLifespan::Repair:
        qos.lifespan().duration = eprosima::fastrtps::Duration_t(0, kRepairMs * 1000u * 1000u);
        break;
    }
}

void apply_reader_qos(const TopicPolicy& p, DataReaderQos& qos) { apply_endpoint(p, p.reader, qos); }

DeliveryQueue::Limits delivery_limits(const TopicPolicy& p) {
    return DeliveryQueue::Limits{p.queue_messages, p.queue_bytes, p.latest_only};
}

}  // namespace trelvo
