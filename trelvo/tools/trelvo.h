// The trelvo tool: what its commands share. One file per command (pub.cpp,
// echo.cpp, peers.cpp, hz.cpp: its options and its run), the one option table
// and its parser (options.cpp), the helpers (common.cpp), main (trelvo.cpp).
#pragma once

#include <trelvo/bus.h>
#include <trelvo/lease.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kMaxPayload = 65535;
// The name of the tool's discovery-only participant (peers, and pub's wait
// for the addressee).
constexpr const char* kCensusName = "trelvo-census";
// How often a wait looks at the bus again.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command: its name, its part of the usage and of the help, and its run
// (argv[1] is the command's name).
struct Command {
    const char* name;
    const char* usage;
    const char* help;
    int (*run)(int argc, char** argv);
};
extern const Command kPub, kEcho, kPeers, kHz;

// ---- options (options.cpp) ----

// getopt_long codes of the long options without a short one.
enum Opt {
    kOptDomain = 256,
    kOptDest,
    kOptSrc,
    kOptKind,
    kOptCorr,
    kOptContentType,
    kOptHex,
    kOptFile,
    kOptCount,
    kOptRate,
    kOptWait,
    kOptAnySubscriber,
    kOptLinger,
    kOptFilter,
    kOptParam,
    kOptTimeout,
    kOptFormat,
    kOptWindow,
};
// What the parser hands on for an argument that is no option ("-" for pub).
constexpr int kArgument = 1;

// Options of every command, and the TOPIC of pub, echo and hz.
struct Common {
    std::string topic;
    bool domain_given = false;  // --domain: it wins over TRELVO_DOMAIN_ID
    uint32_t domain = 0;
    bool verbose = false;
};

// The option handler of a command: code and "--name" of one option it may
// take, with its value (null without one); false for one it does not take.
using OnOption = bool (*)(void* self, int code, const std::string& name, const char* value);

// Parses argv[first..] in order: the options cmd takes (the one table in
// options.cpp), --domain and --verbose (-v) into c, and arguments that are
// no option. Hands every other one to on_option. Throws UsageError "CMD:
// unknown option 'X'" or "X needs a value".
void parse_options(int argc, char** argv, int first, const char* cmd, Common& c, OnOption on_option,
                   void* self);
template <class F>
void parse_options(int argc, char** argv, int first, const char* cmd, Common& c, F&& f) {
    parse_options(
        argc, argv, first, cmd, c,
        [](void* self, int code, const std::string& name, const char* value) {
            return (*static_cast<F*>(self))(code, name, value);
        },
        &f);
}

// The TOPIC that follows the command (argv[2]).
std::string take_topic(int argc, char** argv, const char* cmd);
double parse_number(const std::string& opt, const std::string& v, double min);
unsigned long parse_count(const std::string& opt, const std::string& v, unsigned long min,
                          unsigned long max);

// ---- helpers (common.cpp) ----

// The stop signal received (SIGINT, SIGTERM), or 0.
extern std::atomic<int> g_stop;
void install_stop_handlers();
// The exit status of a run a stop signal cut short: 128 + the signal, as
// shells give it.
int stopped_status();
// Sleeps up to seconds; false when a stop signal came.
bool sleep_unless_stopped(double seconds);

// Where a libtrelvo handle of the tool takes its domain from: --domain, or
// else TRELVO_DOMAIN_ID or 0, as for any handle.
trelvo::DomainFrom domain_from(const Common& c);

// How a topic behaves, as mebrikd has its topics: "Telemetry" keeps the
// latest message per dest, "Mebrik_Redundancy" (the gateways' election) a
// short history, every other topic is Preset::Reliable.
trelvo::TopicOptions topic_options(const std::string& topic);

struct Log;
// The settings of a handle of the tool called name: the domain of c, the
// tool's lease, the lines to log.
trelvo::Bus::Config bus_config(const Common& c, const char* name, Log& log);

// Collects the library's log lines; prints them at once when verbose, else
// only when something failed (dump).
struct Log {
    bool verbose = false;
    std::mutex mu;
    std::vector<std::string> lines;
    trelvo::Bus::LogCallback callback();
    void dump();
};

// Text from the bus made safe for one line of output, as mebrikd's log
// writes it (trelvo::escape, <trelvo/escape.h>: control characters and bytes
// that are not part of well-formed UTF-8 as "\xNN", the C1 controls, U+2028,
// U+2029 and the bidirectional controls as "\u{NNNN}"), and two escapes more
// that mebrikd's log does not write: a backslash as "\x5c", so that no text
// can pass for an escape; and with in_field a blank as "\x20", so that a
// value cannot end its key=value field.
std::string escaped(const std::string& text, bool in_field = false);

std::string hex(const std::vector<uint8_t>& bytes);

// The end of every command's run: body's status; or, when body throws, the
// library's collected lines (log's, when given), "trelvo <command>: <what>"
// on standard error, and kExitFailure.
int run_command(const char* command, Log* log, const std::function<int()>& body);

}  // namespace tool
