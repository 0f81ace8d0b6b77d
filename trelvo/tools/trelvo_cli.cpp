// trelvo: the operator's tool for the Trelvo message bus.
//   trelvo pub TOPIC --dest NAME ... (--hex HEX | --file PATH | -)
//   trelvo echo TOPIC [--filter EXPR] ...
//   trelvo peers [--timeout SECONDS]
#include "bus_census.h"

#include <trelvo/Trelvo.h>

#include <algorithm>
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
#include <memory>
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
// The name of the tool's discovery-only participant (peers, and pub's wait
// for the addressee).
constexpr const char* kCensusName = "trelvo-census";
// How often a wait looks at the bus again.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
// How long the addressee's subscriber must have been matched before pub
// publishes. Our writer matching the addressee's reader is one side of the
// match; the reader drops what arrives before it matched our writer too, and
// once it has, a VOLATILE reader takes what it missed as old: the other side
// is not observable from here, and it follows within this on loopback.
constexpr auto kAddresseeSettle = std::chrono::milliseconds(500);

const char* kHelp = R"(Usage:
  trelvo pub TOPIC --dest NAME [--src NAME] [--kind KIND] [--corr ID] [--content-type TYPE]
                   (--hex HEX | --file PATH | -) [--count N] [--rate HZ]
                   [--wait SECONDS] [--any-subscriber] [--linger SECONDS]
                   [--domain N] [--verbose]
  trelvo echo TOPIC [--filter EXPR] [--param VALUE]... [--count N] [--timeout SECONDS]
                   [--domain N] [--verbose]
  trelvo peers [--timeout SECONDS] [--domain N]
  trelvo --help

pub publishes one payload (or --count N copies) on TOPIC, addressed to --dest.
  The payload is --hex (hex digits, blanks allowed), the bytes of --file, or
  standard input (-); at most 65535 bytes.
  --src NAME        source bus name (default: trelvo)
  --kind KIND       message kind (default: command on Command, telemetry on
                    Telemetry, data on other topics)
  --count N         publish N messages (default 1)
  --rate HZ         messages per second when --count > 1 (default: unpaced)
  --wait SECONDS    first wait up to this long (default 5) for a subscriber of
                    the addressee: a participant named like --dest with a
                    reader on TOPIC, once that reader and every other one seen
                    on TOPIC are matched. Without an addressee on the bus,
                    publish after the wait to the subscribers matched by then.
                    Without any: on Telemetry (transient-local) publish anyway,
                    so a subscriber that joins while trelvo lingers still gets
                    the message; on any other topic give up with status 1.
                    --wait 0 publishes at once.
  --any-subscriber  wait only for the first matched subscriber, whoever it is
  --linger SECONDS  stay on the bus this long after the last message
                    (default 0), e.g. for late joiners on Telemetry
echo prints one line per message received on TOPIC:
    src=SOURCE dest=DEST kind=KIND size=N data=HEX
  --filter EXPR     only messages passing EXPR: dest = 'NAME', or dest = %0
                    with --param NAME
  --count N         exit after N messages
  --timeout SECONDS exit after this long (status 1 if --count was not reached)
peers lists every other participant on the domain: its name and GUID prefix,
  then per topic whether it publishes or subscribes, and a subscriber's filter:
    NAME  guid PREFIX
      TOPIC  publishes|subscribes  [filter "EXPR" [with %0 = VALUE, ...]]
  --timeout SECONDS listen to discovery this long first (default 2)
All:
  --domain N        DDS domain (default 0; wins over TRELVO_DOMAIN_ID)
  --verbose         print the library's log lines on standard error

Exit status: 0 success, 1 failure on the bus, 2 bad usage.

Examples:
  trelvo echo Telemetry --filter "dest = 'Mebrik_Service'"
  trelvo pub Telemetry --dest Mebrik_Service --src Tovrel_Service --hex 0102030405 --linger 2
  trelvo pub Command --dest Tovrel_Service --hex 'de ad be ef' --count 10 --rate 5
  head -c 100 /dev/urandom | trelvo pub Command --dest Tovrel_Service -
  trelvo peers --timeout 3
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

// The domain a libtrelvo handle of domain 0 joins: TRELVO_DOMAIN_ID when set
// (after apply_domain), else 0. Throws std::runtime_error as the library does
// for a value that is not a domain number.
uint32_t bus_domain() {
    const char* env = std::getenv("TRELVO_DOMAIN_ID");
    if (env == nullptr || *env == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(env, &end, 10);
    if (*end != '\0' || errno != 0 || env[0] == '-' || v > 0xFFFFFFFFul) {
        throw std::runtime_error(std::string("TRELVO_DOMAIN_ID='") + env + "' is not a domain number");
    }
    return uint32_t(v);
}

enum class Wait { Addressee, Subscribers, Nobody, Stopped };

// Waits up to wait_s for the addressee's subscriber on topic: a reader of a
// participant called dest that the census has seen, matched by our writer.
// Fast DDS 2.9 does not say which readers a writer matched
// (get_matched_subscriptions is unsupported), so the addressee's reader
// counts as matched once the writer has matched at least as many readers as
// the census sees on the topic, the addressee's among them. With census null,
// the first matched subscriber ends the wait. The addressee's subscriber must
// stay matched for kAddresseeSettle before the wait ends. addressee_seen
// tells whether a participant called dest was on the bus at some point.
Wait wait_for_addressee(const Trelvo& bus, const BusCensus* census, const std::string& topic,
                        const std::string& dest, double wait_s, bool& addressee_seen) {
    addressee_seen = false;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_s));
    bool matched_before = false;
    std::chrono::steady_clock::time_point matched_since;
    for (;;) {
        const std::size_t matched = bus.matched_subscribers(topic);
        if (census == nullptr) {
            if (matched > 0) return Wait::Subscribers;
        } else {
            const TopicReaders r = census->readers(topic, dest);
            if (r.name_present) addressee_seen = true;
            const bool addressee_matched = r.of_name > 0 && matched >= r.total;
            const auto now = std::chrono::steady_clock::now();
            if (addressee_matched && !matched_before) matched_since = now;
            matched_before = addressee_matched;
            if (addressee_matched && now - matched_since >= kAddresseeSettle) return Wait::Addressee;
        }
        if (g_stop) return Wait::Stopped;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollPeriod);
    }
    return bus.matched_subscribers(topic) > 0 ? Wait::Subscribers : Wait::Nobody;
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
    bool any_subscriber = false;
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
        else if (o == "--any-subscriber") any_subscriber = true;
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
        const bool addressed = wait_s > 0 && !any_subscriber;
        std::unique_ptr<BusCensus> census;
        if (addressed) census = std::make_unique<BusCensus>(bus.domain_id(), kCensusName, kLeaseMs);
        bool addressee_seen = false;
        const Wait w = wait_s > 0 ? wait_for_addressee(bus, census.get(), c.topic, dest, wait_s, addressee_seen)
                                  : Wait::Addressee;
        census.reset();
        if (w == Wait::Subscribers && addressed) {
            if (addressee_seen) {
                std::fprintf(stderr,
                             "trelvo pub: '%s' is on the bus but no subscriber of it on '%s' was matched within "
                             "%g s; publishing to the subscribers matched (%zu)\n",
                             dest.c_str(), c.topic.c_str(), wait_s, bus.matched_subscribers(c.topic));
            } else {
                std::fprintf(stderr,
                             "trelvo pub: no participant named '%s' on the bus within %g s; publishing to the "
                             "subscribers matched (%zu)\n",
                             dest.c_str(), wait_s, bus.matched_subscribers(c.topic));
            }
        } else if (w == Wait::Nobody) {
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

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// One line per writer or reader, aligned in columns, under one line per
// participant.
void print_peers(uint32_t domain, const std::vector<CensusPeer>& peers) {
    std::size_t name_width = 0, topic_width = 0;
    for (const auto& p : peers) {
        name_width = std::max(name_width, p.name.empty() ? std::size_t(9) : p.name.size());
        for (const auto& e : p.endpoints) topic_width = std::max(topic_width, e.topic.size());
    }
    if (peers.empty()) {
        std::printf("domain %u: no other participant\n", domain);
        return;
    }
    std::printf("domain %u: %zu participant%s\n", domain, peers.size(), peers.size() == 1 ? "" : "s");
    for (const auto& p : peers) {
        std::printf("%-*s  guid %s\n", int(name_width), p.name.empty() ? "(unnamed)" : p.name.c_str(),
                    p.guid_prefix.c_str());
        if (p.endpoints.empty()) std::printf("  (no writers or readers)\n");
        for (const auto& e : p.endpoints) {
            std::string line = "  " + e.topic + std::string(topic_width - e.topic.size(), ' ') + "  " +
                               (e.publishes ? "publishes" : "subscribes");
            if (!e.filter.empty()) {
                line += "  filter " + quoted(e.filter);
                for (std::size_t k = 0; k < e.params.size(); ++k) {
                    line += (k == 0 ? " with %" : ", %") + std::to_string(k) + " = " + e.params[k];
                }
            }
            std::printf("%s\n", line.c_str());
        }
    }
    std::fflush(stdout);
}

int cmd_peers(const std::vector<std::string>& a) {
    Common c;
    double timeout = 2;
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string& o = a[i];
        if (common_option(c, a, i, next_value)) continue;
        if (o == "--timeout") timeout = parse_number(o, next_value(a, i), 0);
        else throw UsageError("peers: unknown option '" + o + "'");
    }
    apply_domain(c);
    try {
        const uint32_t domain = bus_domain();
        BusCensus census(domain, kCensusName, kLeaseMs);
        sleep_unless_stopped(timeout);
        print_peers(domain, census.peers());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelvo peers: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) {
        std::fprintf(stderr, "trelvo: missing command (pub, echo or peers); see trelvo --help\n");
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
        if (a[0] == "peers") return cmd_peers(a);
        throw UsageError("unknown command '" + a[0] + "' (pub, echo or peers)");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "trelvo: %s\ntry trelvo --help\n", e.what());
        return kExitUsage;
    }
}
