// Helpers of the trelvo tool's commands.
#include "trelvo.h"

#include <trelvo/escape.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace tool {

// 0 while running, then the number of the signal that asked for the stop. Loops poll it, since the
// handler wakes nobody.
std::atomic<int> g_stop{0};

namespace {
// Does nothing but store the number, because a signal handler may run in the middle of almost any
// code and must not lock, allocate or print.
void on_signal(int sig) { g_stop = sig; }
}  // namespace

void install_stop_handlers() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

// Follows the shell convention of 128 plus the signal number: SIGINT (2) gives 130, SIGTERM (15)
// gives 143. Meaningful only once g_stop is set.
int stopped_status() { return 128 + g_stop.load(); }

// Sleeps in 10 ms steps so that a stop is noticed quickly. Returns true if the time ran out and
// false if a stop was requested; zero or negative seconds return at once.
bool sleep_unless_stopped(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !g_stop;
}

trelvo::DomainFrom domain_from(const Common& c) {
    return c.domain_given ? trelvo::DomainFrom::Argument : trelvo::DomainFrom::Environment;
}

trelvo::TopicOptions topic_options(const std::string& topic) {
    if (topic == "Telemetry") return trelvo::TopicOptions::preset(trelvo::Preset::Latest);
    if (topic == "Mebrik_Redundancy") return trelvo::TopicOptions::preset(trelvo::Preset::Shallow);
    return trelvo::TopicOptions::preset(trelvo::Preset::Reliable);
}

trelvo::Bus::Config bus_config(const Common& c, const char* name, Log& log) {
    trelvo::Bus::Config config;
    config.domain = c.domain;
    config.lease_ms = trelvo::LEASE_MS;
    config.name = name;
    config.log = log.callback();
    config.from = domain_from(c);
    return config;
}

trelvo::Bus::LogCallback Log::callback() {
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        if (verbose) {
            std::fprintf(stderr, "%s\n", escaped(line).c_str());
            std::fflush(stderr);
        } else {
            lines.push_back(line);
        }
    };
}

// Prints the stored lines and clears them, so a second call does not repeat them.
void Log::dump() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& l : lines) std::fprintf(stderr, "%s\n", escaped(l).c_str());
    lines.clear();
}

std::string escaped(const std::string& text, bool in_field) {
    // The tool's own escapes first, each of them plain text that the shared
    // rule copies as it is.
    std::string marked;
    marked.reserve(text.size());
    for (char c : text) {
        if (c == '\\') marked += "\\x5c";
        else if (in_field && c == ' ') marked += "\\x20";
        else marked += c;
    }
    return trelvo::escape(marked);
}

// Two lowercase digits per byte, without separators: 0a ff becomes "0aff". No bytes give an empty
// string.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

int run_command(const char* command, Log* log, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        if (log != nullptr) log->dump();
        std::fprintf(stderr, "trelvo %s: %s\n", command, e.what());
        return kExitFailure;
    }
}

}  // namespace tool
