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
#include "metrics.h"

constexpr size_t CAN_MAX_SINGLE_LEN = 8;      // largest single-frame message
constexpr size_t CAN_FRAME_PAYLOAD = 7;       // message bytes per start/middle frame
constexpr size_t CAN_MSG_BUF_SIZE = 1024;     // reassembly buffer and snapshot store
constexpr int64_t CAN_RX_TIMEOUT_MS = 10000;  // reassembly limit from the start frame
constexpr size_t CAN_IFNAME_MAX = 15;         // longest interface name (IFNAMSIZ - 1)

// Atomic 8-bit counter with relaxed ordering, wrapping from 255 to 0.
inline void can_stat_inc(uint8_t& counter) { __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED); }
inline uint8_t can_stat_get(const uint8_t& counter) {
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// One reassembly of a multi-frame message, as a value: no lock and no clock
// of its own (the caller holds the lock and passes the time, microseconds of
// the monotonic clock). Starts idle.
struct can_reassembly_t {
    uint8_t buf[CAN_MSG_BUF_SIZE]{};  // message being reassembled, then the whole message
    uint16_t len = 0;                 // bytes reassembled so far
    uint8_t type = 0;                 // service type of the message in progress
    uint8_t expected_seq = 0;         // sequence number of the next middle/end frame
    uint8_t active = 0;               // a reassembly is in progress
    int64_t start_us = 0;             // time of the start frame
    canid_t id = 0;                   // start frame's identifier, frame-kind bits cleared

    // Takes one received start, middle or end frame at time now_us (see
    // process_multi_frame for the results and lines). An expired message is
    // dropped first, with the timeout line.
    int take(const struct can_frame& frame, int64_t now_us);
    // True while a message is in progress whose start frame is more than
    // CAN_RX_TIMEOUT_MS old at now_us (exactly the limit is not yet a timeout).
    bool timed_out(int64_t now_us) const;
    // A time by which a message in progress has timed out (it may have up
    // to a millisecond earlier): the listener wakes for it.
    int64_t expires_at() const { return start_us + (CAN_RX_TIMEOUT_MS + 1) * 1000; }
    // Drops a timed-out message: "[WARN] Multi-frame reassembly timeout" and
    // reset(); returns whether it did.
    bool expire(int64_t now_us);
    // Back to idle: active, len and expected_seq cleared; the buffer, type,
    // identifier and start time are left as they are.
    void reset();
};

struct can_context_t {
    // Written by the main thread only while no other thread uses the socket.
    int fd = -1;                        // SocketCAN socket, -1 when none is open
    char ifname[CAN_IFNAME_MAX + 1]{};  // interface the socket is bound to

    // Atomic flags.
    std::atomic<bool> running{false};      // the listener thread is to keep running
    std::atomic<bool> device_lost{false};  // the interface vanished under the socket
    std::atomic<bool> link_down{false};    // the interface was down at start and is not up yet
    // Main thread only: the last can_device_init failed because the interface
    // exists and is not a CAN interface.
    bool not_can = false;

    // Never written after load.
    uint8_t node_addr = 0x27;  // own node address, bits 5+ of every identifier sent

    // Atomic counters (can_stat_inc / can_stat_get).
    can_stats_t stats{};
    // Atomic full counts (can_counters_t has their meaning).
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> control_forwarded{0};
    std::atomic<uint64_t> control_undelivered{0};
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<uint64_t> standby_requests{0};
    std::atomic<uint64_t> standby_controls{0};
    // Atomic: passes of the listener's loop completed (the watchdog's sign of life).
    std::atomic<uint64_t> listener_passes{0};
    // Atomic: the listener's longest wait for a frame, in microseconds (set
    // by the main thread, can_service_set_longest_wait; read every pass).
    std::atomic<int64_t> longest_wait_us{1000000};
    // Atomic flags of the listener's stop (can_listener_stop).
    std::atomic<bool> listener_waiting{false};  // in its wait or about to be: a stop signals it
    std::atomic<bool> listener_ended{false};    // the thread has left its loop
    // Atomic figures of the metrics endpoint (metrics.h), raised where they happen.
    std::atomic<uint64_t> frames[CAN_RX_CLASSES]{};  // frames received, by can_frame_class_t
    std::atomic<uint64_t> replies_failed{0};         // responses whose frames did not all go out
    std::atomic<uint64_t> requests_waited{0};  // requests marked pending (no snapshot, or too old)
    std::atomic<uint64_t> control_no_subscriber{
        0};                                    // of control_undelivered: written, nobody matched
    std::atomic<uint64_t> control_failed{0};   // of control_undelivered: the write failed
    std::atomic<uint64_t> control_refused{0};  // of control_undelivered: the library refused it
    std::atomic<uint64_t> reassembly_completed{0};
    std::atomic<uint64_t> reassembly_failed{0};    // frames reassembly refused
    std::atomic<uint64_t> reassembly_expired{0};   // messages dropped at the time limit
    std::atomic<uint64_t> reassembly_replaced{0};  // messages replaced before their end
    std::atomic<uint64_t> snapshot_updates{0};
    latency_histogram_t reply_latency;  // request read to last reply frame written
    // Listener thread only: when the batch of the frame being handled was
    // read (can_clock_now), the start of a reply's latency; -1 where
    // requests are not timed.
    int64_t frame_read_us = -1;
    // Set before the listener starts, never written after that: requests are
    // timed (the metrics endpoint or an age limit is on). Without it a
    // request costs no clock reading.
    bool time_requests = false;

    // Set before the listener starts, never written after that: the oldest
    // snapshot a request is answered with, in microseconds (0: any age).
    int64_t telemetry_max_age_us = 0;

    // Set before the socket is opened, never written after that.
    struct can_filter rx_filter[CAN_FILTER_MAX] {};  // the socket's receive filter
    size_t rx_filter_count = 0;                      // 0: no filter, every frame

    // Guarded by telemetry_mutex.
    uint8_t telemetry_data[CAN_MSG_BUF_SIZE]{};  // latest snapshot from the bus
    uint64_t telemetry_len = 0;                  // valid bytes in telemetry_data; 0 = none yet
    pthread_mutex_t telemetry_mutex{};           // guards the telemetry fields
    uint8_t telemetry_pending = 0;               // a request waits for the first snapshot
    int64_t telemetry_at_us = 0;                 // the snapshot's arrival (can_clock_now)
    int64_t telemetry_pending_since_us = 0;      // the first waiting request's frame read

    // Guarded by rx_mutex; used by the listener thread only.
    can_reassembly_t rx;         // the one reassembly of the interface
    pthread_mutex_t rx_mutex{};  // guards rx

    // Used by the main thread only.
    pthread_t listener_thread = 0;  // 0 when no listener runs
};

extern can_context_t g_can_ctx;

// Microseconds on the monotonic clock.
int64_t can_monotonic_us();
// The service's clock (can_monotonic_us): the reassembly's limit, a
// snapshot's age, a reply's latency. Tests replace it.
extern int64_t (*can_clock_now)();

// The time of one pass of the listener: can_clock_now, read once, when first
// asked, so that a pass that needs no time reads no clock (on a machine
// without a vDSO each reading is a system call). Used by one thread.
class can_pass_clock_t {
public:
    int64_t now() {
        if (!read_) {
            us_ = can_clock_now();
            read_ = true;
        }
        return us_;
    }

private:
    bool read_ = false;
    int64_t us_ = 0;
};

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
// not affected. Holds nest: lines are written at the release that matches
// the first hold.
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
// Opens the socket and binds it to the interface name; false after the
// failure's lines, with not_can set when the interface exists and is not CAN.
bool can_device_init(const char* name);
// The interface's state, as one SIOCGIFFLAGS on fd reads it: known when the
// call worked, then up (IFF_UP) and running (IFF_RUNNING: a vxcan whose peer
// is down is up but not running); stand_in when fd is no network socket (the
// unit tests' stand-in, ENOTTY).
struct CanLink {
    bool known = false;
    bool up = false;
    bool running = false;
    bool stand_in = false;
};
CanLink can_device_link(int fd, const char* name);
// While the interface is marked down (link_down), looks whether it is up now
// and, when it is, clears the mark and logs "[INFO] CAN interface <if> is up".
// The listener calls it once a pass.
void can_device_check_link();

// Protocol.
// Takes one received start, middle or end frame into the reassembly (rx.take
// under rx_mutex, at can_clock_now): id is the
// frame's whole identifier word, type and kind the service type and frame kind
// decoded from it, data and dlc its (8-byte) data field and data length. Returns the
// message length when an end frame completes the message (the bytes are in
// rx.buf), 0 when the frame was taken and more are awaited, -1 when it was
// refused. A start frame from any node begins a new message, replacing the one
// in progress (with "[WARN] Multi-frame message replaced before its end:
// type=0x<t>, <n> bytes lost"); a middle or end frame is taken only when its identifier, apart
// from the frame-kind bits, equals the start frame's (node, type and format
// flags alike).
int process_multi_frame(canid_t id, uint8_t type, uint8_t kind, const uint8_t* data, uint8_t dlc);
// The same at the pass's time.
int process_multi_frame(canid_t id, uint8_t type, uint8_t kind, const uint8_t* data, uint8_t dlc,
                        can_pass_clock_t& clock);
bool is_multi_frame_timeout();  // caller holds rx_mutex
void reset_multi_frame_state();
void reset_multi_frame_state_locked();  // caller holds rx_mutex
// The listener's sweep: under rx_mutex, expires a timed-out message (the
// clock is read only while one is in progress). Returns the expiry time of
// the message still in progress (expires_at), -1 when none is.
int64_t sweep_multi_frame(can_pass_clock_t& clock);
// Writes one frame record; rides out a full transmit queue (see can_protocol.cpp).
ssize_t can_write_frame(const struct can_frame* frame);
// The write(2) that can_write_frame makes on the socket, unless replaced (the
// frame fuzzer puts a stand-in here). Replaced only while no thread sends.
extern ssize_t (*can_socket_write)(int fd, const void* buf, size_t len);

// Listener.
void* background_listener_thread(void* arg);
// Decodes, logs and routes one received frame record (the listener's
// per-frame step), at the pass's time; the first form at a time of its own.
void can_handle_frame(const struct can_frame* frame);
void can_handle_frame(const struct can_frame* frame, can_pass_clock_t& clock);
// A frame on the redundancy group's CAN heartbeat identifier
// (MEBRIK_REDUNDANCY_CAN_ID) is the election's: taken, true; any other
// frame, false (at once when the setting is off). Listener thread.
bool redundancy_can_frame(const struct can_frame* frame);
// Installs (once) the signal that wakes the listener from its wait on a
// stop; false when it cannot be (a stop then waits for the wait's end).
bool can_listener_prepare_stop();
// Clears running, wakes the listener from its wait until the thread has
// ended, and joins it.
void can_listener_stop(pthread_t thread);

// Telemetry exchange.
void process_can_data(uint8_t type, const uint8_t* data, uint16_t len);
// The age rule: a snapshot that arrived at at_us is too old to answer a
// request at now_us when a limit is set (max_age_us above 0) and it is older
// than the limit (exactly the limit still answers). Pure.
bool telemetry_too_old(int64_t at_us, int64_t now_us, int64_t max_age_us);

// For tests and benchmarks: sets the service up over an already open socket
// (for instance one end of a socketpair) instead of opening a CAN interface.
void can_service_init_with_socket(int fd);
// For tests: puts the whole context back to its load-time values, with fresh
// locks. No other thread may use the service meanwhile.
void can_service_reset_context();
