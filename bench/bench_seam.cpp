// The bus side for the benchmark programs that link the service without its
// message-bus bridge: a stand-in bus handle and publishes that only count.
#include <atomic>
#include <string>

#include "can_context.h"
#include "trelvo/Trelvo.h"

Trelvo* Mebrik_part = nullptr;

struct Trelvo::Impl {};
Trelvo::Trelvo(uint32_t, uint16_t, std::string, LogCallback) {}
Trelvo::~Trelvo() {}

std::atomic<unsigned long> bench_commands{0};

extern "C" mebrik_pub_result_t Mebrik_command_Pub(const uint8_t*, std::string, uint16_t) {
    bench_commands++;
    return {MEBRIK_PUB_DELIVERED, {}};
}
extern "C" mebrik_pub_result_t Mebrik_telemetry_Pub(const uint8_t*, std::string, uint16_t) {
    return {MEBRIK_PUB_DELIVERED, {}};
}
extern "C" void Mebrik_matched_peers(mebrik_peers_t* out) { *out = mebrik_peers_t{}; }
