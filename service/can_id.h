// The layout of this service's CAN identifiers, for C and C++:
//
//   bits 5+   node address of the sender
//   bits 2-4  service type (SVC_*)
//   bits 0-1  frame kind (FRAME_*)
//
// The decoders read the identifier word as received: flag bits (EFF, RTR,
// ERR) are not masked, so a caller that cares tests them first. Included by
// the service's protocol and listener, its tests and the benchmarks; the fuzz
// seed generator (fuzz/make_seeds.py) keeps a copy of can_id_make in Python.
#pragma once

#include <linux/can.h>
#include <stdint.h>

#ifdef __cplusplus
#define CAN_ID_CONSTEXPR constexpr
#else
#define CAN_ID_CONSTEXPR
#endif

// Frame kinds, in bits 0-1.
enum { FRAME_MIDDLE = 0, FRAME_START = 1, FRAME_END = 2, FRAME_SINGLE = 3 };
// Service types, in bits 2-4.
enum { SVC_TELEMETRY = 2, SVC_TELEMETRY_CONTROL = 4 };

#define CAN_ID_KIND_BITS ((canid_t)0x3)  // the frame-kind bits of an identifier
#define CAN_ID_TYPE_SHIFT 2
#define CAN_ID_TYPE_BITS ((canid_t)0x7)  // the service-type bits, shifted down
#define CAN_ID_NODE_SHIFT 5

// The identifier a node sends a frame of a service type and kind with (type
// below 8, kind below 4).
static inline CAN_ID_CONSTEXPR canid_t can_id_make(uint8_t node, uint8_t type, uint8_t kind) {
    return ((canid_t)node << CAN_ID_NODE_SHIFT) | ((canid_t)type << CAN_ID_TYPE_SHIFT) |
           (canid_t)kind;
}

// The service type of an identifier word.
static inline CAN_ID_CONSTEXPR uint8_t can_id_type(canid_t id) {
    return (uint8_t)((id >> CAN_ID_TYPE_SHIFT) & CAN_ID_TYPE_BITS);
}

// The frame kind of an identifier word.
static inline CAN_ID_CONSTEXPR uint8_t can_id_kind(canid_t id) {
    return (uint8_t)(id & CAN_ID_KIND_BITS);
}

// The identifier word without its frame-kind bits: what the frames of one
// message share (node, type and flags alike).
static inline CAN_ID_CONSTEXPR canid_t can_id_message(canid_t id) { return id & ~CAN_ID_KIND_BITS; }

#undef CAN_ID_CONSTEXPR
