// Round-trip time between two processes over libtrelvo, and the memory of a
// participant with two writers and one filtered reader. Prints figures; it
// asserts nothing about speed.
//
//   trelvo_rtt [TRIPS] [PAYLOAD_BYTES] [DOMAIN]
//
// Runs itself in a private network namespace (as the tests do); the echoing
// side is this program again, started with "pong".
#include "support.h"

#include <trelvo/Trelvo.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures round trips between this process and a child that runs the same program as "pong". main
// forks the child before it creates its own participant, waits until both sides have matched, and
// then times one ping at a time on each topic: on_reply counts replies in Waiter and wakes the
// main thread, which waits for the count to rise. A "stop" message ends the child at the end.
// rss_kib supplies the memory figures and gives -1 when the VmRSS line is not found.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The participants' lease; TRELVO_BENCH_LEASE_MS overrides the service's 3000.
uint16_t lease_ms() {
    // A value that is no number gives 0, which keeps the Fast DDS default lease. The child
    // inherits the variable, so both sides use the same lease.
    const char* v = std::getenv("TRELVO_BENCH_LEASE_MS");
    return v ? uint16_t(std::atoi(v)) : 3000;
}

int pong(uint32_t domain) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the measuring side
    Trelvo bus(domain, lease_ms(), "Bench_Pong",
               [](const std::string& line) { std::fprintf(stderr, "pong: %s\n", line.c_str()); });
    Trelvo* b = &bus;
    if (!bus.create_pub("Command") || !bus.create_pub("Telemetry")) return 1;
    static std::atomic<bool> stop{false};
    auto echo_back = [b](const std::string& topic) {
        return [b, topic](std::string, std::string, std::string kind, std::string, std::string,
                          std::vector<uint8_t>& p) {
            if (kind == "stop") {
                stop = true;
                return;
            }
            b->publish(topic, "Bench_Pong", "Bench_Ping", kind, p.data(), p.size(), "", "");
        };
    };
    if (!bus.create_sub("Command", echo_back("Command"), "dest = 'Bench_Pong'", {}) ||
        !bus.create_sub("Telemetry", echo_back("Telemetry"), "dest = 'Bench_Pong'", {})) {
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stop ? 0 : 1;
}

// Shared by the callbacks of both topics, which may run on different threads; got is read and
// written under mu.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t got = 0;
};

}  // namespace

int main(int argc, char** argv) {
    trelvo_test::ensure_private_network(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "pong") return pong(uint32_t(std::atoi(argv[2])));
    const int trips = argc >= 2 ? std::max(10, std::atoi(argv[1])) : 10000;
    const std::size_t size = argc >= 3 ? std::size_t(std::atol(argv[2])) : 64;
    const uint32_t domain = argc >= 4 ? uint32_t(std::atoi(argv[3])) : 100;

    pid_t child = fork();
    if (child == 0) {
        std::string d = std::to_string(domain);
        execl("/proc/self/exe", argv[0], "pong", d.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    const long rss_before = rss_kib();
    Waiter w;
    Trelvo bus(domain, lease_ms(), "Bench_Ping", [](const std::string& line) {
        if (line.find("matched") == std::string::npos)
            std::fprintf(stderr, "ping: %s\n", line.c_str());
    });
    auto on_reply = [&w](std::string, std::string, std::string, std::string, std::string,
                         std::vector<uint8_t>&) {
        std::lock_guard<std::mutex> lock(w.mu);
        ++w.got;
        w.cv.notify_all();
    };
    if (!bus.create_pub("Command") || !bus.create_pub("Telemetry") ||
        !bus.create_sub("Command", on_reply, "dest = 'Bench_Ping'", {})) {
        return 1;
    }
    const long rss_one_reader = rss_kib();
    if (!bus.create_sub("Telemetry", on_reply, "dest = 'Bench_Ping'", {})) return 1;
    // Two on each side: this participant's own reader or writer matches too.
    if (!bus.bus().wait_for_subscribers("Command", 2, 20000) ||
        !bus.bus().wait_for_subscribers("Telemetry", 2, 20000) ||
        !bus.bus().wait_for_publishers("Command", 2, 20000) ||
        !bus.bus().wait_for_publishers("Telemetry", 2, 20000)) {
        std::fprintf(stderr, "trelvo_rtt: peer did not match\n");
        return 1;
    }
    std::printf("rss: %ld KiB before the participant, %ld KiB with 2 writers + 1 filtered reader\n",
                rss_before, rss_one_reader);

    std::vector<uint8_t> payload(size, 0x5a);
    for (const std::string topic : {"Command", "Telemetry"}) {
        // The pong's writer may see this reader a little after this side
        // matched; a reply written before that is lost (VOLATILE): ping until
        // one comes back.
        bool through = false;
        for (int attempt = 0; attempt < 200 && !through; ++attempt) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> lock(w.mu);
                before = w.got;
            }
            bus.publish(topic, "Bench_Ping", "Bench_Pong", "ping", payload.data(), payload.size(),
                        "", "");
            std::unique_lock<std::mutex> lock(w.mu);
            through =
                w.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return w.got > before; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // late replies of the retries
        std::vector<double> us;
        us.reserve(std::size_t(trips));
        const int warmup = 200;
        for (int i = 0; i < trips + warmup; ++i) {
            uint64_t target;
            {
                std::lock_guard<std::mutex> lock(w.mu);
                target = w.got + 1;
            }
            const auto t0 = std::chrono::steady_clock::now();
            if (!bus.publish(topic, "Bench_Ping", "Bench_Pong", "ping", payload.data(),
                             payload.size(), "", "")) {
                return 1;
            }
            std::unique_lock<std::mutex> lock(w.mu);
            if (!w.cv.wait_for(lock, std::chrono::seconds(5), [&] { return w.got >= target; })) {
                int st = 0;
                const bool gone = waitpid(child, &st, WNOHANG) == child;
                std::fprintf(stderr,
                             "trelvo_rtt: reply %d lost on %s (echoing process %s, status %d)\n", i,
                             topic.c_str(), gone ? "ended" : "still running", st);
                if (!gone) kill(child, SIGTERM);
                return 1;
            }
            const auto t1 = std::chrono::steady_clock::now();
            if (i >= warmup)
                us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        std::sort(us.begin(), us.end());
        auto pct = [&](double p) {
            return us[std::min(us.size() - 1, std::size_t(p * double(us.size())))];
        };
        std::printf("rtt %s %zu B over %d trips: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                    topic.c_str(), size, trips, pct(0.50), pct(0.99), us.back());
    }
    std::fflush(stdout);
    uint8_t none = 0;
    bus.publish("Command", "Bench_Ping", "Bench_Pong", "stop", &none, 0, "", "");
    for (int i = 0; i < 500 && waitpid(child, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
