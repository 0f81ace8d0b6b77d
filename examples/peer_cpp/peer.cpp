// A Tovrel_Service in C++: publishes a snapshot addressed to the gateway
// (Mebrik_Service) once a second and prints every command it receives.
// TRELVO_DOMAIN_ID chooses the DDS domain (default 0); Ctrl-C ends it.
#include <trelvo/bus.h>
#include <trelvo/lease.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

static volatile std::sig_atomic_t stop = 0;

int main() {
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    trelvo::Bus::Config config;
    config.lease_ms = trelvo::LEASE_MS;
    config.name = "Tovrel_Service";
    config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    trelvo::Bus bus(config);
    // The gateway's topics: Command reaches every subscriber that keeps up;
    // Telemetry keeps the latest snapshot per dest for a gateway that joins
    // late.
    const trelvo::TopicOptions telemetry = trelvo::TopicOptions::preset(trelvo::Preset::Latest);
    auto commands = bus.subscribe("Command",
                                  [](const trelvo::Message& m) {
                                      std::printf("command from %s: ", m.source.c_str());
                                      for (uint8_t byte : m.payload) std::printf("%02x", byte);
                                      std::printf("\n");
                                      std::fflush(stdout);
                                  },
                                  {"dest = 'Tovrel_Service'"});
    if (!commands) {
        std::fprintf(stderr, "%s\n", commands.reason.c_str());
        return 1;
    }
    auto writer = bus.create_pub("Telemetry", telemetry);
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.reason.c_str());
        return 1;
    }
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
        // are both fine here; Refused and Failed say why in reason.
        const trelvo::Result r = bus.publish(snapshot);
        if (!r) std::fprintf(stderr, "publish failed: %s\n", r.reason.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
