// A stand-in for the message-bus bridge (mebrik_bridge.cpp), for the programs
// that link the service core without a bus: the unit tests, the service
// benchmark and the frame fuzzer. It defines the bridge operations that the
// core calls (Mebrik_command_Pub, Mebrik_telemetry_Pub, Mebrik_matched_peers,
// Mebrik_close). Every publish is counted and answered with the outcome the
// program chose; while recording, it is also kept (its bytes copied, so a
// sanitizer sees a length beyond the caller's buffer). The bus handle is a
// flag that the program raises and Mebrik_close lowers. Safe to use from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mebrik.h"

namespace bus_fake {

struct Publish {
    std::string topic;  // "Command" or "Telemetry"
    std::string dest;
    std::vector<uint8_t> data;  // the bytes passed (none for null data)
    uint16_t len;               // the length passed
};

// Back to the start: outcome MEBRIK_PUB_DELIVERED, recording on, no records,
// no handle, no close hook, all counts 0.
void reset();
// The outcome every later publish reports.
void set_outcome(mebrik_pub_status_t status, const std::string& error = "");
// Off: publishes are only counted, with no allocation (for benchmarks).
void set_recording(bool on);
// The publishes recorded since the last call, oldest first.
std::vector<Publish> take_publishes();
// Publishes since the last reset, recorded or not.
uint64_t publishes();

// As though Mebrik_init had joined the bus: Mebrik_close has a handle to release.
void open_handle();
bool handle_open();
// Handles that Mebrik_close released since the last reset.
int handles_closed();
// Runs inside Mebrik_close when it releases a handle (to look at the
// service's state at that point).
void on_close(std::function<void()> hook);

}  // namespace bus_fake
