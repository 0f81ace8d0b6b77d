// The message-bus handle as the fuzzers see it: no bus at all. mebrik_bridge.cpp
// links against these definitions instead of libtrelvo, so no DDS participant
// (and no network traffic) can ever come from a fuzzer. The handle records the
// last publication so the CAN fuzzer can check what the service forwards.
#include <stdexcept>
#include <utility>

#include "trelvo/Trelvo.h"
#include "trelvo_absent.h"

struct Trelvo::Impl {};

fuzz_publication g_fuzz_last_publication;

Trelvo::Trelvo(uint32_t, uint16_t, std::string, LogCallback) : impl_(new Impl) {}

Trelvo::~Trelvo() = default;

bool Trelvo::create_pub(std::string) { return true; }

bool Trelvo::create_sub(std::string, DataCallback, std::string, std::vector<std::string>) {
    return true;
}

void Trelvo::on_namesake(NamesakeCallback) {}

Trelvo::PublishResult Trelvo::send(std::string topic, std::string source, std::string dest, std::string kind,
                                   const uint8_t* data, uint64_t len, std::string correlation_id,
                                   std::string content_type) {
    return {publish(std::move(topic), std::move(source), std::move(dest), std::move(kind), data, len,
                    std::move(correlation_id), std::move(content_type))
                ? PublishResult::Status::Delivered
                : PublishResult::Status::Failed,
            {}};
}

// No bus: nothing is ever matched.
std::size_t Trelvo::matched_subscribers(const std::string&) const { return 0; }
std::size_t Trelvo::matched_publishers(const std::string&) const { return 0; }

bool Trelvo::publish(std::string topic, std::string source, std::string dest, std::string kind,
                     const uint8_t* data, uint64_t len, std::string, std::string) {
    fuzz_publication& p = g_fuzz_last_publication;
    p.count++;
    p.topic = std::move(topic);
    p.source = std::move(source);
    p.dest = std::move(dest);
    p.kind = std::move(kind);
    // Copying reads every byte the caller claims to pass: AddressSanitizer
    // catches a length beyond the buffer here.
    p.payload.assign(data, data + len);
    return true;
}
