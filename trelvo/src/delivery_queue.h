// The queue between Fast DDS's receive thread and a subscription's data
// callback. The receive thread only moves messages in (push never waits for
// the callback), so a callback that blocks never stops the participant from
// receiving and acknowledging; a thread of the queue's own hands them to the
// callback in order. Bounded by a message count and a payload byte count:
// when a message does not fit, the oldest queued ones are dropped for it.
// Internal to libtrelvo.
#pragma once

#include "message_codec.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace trelvo {

class DeliveryQueue {
public:
    using Deliver = std::function<void(Message&)>;
    using Log = std::function<void(const std::string&)>;

    struct Limits {
        std::size_t max_messages;  // at least 1
        std::size_t max_bytes;  // payload bytes queued at once (a larger message still fits alone)
        // Keep only the latest message per dest (a newer one replaces the
        // queued one, which is not counted as lost).
        bool latest_per_dest;
    };

    // log receives the lag lines, each naming topic: one when messages start
    // being lost, one with the number lost when the subscriber caught up.
    DeliveryQueue(std::string topic, Limits limits, Deliver deliver, Log log);
    ~DeliveryQueue();  // stop()

    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Starts the delivery thread. False (with why) when it cannot be started.
    bool start(std::string& error);

    // Queues one message; never waits for the delivery thread. Dropped once
    // stop() was called.
    void push(Message&& msg);

    // Counts n messages the subscriber lost before they reached the queue
    // (a writer dropped them for it); they start or extend a lag.
    void lost_on_the_way(uint32_t n);

    // Stops and joins the delivery thread: waits for a delivery in flight,
    // drops what is still queued. No deliver call starts after it returned.
    // Must not be called from inside deliver.
    void stop();

private:
    void run();
    // Caller holds mutex_. Starts a lag (returns the line to log, else empty).
    std::string note_loss_locked(uint64_t n, const char* how);

    const std::string topic_;
    const Limits limits_;
    const Deliver deliver_;
    const Log log_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Message> queue_;  // guarded by mutex_, like the fields below
    std::size_t bytes_ = 0;      // payload bytes in queue_
    bool stopping_ = false;
    bool lagging_ = false;  // messages were lost since the queue was last empty
    bool delivered_since_loss_ = false;
    uint64_t lost_ = 0;   // lost in the current lag
    std::thread thread_;  // started by start(), joined by stop()
};

}  // namespace trelvo
