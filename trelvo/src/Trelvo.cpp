// Placeholder implementation: keeps the bridge linkable until the bus lands.
#include "trelvo/Trelvo.h"

struct Trelvo::Impl {
    LogCallback log;
};

Trelvo::Trelvo(uint32_t, uint16_t, std::string, LogCallback log) : impl_(new Impl{std::move(log)}) {}
Trelvo::~Trelvo() = default;
bool Trelvo::create_pub(std::string) { return false; }
bool Trelvo::create_sub(std::string, DataCallback, std::string, std::vector<std::string>) { return false; }
bool Trelvo::publish(std::string, std::string, std::string, std::string, const uint8_t*, uint64_t,
                     std::string, std::string) {
    return false;
}
