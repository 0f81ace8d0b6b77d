// trelvo hz: the rate of a topic and the spread of its intervals, once a
// second, as ros2 topic hz prints them.
#include "trelvo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

namespace tool {

namespace {

// Measures how fast messages arrive on a topic. parse turns the command line into HzOptions; run
// subscribes with a callback that stamps each message into an Arrivals, while run's own loop wakes
// about once a second, asks that object for a Spread and prints it. Callback and loop share the
// Arrivals, so each of its methods takes its mutex. The loop ends at g_stop or at the timeout; bad
// options throw before the bus is opened.
struct HzOptions {
    Common c;
    std::string filter;
    unsigned long window = 1000;
    double timeout = 0;
};

HzOptions parse(int argc, char** argv) {
    HzOptions o;
    o.c.topic = take_topic(argc, argv, "hz");
    parse_options(argc, argv, 3, "hz", o.c, [&](int code, const std::string& name, const char* v) {
        switch (code) {
        case kOptFilter:
            o.filter = v;
            break;
        case kOptWindow:
            o.window = parse_count(name, v, 1, 1000000);
            break;
        case kOptTimeout:
            o.timeout = parse_number(name, v, 0);
            break;
        default:
            return false;
        }
        return true;
    });
    return o;
}

// What a window of intervals says.
struct Spread {
    // 0 when fewer than two messages arrived; the figures below are then all 0 and mean nothing.
    std::size_t intervals = 0;
    double mean = 0, min = 0, max = 0, stddev = 0;  // seconds
};

// The arrival times of the last window + 1 messages.
class Arrivals {
public:
    explicit Arrivals(std::size_t window) : window_(window) {}
    // Drops the oldest time once there is one too many: a window of 3 keeps 4 times, which bound 3
    // intervals.
    void add(std::chrono::steady_clock::time_point t) {
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back(t);
        while (times_.size() > window_ + 1) times_.pop_front();
        // Counts dropped arrivals too, so run can still tell new messages from none when the deque
        // is full and its size no longer changes.
        ++total_;
    }
    uint64_t total() {
        std::lock_guard<std::mutex> lock(mu_);
        return total_;
    }
    // Works from the running sum and sum of squares. Arrivals at 0, 0.1 and 0.3 s give intervals
    // of 0.1 and 0.2, a mean of 0.15, and a deviation of sqrt(0.05 / 2 - 0.0225) = 0.05.
    Spread spread() {
        std::lock_guard<std::mutex> lock(mu_);
        Spread s;
        if (times_.size() < 2) return s;
        s.intervals = times_.size() - 1;
        double sum = 0, sq = 0;
        // Larger than any real interval, so the first one replaces it.
        s.min = 1e300;
        for (std::size_t i = 1; i < times_.size(); ++i) {
            const double d = std::chrono::duration<double>(times_[i] - times_[i - 1]).count();
            sum += d;
            sq += d * d;
            s.min = std::min(s.min, d);
            s.max = std::max(s.max, d);
        }
        s.mean = sum / double(s.intervals);
        // For nearly equal intervals rounding can push the difference just below 0; without the
        // clamp sqrt would return NaN.
        s.stddev = std::sqrt(std::max(0.0, sq / double(s.intervals) - s.mean * s.mean));
        return s;
    }

private:
    const std::size_t window_;
    std::mutex mu_;
    std::deque<std::chrono::steady_clock::time_point> times_;
    uint64_t total_ = 0;
};

int run(int argc, char** argv) {
    const HzOptions o = parse(argc, argv);
    const Common& c = o.c;
    Log log;
    log.verbose = c.verbose;
    Arrivals arrivals(o.window);
    return run_command("hz", &log, [&]() -> int {
        trelvo::Bus bus(bus_config(c, "trelvo-hz", log));
        trelvo::Result sub = bus.subscribe(
            c.topic,
            [&](const trelvo::Message&) { arrivals.add(std::chrono::steady_clock::now()); },
            {o.filter, topic_options(c.topic), trelvo::Delivery::BusThread});
        if (!sub) {
            log.dump();
            std::fprintf(stderr, "trelvo hz: cannot subscribe to '%s': %s\n", c.topic.c_str(),
                         sub.reason.c_str());
            return kExitUsage;
        }
        const auto start = std::chrono::steady_clock::now();
        auto next = start + std::chrono::seconds(1);
        uint64_t shown = 0;
        while (!g_stop) {
            if (o.timeout > 0 && std::chrono::steady_clock::now() - start >=
                                     std::chrono::duration<double>(o.timeout)) {
                break;
            }
            if (std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(kPollPeriod);
                continue;
            }
            next += std::chrono::seconds(1);
            const uint64_t total = arrivals.total();
            if (total == shown) {
                if (total != 0) std::printf("no new messages\n");
                std::fflush(stdout);
                continue;
            }
            shown = total;
            const Spread s = arrivals.spread();
            if (s.intervals == 0) continue;
            std::printf(
                "average rate: %.3f\n\tmin: %.6fs max: %.6fs mean: %.6fs std dev: %.6fs window: "
                "%zu\n",
                s.mean > 0 ? 1.0 / s.mean : 0.0, s.min, s.max, s.mean, s.stddev, s.intervals);
            std::fflush(stdout);
        }
        return kExitOk;
    });
}

}  // namespace

extern const Command kHz = {
    "hz",
    "  trelvo hz TOPIC [--window N] [--filter EXPR] [--timeout SECONDS] [--domain N] [--verbose]\n",
    "hz prints once a second the rate of the messages on TOPIC and their\n"
    "  intervals over the last N (the window), as ros2 topic hz does:\n"
    "    average rate: HZ\n"
    "    \tmin: Ss max: Ss mean: Ss std dev: Ss window: N\n"
    "  (\"no new messages\" for a second without any). The rate is 1 / mean.\n"
    "  --window N        intervals to compute over (default 1000)\n"
    "  --filter EXPR     only messages passing dest = 'NAME'\n"
    "  --timeout SECONDS exit after this long (default: at SIGINT or SIGTERM)\n",
    run,
};

}  // namespace tool
