// Starting one of the library's own threads. Internal to libtrelvo.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace trelvo {

// Starts body on thread. False, with error ("std::thread: <why>"), when the
// thread cannot be started; thread is then left as it was.
template <typename Body>
bool start_thread(std::thread& thread, Body body, std::string& error) {
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        error = std::string("std::thread: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace trelvo
