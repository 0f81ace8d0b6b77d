/*
 * Carries messages from the threads that call push to one delivery thread, through a deque bounded
 * by message count and payload bytes. push makes room by evicting from the front and wakes run,
 * which takes the front message and calls deliver_ with the mutex released. Losses, whether
 * evicted here or reported through lost_on_the_way, open a lag that run closes once the queue has
 * drained. Log lines also go out with the mutex released.
 */
#include "delivery_queue.h"

#include "start_thread.h"

#include <utility>

namespace trelvo {

DeliveryQueue::DeliveryQueue(std::string topic, Limits limits, Deliver deliver, Log log)
    : topic_(std::move(topic)),
      limits_(limits),
      deliver_(std::move(deliver)),
      log_(std::move(log)) {}

DeliveryQueue::~DeliveryQueue() { stop(); }

bool DeliveryQueue::start(std::string& error) {
    return start_thread(
        thread_, "trelvo-deliver", [this] { run(); }, error);
}

// Only the loss that opens a lag yields a line; later ones just add to lost_, so a long lag is not
// logged message by message.
std::string DeliveryQueue::note_loss_locked(uint64_t n, const char* how) {
    lost_ += n;
    delivered_since_loss_ = false;
    if (lagging_) return {};
    lagging_ = true;
    return topic_ + ": subscriber does not keep up: " + how;
}

void DeliveryQueue::push(Message&& msg) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (limits_.latest_per_dest) {
            for (auto& queued : queue_) {
                if (queued.dest != msg.dest) continue;
                // The newer message takes the queued one's place in line, so no wake is needed:
                // the queue was not empty. With 10 bytes queued, replacing 4 by 7 gives 13.
                bytes_ = bytes_ - queued.payload.size() + msg.payload.size();
                queued = std::move(msg);
                return;
            }
        }
        uint64_t dropped = 0;
        // The empty test ends the loop for a message larger than max_bytes, which is then queued
        // alone. With max_messages 3 and three queued, one goes and the new one makes three again.
        while (!queue_.empty() && (queue_.size() >= limits_.max_messages ||
                                   bytes_ + msg.payload.size() > limits_.max_bytes)) {
            bytes_ -= queue_.front().payload.size();
            queue_.pop_front();
            ++dropped;
        }
        if (dropped != 0) {
            line = note_loss_locked(dropped, ("dropping the oldest queued messages (at most " +
                                              std::to_string(limits_.max_messages) + " are kept)")
                                                 .c_str());
        }
        bytes_ += msg.payload.size();
        queue_.push_back(std::move(msg));
    }
    wake_.notify_one();
    if (!line.empty()) log_(line);
}

void DeliveryQueue::lost_on_the_way(uint32_t n) {
    if (n == 0) return;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        line =
            note_loss_locked(n, (std::to_string(n) + " messages lost before they arrived").c_str());
    }
    if (!line.empty()) log_(line);
}

void DeliveryQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Message msg = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= msg.payload.size();
        lock.unlock();
        deliver_(msg);
        lock.lock();
        if (lagging_) delivered_since_loss_ = true;
        if (lagging_ && delivered_since_loss_ && queue_.empty() && !stopping_) {
            // Reset before unlocking, so a loss noted during the log call opens a new lag with its
            // own count.
            const uint64_t lost = lost_;
            lagging_ = false;
            lost_ = 0;
            lock.unlock();
            log_(topic_ + ": subscriber caught up; " + std::to_string(lost) +
                 " messages lost while it lagged");
            lock.lock();
        }
    }
}

void DeliveryQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so run cannot miss it between testing its condition and going to
        // sleep.
        stopping_ = true;
        queue_.clear();
        bytes_ = 0;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace trelvo
