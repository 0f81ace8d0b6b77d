/*
 * Keeps a per-thread chain of the callbacks being run, linked through scopes on the stack, and
 * counts them in their handle's gate. Lookups walk that chain from the innermost scope outwards,
 * so they see the calling thread only, while the gate's count covers all threads. Deferred
 * teardowns run on detached threads, counted under a mutex so that static destruction can wait for
 * them.
 */
#include "callback_scope.h"

#include "start_thread.h"

#include <cstring>
#include <system_error>
#include <thread>

namespace trelvo {

namespace {
thread_local const CallbackScope* t_innermost = nullptr;
}

CallbackScope::CallbackScope(CallbackGate& gate, const char* what)
    : gate_(gate), what_(what), outer_(t_innermost) {
    gate_.running.fetch_add(1, std::memory_order_acq_rel);
    t_innermost = this;
}

CallbackScope::~CallbackScope() {
    t_innermost = outer_;
    gate_.running.fetch_sub(1, std::memory_order_acq_rel);
}

const CallbackScope* CallbackScope::find(const CallbackGate& gate) {
    for (const CallbackScope* s = t_innermost; s != nullptr; s = s->outer_) {
        if (&s->gate_ == &gate) return s;
    }
    return nullptr;
}

bool CallbackScope::inside(const CallbackGate& gate, const char* what) {
    for (const CallbackScope* s = t_innermost; s != nullptr; s = s->outer_) {
        if (&s->gate_ == &gate && std::strcmp(s->what_, what) == 0) return true;
    }
    return false;
}

DeferredTeardowns& DeferredTeardowns::instance() {
    static DeferredTeardowns the;
    return the;
}

bool DeferredTeardowns::start_thread(void (*run)(void*), void* arg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the thread exists, so the destructor cannot miss one that is still
        // starting.
        ++running_;
    }
    try {
        std::thread([this, run, arg] {
            name_this_thread("trelvo-teardown");
            run(arg);
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            // Notified with the mutex held, so the destructor cannot return and destroy idle_
            // during this call.
            idle_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        return false;
    }
    return true;
}

DeferredTeardowns::~DeferredTeardowns() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace trelvo
