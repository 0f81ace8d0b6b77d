// The service core's one way to the message bus.
//
// The core (the telemetry exchange, the election, the metrics and the
// lifecycle) reaches the bus only through the port handed to it at start
// (mebrik_set_bus_port): the bridge's (Mebrik_bus_port, mebrik_bridge.cpp)
// in the program, the fake's (bus_fake::port, testing/bus_fake.h) in the unit
// tests, the service benchmark and the frame fuzzer. Each implements every
// operation, so a stand-in that misses one does not compile. The bus calls
// the core the other way through the C-linkage operations of mebrik.h
// (telemetry_callback, redundancy_message).
//
// Until a port is handed over, the core has one that is on no bus: every
// publish fails with "not on the message bus", nothing is matched, nothing
// is announced and close does nothing.
//
// Threads: the port is set on the main thread before any other thread
// starts, and not changed while they run. Its operations are called from
// the listener (publish_command), the heartbeat thread and the listener
// (the election's), the metrics endpoint's thread and the main thread
// (matched_peers), and the main thread (close); each implementation is safe
// for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mebrik.h"

class BusPort {
public:
    virtual ~BusPort() = default;

    // Publishes len bytes of data to dest on "Command" (kind "command") and
    // says what became of them; logs nothing (the caller reports it).
    virtual mebrik_pub_result_t publish_command(const uint8_t* data, const std::string& dest,
                                                uint16_t len) = 0;
    // One election message on "Mebrik_Redundancy" (kind "heartbeat",
    // "leaving", ...; key the sender's key; text its body), addressed to this
    // gateway's own bus name; flush waits up to 200 ms for it to be
    // acknowledged. Logs nothing.
    virtual mebrik_pub_result_t publish_election(const char* kind, const char* key,
                                                 const char* text, bool flush) = 0;
    // The election writers matched by this gateway's election reader (its
    // own included); 0 off the bus.
    virtual size_t election_publishers() = 0;
    // Sets (an empty value removes) one pair of the participant's
    // announcement and announces it at once; false when it cannot be
    // announced or there is no bus. From one thread at a time.
    virtual bool announce(const std::string& key, const std::string& value) = 0;
    // True when a participant of this bus name is on the bus that does not
    // announce itself a member of this name's redundancy group.
    virtual bool namesake_outside_group() = 0;
    // Other participants' readers and writers matched now, and the outbox
    // (all zero off the bus).
    virtual void matched_peers(mebrik_peers_t* out) = 0;
    // Leaves the bus: after it, no bus thread runs service code. Nothing
    // when not on it.
    virtual void close() = 0;
};

// Hands the core its port (nullptr: back to the port on no bus). Main
// thread, before any other thread starts.
void mebrik_set_bus_port(BusPort* port);
// The port now; never null.
BusPort& mebrik_bus_port();
// The bridge's port (mebrik_bridge.cpp: only programs that link the bridge).
BusPort* Mebrik_bus_port();
