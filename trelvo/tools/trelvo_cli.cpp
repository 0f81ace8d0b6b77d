// trelvo: the operator's tool for the Trelvo message bus.
//   trelvo pub TOPIC --dest NAME ... (--hex HEX | --file PATH | -)
//   trelvo echo TOPIC [--filter EXPR] ...
#include <trelvo/Trelvo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint16_t kLeaseMs = 3000;
constexpr std::size_t kMaxPayload = 65535;

const char* kHelp = R"(Usage:
  trelvo pub TOPIC --dest NAME [--src NAME] [--kind KIND] [--corr ID] [--content-type TYPE]
                   (--hex HEX | --file PATH | -) [--count N] [--rate HZ]
                   [--wait SECONDS] [--linger SECONDS] [--domain N] [--verbose]
  trelvo echo TOPIC [--filter EXPR] [--param VALUE]... [--count N] [--timeout SECONDS]
                   [--domain N] [--verbose]
  trelvo --help

pub publishes one payload (or --count N copies) on TOPIC, addressed to --dest.
  The payload is --hex (hex digits, blanks allowed), the bytes of --file, or
  standard input (-); at most 65535 bytes.
  --src NAME        source bus name (default: trelvo)
  --kind KIND       message kind (default: command on Command, telemetry on
                    Telemetry, data on other topics)
  --count N         publish N messages (default 1)
  --rate HZ         messages per second when --count > 1 (default: unpaced)
  --wait SECONDS    first wait this long for a matched subscriber (default 5).
                    Without one: on Telemetry (transient-local) publish anyway,
                    so a subscriber that joins while trelvo lingers still gets
                    the message; on any other topic give up with status 1.
                    --wait 0 publishes at once.
  --linger SECONDS  stay on the bus this long after the last message
                    (default 0), e.g. for late joiners on Telemetry
echo prints one line per message received on TOPIC:
    src=SOURCE dest=DEST kind=KIND size=N data=HEX
  --filter EXPR     only messages passing EXPR: dest = 'NAME', or dest = %0
                    with --param NAME
  --count N         exit after N messages
  --timeout SECONDS exit after this long (status 1 if --count was not reached)
Both:
  --domain N        DDS domain (default 0; wins over TRELVO_DOMAIN_ID)
  --verbose         print the library's log lines on standard error

Exit status: 0 success, 1 failure on the bus, 2 bad usage.

Examples:
  trelvo echo Telemetry --filter "dest = 'Mebrik_Service'"
  trelvo pub Telemetry --dest Mebrik_Service --src Tovrel_Service --hex 0102030405 --linger 2
  trelvo pub Command --dest Tovrel_Service --hex 'de ad be ef' --count 10 --rate 5
  head -c 100 /dev/urandom | trelvo pub Command --dest Tovrel_Service -
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

double parse_number(const std::string& opt, const std::string& v, double min) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || errno != 0 || !(d >= min) || d > 1e9) {
        throw UsageError(opt + ": '" + v + "' is not a number >= " + std::to_string(int(min)));
    }
    return d;
}

unsigned long parse_count(const std::string& opt, const std::string& v, unsigned long min, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n < min || n > max) {
        throw UsageError(opt + ": '" + v + "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    return n;
}

std::vector<uint8_t> parse_hex(const std::string& s) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ':') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw UsageError(std::string("--hex: '") + c + "' is not a hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw UsageError("--hex: odd number of hex digits");
    return out;
}

std::vector<uint8_t> read_all(std::istream& in) {
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the library's log lines; prints them at once when verbose, else
// only when something failed.
struct Log {
    bool verbose = false;
    std::mutex mu;
    std::vector<std::string> lines;
    Trelvo::LogCallback callback() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu);
            if (verbose) {
                std::fprintf(stderr, "%s\n", line.c_str());
                std::fflush(stderr);
            } else {
                lines.push_back(line);
            }
        };
    }
    void dump() {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
        lines.clear();
    }
};

bool sleep_unless_stopped(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !g_stop;
}

struct Common {
    std::string topic;
    bool domain_given = false;
    unsigned long domain = 0;
    bool verbose = false;
};

// Parses an option shared by both commands; returns true when it consumed it.
bool common_option(Common& c, const std::vector<std::string>& a, std::size_t& i,
                   const std::string& (*value)(const std::vector<std::string>&, std::size_t&)) {
    if (a[i] == "--domain") {
        c.domain = parse_count("--domain", value(a, i), 0, 232);
        c.domain_given = true;
        return true;
    }
    if (a[i] == "--verbose" || a[i] == "-v") {
        c.verbose = true;
        return true;
    }
    return false;
}

const std::string& next_value(const std::vector<std::string>& a, std::size_t& i) {
    if (i + 1 >= a.size()) throw UsageError(a[i] + " needs a value");
    return a[++i];
}

std::string take_topic(const std::vector<std::string>& a, std::size_t& i, const char* cmd) {
    if (i >= a.size() || a[i].empty() || a[i][0] == '-') throw UsageError(std::string(cmd) + ": missing TOPIC");
    return a[i++];
}

void apply_domain(const Common& c) {
    if (c.domain_given) setenv("TRELVO_DOMAIN_ID", std::to_string(c.domain).c_str(), 1);
}

int cmd_pub(const std::vector<std::string>& a) {
    std::size_t i = 1;
    Common c;
    c.topic = take_topic(a, i, "pub");
    std::string dest, src = "trelvo", kind, corr, ctype;
    bool have_dest = false, have_payload = false;
    std::vector<uint8_t> payload;
    unsigned long count = 1;
    double rate = 0, wait_s = 5, linger = 0;
    auto set_payload = [&](std::vector<uint8_t> p) {
        if (have_payload) throw UsageError("give only one of --hex, --file and -");
        have_payload = true;
        payload = std::move(p);
    };
    for (; i < a.size(); ++i) {
        const std::string& o = a[i];
        if (common_option(c, a, i, next_value)) continue;
        if (o == "--dest") { dest = next_value(a, i); have_dest = true; }
        else if (o == "--src") src = next_value(a, i);
        else if (o == "--kind") kind = next_value(a, i);
        else if (o == "--corr") corr = next_value(a, i);
        else if (o == "--content-type") ctype = next_value(a, i);
        else if (o == "--hex") set_payload(parse_hex(next_value(a, i)));
        else if (o == "--file") {
            const std::string& path = next_value(a, i);
            std::ifstream f(path, std::ios::binary);
            if (!f) throw UsageError("--file: cannot read '" + path + "': " + std::strerror(errno));
            set_payload(read_all(f));
        } else if (o == "-") {
            set_payload(read_all(std::cin));
        } else if (o == "--count") count = parse_count(o, next_value(a, i), 1, 100000000);
        else if (o == "--rate") rate = parse_number(o, next_value(a, i), 0);
        else if (o == "--wait") wait_s = parse_number(o, next_value(a, i), 0);
        else if (o == "--linger") linger = parse_number(o, next_value(a, i), 0);
        else throw UsageError("pub: unknown option '" + o + "'");
    }
    if (!have_dest) throw UsageError("pub: --dest NAME is required");
    if (!have_payload) throw UsageError("pub: give the payload with --hex, --file or -");
    if (payload.size() > kMaxPayload) {
        throw UsageError("pub: payload of " + std::to_string(payload.size()) + " bytes exceeds 65535");
    }
    if (kind.empty()) kind = c.topic == "Command" ? "command" : c.topic == "Telemetry" ? "telemetry" : "data";
    apply_domain(c);

    Log log;
    log.verbose = c.verbose;
    try {
        Trelvo bus(0, kLeaseMs, "trelvo-pub", log.callback());
        if (!bus.create_pub(c.topic)) {
            log.dump();
            std::fprintf(stderr, "trelvo pub: cannot create a writer for '%s'\n", c.topic.c_str());
            return kExitFailure;
        }
        if (wait_s > 0 && !bus.wait_for_subscribers(c.topic, 1, uint32_t(wait_s * 1000))) {
            if (c.topic == "Telemetry") {
                std::fprintf(stderr, "trelvo pub: no subscriber on Telemetry after %g s; publishing anyway\n", wait_s);
            } else {
                std::fprintf(stderr, "trelvo pub: no subscriber on '%s' after %g s; nothing sent\n", c.topic.c_str(),
                             wait_s);
                return kExitFailure;
            }
        }
        const auto period = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
        auto next = std::chrono::steady_clock::now();
        for (unsigned long n = 0; n < count && !g_stop; ++n) {
            if (n > 0 && rate > 0) {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                while (!g_stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
            }
            if (!bus.publish(c.topic, src, dest, kind, payload.data(), payload.size(), corr, ctype)) {
                log.dump();
                std::fprintf(stderr, "trelvo pub: publish %lu of %lu failed\n", n + 1, count);
                return kExitFailure;
            }
        }
        if (bus.matched_subscribers(c.topic) > 0 && !bus.flush(c.topic, 5000)) {
            std::fprintf(stderr, "trelvo pub: not every subscriber acknowledged within 5 s\n");
        }
        sleep_unless_stopped(linger);
    } catch (const std::exception& e) {
        log.dump();
        std::fprintf(stderr, "trelvo pub: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

int cmd_echo(const std::vector<std::string>& a) {
    std::size_t i = 1;
    Common c;
    c.topic = take_topic(a, i, "echo");
    std::string filter;
    std::vector<std::string> params;
    unsigned long count = 0;
    double timeout = 0;
    for (; i < a.size(); ++i) {
        const std::string& o = a[i];
        if (common_option(c, a, i, next_value)) continue;
        if (o == "--filter") filter = next_value(a, i);
        else if (o == "--param") params.push_back(next_value(a, i));
        else if (o == "--count") count = parse_count(o, next_value(a, i), 1, 100000000);
        else if (o == "--timeout") timeout = parse_number(o, next_value(a, i), 0);
        else throw UsageError("echo: unknown option '" + o + "'");
    }
    apply_domain(c);

    Log log;
    log.verbose = c.verbose;
    std::mutex mu;
    std::condition_variable cv;
    unsigned long received = 0;
    auto print = [&](std::string source, std::string dest, std::string kind, std::string, std::string,
                     std::vector<uint8_t>& payload) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        hex.reserve(payload.size() * 2);
        for (uint8_t b : payload) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        std::lock_guard<std::mutex> lock(mu);
        if (count != 0 && received >= count) return;
        std::printf("src=%s dest=%s kind=%s size=%zu data=%s\n", source.c_str(), dest.c_str(), kind.c_str(),
                    payload.size(), hex.c_str());
        std::fflush(stdout);
        ++received;
        cv.notify_all();
    };
    try {
        Trelvo bus(0, kLeaseMs, "trelvo-echo", log.callback());
        if (!bus.create_sub(c.topic, print, filter, params)) {
            log.dump();
            std::fprintf(stderr, "trelvo echo: cannot subscribe to '%s'%s\n", c.topic.c_str(),
                         filter.empty() ? "" : " with this filter");
            return kExitUsage;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        std::unique_lock<std::mutex> lock(mu);
        while (!g_stop && (count == 0 || received < count)) {
            if (timeout > 0 && std::chrono::steady_clock::now() >= deadline) break;
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        const bool short_count = count != 0 && received < count;
        lock.unlock();
        if (short_count && !g_stop) {
            std::fprintf(stderr, "trelvo echo: %lu of %lu messages within %g s\n", received, count, timeout);
            return kExitFailure;
        }
    } catch (const std::exception& e) {
        log.dump();
        std::fprintf(stderr, "trelvo echo: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) {
        std::fprintf(stderr, "trelvo: missing command (pub or echo); see trelvo --help\n");
        return kExitUsage;
    }
    for (const auto& s : a) {
        if (s == "--help" || s == "-h") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
    }
    if (a[0] == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        if (a[0] == "pub") return cmd_pub(a);
        if (a[0] == "echo") return cmd_echo(a);
        throw UsageError("unknown command '" + a[0] + "' (pub or echo)");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "trelvo: %s\ntry trelvo --help\n", e.what());
        return kExitUsage;
    }
}
