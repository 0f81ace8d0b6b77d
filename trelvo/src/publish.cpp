// Publishing: a topic's writer (create_pub), one message written (publish,
// directly or through the outbox), what the writers have matched, and the
// waits for subscribers and acknowledgements.
#include "handle.h"

#include "message_codec.h"
#include "poll_until.h"
#include "topic_qos.h"

#include <algorithm>
#include <chrono>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

// Takes no lock itself: create_pub calls it with the handle's mutex held, which keeps the lookup
// and the insertion one step.
Topic* Handle::topic_for(const std::string& topic_name, const TopicOptions& options,
                         std::string& error) {
    auto it = topics.find(topic_name);
    // The options count only when the topic is first created; later calls get the existing topic
    // unchanged.
    if (it != topics.end()) return it->second;
    TopicQos qos = participant->get_default_topic_qos();
    apply_topic_qos(options, qos);
    Topic* topic = participant->create_topic(topic_name, kTypeName, qos);
    if (topic == nullptr) {
        error = "create_topic failed for topic '" + topic_name + "'";
        return nullptr;
    }
    topics.emplace(topic_name, topic);
    return topic;
}

std::size_t Handle::subscribers(const std::string& topic, bool others_only) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = writers.find(topic);
    if (it == writers.end()) return 0;
    PublicationMatchedStatus s;
    if (it->second.writer->get_publication_matched_status(s) != ReturnCode_t::RETCODE_OK) return 0;
    const int32_t n = s.current_count - (others_only ? it->second.listener->own() : 0);
    // The match count and the listener's own count are read at different moments, so the
    // difference can briefly be negative: 1 matched less 2 own is -1, which as a size_t would be a
    // huge number.
    return n > 0 ? std::size_t(n) : 0;
}

Result Bus::create_pub(const std::string& topic, const TopicOptions& options) {
    Handle& d = *handle_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.writers.count(topic) != 0) return Result::ok();  // one writer per topic and handle
    std::string error;
    Topic* t = d.topic_for(topic, options, error);
    if (t == nullptr) return Result::refused(error);
    DataWriterQos qos = d.publisher->get_default_datawriter_qos();
    apply_writer_qos(
        options, d.participant->get_qos().wire_protocol().builtin.discovery_config.leaseDuration,
        qos);
    // Fast DDS gets only a raw pointer to the listener. Moving the unique_ptr into the entry below
    // leaves the object at its address, and the entry must keep it as long as the writer can call
    // it.
    auto listener = std::make_unique<WriterListener>(d, topic);
    DataWriter* w = d.publisher->create_datawriter(t, qos, listener.get(), StatusMask::all());
    if (w == nullptr) return Result::refused("create_datawriter failed for topic '" + topic + "'");
    // The threads start with the first writer, not with the handle. After a failure the flag stays
    // false, so the next new writer tries again.
    if (!d.outbox_started) {
        // Without its threads every write stays on the caller's thread, as
        // before; the handle still works.
        std::string why;
        d.outbox_started = d.outbox.start(why);
        if (!d.outbox_started) d.log("cannot start the send thread: " + why);
    }
    // Read from the final QoS, after the options were applied; publish uses it to tell Kept from
    // NoSubscriber.
    const bool keeps = qos.durability().kind != VOLATILE_DURABILITY_QOS;
    d.writers.emplace(topic, Handle::WriterEntry{
                                 w, std::move(listener),
                                 d.outbox.add_lane(topic, w, congested_lifespan(options)), keeps});
    return Result::ok();
}

// Looks the writer up, then either writes on this thread or queues a copy, as the lane's state
// decides. On the queued path success means accepted, not written: a later write failure reaches
// only the outbox's log.
Result Bus::publish(const Message& msg) {
    using Status = Result::Status;
    Handle& d = *handle_;
    const std::string& topic = msg.topic;
    if (msg.payload.size() > kMaxPayload) {
        return Result::refused("publish refused on topic '" + topic + "': payload of " +
                               std::to_string(msg.payload.size()) +
                               " bytes exceeds the limit of 65535");
    }
    DataWriter* w = nullptr;
    const WriterListener* listener = nullptr;
    Outbox::Lane* lane = nullptr;
    bool keeps = false;
    {
        // Held for the lookup only, so a slow write does not block other users of the handle. The
        // three pointers are used after the release, so writer, listener and lane must outlive
        // this call.
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.writers.find(topic);
        if (it != d.writers.end()) {
            w = it->second.writer;
            listener = it->second.listener.get();
            lane = it->second.lane;
            keeps = it->second.keeps;
        }
    }
    if (w == nullptr)
        return Result::refused("publish refused: no writer for topic '" + topic +
                               "' (create_pub first)");
    // Read before the write: a subscriber matched then has been sent the message.
    const bool matched = listener->matched() > 0;
    // Also false while messages of a lane no longer congested still wait: with three queued, a
    // direct write would overtake them and break the order.
    if (Outbox::direct(*lane)) {
        // DataWriter::write is thread-safe and only reads the sample; no
        // lock of ours is held here.
        ReturnCode_t rc = w->write(const_cast<Message*>(&msg),
                                   eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (rc != ReturnCode_t::RETCODE_OK)
            return Result::failed("write failed on topic '" + topic + "', " + rc_text(rc));
        // Comes after the write on purpose: a mark set earlier could be cleared by the watch,
        // finding everything acknowledged, before this message was there to wait for.
        Outbox::written(*lane);
    } else {
        // The caller keeps its message, and the queue needs one of its own that lives until the
        // send thread writes it.
        Message copy = msg;
        copy.sender.clear();
        std::string error;
        if (!d.outbox.hand_off(*lane, std::move(copy), error)) {
            d.outbox_refused.fetch_add(1, std::memory_order_relaxed);
            return Result::refused(std::move(error));
        }
    }
    // Delivered means a subscriber was matched beforehand, not that it acknowledged. With none
    // matched, a writer of non-volatile durability gives Kept and a volatile one NoSubscriber.
    if (matched) return Result::ok(Status::Delivered);
    return Result::ok(keeps ? Status::Kept : Status::NoSubscriber);
}

std::size_t Bus::matched_subscribers(const std::string& topic) const {
    return handle_->subscribers(topic, false);
}
std::size_t Bus::peer_subscribers(const std::string& topic) const {
    return handle_->subscribers(topic, true);
}

Bus::OutboxFigures Bus::outbox_figures() const {
    // The two figures are read one after the other, not as one snapshot: queued is the present
    // backlog, refused a running total.
    OutboxFigures f;
    f.queued = handle_->outbox.queued();
    f.refused = handle_->outbox_refused.load(std::memory_order_relaxed);
    return f;
}

bool Bus::wait_for_subscribers(const std::string& topic, std::size_t count,
                               uint32_t timeout_ms) const {
    // Counts this handle's own subscribers too. A topic without a writer counts as 0, so a count
    // of 0 succeeds at once and any other waits for the writer to appear; a time-out of 0 still
    // checks once.
    return poll_until([&] { return matched_subscribers(topic) >= count; }, timeout_ms);
}

Result Bus::flush(const std::string& topic, uint32_t timeout_ms) {
    DataWriter* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(handle_->mutex);
        auto it = handle_->writers.find(topic);
        if (it != handle_->writers.end()) w = it->second.writer;
    }
    if (w == nullptr) return Result::refused("flush refused: no writer for topic '" + topic + "'");
    // Messages that wait in the outbox first, then their acknowledgements.
    const Result late = Result::failed("flush timed out on topic '" + topic + "'");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Waits for the whole outbox, not just this topic's lane, so a backlog on another topic can
    // use up the time.
    if (!handle_->outbox.drain(std::chrono::milliseconds(timeout_ms))) return late;
    // Both waits share one deadline: with a time-out of 500 ms and 200 ms spent draining, 300 ms
    // remain, passed on as 0.3 seconds. If draining ran past the deadline the rest is negative and
    // is raised to 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (w->wait_for_acknowledgments(Duration_t(double(std::max<int64_t>(left.count(), 0)) /
                                               1000.0)) != ReturnCode_t::RETCODE_OK) {
        return late;
    }
    return Result::ok();
}

}  // namespace trelvo
