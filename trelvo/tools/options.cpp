// The trelvo tool's one option table, and its parser over getopt_long.
#include "trelvo.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tool {

namespace {

// Every option, and the commands that take it.
struct OptionSpec {
    const char* name;
    int has_arg;  // required_argument or no_argument
    // What getopt_long returns for the option, and what the command's handler switches on.
    int code;
    // Compared word by word with the command's name, so one entry can serve several commands.
    const char* commands;  // blank-separated
};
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
    {"filter", required_argument, kOptFilter, "echo hz"},
    {"param", required_argument, kOptParam, "echo"},
    {"format", required_argument, kOptFormat, "echo"},
    {"window", required_argument, kOptWindow, "hz"},
    {"timeout", required_argument, kOptTimeout, "echo peers hz"},
    {"domain", required_argument, kOptDomain, "pub echo peers hz"},
    {"verbose", no_argument, 'v', "pub echo peers hz"},
};

// getopt_long's table of the options cmd takes.
std::vector<option> options_of(const std::string& cmd) {
    std::vector<option> out;
    for (const OptionSpec& o : kOptions) {
        std::istringstream commands(o.commands);
        std::string c;
        while (commands >> c) {
            // The null flag makes getopt_long return o.code instead of storing it somewhere. The
            // name points at a literal of kOptions, so it outlives the table.
            if (c == cmd) out.push_back({o.name, o.has_arg, nullptr, o.code});
        }
    }
    // getopt_long takes no length; it stops at this zeroed entry.
    out.push_back({nullptr, 0, nullptr, 0});
    return out;
}

}  // namespace

// Accepts min to 1e9 and nothing after the number: "5s" fails because end stops at the s. Writing
// the test as !(d >= min) also refuses "nan", which compares false with everything, and "inf"
// fails the upper bound. errno is cleared first because strtod leaves it alone on success.
double parse_number(const std::string& opt, const std::string& v, double min) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || errno != 0 || !(d >= min) || d > 1e9) {
        throw UsageError(opt + ": '" + v + "' is not a number >= " + std::to_string(int(min)));
    }
    return d;
}

unsigned long parse_count(const std::string& opt, const std::string& v, unsigned long min,
                          unsigned long max) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n < min || n > max) {
        throw UsageError(opt + ": '" + v + "' is not a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    }
    return n;
}

void parse_options(int argc, char** argv, int first, const char* cmd, Common& c, OnOption on_option,
                   void* self) {
    const std::vector<option> longopts = options_of(cmd);
    auto unknown = [cmd](const std::string& what) {
        return UsageError(std::string(cmd) + ": unknown option '" + what + "'");
    };
    opterr = 0;  // the messages are ours
    optind = first;
    for (;;) {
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
        if (code == ':') throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        if (code == '?') {
            const bool in_short_group = optopt > 0 && optopt < 256 && argv[at][1] != '-';
            throw unknown(in_short_group ? std::string("-") + char(optopt)
                                         : std::string(argv[optind - 1]));
        }
        const std::string name =
            index >= 0 ? std::string("--") + longopts[index].name : std::string();
        if (code == kOptDomain) {
            c.domain = uint32_t(parse_count(name, optarg, 0, 232));
            c.domain_given = true;
        } else if (code == 'v') {
            c.verbose = true;
        } else if (!on_option(self, code, name, optarg)) {
            throw unknown(code == kArgument ? optarg : argv[optind - 1]);
        }
    }
}

std::string take_topic(int argc, char** argv, const char* cmd) {
    if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-')
        throw UsageError(std::string(cmd) + ": missing TOPIC");
    return argv[2];
}

}  // namespace tool
