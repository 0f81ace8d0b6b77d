// One bus message, as trelvo::Bus publishes and delivers it. Header-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trelvo {

// One message on the bus. The fields are those of the wire type
// (idl/Trelvo.idl), named.
struct Message {
    std::string topic;             // the bus topic
    std::string source;            // the sender's bus name
    std::string dest;              // the addressee's bus name; filters compare it
    std::string kind;              // what it is, free
    std::string correlation_id;    // free; e.g. ties a reply to its request
    std::string content_type;      // free; e.g. how the payload is encoded
    std::vector<uint8_t> payload;  // at most 65535 bytes
    // Who wrote a received message: its participant's GUID prefix, 24
    // lower-case hex digits, as the bus gives it with each sample (not a
    // field of the wire type, so no peer can write another's here). It names
    // the same participant as Bus::announcement_of takes. Ignored by
    // Bus::publish. (Last, so that the fields above keep their places.)
    std::string sender{};
};

// Receives one message of a subscription (Bus::subscribe). The message is
// the library's: valid during the call only; copy what you keep.
using MessageCallback = std::function<void(const Message&)>;

}  // namespace trelvo
