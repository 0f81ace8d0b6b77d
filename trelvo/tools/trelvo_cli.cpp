// trelvo: the operator's tool for the Trelvo message bus.
//   trelvo pub TOPIC --dest NAME ... (--hex HEX | --file PATH | -)
//   trelvo echo TOPIC [--filter EXPR] ...
//   trelvo peers [--timeout SECONDS]
#include "bus_census.h"
#include "participant_config.h"

#include <trelvo/Trelvo.h>

#include <getopt.h>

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

// Runs one of three bus commands per process and turns its outcome into an exit status. main looks
// for a help request, installs the stop handlers, has the command's parser turn argv into an
// options struct, then passes that struct to the matching cmd_ function, so a bad option is
// reported before the bus is touched. The cmd_ functions open their handles inside a try block and
// report runtime errors themselves, while UsageError travels up to main. The atomic g_stop, set by
// the signal handler, is polled by the waiting loops so that a signal ends them early.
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

// The defaults and limits quoted in this text are plain words, not derived from the code: the 5 s
// wait and the source name repeat PubOptions, the 2 s of peers repeats PeersOptions, and 65535
// repeats kMaxPayload. A change to one of those has to be made here as well.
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
peers lists every other participant on the domain: its name, what it
  announces of itself (interface, host, role, other KEY=VALUE pairs) and GUID
  prefix, then per topic whether it publishes or subscribes, and a
  subscriber's filter:
    NAME  [interface IF on HOST, ROLE, KEY=VALUE...  ]guid PREFIX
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

// A mistake on the command line. It has its own type so that main can answer it with status 2 and
// a pointer to --help, while the cmd_ functions turn other exceptions into status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Atomic because the signal handler writes it while ordinary code polls it. It goes from false to
// true once and is not reset, so every later wait in the process ends at once too.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Parses a whole argument as a number from min to 1e9 or throws UsageError naming the option.
// Trailing text counts as an error, so "5s" is refused rather than read as 5.
double parse_number(const std::string& opt, const std::string& v, double min) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // The test is written !(d >= min), not d < min, because every comparison with NaN is false and
    // "nan" would otherwise pass. The upper bound rejects "inf" and keeps a number of seconds
    // convertible to 64-bit nanoseconds: 1e9 s is 1e18 ns, below the limit of about 9.2e18.
    if (v.empty() || *end != '\0' || errno != 0 || !(d >= min) || d > 1e9) {
        throw UsageError(opt + ": '" + v + "' is not a number >= " + std::to_string(int(min)));
    }
    return d;
}

unsigned long parse_count(const std::string& opt, const std::string& v, unsigned long min, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // strtoul accepts a leading minus and wraps the value around, so "-1" would come back as the
    // largest unsigned long; the explicit test on the first character refuses it. errno catches
    // values too large for the type, which strtoul clamps instead of failing.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n < min || n > max) {
        throw UsageError(opt + ": '" + v + "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    return n;
}

// Turns hex text into bytes, two digits at a time. Blanks, tabs, newlines and colons are skipped
// wherever they stand, even between the two digits of one byte, so "de ad", "de:ad" and "d ea d"
// give the same two bytes. Text without digits gives an empty payload, which pub accepts.
std::vector<uint8_t> parse_hex(const std::string& s) {
    std::vector<uint8_t> out;
    // The first digit of an unfinished byte, or -1 between bytes. A separate marker is needed
    // because 0 is a valid digit.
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
            // For "de", high is 13 and v is 14, so 13 << 4 | 14 is 222, or 0xde.
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw UsageError("--hex: odd number of hex digits");
    return out;
}

// Reads to the end of the stream. The istreambuf iterators take raw characters, whereas
// istream_iterator would skip whitespace and so drop payload bytes.
std::vector<uint8_t> read_all(std::istream& in) {
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the library's log lines; prints them at once when verbose, else
// only when something failed.
struct Log {
    bool verbose = false;
    // Guards lines and keeps log output whole when the callback runs on another thread than dump.
    std::mutex mu;
    std::vector<std::string> lines;
    // The returned function holds a plain pointer to this Log, so the Log has to outlive the
    // handle it is given to. The cmd_ functions ensure this by declaring the Log before the try
    // block that holds the Trelvo object.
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
    // Prints what was held back and empties the list, so a second call does not repeat lines. In
    // verbose mode nothing was collected and nothing is printed again.
    void dump() {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
        lines.clear();
    }
};

// Sleeps in slices of 10 ms, since one long sleep could leave a stop signal unnoticed until its
// end. With 0 seconds it returns without sleeping.
bool sleep_unless_stopped(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !g_stop;
}

// Options of every command, and the TOPIC of pub and echo.
struct Common {
    std::string topic;
    bool domain_given = false;  // --domain: it wins over TRELVO_DOMAIN_ID
    uint32_t domain = 0;
    bool verbose = false;
};

// What parse_pub gathered for cmd_pub. The have_ flags record that an option was given, which an
// empty value cannot show: --dest "" and an empty file both count as given. A rate of 0 means
// unpaced.
struct PubOptions {
    Common c;
    std::string dest, src = "trelvo", kind, corr, ctype;
    bool have_dest = false, have_payload = false;
    std::vector<uint8_t> payload;
    unsigned long count = 1;
    double rate = 0, wait_s = 5, linger = 0;
    bool any_subscriber = false;
};

// Here 0 stands for no limit, both for count and for timeout. The user cannot type --count 0, as
// parse_count starts at 1, but --timeout 0 is accepted and means to wait without end.
struct EchoOptions {
    Common c;
    std::string filter;
    std::vector<std::string> params;
    unsigned long count = 0;
    double timeout = 0;
};

struct PeersOptions {
    Common c;
    double timeout = 2;
};

// getopt_long codes of the long options without a short one.
enum Opt {
    // Starting at 256 keeps these codes apart from everything else getopt_long can return here:
    // the character 'v', the error codes ':' and '?', and kArgument. parse_options also relies on
    // it to tell short option characters from long option codes.
    kOptDomain = 256, kOptDest, kOptSrc, kOptKind, kOptCorr, kOptContentType, kOptHex, kOptFile, kOptCount,
    kOptRate, kOptWait, kOptAnySubscriber, kOptLinger, kOptFilter, kOptParam, kOptTimeout,
};
// What getopt_long returns for an argument that is no option ("-" for pub).
constexpr int kArgument = 1;

// Every option, and the commands that take it.
struct OptionSpec {
    const char* name;
    int has_arg;  // required_argument or no_argument
    int code;
    const char* commands;  // blank-separated
};
// Adding an option takes an entry here, a code in Opt and a case in the handler of each command
// listed. The exceptions are domain and verbose, which parse_options handles itself for every
// command.
const OptionSpec kOptions[] = {
    {"dest", required_argument, kOptDest, "pub"},
    {"src", required_argument, kOptSrc, "pub"},
    {"kind", required_argument, kOptKind, "pub"},
    {"corr", required_argument, kOptCorr, "pub"},
    {"content-type", required_argument, kOptContentType, "pub"},
    {"hex", required_argument, kOptHex, "pub"},
    {"file", required_argument, kOptFile, "pub"},
    {"count", required_argument, kOptCount, "pub echo"},
    {"rate", required_argument, kOptRate, "pub"},
    {"wait", required_argument, kOptWait, "pub"},
    {"any-subscriber", no_argument, kOptAnySubscriber, "pub"},
    {"linger", required_argument, kOptLinger, "pub"},
    {"filter", required_argument, kOptFilter, "echo"},
    {"param", required_argument, kOptParam, "echo"},
    {"timeout", required_argument, kOptTimeout, "echo peers"},
    {"domain", required_argument, kOptDomain, "pub echo peers"},
    {"verbose", no_argument, 'v', "pub echo peers"},
};

// getopt_long's table of the options cmd takes.
std::vector<option> options_of(const std::string& cmd) {
    std::vector<option> out;
    for (const OptionSpec& o : kOptions) {
        std::istringstream commands(o.commands);
        std::string c;
        while (commands >> c) {
            // With a null flag pointer getopt_long returns the code itself instead of storing it
            // somewhere. The names point at string literals, so the table stays valid after this
            // function returns.
            if (c == cmd) out.push_back({o.name, o.has_arg, nullptr, o.code});
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    out.push_back({nullptr, 0, nullptr, 0});
    return out;
}

// Parses argv[first..] with getopt_long, in order: the options cmd takes
// (kOptions), --domain and --verbose (-v) into c, and arguments that are no
// option. Hands every other one to on_option(code, "--name", value), which
// returns false for one the command does not take. Throws UsageError "CMD:
// unknown option 'X'" or "X needs a value". --help and -h never get here
// (main).
template <class F>
void parse_options(int argc, char** argv, int first, const char* cmd, Common& c, F on_option) {
    const std::vector<option> longopts = options_of(cmd);
    auto unknown = [cmd](const std::string& what) {
        return UsageError(std::string(cmd) + ": unknown option '" + what + "'");
    };
    opterr = 0;  // the messages are ours
    // getopt_long keeps its position in this global, so parsing has to start by pointing it past
    // the command and, for pub and echo, past the TOPIC.
    optind = first;
    for (;;) {
        // Remembers which argument this call begins with. Afterwards optind may have moved past
        // it, and past a separate value, or may still be on it while a group such as -vx has
        // letters left.
        const int at = optind;
        int index = -1;
        // "-": arguments come back in order (kArgument); ":": a missing value is ':'.
        const int code = getopt_long(argc, argv, "-:v", longopts.data(), &index);
        if (code == -1) {
            // Only "--" ends the options early; there is nothing after it to end.
            if (optind > at && std::strcmp(argv[at], "--") == 0) throw unknown("--");
            if (optind < argc) throw unknown(argv[optind]);
            return;
        }
        // getopt_long has already stepped past the option that lacks its value, so the argument
        // before optind is that option as typed: "pub T --dest" gives "--dest needs a value".
        if (code == ':') throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        if (code == '?') {
            // In a short group the argument before optind may be the wrong one to name: for "-xv"
            // after the TOPIC, optind still stands on the group when x is refused, and argv[optind
            // - 1] is the TOPIC. The letter from optopt is named instead. The check for a second
            // dash keeps "--verbose=1" out of this branch, where optopt can hold 'v' although the
            // option was long.
            const bool in_short_group = optopt > 0 && optopt < 256 && argv[at][1] != '-';
            throw unknown(in_short_group ? std::string("-") + char(optopt) : std::string(argv[optind - 1]));
        }
        // The name comes from the table, so an abbreviated option is reported in full. For -v and
        // for plain arguments index stays -1 and the name is empty.
        const std::string name = index >= 0 ? std::string("--") + longopts[index].name : std::string();
        if (code == kOptDomain) {
            c.domain = uint32_t(parse_count(name, optarg, 0, 232));
            // Kept apart from the number because --domain 0 must still win over the environment,
            // and 0 is also the default of the field.
            c.domain_given = true;
        } else if (code == 'v') {
            c.verbose = true;
        } else if (!on_option(code, name, optarg)) {
            // For a plain argument getopt_long puts the text itself in optarg, so that is what the
            // message quotes.
            throw unknown(code == kArgument ? optarg : argv[optind - 1]);
        }
    }
}

// The TOPIC that follows the command (argv[2]).
std::string take_topic(int argc, char** argv, const char* cmd) {
    // The TOPIC has to come straight after the command: "pub --dest X T" is refused here as
    // lacking one, because argv[2] begins with a dash.
    if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-') throw UsageError(std::string(cmd) + ": missing TOPIC");
    return argv[2];
}

// Where a libtrelvo handle of the tool takes its domain from: --domain, or
// else TRELVO_DOMAIN_ID or 0, as for any handle.
Trelvo::DomainFrom domain_from(const Common& c) {
    return c.domain_given ? Trelvo::DomainFrom::Argument : Trelvo::DomainFrom::Environment;
}

// Builds complete pub options or throws UsageError. Given twice, most options keep the last value,
// but a second payload source is an error. The payload is read while parsing, so with "-" standard
// input is consumed to its end before a missing --dest is reported.
PubOptions parse_pub(int argc, char** argv) {
    PubOptions o;
    o.c.topic = take_topic(argc, argv, "pub");
    auto set_payload = [&o](std::vector<uint8_t> p) {
        if (o.have_payload) throw UsageError("give only one of --hex, --file and -");
        o.have_payload = true;
        o.payload = std::move(p);
    };
    parse_options(argc, argv, 3, "pub", o.c, [&](int code, const std::string& name, const char* v) {
        switch (code) {
        case kOptDest: o.dest = v; o.have_dest = true; break;
        case kOptSrc: o.src = v; break;
        case kOptKind: o.kind = v; break;
        case kOptCorr: o.corr = v; break;
        case kOptContentType: o.ctype = v; break;
        case kOptHex: set_payload(parse_hex(v)); break;
        case kOptFile: {
            std::ifstream f(v, std::ios::binary);
            if (!f) throw UsageError(std::string("--file: cannot read '") + v + "': " + std::strerror(errno));
            set_payload(read_all(f));
            break;
        }
        case kOptCount: o.count = parse_count(name, v, 1, 100000000); break;
        case kOptRate: o.rate = parse_number(name, v, 0); break;
        case kOptWait: o.wait_s = parse_number(name, v, 0); break;
        case kOptAnySubscriber: o.any_subscriber = true; break;
        case kOptLinger: o.linger = parse_number(name, v, 0); break;
        case kArgument:
            // Returning false makes parse_options report any other stray argument as an unknown
            // option.
            if (std::strcmp(v, "-") != 0) return false;
            set_payload(read_all(std::cin));
            break;
        default: return false;
        }
        return true;
    });
    if (!o.have_dest) throw UsageError("pub: --dest NAME is required");
    if (!o.have_payload) throw UsageError("pub: give the payload with --hex, --file or -");
    // Checked after the payload has been read whole, whatever its source. Exactly 65535 bytes
    // still pass.
    if (o.payload.size() > kMaxPayload) {
        throw UsageError("pub: payload of " + std::to_string(o.payload.size()) + " bytes exceeds 65535");
    }
    // Runs after parsing, once it is known whether --kind was given. An empty --kind counts as not
    // given, so on a topic called "Status" both cases yield "data".
    if (o.kind.empty()) o.kind = o.c.topic == "Command" ? "command" : o.c.topic == "Telemetry" ? "telemetry" : "data";
    return o;
}

// Repeated --param values are appended in the order typed, so the first becomes %0 and the second
// %1. A plain argument after the TOPIC falls to the default case and is refused.
EchoOptions parse_echo(int argc, char** argv) {
    EchoOptions o;
    o.c.topic = take_topic(argc, argv, "echo");
    parse_options(argc, argv, 3, "echo", o.c, [&](int code, const std::string& name, const char* v) {
        switch (code) {
        case kOptFilter: o.filter = v; break;
        case kOptParam: o.params.push_back(v); break;
        case kOptCount: o.count = parse_count(name, v, 1, 100000000); break;
        case kOptTimeout: o.timeout = parse_number(name, v, 0); break;
        default: return false;
        }
        return true;
    });
    return o;
}

PeersOptions parse_peers(int argc, char** argv) {
    PeersOptions o;
    // Parsing starts at argv[2], since peers takes no TOPIC; a name typed there arrives as
    // kArgument and is refused.
    parse_options(argc, argv, 2, "peers", o.c, [&](int code, const std::string& name, const char* v) {
        if (code != kOptTimeout) return false;
        o.timeout = parse_number(name, v, 0);
        return true;
    });
    return o;
}

// How the wait ended. cmd_pub also uses Addressee when it did not wait at all (--wait 0), because
// both mean to publish without a notice.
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
    // The cast turns fractional seconds into the clock's own ticks, so the deadline has the type
    // of the clock's time points. The steady clock is not affected by changes to the system time.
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
            // Suppose the census sees three readers on the topic, one of them the addressee's.
            // With two matched, the missing one could be the addressee's; with three, it has to be
            // among them. The first condition is needed as well, because without a reader of that
            // name the counts say nothing about the addressee.
            const bool addressee_matched = r.of_name > 0 && matched >= r.total;
            const auto now = std::chrono::steady_clock::now();
            // The settle period starts only on the change from unmatched to matched. If another
            // reader turns up and total rises above matched, matched_before falls back to false
            // and the period starts again with the next match. A match that holds from 1.2 s on
            // ends the wait at about 1.7 s.
            if (addressee_matched && !matched_before) matched_since = now;
            matched_before = addressee_matched;
            if (addressee_matched && now - matched_since >= kAddresseeSettle) return Wait::Addressee;
        }
        if (g_stop) return Wait::Stopped;
        // The deadline is tested after the look at the bus, so even a very short wait examines the
        // state once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollPeriod);
    }
    // Counts afresh at the deadline. With a census, Subscribers means that some reader is matched
    // but the addressee's was not confirmed in time.
    return bus.matched_subscribers(topic) > 0 ? Wait::Subscribers : Wait::Nobody;
}

// Creates the writer, waits for a receiver, publishes the copies, then waits for acknowledgements
// and lingers. The writer must exist before the wait, since the wait counts that writer's matches.
// A wait ended by a signal needs no branch of its own: the publishing loop tests g_stop first and
// sends nothing.
int cmd_pub(const PubOptions& o) {
    const Common& c = o.c;
    Log log;
    log.verbose = c.verbose;
    try {
        Trelvo bus(c.domain, kLeaseMs, "trelvo-pub", log.callback(), domain_from(c));
        if (!bus.create_pub(c.topic)) {
            log.dump();
            std::fprintf(stderr, "trelvo pub: cannot create a writer for '%s'\n", c.topic.c_str());
            return kExitFailure;
        }
        const bool addressed = o.wait_s > 0 && !o.any_subscriber;
        std::unique_ptr<BusCensus> census;
        // The census joins the domain the bus actually settled on, which may come from the
        // environment and differ from c.domain.
        if (addressed) census = std::make_unique<BusCensus>(bus.domain_id(), kCensusName, kLeaseMs);
        bool addressee_seen = false;
        const Wait w = o.wait_s > 0 ? wait_for_addressee(bus, census.get(), c.topic, o.dest, o.wait_s, addressee_seen)
                                  : Wait::Addressee;
        // The census is needed for the wait only; dropping it here ends it before publishing and
        // lingering begin.
        census.reset();
        // With --any-subscriber, Subscribers is the result that was asked for, so the notice is
        // limited to waits for a named addressee.
        if (w == Wait::Subscribers && addressed) {
            if (addressee_seen) {
                std::fprintf(stderr,
                             "trelvo pub: '%s' is on the bus but no subscriber of it on '%s' was matched within "
                             "%g s; publishing to the subscribers matched (%zu)\n",
                             o.dest.c_str(), c.topic.c_str(), o.wait_s, bus.matched_subscribers(c.topic));
            } else {
                std::fprintf(stderr,
                             "trelvo pub: no participant named '%s' on the bus within %g s; publishing to the "
                             "subscribers matched (%zu)\n",
                             o.dest.c_str(), o.wait_s, bus.matched_subscribers(c.topic));
            }
        } else if (w == Wait::Nobody) {
            if (c.topic == "Telemetry") {
                std::fprintf(stderr, "trelvo pub: no subscriber on Telemetry after %g s; publishing anyway\n", o.wait_s);
            } else {
                std::fprintf(stderr, "trelvo pub: no subscriber on '%s' after %g s; nothing sent\n", c.topic.c_str(),
                             o.wait_s);
                return kExitFailure;
            }
        }
        const auto period = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate) : std::chrono::duration<double>(0);
        auto next = std::chrono::steady_clock::now();
        for (unsigned long n = 0; n < o.count && !g_stop; ++n) {
            if (n > 0 && o.rate > 0) {
                // Each due time is computed from the previous due time, not from the current time,
                // so the time spent publishing does not slow the rate. At --rate 5 the messages
                // are due at 0, 0.2 and 0.4 s; after a delay the overdue ones follow without a
                // pause.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                while (!g_stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
            }
            if (!bus.publish(c.topic, o.src, o.dest, o.kind, o.payload.data(), o.payload.size(), o.corr, o.ctype)) {
                log.dump();
                std::fprintf(stderr, "trelvo pub: publish %lu of %lu failed\n", n + 1, o.count);
                return kExitFailure;
            }
        }
        // Skipped when no subscriber is matched. A timeout gives a warning only, and the exit
        // status stays 0.
        if (bus.matched_subscribers(c.topic) > 0 && !bus.flush(c.topic, 5000)) {
            std::fprintf(stderr, "trelvo pub: not every subscriber acknowledged within 5 s\n");
        }
        // bus is still alive during this sleep, which is what lets a late subscriber on Telemetry
        // get the message. A stop signal cuts the linger short.
        sleep_unless_stopped(o.linger);
    } catch (const std::exception& e) {
        // By now unwinding has destroyed the bus, so lines it logged while closing are included.
        log.dump();
        std::fprintf(stderr, "trelvo pub: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

// Subscribes with print as the callback, then waits until the count, the timeout or a signal ends
// the run. The mutex, the condition variable, the counter and print are declared before the bus,
// so they outlive it and a late callback still finds them valid.
int cmd_echo(const EchoOptions& o) {
    const Common& c = o.c;
    const unsigned long count = o.count;
    const double timeout = o.timeout;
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
            // The high half comes first: 0xde gives digits[13] and digits[14], that is "de".
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        std::lock_guard<std::mutex> lock(mu);
        // Messages can keep arriving between the last wanted one and the end of the subscription;
        // they are dropped here, so --count N prints no more than N lines.
        if (count != 0 && received >= count) return;
        std::printf("src=%s dest=%s kind=%s size=%zu data=%s\n", source.c_str(), dest.c_str(), kind.c_str(),
                    payload.size(), hex.c_str());
        // Without the flush, output into a pipe would sit in the buffer and a reader would not see
        // each message as it arrives.
        std::fflush(stdout);
        ++received;
        cv.notify_all();
    };
    try {
        Trelvo bus(c.domain, kLeaseMs, "trelvo-echo", log.callback(), domain_from(c));
        if (!bus.create_sub(c.topic, print, o.filter, o.params)) {
            log.dump();
            std::fprintf(stderr, "trelvo echo: cannot subscribe to '%s'%s\n", c.topic.c_str(),
                         o.filter.empty() ? "" : " with this filter");
            return kExitUsage;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        std::unique_lock<std::mutex> lock(mu);
        while (!g_stop && (count == 0 || received < count)) {
            // For a timeout of 0 the deadline has already passed when it is computed, so it must
            // be ignored unless a timeout was given.
            if (timeout > 0 && std::chrono::steady_clock::now() >= deadline) break;
            // Waiting releases mu, without which print could not count a message. The 20 ms limit
            // is needed because the signal handler sets g_stop but does not notify the condition
            // variable.
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        const bool short_count = count != 0 && received < count;
        lock.unlock();
        // Only a missed count is a failure. Running out of time without --count, or being stopped
        // by a signal, ends with status 0.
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
    // Column widths need a first pass over all peers and endpoints before anything is printed. The
    // names are measured in escaped form because that is how they are printed, and 9 is the length
    // of "(unnamed)".
    std::size_t name_width = 0, topic_width = 0;
    for (const auto& p : peers) {
        name_width = std::max(name_width, p.name.empty() ? std::size_t(9) : census_escaped(p.name).size());
        for (const auto& e : p.endpoints) topic_width = std::max(topic_width, e.topic.size());
    }
    if (peers.empty()) {
        std::printf("domain %u: no other participant\n", domain);
        return;
    }
    std::printf("domain %u: %zu participant%s\n", domain, peers.size(), peers.size() == 1 ? "" : "s");
    for (const auto& p : peers) {
        const std::string about = announcement_summary(p.announcement);
        // The star takes the column width from the int argument before the name. The temporary
        // strings behind the c_str() calls live until the end of the whole printf statement.
        std::printf("%-*s  %sguid %s\n", int(name_width), p.name.empty() ? "(unnamed)" : census_escaped(p.name).c_str(),
                    about.empty() ? "" : (about + "  ").c_str(), p.guid_prefix.c_str());
        if (p.endpoints.empty()) std::printf("  (no writers or readers)\n");
        for (const auto& e : p.endpoints) {
            // Pads the topic to the widest one: beside "Telemetry", "Command" gets two extra
            // blanks. topic_width is the maximum over these same endpoints, so the unsigned
            // subtraction cannot wrap.
            std::string line = "  " + e.topic + std::string(topic_width - e.topic.size(), ' ') + "  " +
                               (e.publishes ? "publishes" : "subscribes");
            if (!e.filter.empty()) {
                line += "  filter " + quoted(e.filter);
                for (std::size_t k = 0; k < e.params.size(); ++k) {
                    // Two parameters A and B produce " with %0 = A, %1 = B".
                    line += (k == 0 ? " with %" : ", %") + std::to_string(k) + " = " + e.params[k];
                }
            }
            std::printf("%s\n", line.c_str());
        }
    }
    std::fflush(stdout);
}

int cmd_peers(const PeersOptions& o) {
    // The domain is resolved here because BusCensus is given a plain number, while pub and echo
    // leave the choice to the Trelvo constructor through domain_from. The second argument is true
    // when --domain was absent.
    const trelvo::DomainChoice domain =
        trelvo::choose_domain(o.c.domain, !o.c.domain_given, trelvo::env_value("TRELVO_DOMAIN_ID"));
    if (!domain.ok) {
        std::fprintf(stderr, "trelvo peers: %s\n", domain.error.c_str());
        return kExitFailure;
    }
    try {
        BusCensus census(domain.domain, kCensusName, kLeaseMs);
        // The census gathers what it discovers during this sleep, so a short timeout can miss
        // participants. A stop signal only ends the listening early; what was found so far is
        // still printed.
        sleep_unless_stopped(o.timeout);
        print_peers(domain.domain, census.peers());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelvo peers: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "trelvo: missing command (pub, echo or peers); see trelvo --help\n");
        return kExitUsage;
    }
    // Looks through all arguments before any parsing, so help is shown even when the rest of the
    // line is wrong. It also wins where an option expects a value, as in "--dest --help".
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
    }
    const std::string command = argv[1];
    if (command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    // Installed before the command starts, so that a signal during its waits sets g_stop instead
    // of ending the process by the default action.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        if (command == "pub") return cmd_pub(parse_pub(argc, argv));
        if (command == "echo") return cmd_echo(parse_echo(argc, argv));
        if (command == "peers") return cmd_peers(parse_peers(argc, argv));
        // Thrown inside the try block, so an unknown command takes the same path as a bad option:
        // message, hint and status 2.
        throw UsageError("unknown command '" + command + "' (pub, echo or peers)");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "trelvo: %s\ntry trelvo --help\n", e.what());
        return kExitUsage;
    }
}
