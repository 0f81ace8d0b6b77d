// Polls a condition every 5 ms until it holds or a time-out passes: the
// waits for matches (publish.cpp, subscribe.cpp). Internal to libtrelvo.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace trelvo {

// True once f() returned true; false when timeout_ms passed first.
template <class F>
bool poll_until(F f, uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace trelvo
