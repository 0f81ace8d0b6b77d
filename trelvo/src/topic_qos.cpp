// The topic QoS of the caller's TopicOptions. What each preset promises is
// written in trelvo/topic_options.h; here is how, and why so.
#include "topic_qos.h"

using namespace eprosima::fastdds::dds;

namespace trelvo {

namespace {

// Fast DDS's default heartbeat period is 3 s: a lost datagram would wait
// that long to be asked for again.
constexpr uint32_t kHeartbeatMs = 100;
// A message that some subscriber has not acknowledged within the lease and
// this leaves the writer's history (see the comment below).
const eprosima::fastrtps::Duration_t kLifespanBeyondLease{1, 0};
// While congested: five heartbeat periods, for writers that keep more than
// kShallowHistory messages per dest (see the comment below).
const eprosima::fastrtps::Duration_t kCongestedLifespan{0, 5 * kHeartbeatMs * 1000u * 1000u};
constexpr int32_t kShallowHistory = 64;

// Writers keep KEEP_LAST per destination rather than KEEP_ALL: KEEP_ALL made
// every publish wait up to 1 s on the caller's thread once one subscriber's
// callback blocked. Readers stay KEEP_ALL: the receive thread moves every
// sample on into the delivery queue at once, so they never fill with a slow
// callback.
// The writers of volatile topics also give up a message after the
// participant's lease and kLifespanBeyondLease (a writer-side lifespan): a
// subscriber that stopped acknowledging would otherwise hold up to 10,000
// messages per dest in the writer, and Fast DDS 2.9's cost of a write grows
// with that backlog (each write adds to, and each dropped oldest message is
// erased from, the stuck reader's list of unacknowledged changes). A
// subscriber that keeps up acknowledges within about a heartbeat period; one
// cut off for less than the lease (it is still matched) gets what it missed
// once it is back; beyond the lease it is dropped anyway. A topic kept for
// late joiners (Preset::Latest) keeps its snapshot: no lifespan there.
// That bound is not enough while a subscriber has stopped acknowledging: the
// writes then run on the outbox's one send thread, and in the kernel-CAN
// guest each cost 5 to 10 ms with the stuck reader's 4 s of backlog at 300
// messages/s (1,200), so the writes fell behind the messages and a healthy
// subscriber got commands up to 0.3 s late (two stuck readers: 0.7 s). So
// while a writer's lane is congested (outbox.h: no moment of everything
// acknowledged for a second) a writer with a deep history keeps an
// unacknowledged message for five heartbeat periods only (500 ms), which a
// subscriber that keeps up needs at most to acknowledge it or to ask again
// for a lost datagram; the stuck one's backlog stays below half a second of
// messages. Always so short, it would cost a healthy subscriber the repair
// of a burst that outruns it (half of an unpaced 10,000 were lost so). What
// it gives up while congested: a subscriber cut off (still matched, not
// acknowledging) for longer than 500 ms misses what was written meanwhile,
// and its own libtrelvo counts that as lost on the way.
// Preset::Shallow (e.g. heartbeats every 100 ms and the hand-overs between
// them): volatile (an old heartbeat is worth nothing to a member that
// joins), and a short history: a message the next one overtakes need not be
// kept, one that follows a burst must not be dropped.

// How long a write may wait for room in a writer's history.
const eprosima::fastrtps::Duration_t kMaxBlocking{1, 0};

template <class Qos>
void apply_delivery(const TopicOptions& p, const TopicOptions::History& h, Qos& qos) {
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = p.durability == TopicOptions::Durability::TransientLocal
                                ? TRANSIENT_LOCAL_DURABILITY_QOS
                                : VOLATILE_DURABILITY_QOS;
    qos.history().kind = h.keep_all ? KEEP_ALL_HISTORY_QOS : KEEP_LAST_HISTORY_QOS;
    if (!h.keep_all) qos.history().depth = h.depth;
}

template <class Qos>
void apply_endpoint(const TopicOptions& p, const TopicOptions::History& h, Qos& qos) {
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
    if (limits.allocated_samples > limits.max_samples)
        limits.allocated_samples = limits.max_samples;
}

}  // namespace

void apply_topic_qos(const TopicOptions& p, TopicQos& qos) { apply_delivery(p, p.reader, qos); }

void apply_writer_qos(const TopicOptions& p, const eprosima::fastrtps::Duration_t& lease,
                      DataWriterQos& qos) {
    apply_endpoint(p, p.writer, qos);
    // Sent synchronously: Fast DDS 2.9's asynchronous writer with a flow
    // controller was seen to lose the first messages after matching on a
    // loaded machine, the synchronous one never.
    qos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
    qos.reliable_writer_qos().times.heartbeatPeriod = eprosima::fastrtps::Duration_t(
        int32_t(kHeartbeatMs / 1000), (kHeartbeatMs % 1000) * 1000u * 1000u);
    if (p.lifespan_of_lease && lease != eprosima::fastrtps::c_TimeInfinite) {
        qos.lifespan().duration = lease + kLifespanBeyondLease;
    }
}

void apply_reader_qos(const TopicOptions& p, DataReaderQos& qos) {
    apply_endpoint(p, p.reader, qos);
}

eprosima::fastrtps::Duration_t congested_lifespan(const TopicOptions& p) {
    if (!p.congested_lifespan || !p.lifespan_of_lease || p.writer.keep_all ||
        p.writer.depth <= kShallowHistory) {
        return eprosima::fastrtps::c_TimeInfinite;
    }
    return kCongestedLifespan;
}

DeliveryQueue::Limits delivery_limits(const TopicOptions& p) {
    return DeliveryQueue::Limits{p.queue_messages, p.queue_bytes, p.latest_only};
}

}  // namespace trelvo
