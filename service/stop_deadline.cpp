#include "stop_deadline.h"

#include <pthread.h>

#include <system_error>
#include <utility>

StopDeadline::StopDeadline(std::chrono::milliseconds bound, std::function<void()> on_expiry) {
    try {
        thread_ = std::thread([this, bound, expire = std::move(on_expiry)] {
            pthread_setname_np(pthread_self(), "mebrik-stop");
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_cv_.wait_for(lock, bound, [this] { return done_; })) return;
            lock.unlock();
            if (expire) expire();
        });
    } catch (const std::system_error&) {
        // No thread: the stop goes on without a bound (armed() says so).
    }
}

StopDeadline::~StopDeadline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}
