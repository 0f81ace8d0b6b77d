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
    auto on_command = [](std::string source, std::string, std::string, std::string, std::string,
                         std::vector<uint8_t>& payload) {
        std::printf("command from %s: ", source.c_str());
        for (uint8_t byte : payload) std::printf("%02x", byte);
        std::printf("\n");
        std::fflush(stdout);
    };
    if (!bus.create_pub("Telemetry") || !bus.create_sub("Command", on_command, "dest = 'Tovrel_Service'", {})) return 1;
    for (unsigned tick = 0; !stop; ++tick) {
        const std::string snapshot = "tick " + std::to_string(tick);
        bus.send("Telemetry", "Tovrel_Service", "Mebrik_Service", "telemetry",
                 reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size(), "", "");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
