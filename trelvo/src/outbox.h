// The way out of a handle's writers when their messages stop being
// acknowledged.
//
// Fast DDS 2.9 writes on the caller's thread, and the cost of a write grows
// with the backlog of every matched subscriber that no longer acknowledges:
// each write is added to that subscriber's list of unacknowledged messages
// and sent to its full port. A stuck peer would slow down every thread that
// publishes (mebrikd's CAN listener among them). Handing every write to a
// thread instead would add a thread wake-up to every message. The outbox
// does one or the other, per writer (a lane):
//   - while the writer's messages keep being acknowledged, the caller writes
//     itself (direct() is true): no hand-over, no wake-up;
//   - a watch thread waits on each lane that wrote (DataWriter::
//     wait_for_acknowledgments) for a moment when every matched subscriber
//     has acknowledged everything. A subscriber that keeps up acknowledges
//     within about a heartbeat period (100 ms), so such moments come several
//     times a second; when none came for kCongestedAfter, the lane is
//     congested: a subscriber stopped acknowledging, or the writer goes so
//     fast that acknowledgements never catch up. From then on its messages
//     are handed to the outbox's send thread, which writes them in the order
//     they came, and the caller's thread pays a queue push instead of the
//     write. At the next such moment, once nothing of the lane waits, the
//     caller writes itself again.
// The watch wakes only for work: it sleeps, without a time-out, until a lane
// is written to (the first write after it went idle wakes it: an atomic
// exchange and load on the caller's side, a lock and a notify only then);
// it then waits on each lane that wrote until it is all acknowledged, keeps
// waiting, kWaitSlice at a time, on a lane that is not, looks again
// kLookEvery later while writes go on, and goes idle again after a look that
// found nothing written.
// What the send thread can keep up with: in Fast DDS 2.9 a write costs in
// proportion to the backlog of every matched subscriber that stopped
// acknowledging, and the writer's lifespan is what bounds that backlog. So
// while a lane is congested its writer gets the lane's congested lifespan
// (topic_qos.cpp: 500 ms for a deep history), and its own again when the
// lane settles (DataWriter::set_qos, from the watch thread); the send thread
// then writes faster than the messages come, and a healthy subscriber gets
// them at once. Fast DDS 2.9 copies the new lifespan into the writer's QoS
// without the writer's lock, which a write in flight reads under it: at
// worst that one message gets the old or the new lifespan.
// Fast DDS 2.9's acknowledgement wait for one instance is not used: it reads
// the last message of an instance whose messages have all left the history
// (an empty list) and crashes.
// Bounded: at most kMaxMessages messages and kMaxBytes payload bytes wait at
// once; hand_off() refuses a message beyond that, and the caller reports it.
// Internal to libtrelvo.
#pragma once

#include "message_codec.h"

#include <fastdds/dds/publisher/DataWriter.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelvo {

class Outbox {
public:
    using Log = std::function<void(const std::string&)>;

    // How long the watch pauses between two looks while writes go on, how
    // long it waits on one unacknowledged lane at a time, and how long a lane
    // may go without a moment of everything acknowledged before it counts as
    // congested (ten heartbeat periods).
    static constexpr std::chrono::milliseconds kLookEvery{100};
    static constexpr std::chrono::milliseconds kWaitSlice{20};
    static constexpr std::chrono::milliseconds kCongestedAfter{1000};
    static constexpr std::size_t kMaxMessages = 10000;
    static constexpr std::size_t kMaxBytes = 64u << 20;

    // One writer's lane. Created by add_lane(), valid until the outbox is
    // destroyed.
    class Lane {
    public:
        const std::string& topic() const { return topic_; }

    private:
        friend class Outbox;
        Lane(Outbox& owner, std::string topic, eprosima::fastdds::dds::DataWriter* writer,
             const eprosima::fastrtps::Duration_t& congested_lifespan);
        Outbox& owner_;
        const std::string topic_;
        eprosima::fastdds::dds::DataWriter* const writer_;
        // The writer's lifespan as created, and the one it has while the lane
        // is congested (infinite: the same).
        const eprosima::fastrtps::Duration_t lifespan_;
        const eprosima::fastrtps::Duration_t congested_lifespan_;
        // Set and cleared by the watch thread only.
        std::atomic<bool> congested_{false};
        // Messages handed off and not yet written by the send thread.
        std::atomic<uint32_t> waiting_{0};
        // A message was written since the watch last saw everything
        // acknowledged (set by writers, cleared by the watch).
        std::atomic<bool> wrote_{false};
        // The watch thread's own: everything was acknowledged when it last
        // looked (else it keeps looking), and else since when something has
        // not been.
        bool settled_ = true;
        std::chrono::steady_clock::time_point unacked_since_{};
    };

    // log receives one line per message the send thread fails to write, and
    // one at stop() for what was left.
    explicit Outbox(Log log);
    ~Outbox();  // stop()

    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Starts the watch and send threads. False (with error) when a thread
    // cannot be started; the outbox then stays direct for every lane.
    bool start(std::string& error);

    // A lane for a writer of topic; congested_lifespan is the writer's while
    // the lane is congested (infinite: no change). Thread-safe.
    Lane* add_lane(const std::string& topic, eprosima::fastdds::dds::DataWriter* writer,
                   const eprosima::fastrtps::Duration_t& congested_lifespan =
                       eprosima::fastrtps::c_TimeInfinite);

    // True when the caller may write a message of this lane itself now: the
    // lane is not congested and none of its messages waits. Lock-free.
    static bool direct(const Lane& lane) {
        return !lane.congested_.load(std::memory_order_acquire) &&
               lane.waiting_.load(std::memory_order_acquire) == 0;
    }

    // Tells the watch that the caller wrote a message on this lane, and
    // wakes it if it is idle. Lock-free but for that wake-up.
    static void written(Lane& lane) {
        if (!lane.wrote_.exchange(true, std::memory_order_seq_cst) &&
            lane.owner_.idle_.load(std::memory_order_seq_cst)) {
            lane.owner_.wake_idle_watch();
        }
    }

    // Whether the lane's messages go through the send thread now.
    static bool congested(const Lane& lane) {
        return lane.congested_.load(std::memory_order_acquire);
    }

    // Queues msg for the send thread; never waits for it. False (nothing
    // queued, error says why) when the outbox is full or stopped.
    bool hand_off(Lane& lane, Message&& msg, std::string& error);

    // Messages queued now (for the handle's figures).
    std::size_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

    // Waits up to timeout for every queued message to be written. True when
    // none is left.
    bool drain(std::chrono::milliseconds timeout);

    // Stops and joins both threads: waits for a write in flight; messages
    // still queued are dropped, and one line says how many. Every lane is
    // direct afterwards. Must be called before the writers are deleted.
    void stop();

private:
    struct Queued {
        Lane* lane;
        Message msg;
    };
    void watch();
    void send();
    // Waits on one lane that wrote or is congested: true when it is all
    // acknowledged (or tells nothing), false while it is not.
    bool look(Lane& lane);
    // The watch thread's: sleeps until a lane has work or the outbox stops;
    // false when stopping.
    bool wait_for_work();
    // Gives the lane's writer this lifespan; a failure is logged.
    void set_lifespan(Lane& lane, const eprosima::fastrtps::Duration_t& lifespan);
    // Lanes that wrote, or are congested (a snapshot).
    std::vector<Lane*> lanes_with_work();
    void wake_idle_watch();

    const Log log_;

    // Guards lanes_ (appended to, never shrunk).
    std::mutex lanes_mutex_;
    std::vector<std::unique_ptr<Lane>> lanes_;

    // Guards the queue and the flags below.
    std::mutex mutex_;
    std::condition_variable wake_send_;   // a message was queued, or stopping
    std::condition_variable wake_watch_;  // stopping, or idle_ cleared
    std::condition_variable drained_;     // the queue became empty
    std::deque<Queued> queue_;
    std::size_t bytes_ = 0;  // payload bytes in queue_
    bool writing_ = false;   // the send thread is writing a message it took out of queue_
    bool started_ = false;
    bool stopping_ = false;
    // The watch sleeps for want of work: set by the watch, cleared (under
    // mutex_) by the write that wakes it. Sequentially consistent with each
    // lane's wrote_, so that a write and the watch going idle always see
    // each other.
    std::atomic<bool> idle_{false};
    std::thread watch_thread_;  // started by start(), joined by stop()
    std::thread send_thread_;
};

}  // namespace trelvo
