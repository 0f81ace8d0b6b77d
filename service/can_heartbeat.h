// The redundancy group's heartbeat on the CAN bus (MEBRIK_REDUNDANCY_CAN_ID):
// one classic frame that the active writes every heartbeat period on the
// identifier the operator chose, the active's presence on CAN. Pure: no I/O,
// no clock.
//
// Layout (8 data bytes, multi-byte fields big-endian):
//
//   byte 0     priority of the writer, 1-255
//   byte 1     flags: bit 0 set while a request waits in the writer for a
//              snapshot (it is pending, no reply is due yet); bits 1-7 zero
//   bytes 2-5  digest of the writer's key (can_heartbeat_digest)
//   bytes 6-7  sequence number, one more in every frame written, wrapping
//
// A frame on that identifier is a heartbeat only when it is a data frame
// (not RTR) of exactly 8 bytes, a priority above 0 and no unknown flag set.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string>

namespace redundancy {

constexpr uint8_t CAN_HEARTBEAT_LEN = 8;
constexpr uint8_t CAN_HEARTBEAT_PENDING = 0x01;  // the flag bit of byte 1

// What one heartbeat frame says.
struct CanHeartbeat {
    uint8_t priority = 0;
    bool pending = false;
    uint32_t digest = 0;
    uint16_t seq = 0;
};

// The key's digest: 32-bit FNV-1a of its bytes. Two keys of a group that
// share a digest are told apart on the message bus only (1 in 2^32).
uint32_t can_heartbeat_digest(const std::string& key);

// The frame of heartbeat h on identifier id (CAN_EFF_FLAG set for a 29-bit one).
struct can_frame can_heartbeat_encode(const CanHeartbeat& h, canid_t id);

// Reads a frame received on the heartbeat's identifier into *out; returns
// nullptr, or why the frame is no heartbeat (*out untouched).
const char* can_heartbeat_decode(const struct can_frame& frame, CanHeartbeat* out);

}  // namespace redundancy
