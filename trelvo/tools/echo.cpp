// trelvo echo: one line per message received on a topic.
#include "trelvo.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <sys/time.h>

namespace tool {

namespace {

// The fields a line may show, in the words of --format.
enum class Field { Time, Src, Dest, Kind, Corr, Type, Size, Data };
struct FieldName {
    const char* name;
    Field field;
};
const FieldName kFields[] = {
    {"time", Field::Time}, {"src", Field::Src},   {"dest", Field::Dest}, {"kind", Field::Kind},
    {"corr", Field::Corr}, {"type", Field::Type}, {"size", Field::Size}, {"data", Field::Data},
};
const std::vector<Field> kDefaultFormat = {Field::Src, Field::Dest, Field::Kind, Field::Size,
                                           Field::Data};
const std::vector<Field> kAllFields = {Field::Time, Field::Src,  Field::Dest, Field::Kind,
                                       Field::Corr, Field::Type, Field::Size, Field::Data};

struct EchoOptions {
    Common c;
    std::string filter;
    std::vector<std::string> params;
    // 0 means no limit, for count and timeout alike.
    unsigned long count = 0;
    double timeout = 0;
    std::vector<Field> format = kDefaultFormat;
};

// "all", or field names separated by commas or blanks.
std::vector<Field> parse_format(const std::string& v) {
    // Recognised only as the entire value; in "all,src" it is looked up as a field name and
    // rejected.
    if (v == "all") return kAllFields;
    std::string list = v;
    for (char& ch : list) {
        if (ch == ',') ch = ' ';
    }
    std::istringstream in(list);
    std::vector<Field> out;
    std::string word;
    // Reading by words swallows repeated separators, so "src,, dest" gives two fields. Order and
    // repeats are kept: "src,src" prints the source twice.
    while (in >> word) {
        bool known = false;
        for (const FieldName& f : kFields) {
            if (word == f.name) {
                out.push_back(f.field);
                known = true;
            }
        }
        if (!known) {
            throw UsageError("--format: unknown field '" + word +
                             "' (fields: time src dest kind corr type size data, or all)");
        }
    }
    // Reached for a value of nothing but separators, which would otherwise print empty lines.
    if (out.empty()) throw UsageError("--format: no field given");
    return out;
}

EchoOptions parse(int argc, char** argv) {
    EchoOptions o;
    o.c.topic = take_topic(argc, argv, "echo");
    parse_options(argc, argv, 3, "echo", o.c,
                  [&](int code, const std::string& name, const char* v) {
                      switch (code) {
                      case kOptFilter:
                          o.filter = v;
                          break;
                      case kOptParam:
                          o.params.push_back(v);
                          break;
                      case kOptCount:
                          o.count = parse_count(name, v, 1, 100000000);
                          break;
                      case kOptTimeout:
                          o.timeout = parse_number(name, v, 0);
                          break;
                      case kOptFormat:
                          o.format = parse_format(v);
                          break;
                      default:
                          return false;
                      }
                      return true;
                  });
    return o;
}

// The wall-clock time now, UTC, to the microsecond: 2026-12-24T21:05:01.123456Z.
std::string utc_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    gmtime_r(&tv.tv_sec, &tm);
    char buf[40];
    // n is the length written so far, so the fraction goes directly over the terminating zero. It
    // is padded to six digits: 42 microseconds become ".000042Z".
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", long(tv.tv_usec));
    return buf;
}

// One output line: the fields of format, each key=value, values from the
// bus escaped so that none can end the line or its field.
std::string line_of(const std::vector<Field>& format, const std::string& time,
                    const std::string& source, const std::string& dest, const std::string& kind,
                    const std::string& corr, const std::string& ctype,
                    const std::vector<uint8_t>& payload) {
    std::string line;
    for (Field f : format) {
        if (!line.empty()) line += ' ';
        switch (f) {
        case Field::Time:
            line += "time=" + time;
            break;
        case Field::Src:
            line += "src=" + escaped(source, true);
            break;
        case Field::Dest:
            line += "dest=" + escaped(dest, true);
            break;
        case Field::Kind:
            line += "kind=" + escaped(kind, true);
            break;
        case Field::Corr:
            line += "corr=" + escaped(corr, true);
            break;
        case Field::Type:
            line += "type=" + escaped(ctype, true);
            break;
        case Field::Size:
            line += "size=" + std::to_string(payload.size());
            break;
        case Field::Data:
            line += "data=" + hex(payload);
            break;
        }
    }
    return line;
}

int run(int argc, char** argv) {
    const EchoOptions o = parse(argc, argv);
    const Common& c = o.c;
    Log log;
    log.verbose = c.verbose;
    std::mutex mu;
    std::condition_variable cv;
    unsigned long received = 0;
    auto print = [&](std::string source, std::string dest, std::string kind, std::string corr,
                     std::string ctype, std::vector<uint8_t>& payload) {
        const std::string line =
            line_of(o.format, utc_now(), source, dest, kind, corr, ctype, payload);
        std::lock_guard<std::mutex> lock(mu);
        if (o.count != 0 && received >= o.count) return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++received;
        cv.notify_all();
    };
    return run_command("echo", &log, [&]() -> int {
        // --param passes %0 on as it is.
        trelvo::Bus bus(bus_config(c, "trelvo-echo", log));
        const trelvo::Result sub = bus.subscribe(
            c.topic,
            [&print](const trelvo::Message& m) {
                std::vector<uint8_t>& payload =
                    const_cast<trelvo::Message&>(m).payload;  // the library's, handed over
                print(m.source, m.dest, m.kind, m.correlation_id, m.content_type, payload);
            },
            {o.filter, topic_options(c.topic), trelvo::Delivery::OwnThread, o.params});
        if (!sub) {
            log.callback()("[trelvo] " +
                           sub.reason);  // among the library's lines, as they are shown
            log.dump();
            std::fprintf(stderr, "trelvo echo: cannot subscribe to '%s'%s\n", c.topic.c_str(),
                         o.filter.empty() ? "" : " with this filter");
            return kExitUsage;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(o.timeout));
        std::unique_lock<std::mutex> lock(mu);
        while (!g_stop && (o.count == 0 || received < o.count)) {
            if (o.timeout > 0 && std::chrono::steady_clock::now() >= deadline) break;
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        const bool short_count = o.count != 0 && received < o.count;
        lock.unlock();
        if (short_count && !g_stop) {
            std::fprintf(stderr, "trelvo echo: %lu of %lu messages within %g s\n", received,
                         o.count, o.timeout);
            return kExitFailure;
        }
        return kExitOk;
    });
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes kEcho visible to
// the other source files.
extern const Command kEcho = {
    "echo",
    "  trelvo echo TOPIC [--filter EXPR] [--param VALUE]... [--count N] [--timeout SECONDS]\n"
    "                   [--format FIELDS] [--domain N] [--verbose]\n",
    "echo prints one line per message received on TOPIC:\n"
    "    src=SOURCE dest=DEST kind=KIND size=N data=HEX\n"
    "  Names from the bus are printed escaped: control characters, blanks,\n"
    "  backslashes and bytes that are no UTF-8 as \\xNN, C1, separator and\n"
    "  bidirectional controls as \\u{NNNN}.\n"
    "  --filter EXPR     only messages passing EXPR: dest = 'NAME', or dest = %0\n"
    "                    with --param NAME\n"
    "  --count N         exit after N messages\n"
    "  --timeout SECONDS exit after this long (status 1 if --count was not reached)\n"
    "  --format FIELDS   the fields of a line, in this order, separated by commas\n"
    "                    or blanks: time (of reception, UTC), src, dest, kind,\n"
    "                    corr (correlation id), type (content type), size, data;\n"
    "                    or all (every field, in this order)\n",
    run,
};

}  // namespace tool
