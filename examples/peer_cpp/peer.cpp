// A Tovrel_Service in C++: publishes a snapshot addressed to the gateway
// (Mebrik_Service) once a second and prints every command it receives.
// TRELVO_DOMAIN_ID chooses the DDS domain (default 0); Ctrl-C ends it.
#include <trelvo/Trelvo.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

static volatile std::sig_atomic_t stop = 0;

int main() {
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    Trelvo bus(0u, 3000, "Tovrel_Service", [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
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
    for (unsigned tick = 0; !stop; ++tick) {
        const std::string text = "tick " + std::to_string(tick);
        bus.send({"Telemetry", "Tovrel_Service", "Mebrik_Service", "telemetry", "", "", {text.begin(), text.end()}});
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
