// The bus legs of the service (message bus bridge included), run on the host
// in a private network namespace:
//   telemetry: a peer publishes a snapshot on "Telemetry" to Mebrik_Service
//              while a request is pending -> the reply frame read on the
//              stand-in CAN socket;
//   command:   a control frame (0x4F3) written on the socket -> the command
//              arriving at a bus subscriber of "Command".
// The peer is a forked process with its own bus handle.
//
//   bus_bench_mebrik PREFIX N THINK_US [redundancy]
//
// With "redundancy" the service is a redundancy group of one
// (MEBRIK_REDUNDANCY=100), measured once it is active: each control message
// is noted on the election topic before it is forwarded, the cost a pair's
// active pays (beside the same legs without it, a gateway's default).
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "bus_common.h"
#include "bus_port.h"
#include "can_context.h"
#include "trelvo/Trelvo.h"
#include <trelvo/lease.h>

using namespace buslegs;

namespace {

int to_peer[2], from_peer[2], arrivals[2];
constexpr int64_t kWriterIdleNs = 300000;

// mebrikd's topics, the peer's callbacks on the receive thread.
Trelvo::Config bench_config(const char* name) {
    Trelvo::Config config;
    config.bus.lease_ms = trelvo::LEASE_MS;
    config.bus.name = name;
    config.bus.log = [](const std::string&) {};
    config.topics["Telemetry"] = {trelvo::TopicOptions::preset(trelvo::Preset::Latest),
                                  trelvo::Delivery::BusThread};
    config.topics["Command"] = {trelvo::TopicOptions{}, trelvo::Delivery::BusThread};
    return config;
}

void peer() {
    Trelvo bus(bench_config("Bench_Peer"));
    bus.create_pub("Telemetry");
    // The callback runs on the bus's receive thread, as the raw baseline's
    // listener does: the leg is the service's, not the subscriber's hand-over.
    bus.create_sub("Command",
                   [](std::string, std::string, std::string, std::string, std::string,
                      std::vector<uint8_t>&) { write_i64(arrivals[1], now_ns()); },
                   "", {});
    bus.bus().wait_for_subscribers("Telemetry", 1, 10000);
    bus.bus().wait_for_publishers("Command", 1, 10000);
    write_i64(from_peer[1], 0);  // ready
    const uint8_t snapshot[7] = {1, 2, 3, 4, 5, 6, 7};
    char c;
    while (read(to_peer[0], &c, 1) == 1) {
        if (c == 'q') break;
        // As in the raw baseline, the message goes out from a thread that
        // has slept, not from one the pipe has woken a moment ago.
        sleep_ns(kWriterIdleNs);
        int64_t t0 = now_ns();
        bus.publish("Telemetry", "Bench_Peer", "Mebrik_Service", "telemetry", snapshot,
                    sizeof snapshot, "", "");
        write_i64(from_peer[1], t0);
    }
}

bool wait_pending() {
    int64_t deadline = now_ns() + 2000000000LL;
    while (now_ns() < deadline) {
        pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
        bool p = g_can_ctx.telemetry_pending != 0;
        pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
        if (p) return true;
        sleep_ns(200000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool redundant = argc == 5 && strcmp(argv[4], "redundancy") == 0;
    if (argc != 4 && !redundant) {
        fprintf(stderr, "usage: bus_bench_mebrik PREFIX N THINK_US [redundancy]\n");
        return 2;
    }
    const char* prefix = argv[1];
    int n = atoi(argv[2]);
    int think = atoi(argv[3]);
    if (pipe(to_peer) || pipe(from_peer) || pipe(arrivals)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        peer();
        _exit(0);
    }
    int out = dup(1);
    bench_out_fd(out);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);

    int sp[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp);
    mebrik_set_bus_port(Mebrik_bus_port());
    can_service_init_with_socket(sp[1]);
    if (redundant) {
        // The election claims only with a usable interface: the stand-in
        // socket has none, the namespace's lo is up.
        snprintf(g_can_ctx.ifname, sizeof g_can_ctx.ifname, "lo");
        if (!redundancy_configure("100", "lo")) return 1;
    }
    Mebrik_init(0, "Mebrik_Service");
    can_service_start();
    if (redundant) {
        redundancy_start();
        // Alone in its group: active once it has listened (2 s from joining).
        for (int i = 0; i < 1000 && !redundancy_may_transmit(); i++) usleep(10000);
        if (!redundancy_may_transmit()) {
            fprintf(stderr, "bus_bench_mebrik: never active\n");
            redundancy_stop();
            kill(pid, SIGKILL);
            return 1;
        }
    }

    int64_t ready;
    if (!read_i64(from_peer[0], &ready, 20000)) {
        fprintf(stderr, "bus_bench_mebrik: the peer never matched\n");
        return 1;
    }
    // The bridge's Command writer has matched the peer's reader (10 s at most).
    mebrik_peers_t peers{};
    for (int i = 0; i < 1000; i++) {
        Mebrik_matched_peers(&peers);
        if (peers.command_subscribers >= 1) break;
        usleep(10000);
    }

    can_frame req;
    memset(&req, 0, sizeof req);
    req.can_id = BENCH_ID_SINGLE;
    req.len = 1;
    req.data[0] = 0x01;
    std::vector<int64_t> tlm, cmd;
    int lost_tlm = 0, lost_cmd = 0;
    uint32_t rnd = 777;
    for (int i = 0; i < n + 5; i++) {
        // Telemetry leg: clear the store, make a request pending, then publish.
        pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
        g_can_ctx.telemetry_len = 0;
        g_can_ctx.telemetry_pending = 0;
        pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
        can_frame f;
        while (recv(sp[0], &f, sizeof f, MSG_DONTWAIT) > 0) {
        }
        if (write(sp[0], &req, sizeof req) != ssize_t(sizeof req)) return 1;
        if (!wait_pending()) {
            lost_tlm++;
            continue;
        }
        if (write(to_peer[1], "t", 1) != 1) return 1;
        struct pollfd p = {sp[0], POLLIN, 0};
        bool got = poll(&p, 1, 2000) > 0 && recv(sp[0], &f, sizeof f, 0) == ssize_t(sizeof f);
        int64_t t1 = now_ns();
        int64_t t0;
        if (!read_i64(from_peer[0], &t0, 2000) || !got) {
            lost_tlm++;
        } else if (i >= 5) {
            tlm.push_back(t1 - t0);
        }

        // Command leg.
        if (think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
        drain(arrivals[0]);
        can_frame c;
        memset(&c, 0, sizeof c);
        c.can_id = BENCH_ID_CONTROL;
        c.len = 8;
        for (int k = 0; k < 8; k++) c.data[k] = uint8_t(k + i);
        int64_t c0 = now_ns();
        if (write(sp[0], &c, sizeof c) != ssize_t(sizeof c)) return 1;
        int64_t c1;
        if (!read_i64(arrivals[0], &c1, 2000)) lost_cmd++;
        else if (i >= 5) cmd.push_back(c1 - c0);
    }
    if (write(to_peer[1], "q", 1) != 1) return 1;
    emit_latency((std::string(prefix) + ".telemetry").c_str(), tlm.data(), tlm.size());
    emit_latency((std::string(prefix) + ".command").c_str(), cmd.data(), cmd.size());
    emitf(lost_tlm, "%s.telemetry.lost", prefix);
    emitf(lost_cmd, "%s.command.lost", prefix);
    if (redundant) redundancy_stop();
    can_service_stop();
    can_service_destroy();
    close(sp[0]);
    int status;
    waitpid(pid, &status, 0);
    return 0;
}
