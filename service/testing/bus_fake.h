// A stand-in for the message bus (bus_port.h), for the programs that link the
// service core without the bridge: the unit tests and the frame fuzzer.
// reset() hands the core this fake's port. Every command published is
// counted and answered with the outcome the program chose; while recording,
// it is also kept (its bytes copied, so a sanitizer sees a length beyond the
// caller's buffer). Nothing
// is matched or announced, and election messages reach nobody. The bus
// handle is a flag that the program raises and the port's close lowers.
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mebrik.h"

namespace bus_fake {

struct Publish {
    std::string topic;  // "Command"
    std::string dest;
    std::vector<uint8_t> data;  // the bytes passed (none for null data)
    uint16_t len;               // the length passed
};

// Hands the core this fake's port, and back to the start: outcome
// MEBRIK_PUB_DELIVERED, recording on, no records, no handle, no close hook,
// all counts 0.
void reset();
// The outcome every later publish reports.
void set_outcome(mebrik_pub_status_t status, const std::string& error = "");
// Off: publishes are only counted, with no allocation (for benchmarks).
void set_recording(bool on);
// The publishes recorded since the last call, oldest first.
std::vector<Publish> take_publishes();
// Publishes since the last reset, recorded or not.
uint64_t publishes();

// As though the bus had been joined: the port's close has a handle to release.
void open_handle();
bool handle_open();
// Handles that the port's close released since the last reset.
int handles_closed();
// Runs inside the port's close when it releases a handle (to look at the
// service's state at that point).
void on_close(std::function<void()> hook);

}  // namespace bus_fake
