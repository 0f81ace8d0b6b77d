// The service context record and the operations private to the service unit.
// Included by the service's own sources, its tests, fuzzers and benchmarks.
#pragma once

#include <linux/can.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "can_filter.h"
#include "can_id.h"
#include "mebrik.h"

constexpr size_t CAN_MAX_SINGLE_LEN = 8;     // largest single-frame message
constexpr size_t CAN_FRAME_PAYLOAD = 7;      // message bytes per start/middle frame
constexpr size_t CAN_MSG_BUF_SIZE = 1024;    // reassembly buffer and snapshot store
constexpr int64_t CAN_RX_TIMEOUT_MS = 10000; // reassembly limit from the start frame
constexpr size_t CAN_IFNAME_MAX = 15;        // longest interface name (IFNAMSIZ - 1)

// Atomic 8-bit counter with relaxed ordering, wrapping from 255 to 0.
inline void can_stat_inc(uint8_t& counter) {
    __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}
inline uint8_t can_stat_get(const uint8_t& counter) {
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

struct can_context_t {
    // Written by the main thread only while no other thread uses the socket.
    int fd = -1;                          // SocketCAN socket, -1 when none is open
    char ifname[CAN_IFNAME_MAX + 1]{};    // interface the socket is bound to

    // Atomic flags.
    std::atomic<bool> running{false};    // the listener thread is to keep running
    std::atomic<bool> device_lost{false};// the interface vanished under the socket

    // Never written after load.
    uint8_t node_addr = 0x27;             // own node address, bits 5+ of every identifier sent

    // Atomic counters (can_stat_inc / can_stat_get).
    can_stats_t stats{};
    // Atomic full counts (can_counters_t has their meaning).
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> control_forwarded{0};
    std::atomic<uint64_t> control_undelivered{0};
    std::atomic<uint64_t> frames_dropped{0};
    // Atomic: passes of the listener's loop completed (the watchdog's sign of life).
    std::atomic<uint64_t> listener_passes{0};

    // Set before the socket is opened, never written after that.
    struct can_filter rx_filter[CAN_FILTER_MAX]{};  // the socket's receive filter
    size_t rx_filter_count = 0;                     // 0: no filter, every frame

    // Guarded by telemetry_mutex.
    uint8_t telemetry_data[CAN_MSG_BUF_SIZE]{};  // latest snapshot from the bus
    uint64_t telemetry_len = 0;                  // valid bytes in telemetry_data; 0 = none yet
    pthread_mutex_t telemetry_mutex{};         // guards the three telemetry fields
    uint8_t telemetry_pending = 0;               // a request waits for the first snapshot

    // Guarded by rx_mutex; used by the listener thread only.
    uint8_t rx_buf[CAN_MSG_BUF_SIZE]{};  // message being reassembled, then the whole message
    uint16_t rx_len = 0;                 // bytes reassembled so far
    uint8_t rx_type = 0;                 // service type of the message in progress
    uint8_t rx_expected_seq = 0;         // sequence number of the next middle/end frame
    uint8_t rx_active = 0;               // a reassembly is in progress
    struct timeval rx_start{};         // monotonic time of the start frame
    canid_t rx_id = 0;                   // start frame's identifier, frame-kind bits cleared
    pthread_mutex_t rx_mutex{};        // guards the seven reassembly fields

    // Used by the main thread only.
    pthread_t listener_thread = 0;       // 0 when no listener runs
};

extern can_context_t g_can_ctx;

// Microseconds on the monotonic clock.
int64_t can_monotonic_us();
// Monotonic clock read by the reassembly; tests replace it.
extern void (*can_clock_now)(struct timeval* now);

// Writes buf whole to fd (one write unless the stream is short).
void mebrik_write_all(int fd, const char* buf, size_t len);
// Where finished log text goes: mebrik_write_all unless replaced (the frame
// fuzzer puts a sink here). Replaced only before any thread logs.
extern void (*mebrik_log_write)(int fd, const char* buf, size_t len);
// Writes a finished line (its newline included) as mebrik_log does.
void mebrik_log_line(int fd, const char* line, size_t len);
// From hold to release, the calling thread's log lines are collected and
// written together at release (or earlier, when a stream's run is full):
// each line whole, in order, on its own stream. Lines of other threads are
// not affected.
void mebrik_log_hold();
void mebrik_log_release();
// Holds the calling thread's lines for the life of the object.
struct MebrikLogHold {
    MebrikLogHold() { mebrik_log_hold(); }
    ~MebrikLogHold() { mebrik_log_release(); }
    MebrikLogHold(const MebrikLogHold&) = delete;
    MebrikLogHold& operator=(const MebrikLogHold&) = delete;
};
// True when value, a JOURNAL_STREAM of the form "<device>:<inode>" in decimal,
// names the file open on fd.
bool mebrik_journal_stream_is(const char* value, int fd);
// The syslog priority digit of a log line ('3' to '6'), from its tag.
char mebrik_log_priority(const char* line);

// Device.
bool can_device_init(const char* name);

// Protocol.
// Takes one received start, middle or end frame into the reassembly: id is the
// frame's whole identifier word, type and kind the service type and frame kind
// decoded from it, data and dlc its data field and data length. Returns the
// message length when an end frame completes the message (the bytes are in
// rx_buf), 0 when the frame was taken and more are awaited, -1 when it was
// refused. A start frame from any node begins a new message, replacing the one
// in progress; a middle or end frame is taken only when its identifier, apart
// from the frame-kind bits, equals the start frame's (node, type and format
// flags alike).
int process_multi_frame(canid_t id, uint8_t type, uint8_t kind, const uint8_t* data, uint8_t dlc);
bool is_multi_frame_timeout();
void reset_multi_frame_state();
void reset_multi_frame_state_locked();   // caller holds rx_mutex
// Writes one frame record; rides out a full transmit queue (see can_protocol.cpp).
ssize_t can_write_frame(const struct can_frame* frame);
// The write(2) that can_write_frame makes on the socket, unless replaced (the
// frame fuzzer puts a stand-in here). Replaced only while no thread sends.
extern ssize_t (*can_socket_write)(int fd, const void* buf, size_t len);

// Listener.
void* background_listener_thread(void* arg);
// Decodes, logs and routes one received frame record (the listener's per-frame step).
void can_handle_frame(const struct can_frame* frame);

// Telemetry exchange.
void process_can_data(uint8_t type, const uint8_t* data, uint16_t len);

// For tests and benchmarks: sets the service up over an already open socket
// (for instance one end of a socketpair) instead of opening a CAN interface.
void can_service_init_with_socket(int fd);
