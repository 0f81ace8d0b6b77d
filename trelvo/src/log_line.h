// One line of the library to its user's log callback: "[trelvo] <text>".
// A callback that throws cannot report it through itself: its line and what
// it threw go to standard error. The caller orders the calls (one line at a
// time).
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace trelvo {

inline void log_line(const std::function<void(const std::string&)>& log, const std::string& text) {
    if (!log) return;
    const std::string line = "[trelvo] " + text;
    try {
        log(line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[trelvo] log callback threw: %s; its line was: %s\n", e.what(),
                     line.c_str());
    } catch (...) {
        std::fprintf(stderr,
                     "[trelvo] log callback threw a non-standard exception; its line was: %s\n",
                     line.c_str());
    }
}

}  // namespace trelvo
