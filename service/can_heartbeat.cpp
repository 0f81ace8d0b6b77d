// The redundancy heartbeat's frame: its layout (see can_heartbeat.h).
#include "can_heartbeat.h"

#include <string.h>

namespace redundancy {

uint32_t can_heartbeat_digest(const std::string& key) {
    uint32_t h = 2166136261u;
    // Unsigned bytes matter: a negative char would sign-extend and flip the upper 24 bits of h,
    // giving another digest for the same key.
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

struct can_frame can_heartbeat_encode(const CanHeartbeat& h, canid_t id) {
    struct can_frame f;
    // Clears the frame's padding and reserved bytes as well, so no stale stack contents go out
    // with the record.
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = CAN_HEARTBEAT_LEN;
    f.data[0] = h.priority;
    f.data[1] = h.pending ? CAN_HEARTBEAT_PENDING : 0;
    // Most significant byte first: digest 0x11223344 fills bytes 2 to 5 with 11, 22, 33, 44.
    f.data[2] = static_cast<uint8_t>(h.digest >> 24);
    f.data[3] = static_cast<uint8_t>(h.digest >> 16);
    f.data[4] = static_cast<uint8_t>(h.digest >> 8);
    f.data[5] = static_cast<uint8_t>(h.digest);
    f.data[6] = static_cast<uint8_t>(h.seq >> 8);
    f.data[7] = static_cast<uint8_t>(h.seq);
    return f;
}

const char* can_heartbeat_decode(const struct can_frame& frame, CanHeartbeat* out) {
    if (frame.can_id & CAN_RTR_FLAG) return "a remote request";
    if (frame.len != CAN_HEARTBEAT_LEN) return "not 8 bytes";
    if (frame.data[0] == 0) return "priority 0";
    // Any bit but bit 0 refuses the frame: 0x01 passes, 0x02 and 0x03 do not.
    if (frame.data[1] & ~CAN_HEARTBEAT_PENDING) return "unknown flags";
    CanHeartbeat h;
    h.priority = frame.data[0];
    h.pending = (frame.data[1] & CAN_HEARTBEAT_PENDING) != 0;
    // Widened before shifting, since a byte of 0x80 or more moved up 24 bits would not fit a
    // signed int.
    h.digest = (static_cast<uint32_t>(frame.data[2]) << 24) |
               (static_cast<uint32_t>(frame.data[3]) << 16) |
               (static_cast<uint32_t>(frame.data[4]) << 8) | frame.data[5];
    h.seq = static_cast<uint16_t>((frame.data[6] << 8) | frame.data[7]);
    *out = h;
    return nullptr;
}

}  // namespace redundancy
