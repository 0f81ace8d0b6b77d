// Values of settings, parsed without side effects: the metrics endpoint's
// address (MEBRIK_METRICS), a time span (MEBRIK_TELEMETRY_MAX_AGE) and the
// identifier of the redundancy heartbeat on CAN (MEBRIK_REDUNDANCY_CAN_ID).
// Each parser either fills its result or names why the text is refused, in
// words that fit after "Invalid <VARIABLE> \"<value>\": ". Pure: no I/O, no
// name lookup, no allocation.
#pragma once

#include <linux/can.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Where the endpoint listens: an IPv4 address or a bracketed IPv6 address,
// a colon and a port from 1 to 65535 in decimal ("127.0.0.1:9464",
// "[::1]:9464"); a bare ":<port>" is 127.0.0.1. Host names are refused (a
// name's address would depend on the resolver at start). On success fills
// *out (its family, address and port in network order) and returns nullptr;
// else returns the reason and leaves *out as it was.
const char* metrics_address_parse(const char* text, struct sockaddr_storage* out);

// The longest time span accepted (a day), so that every sum stays well
// inside 64 bits of microseconds.
constexpr int64_t TIME_SPAN_MAX_US = 86400LL * 1000000;

// A time span as systemd writes one (systemd.time(7)): one or more
// <number><unit> groups, optionally separated by spaces, added together
// ("500ms", "3s", "2min", "1min 30s", "1.5s"); a bare number is seconds.
// Units: us/usec, ms/msec, s/sec/second/seconds, m/min/minute/minutes,
// h/hr/hour/hours, d/day/days. A number has decimal digits, with at most
// six of them after a point. The span must be at least 1 ms and at most
// TIME_SPAN_MAX_US. On success sets *us (microseconds) and returns nullptr;
// else returns the reason and leaves *us as it was.
const char* time_span_parse(const char* text, int64_t* us);

// The identifier of a redundancy group's heartbeat on CAN, as cansend writes
// one: 3 hexadecimal digits for an 11-bit identifier (at most 7FF), 8 for a
// 29-bit one (at most 1FFFFFFF). Refused too: an identifier that this node
// reads or writes itself (the layout in can_id.h), that is service type 2 or
// 4 in bits 2-4 (the telemetry requests and replies, and the control data,
// of any node) or the node address `node` in bits 5 and up; and any value
// when in_group is false (no MEBRIK_REDUNDANCY: the heartbeat is a group's).
// On success sets *id (CAN_EFF_FLAG set for a 29-bit one) and returns
// nullptr; else returns the reason and leaves *id as it was.
const char* redundancy_can_id_parse(const char* text, bool in_group, uint8_t node, canid_t* id);
