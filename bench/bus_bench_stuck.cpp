// What a stuck Command subscriber costs the CAN side, on the host in a
// private network namespace: the service unit (bus bridge included) over the
// stand-in CAN socket, a forked healthy peer (a Command subscriber that
// counts, and the snapshot for Mebrik_Service) and, with "stuck", a forked
// peer whose Command callback runs on its receive thread and never returns
// after the first command, so that its participant stops acknowledging.
// FRAMES control frames go in at RATE per second with a telemetry request
// after every 15th; each request is answered from the stored snapshot.
// Prints figures only.
//
//   bus_bench_stuck PREFIX FRAMES RATE clean|stuck|second
//   bus_bench_stuck peer healthy|stuck|second
//
// "second" has the other peer subscribe as "stuck" does, with a callback that
// returns: the cost of a second subscriber, apart from its being stuck.
// "peer" runs one of the peers alone, for the real mebrikd beside it (the
// kernel-CAN guest, bench/guest_stuck.sh): it prints "ready" once matched
// (the healthy one: and its snapshot flushed to Mebrik_Service) and, on
// SIGTERM or SIGINT, the healthy one "commands N" (commands it got) and exits.
//
// Figures (PREFIX.<case>.):
//   reply.p50_us/p99_us/max_us  request written -> reply frame read
//   requests, answered          requests written, replies read
//   refused                     frames the socket refused (a full receive queue)
//   listener_cpu_pct            CPU of the service's listener thread over the run
//   commands_healthy            commands at the healthy subscriber
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "bus_common.h"
#include "bus_port.h"
#include "can_context.h"
#include "trelvo/Trelvo.h"
#include <trelvo/lease.h>

using namespace buslegs;

namespace {

constexpr int kRequestEvery = 15;
constexpr int64_t kSettleNs = 3000000000LL;

int ready_pipe[2], count_pipe[2], quit_pipe[2];

// How a peer tells whoever started it that it has matched, waits for the
// word to stop, and hands over its count of commands: pipes to the forking
// process, or lines on standard output and a stop signal for a peer run on
// its own.
struct PeerLink {
    void (*ready)();
    void (*wait_stop)();
    void (*report)(int64_t commands);
};

// mebrikd's topics; delivery as each peer says.
Trelvo::Config bench_config(const char* name, trelvo::Delivery commands) {
    Trelvo::Config config;
    config.bus.lease_ms = trelvo::LEASE_MS;
    config.bus.name = name;
    config.bus.log = [](const std::string&) {};
    config.topics["Telemetry"] = {trelvo::TopicOptions::preset(trelvo::Preset::Latest),
                                  trelvo::Delivery::OwnThread};
    config.topics["Command"] = {trelvo::TopicOptions{}, commands};
    return config;
}

void healthy_peer(const PeerLink& link) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::atomic<int64_t> commands{0};
    Trelvo bus(bench_config("Bench_Healthy", trelvo::Delivery::OwnThread));
    bus.create_pub("Telemetry");
    bus.create_sub(
        "Command",
        [&commands](std::string, std::string, std::string, std::string, std::string,
                    std::vector<uint8_t>&) { commands.fetch_add(1, std::memory_order_relaxed); },
        "", {});
    bus.bus().wait_for_subscribers("Telemetry", 1, 10000);
    bus.bus().wait_for_publishers("Command", 1, 10000);
    const uint8_t snapshot[7] = {1, 2, 3, 4, 5, 6, 7};
    bus.publish("Telemetry", "Bench_Healthy", "Mebrik_Service", "telemetry", snapshot,
                sizeof snapshot, "", "");
    bus.bus().flush("Telemetry", 5000);
    link.ready();
    link.wait_stop();
    link.report(commands.load());
}

// Never returns: with !returns its handle cannot be destroyed (the receive
// thread it would join is stuck in the callback), so the process ends here.
[[noreturn]] void stuck_peer(const PeerLink& link, bool returns) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Trelvo bus(bench_config("Bench_Stuck", trelvo::Delivery::BusThread));
    bus.create_sub("Command",
                   [returns](std::string, std::string, std::string, std::string, std::string,
                             std::vector<uint8_t>&) {
                       if (!returns)
                           pause();  // never returns: the receive thread is stuck from here on
                   },
                   "", {});
    bus.bus().wait_for_publishers("Command", 1, 10000);
    link.ready();
    link.wait_stop();
    _exit(0);
}

// The peers forked by the benchmark: the parent kills the stuck one.
const PeerLink kForkedHealthy = {
    [] { write_i64(ready_pipe[1], 1); },
    [] {
        char c;
        if (read(quit_pipe[0], &c, 1) < 0) {
        }
    },
    [](int64_t n) { write_i64(count_pipe[1], n); },
};
const PeerLink kForkedStuck = {
    [] { write_i64(ready_pipe[1], 2); },
    [] {
        for (;;) pause();
    },
    [](int64_t) {},
};

// A peer on its own: lines on the descriptor that was standard output (Fast
// DDS's own output goes to /dev/null), SIGTERM or SIGINT to stop. The
// signals are blocked from the start, in every thread, and taken by sigwait.
int peer_out = -1;
sigset_t stop_signals;
void say(const char* line) {
    if (write(peer_out, line, strlen(line)) < 0) {
    }
}
const PeerLink kAlone = {
    [] { say("ready\n"); },
    [] {
        int sig;
        sigwait(&stop_signals, &sig);
    },
    [](int64_t n) { say(("commands " + std::to_string(n) + "\n").c_str()); },
};

int run_peer(const std::string& which) {
    if (which != "healthy" && which != "stuck" && which != "second") return 2;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    peer_out = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (which == "healthy") {
        healthy_peer(kAlone);
        return 0;
    }
    stuck_peer(kAlone, which == "second");
}

int64_t thread_cpu_ns(pthread_t t) {
    clockid_t id;
    struct timespec ts;
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "peer") == 0) {
        int rc = run_peer(argv[2]);
        if (rc != 2) return rc;
    }
    if (argc != 5) {
        fprintf(stderr,
                "usage: bus_bench_stuck PREFIX FRAMES RATE clean|stuck|second\n"
                "       bus_bench_stuck peer healthy|stuck|second\n");
        return 2;
    }
    const std::string prefix = std::string(argv[1]) + "." + argv[4];
    const int frames = atoi(argv[2]);
    const double rate = atof(argv[3]);
    const std::string mode = argv[4];
    const bool stuck = mode == "stuck" || mode == "second";
    if (pipe(ready_pipe) || pipe(count_pipe) || pipe(quit_pipe)) return 1;
    int devnull = open("/dev/null", O_WRONLY);
    std::vector<pid_t> pids;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(devnull, 1);
        healthy_peer(kForkedHealthy);
        _exit(0);
    }
    pids.push_back(pid);
    if (stuck) {
        pid = fork();
        if (pid == 0) {
            dup2(devnull, 1);
            stuck_peer(kForkedStuck, mode == "second");
        }
        pids.push_back(pid);
    }
    bench_out_fd(dup(1));
    dup2(devnull, 1);

    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) return 1;
    mebrik_set_bus_port(Mebrik_bus_port());
    can_service_init_with_socket(sp[1]);
    Mebrik_init(0, "Mebrik_Service");
    can_service_start();
    for (size_t i = 0; i < pids.size(); i++) {
        int64_t r;
        if (!read_i64(ready_pipe[0], &r, 30000)) {
            fprintf(stderr, "bus_bench_stuck: a peer never matched\n");
            return 1;
        }
    }
    mebrik_peers_t peers{};
    for (int i = 0; i < 1000; i++) {
        Mebrik_matched_peers(&peers);
        if (peers.command_subscribers >= pids.size()) break;
        usleep(10000);
    }

    // Replies are matched to requests in order: each request is answered.
    const int n_req = (frames + kRequestEvery - 1) / kRequestEvery;
    std::vector<std::atomic<int64_t>> sent_at(size_t(n_req) + 1);
    std::atomic<int> requests{0}, answered{0};
    std::vector<int64_t> lat;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            struct pollfd p = {sp[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            can_frame f;
            if (recv(sp[0], &f, sizeof f, 0) != ssize_t(sizeof f)) continue;
            int64_t t = now_ns();
            if (f.can_id != BENCH_ID_SINGLE || f.data[0] != 0x02) continue;
            int k = answered.load();
            if (k >= requests.load()) continue;  // a reply to no request of ours
            lat.push_back(t - sent_at[size_t(k)].load());
            answered.store(k + 1);
        }
    });

    const pthread_t listener = g_can_ctx.listener_thread;
    const int64_t cpu0 = thread_cpu_ns(listener);
    const int64_t start = now_ns();
    int refused = 0;
    can_frame c;
    memset(&c, 0, sizeof c);
    c.can_id = BENCH_ID_CONTROL;
    c.len = 8;
    can_frame req;
    memset(&req, 0, sizeof req);
    req.can_id = BENCH_ID_SINGLE;
    req.len = 1;
    req.data[0] = 0x01;
    for (int i = 0; i < frames; i++) {
        sleep_ns(start + int64_t(double(i) * 1e9 / rate) - now_ns());
        for (int k = 0; k < 4; k++) c.data[k] = uint8_t(i >> (8 * k));
        if (send(sp[0], &c, sizeof c, MSG_DONTWAIT) != ssize_t(sizeof c)) refused++;
        if (i % kRequestEvery == 0) {
            int k = requests.load();
            sent_at[size_t(k)].store(now_ns());
            requests.store(k + 1);
            if (send(sp[0], &req, sizeof req, MSG_DONTWAIT) != ssize_t(sizeof req)) refused++;
        }
    }
    const int64_t sent_for = now_ns() - start;
    sleep_ns(kSettleNs);
    const int64_t cpu1 = thread_cpu_ns(listener);
    stop.store(true);
    reader.join();
    if (write(quit_pipe[1], "q", 1) != 1) return 1;
    int64_t healthy = -1;
    read_i64(count_pipe[0], &healthy, 10000);

    emit_latency((prefix + ".reply").c_str(), lat.data(), lat.size());
    emitf(requests.load(), "%s.requests", prefix.c_str());
    emitf(answered.load(), "%s.answered", prefix.c_str());
    emitf(refused + double(g_can_ctx.frames_dropped.load()), "%s.refused", prefix.c_str());
    emitf(100.0 * double(cpu1 - cpu0) / double(sent_for + kSettleNs), "%s.listener_cpu_pct",
          prefix.c_str());
    emitf(double(healthy), "%s.commands_healthy", prefix.c_str());
    emitf(double(frames), "%s.commands_sent", prefix.c_str());
    can_service_stop();
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    // The handle's destructor would wait for the stuck peer's acknowledgements.
    _exit(0);
}
