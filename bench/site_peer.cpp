// One gateway's peer at a site: a Tovrel_Service of its own that publishes
// one snapshot for its gateway and prints every command addressed to it.
//
//   site_peer
//
// Its bus name is MEBRIK_PEER, its gateway's MEBRIK_NAME (the gateway's own
// two settings); TRELVO_DOMAIN_ID and the Fast DDS profile as every bus
// program takes them. The snapshot (3 bytes: 5a 01 02) is on "Telemetry", which
// keeps the latest message per addressee for a gateway that joins later, so
// one publish serves every start of the gateway. Prints "ready" once
// subscribed and published, then one line per command:
//   command CORRELATION_ID HEX
// and the library's lines on standard error. SIGINT or SIGTERM ends it.
#include <trelvo/bus.h>
#include <trelvo/lease.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t stop = 0;

std::string setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace

int main() {
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    const std::string own = setting("MEBRIK_PEER"), gateway = setting("MEBRIK_NAME");
    if (own.empty() || gateway.empty()) {
        std::fprintf(stderr,
                     "site_peer: MEBRIK_PEER and MEBRIK_NAME must name the peer and its gateway\n");
        return 2;
    }
    trelvo::Bus::Config config;
    config.lease_ms = trelvo::LEASE_MS;
    config.name = own;
    config.log = [](const std::string& line) {
        std::fprintf(stderr, "[trelvo] %s\n", line.c_str());
    };
    trelvo::Bus bus(config);
    auto commands =
        bus.subscribe("Command",
                      [](const trelvo::Message& m) {
                          static const char digits[] = "0123456789abcdef";
                          std::string hex;
                          for (uint8_t b : m.payload) {
                              hex += digits[b >> 4];
                              hex += digits[b & 0xf];
                          }
                          std::printf("command %s %s\n", m.correlation_id.c_str(), hex.c_str());
                          std::fflush(stdout);
                      },
                      {"dest = '" + own + "'"});
    if (!commands) {
        std::fprintf(stderr, "site_peer: %s\n", commands.reason.c_str());
        return 1;
    }
    if (!bus.create_pub("Telemetry", trelvo::TopicOptions::preset(trelvo::Preset::Latest)))
        return 1;
    const trelvo::Message snapshot{"Telemetry", own, gateway,           "telemetry",
                                   "",          "",  {0x5a, 0x01, 0x02}};
    if (!bus.publish(snapshot)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
