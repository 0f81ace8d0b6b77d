// The core's port to the message bus, and the port on no bus that it has
// until one is handed over (bus_port.h).
#include "bus_port.h"

#include <stdio.h>

namespace {

mebrik_pub_result_t not_on_the_bus() {
    mebrik_pub_result_t r{MEBRIK_PUB_FAILED, {}};
    snprintf(r.error, sizeof r.error, "not on the message bus");
    return r;
}

class NoBus final : public BusPort {
public:
    mebrik_pub_result_t publish_command(const uint8_t*, const std::string&, uint16_t) override {
        return not_on_the_bus();
    }
    mebrik_pub_result_t publish_election(const char*, const char*, const char*, bool) override {
        return not_on_the_bus();
    }
    size_t election_publishers() override { return 0; }
    bool announce(const std::string&, const std::string&) override { return false; }
    bool namesake_outside_group() override { return false; }
    void matched_peers(mebrik_peers_t* out) override { *out = mebrik_peers_t{}; }
    void close() override {}
};

NoBus no_bus;

}  // namespace

// Written on the main thread before any other thread starts (bus_port.h).
BusPort* g_bus_port = &no_bus;

void mebrik_set_bus_port(BusPort* port) { g_bus_port = port != nullptr ? port : &no_bus; }

BusPort& mebrik_bus_port() { return *g_bus_port; }
