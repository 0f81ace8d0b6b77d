// A Tovrel_Service in C++: publishes a snapshot addressed to the gateway
// (Mebrik_Service) once a second and prints every command it receives.
// TRELVO_DOMAIN_ID chooses the DDS domain (default 0); Ctrl-C ends it.
#include <trelvo/Trelvo.h>
#include <trelvo/lease.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

static volatile std::sig_atomic_t stop = 0;

int main() {
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    Trelvo bus(0u, trelvo::LEASE_MS, "Tovrel_Service", [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    auto commands = bus.subscribe("Command", "dest = 'Tovrel_Service'", [](const trelvo::Message& m) {
        std::printf("command from %s: ", m.source.c_str());
        for (uint8_t byte : m.payload) std::printf("%02x", byte);
        std::printf("\n");
        std::fflush(stdout);
    });
    if (!commands) {
        std::fprintf(stderr, "%s\n", commands.error.c_str());
        return 1;
    }
    if (!bus.create_pub("Telemetry")) return 1;  // the log said why
    trelvo::Message snapshot;  // each field by its name: source and dest cannot be swapped
    snapshot.topic = "Telemetry";
    snapshot.source = "Tovrel_Service";
    snapshot.dest = "Mebrik_Service";
    snapshot.kind = "telemetry";
    for (unsigned tick = 0; !stop; ++tick) {
        const std::string text = "tick " + std::to_string(tick);
        snapshot.payload.assign(text.begin(), text.end());
        // Delivered (the gateway is matched) or Kept (not yet: Telemetry
        // keeps the latest snapshot, and the gateway gets it when it joins)
        // are both fine here; Failed says why in error.
        const trelvo::PublishResult r = bus.send(snapshot);
        if (r.status == trelvo::PublishResult::Status::Failed) {
            std::fprintf(stderr, "send failed: %s\n", r.error.c_str());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
