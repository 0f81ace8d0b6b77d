// Helpers of the trelvo tool's commands.
#include "trelvo.h"

#include <csignal>
#include <cstdio>
#include <thread>

namespace tool {

std::atomic<int> g_stop{0};

namespace {
void on_signal(int sig) { g_stop = sig; }
}  // namespace

void install_stop_handlers() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

int stopped_status() { return 128 + g_stop.load(); }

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
    config.lease_ms = kLeaseMs;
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

void Log::dump() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& l : lines) std::fprintf(stderr, "%s\n", escaped(l).c_str());
    lines.clear();
}

namespace {
// Length of the well-formed UTF-8 sequence of 2 to 4 bytes at s[i], or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    }
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) {
        return 0;  // overlong, surrogate or beyond U+10FFFF
    }
    return n;
}

// The code point of the well-formed sequence of n bytes at s[i].
uint32_t code_point(const std::string& s, std::size_t i, std::size_t n) {
    static const uint8_t lead_mask[] = {0, 0, 0x1f, 0x0f, 0x07};
    uint32_t cp = static_cast<unsigned char>(s[i]) & lead_mask[n];
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

// C1 controls, the line and paragraph separators, the bidirectional controls.
bool written_as_code_point(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escaped(const std::string& text, bool in_field) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char b) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '\\' || (in_field && c == ' ')) escape(c);
            else out += char(c);
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            escape(c);
            ++i;
            continue;
        }
        const uint32_t cp = code_point(text, i, n);
        if (written_as_code_point(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%04x}", unsigned(cp));
            out += buf;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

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

}  // namespace tool
