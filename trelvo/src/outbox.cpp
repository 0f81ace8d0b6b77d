#include "outbox.h"

#include "start_thread.h"

#include <map>
#include <utility>

using eprosima::fastdds::dds::DataWriter;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

namespace {

// Duration_t takes seconds here: 20 ms becomes 0.02.
eprosima::fastrtps::Duration_t duration(std::chrono::milliseconds ms) {
    return eprosima::fastrtps::Duration_t(double(ms.count()) / 1000.0);
}

}  // namespace

Outbox::Lane::Lane(Outbox& owner, std::string topic, DataWriter* writer,
                   const eprosima::fastrtps::Duration_t& congested_lifespan)
    : owner_(owner),
      topic_(std::move(topic)),
      writer_(writer),
      lifespan_(writer->get_qos().lifespan().duration),
      congested_lifespan_(congested_lifespan) {}

Outbox::Outbox(Log log) : log_(std::move(log)) {}

Outbox::~Outbox() { stop(); }

bool Outbox::start(std::string& error) {
    if (!start_thread(
            watch_thread_, "trelvo-watch", [this] { watch(); }, error))
        return false;
    if (!start_thread(
            send_thread_, "trelvo-send", [this] { send(); }, error)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_watch_.notify_all();
        watch_thread_.join();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    return true;
}

Outbox::Lane* Outbox::add_lane(const std::string& topic, DataWriter* writer,
                               const eprosima::fastrtps::Duration_t& congested_lifespan) {
    std::unique_ptr<Lane> lane(new Lane(*this, topic, writer, congested_lifespan));
    std::lock_guard<std::mutex> lock(lanes_mutex_);
    lanes_.push_back(std::move(lane));
    return lanes_.back().get();
}

bool Outbox::hand_off(Lane& lane, Message&& msg, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stopping_) {
            error = "publish refused on topic '" + lane.topic_ + "': the handle is closing";
            return false;
        }
        if (queue_.size() >= kMaxMessages || bytes_ + msg.payload.size() > kMaxBytes) {
            error =
                "publish refused on topic '" + lane.topic_ + "': " + std::to_string(queue_.size()) +
                " messages already wait to be written (at most " + std::to_string(kMaxMessages) +
                " messages or " + std::to_string(kMaxBytes >> 20) +
                " MiB), behind a subscriber that stopped acknowledging";
            return false;
        }
        lane.waiting_.fetch_add(1, std::memory_order_acq_rel);
        bytes_ += msg.payload.size();
        queue_.push_back(Queued{&lane, std::move(msg)});
    }
    wake_send_.notify_one();
    return true;
}

bool Outbox::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_.wait_for(lock, timeout,
                             [this] { return (queue_.empty() && !writing_) || !started_; });
}

void Outbox::send() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_send_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= q.msg.payload.size();
        writing_ = true;
        lock.unlock();
        // DataWriter::write is thread-safe; no lock of ours is held here.
        ReturnCode_t rc =
            q.lane->writer_->write(&q.msg, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (rc == ReturnCode_t::RETCODE_OK) {
            written(*q.lane);
        } else {
            log_("write failed on topic '" + q.lane->topic_ + "', return code " +
                 std::to_string(rc()) +
                 " (a message that waited behind a subscriber that stopped acknowledging; it is "
                 "lost)");
        }
        q.lane->waiting_.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
        writing_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
}

void Outbox::watch() {
    for (;;) {
        if (!wait_for_work()) return;
        // Each lane that wrote until it is all acknowledged; round and round
        // those that are not, a slice of waiting each.
        std::vector<Lane*> lanes = lanes_with_work();
        while (!lanes.empty()) {
            std::vector<Lane*> unsettled;
            for (Lane* l : lanes) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_) return;
                }
                if (!look(*l)) unsettled.push_back(l);
            }
            lanes.swap(unsettled);
        }
        // Writes that go on are looked at again a moment later, not after
        // every one of them.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_watch_.wait_for(lock, kLookEvery, [this] { return stopping_; })) return;
    }
}

std::vector<Outbox::Lane*> Outbox::lanes_with_work() {
    std::vector<Lane*> out;
    std::lock_guard<std::mutex> lock(lanes_mutex_);
    for (auto& l : lanes_) {
        if (l->wrote_.load(std::memory_order_seq_cst) || congested(*l)) out.push_back(l.get());
    }
    return out;
}

bool Outbox::wait_for_work() {
    // Idle first, then a last look: a write that comes in between sees
    // idle_ and wakes the wait below, or is seen here.
    idle_.store(true, std::memory_order_seq_cst);
    if (!lanes_with_work().empty()) {
        idle_.store(false, std::memory_order_seq_cst);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_watch_.wait(lock, [this] { return stopping_ || !idle_.load(std::memory_order_seq_cst); });
    return !stopping_;
}

void Outbox::wake_idle_watch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.store(false, std::memory_order_seq_cst);
    }
    wake_watch_.notify_all();
}

bool Outbox::look(Lane& lane) {
    if (!lane.wrote_.exchange(false, std::memory_order_seq_cst) && !congested(lane) &&
        lane.settled_)
        return true;
    // A lane that was all acknowledged has had something unacknowledged
    // since about now (the watch looks within kLookEvery of a write).
    if (lane.settled_) {
        lane.unacked_since_ = std::chrono::steady_clock::now();
        lane.settled_ = false;
    }
    // A write after the exchange above sets wrote_ again; the wait below
    // covers it too. Fast DDS 2.9 reports the time-out as RETCODE_ERROR,
    // later versions as RETCODE_TIMEOUT; a writer not enabled tells nothing
    // and leaves the lane direct.
    const auto started = std::chrono::steady_clock::now();
    const ReturnCode_t rc = lane.writer_->wait_for_acknowledgments(duration(kWaitSlice));
    if (rc == ReturnCode_t::RETCODE_OK || rc == ReturnCode_t::RETCODE_NOT_ENABLED) {
        lane.settled_ = true;
        if (congested(lane)) {
            set_lifespan(lane, lane.lifespan_);
            lane.congested_.store(false, std::memory_order_release);
        }
        return true;
    }
    // Never round the lanes faster than the waits themselves would.
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited < kWaitSlice / 2) std::this_thread::sleep_for(kWaitSlice - waited);
    if (!congested(lane) &&
        std::chrono::steady_clock::now() - lane.unacked_since_ >= kCongestedAfter) {
        lane.congested_.store(true, std::memory_order_release);
        set_lifespan(lane, lane.congested_lifespan_);
    }
    return false;
}

void Outbox::set_lifespan(Lane& lane, const eprosima::fastrtps::Duration_t& lifespan) {
    if (lane.congested_lifespan_ == eprosima::fastrtps::c_TimeInfinite) return;
    // The one policy changed; Fast DDS takes it for the messages already
    // held too (at the next write, which re-arms its lifespan timer).
    eprosima::fastdds::dds::DataWriterQos qos;
    ReturnCode_t rc = lane.writer_->get_qos(qos);
    if (rc == ReturnCode_t::RETCODE_OK) {
        qos.lifespan().duration = lifespan;
        rc = lane.writer_->set_qos(qos);
    }
    if (rc != ReturnCode_t::RETCODE_OK) {
        log_("set_qos failed on the writer of topic '" + lane.topic_ +
             "' (lifespan), return code " + std::to_string(rc()));
    }
}

void Outbox::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        stopping_ = true;
    }
    wake_send_.notify_all();
    wake_watch_.notify_all();
    send_thread_.join();
    watch_thread_.join();
    std::map<std::string, std::size_t> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Queued& q : queue_) {
            ++dropped[q.lane->topic_];
            q.lane->waiting_.fetch_sub(1, std::memory_order_acq_rel);
        }
        queue_.clear();
        bytes_ = 0;
        started_ = false;
    }
    drained_.notify_all();
    {
        std::lock_guard<std::mutex> lock(lanes_mutex_);
        for (auto& l : lanes_) l->congested_.store(false, std::memory_order_release);
    }
    for (const auto& d : dropped) {
        log_("topic '" + d.first + "': " + std::to_string(d.second) +
             " messages not written: the handle closed while they waited behind a subscriber that "
             "stopped "
             "acknowledging");
    }
}

}  // namespace trelvo
