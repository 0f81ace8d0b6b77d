// Starting and naming the library's own threads. Internal to libtrelvo.
//
// Every thread the library starts carries a name of its own (at most 15
// characters, the kernel's limit), so that top -H, ps -L and perf tell them
// apart: "trelvo-send", "trelvo-watch", "trelvo-deliver", "trelvo-teardown".
// Fast DDS 2.9 names none of its threads, and a new thread takes the name of
// the thread that created it: NameScope gives the threads that Fast DDS
// starts while a participant is made the name "fastdds" instead of the
// caller's.
#pragma once

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace trelvo {

// Names the calling thread; a name the kernel refuses leaves it as it was.
inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts body on thread, named name. False, with error ("std::thread:
// <why>"), when the thread cannot be started; thread is then left as it was.
template <typename Body>
bool start_thread(std::thread& thread, const char* name, Body body, std::string& error) {
    try {
        thread = std::thread([name, body = std::move(body)]() mutable {
            name_this_thread(name);
            body();
        });
        // Named from here too, so that it has its name as soon as this
        // returns, even before it first runs.
        pthread_setname_np(thread.native_handle(), name);
    } catch (const std::system_error& e) {
        error = std::string("std::thread: ") + e.what();
        return false;
    }
    return true;
}

// The calling thread is named name for the scope's life, and its own name
// again afterwards (threads started meanwhile keep name).
class NameScope {
public:
    explicit NameScope(const char* name) {
        saved_ = pthread_getname_np(pthread_self(), own_, sizeof own_) == 0;
        if (saved_) name_this_thread(name);
    }
    ~NameScope() {
        if (saved_) name_this_thread(own_);
    }
    NameScope(const NameScope&) = delete;
    NameScope& operator=(const NameScope&) = delete;

private:
    char own_[16] = {};
    bool saved_ = false;
};

}  // namespace trelvo
