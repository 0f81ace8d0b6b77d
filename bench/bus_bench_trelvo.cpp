// The bus legs over libtrelvo alone (no service): what the library adds to
// raw Fast DDS (bus_bench_raw legs), on the same message type, topics and
// QoS, measured the same way. A writer process publishes; a forked peer
// subscribes, its callbacks on the receive thread (Delivery::BusThread, as
// the service's telemetry subscription and bus_bench_mebrik's peer do).
//
//   bus_bench_trelvo PREFIX N THINK_US [filter]
//       telemetry: a snapshot published on "Telemetry" for Mebrik_Service ->
//       the peer's callback; with "filter", the peer's subscription carries
//       the service's filter (dest = 'Mebrik_Service');
//       command: the same on "Command", after a random think time.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <string>

#include "bus_common.h"
#include "trelvo/Trelvo.h"
#include <trelvo/lease.h>

using namespace buslegs;

namespace {

constexpr int64_t kTelemetryIdleNs = 300000;  // as in bus_bench_raw
int to_peer[2], from_peer[2];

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

void peer(bool filter) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Trelvo bus(bench_config("Bench_Trelvo_Peer"));
    auto arrival = [](std::string, std::string, std::string, std::string, std::string,
                      std::vector<uint8_t>&) { write_i64(from_peer[1], now_ns()); };
    bus.create_sub("Telemetry", arrival, filter ? "dest = 'Mebrik_Service'" : "", {});
    bus.create_sub("Command", arrival, "", {});
    char c;
    while (read(to_peer[0], &c, 1) == 1 && c != 'q') {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "filter")) {
        fprintf(stderr, "usage: bus_bench_trelvo PREFIX N THINK_US [filter]\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const int n = atoi(argv[2]);
    const int think = atoi(argv[3]);
    if (pipe(to_peer) || pipe(from_peer)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        peer(argc == 5);
        _exit(0);
    }
    Trelvo bus(bench_config("Bench_Trelvo"));
    if (!bus.create_pub("Command") || !bus.create_pub("Telemetry")) return 1;
    if (!bus.bus().wait_for_subscribers("Command", 1, 10000) ||
        !bus.bus().wait_for_subscribers("Telemetry", 1, 10000)) {
        fprintf(stderr, "bus_bench_trelvo: the peer never matched\n");
        return 1;
    }
    std::vector<int64_t> tlm, cmd;
    int lost_tlm = 0, lost_cmd = 0;
    uint32_t rnd = 777;
    uint8_t payload[8];
    for (int i = 0; i < n + 5; i++) {
        for (int leg = 0; leg < 2; leg++) {
            const bool command = leg == 1;
            if (command && think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
            if (!command) sleep_ns(kTelemetryIdleNs);
            drain(from_peer[0]);
            memset(payload, i, sizeof payload);
            int64_t t0 = now_ns();
            if (command)
                bus.publish("Command", "Bench_Trelvo", "Tovrel_Service", "command", payload, 8, "",
                            "");
            else
                bus.publish("Telemetry", "Bench_Trelvo", "Mebrik_Service", "telemetry", payload, 7,
                            "", "");
            int64_t t1;
            if (!read_i64(from_peer[0], &t1, 2000)) (command ? lost_cmd : lost_tlm)++;
            else if (i >= 5) (command ? cmd : tlm).push_back(t1 - t0);
        }
    }
    if (write(to_peer[1], "q", 1) != 1) return 1;
    emit_latency((prefix + ".telemetry").c_str(), tlm.data(), tlm.size());
    emit_latency((prefix + ".command").c_str(), cmd.data(), cmd.size());
    emitf(lost_tlm, "%s.telemetry.lost", prefix.c_str());
    emitf(lost_cmd, "%s.command.lost", prefix.c_str());
    int status;
    waitpid(pid, &status, 0);
    return 0;
}
