// Shared helpers of the service's unit tests: log capture (capture.h), the
// stand-in CAN socket, the reassembly clock seam, frame builders, and the
// fixture that resets the one service context and the bus fake (bus_fake.h,
// which stands in for the bridge).
#pragma once

#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_fake.h"
#include "can_context.h"
#include "capture.h"

namespace mt {

// Polls cond every 2 ms until it holds or timeout_ms pass; returns its last value.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 10000);

// A stand-in for the raw CAN socket: a SOCK_SEQPACKET pair keeps the 16-byte
// records apart just as a raw CAN socket does. `service` goes to the service,
// the test reads and writes frames on `peer`.
struct StandIn {
    int service = -1;
    int peer = -1;
    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Every frame record queued on the peer, without waiting.
    std::vector<can_frame> read_frames();
    // Writes one record to the peer (blocking when the queue is full).
    void write_frame(const can_frame& frame);
    void close_peer();
};

// A frame record with identifier id and the given data bytes (dlc = size).
can_frame make_frame(canid_t id, const std::vector<uint8_t>& data);
// Identifier that this service's node (0x27) uses for a type and frame kind.
constexpr canid_t own_id(uint8_t type, uint8_t kind) { return can_id_make(0x27, type, kind); }
// n message bytes that differ from their neighbours: (i * 7 + seed) & 0xff.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1);
// The message carried by a run of frames, put together by the frame layout:
// a single frame's data; else the payload bytes after each sequence byte.
std::vector<uint8_t> payload_of(const std::vector<can_frame>& frames);

// Replaces can_clock_now with a clock that the test sets; counts its reads.
// The time is kept in an atomic, so the listener thread may read it.
struct FakeClock {
    static void install(int64_t start_us = 1000000000);
    static void uninstall();
    static void set_us(int64_t us);
    static void advance_ms(int64_t ms);
    static int64_t now_us();
    static long reads();
};

// Puts the one service context back to its load-time values, with fresh
// locks, and the bus fake back to its start (bus_fake::reset).
void reset_service_state();

// Base fixture: a fresh context, a stand-in socket, a log capture. Stops a
// listener that a test left running, restores the clock, and on failure
// prints what the service logged.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sets the service up over the stand-in socket, as its tests do.
    void attach();

    Capture cap;
    StandIn bus;

private:
    bool attached_ = false;
};

}  // namespace mt
