// A bound on the last steps of a stop. The message bus's teardown belongs to
// Fast DDS; should it never return, the process must still end within the
// service manager's stop time, with a line that says why, rather than wait
// for SIGKILL.
//
// StopDeadline(bound, on_expiry) starts a timer thread. When the object is
// destroyed within bound, on_expiry never runs and the destructor returns
// once the thread has ended. Otherwise on_expiry runs once, on the timer
// thread, while the steps go on (it usually ends the process). When the
// thread cannot be started there is no bound, and armed() is false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StopDeadline {
public:
    StopDeadline(std::chrono::milliseconds bound, std::function<void()> on_expiry);
    ~StopDeadline();

    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    bool armed() const { return thread_.joinable(); }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;  // guarded by mutex_: the steps ended in time
    std::thread thread_;
};
