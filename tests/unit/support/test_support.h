// Shared helpers of the service's unit tests: log capture, the stand-in CAN
// socket, the reassembly clock seam, frame builders, the recorded publishes of
// the bus seam, and the fixture that resets the one service context.
#pragma once

#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can_context.h"

namespace mt {

// Redirects fd 1 and fd 2 (where the service writes its lines with write(2))
// into two memory files while active. The contents can be read at any time,
// also while another thread is still writing.
class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void begin();  // starts afresh: earlier contents are discarded
    void end();    // puts fd 1 and fd 2 back; contents stay readable

    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    // Number of standard-output lines equal to line.
    int count_out(const std::string& line) const;
    // Number of standard-output lines starting with prefix.
    int count_out_prefix(const std::string& prefix) const;

private:
    int out_file_ = -1, err_file_ = -1;
    int saved_out_ = -1, saved_err_ = -1;
};

// Splits text into lines (the newline dropped).
std::vector<std::string> split_lines(const std::string& text);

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

// Records of the bus seam (support/bus_seam.cpp).
struct Publish {
    std::string topic;  // "Command" or "Telemetry"
    std::string dest;
    std::vector<uint8_t> data;
    uint16_t len;
};
std::vector<Publish> take_publishes();
// The outcome every later publish reports (MEBRIK_PUB_DELIVERED after
// reset_service_state()).
void set_publish_outcome(mebrik_pub_status_t status, const std::string& error = "");
int trelvo_handles_deleted();

// The steps that the bus bridge's telemetry callback takes for a snapshot:
// store it, take the pending mark, answer when it was set.
void deliver_snapshot(const std::vector<uint8_t>& snapshot);

// Puts the one service context back to its load-time values, with fresh
// locks, and the bus seam's publish outcome back to MEBRIK_PUB_DELIVERED.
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
