// The library's own types: one bus message, and what the calls that take or
// deliver one say. Included by <trelvo/Trelvo.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trelvo {

// One message on the bus, as send() takes it and subscribe() delivers it.
// The fields are those of the wire type (idl/Trelvo.idl), named.
struct Message {
    std::string topic;           // the bus topic, e.g. "Command" or "Telemetry"
    std::string source;          // the sender's bus name
    std::string dest;            // the addressee's bus name; filters compare it
    std::string kind;            // e.g. "command", "telemetry"
    std::string correlation_id;  // free; e.g. ties a reply to its request
    std::string content_type;    // free; e.g. how the payload is encoded
    std::vector<uint8_t> payload;  // at most 65535 bytes
    // Who wrote a received message: its participant's GUID prefix, 24
    // lower-case hex digits, as the bus gives it with each sample (not a
    // field of the wire type, so no peer can write another's here). It names
    // the same participant as Trelvo::announcement_of takes. Ignored by
    // send(). (Last, so that the fields above keep their places.)
    std::string sender{};
};

// Receives one message of a subscription (see Trelvo::subscribe). The
// message is the library's: valid during the call only; copy what you keep.
using MessageCallback = std::function<void(const Message&)>;

// What Trelvo::subscribe says.
struct SubscribeResult {
    bool ok = false;
    std::string error;  // when !ok: why, naming the failed call or the refused filter; else empty
    explicit operator bool() const { return ok; }
};

}  // namespace trelvo
