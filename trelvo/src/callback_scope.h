// Which callbacks of which handle the calling thread is inside of. Every call
// of a user callback (data, log, namesake) runs inside a CallbackScope of its
// handle's gate, so the handle can tell that it is being deleted from inside
// one of its own callbacks (the destructor would otherwise wait for the very
// callback that runs it), stop calling its callbacks, and count those that
// still run. Internal to libtrelvo.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace trelvo {

// One per handle: whether it still calls its callbacks, and how many of its
// callback calls are running now (on any thread).
struct CallbackGate {
    std::atomic<bool> closed{false};
    std::atomic<int> running{0};
};

// Marks the calling thread as inside a callback of gate's handle while it
// lives, and counts itself in gate.running. Scopes nest (a data callback that
// publishes and so logs); each thread keeps its own chain.
class CallbackScope {
public:
    // what: the callback, as a log line names it ("data", "log", "namesake").
    CallbackScope(CallbackGate& gate, const char* what);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // False once the handle stopped calling its callbacks: call nothing.
    bool open() const { return !gate_.closed.load(std::memory_order_acquire); }
    const char* what() const { return what_; }

    // The innermost scope of the calling thread inside a callback of gate's
    // handle, or null when the thread is in none.
    static const CallbackScope* find(const CallbackGate& gate);
    // Whether the calling thread is inside a what callback of gate's handle
    // (at any depth).
    static bool inside(const CallbackGate& gate, const char* what);

private:
    CallbackGate& gate_;
    const char* const what_;
    const CallbackScope* const outer_;
};

// Runs the teardown of handles deleted from inside their own callbacks, each
// on a thread of its own, after that callback returned. At process exit
// (static destruction) waits for the teardowns still running.
class DeferredTeardowns {
public:
    static DeferredTeardowns& instance();
    // Starts work on a detached thread; false when no thread can be started.
    template <class F>
    bool start(F work);
    ~DeferredTeardowns();

private:
    DeferredTeardowns() = default;
    bool start_thread(void (*run)(void*), void* arg);
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

template <class F>
bool DeferredTeardowns::start(F work) {
    auto* heap = new F(std::move(work));
    const bool ok = start_thread(
        [](void* p) {
            auto* w = static_cast<F*>(p);
            (*w)();
            delete w;
        },
        heap);
    if (!ok) delete heap;
    return ok;
}

}  // namespace trelvo
