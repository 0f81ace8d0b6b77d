// What the metrics endpoint exports, and how it is rendered.
//
// The figures are raised where they happen, on the frame path too: each is
// an atomic counter (relaxed), and the reply latency a histogram of atomic
// bucket counts, so that raising one takes no lock, allocates nothing and
// formats nothing. Everything else (names, labels, text, the process's CPU
// and memory) is done at scrape time, on the endpoint's thread
// (metrics_server.cpp), from a copy of the figures (mebrik_metrics_gather).
//
// Names follow Prometheus's conventions: the mebrik_ prefix, _total on
// counters, base units (seconds, bytes), and the labels interface and bus on
// every series. docs/man/mebrikd.8 lists each metric with its meaning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The reply latency's buckets: upper bounds in microseconds, 50 us to 1 s
// (and +Inf after the last).
constexpr size_t LATENCY_BUCKETS = 14;
constexpr int64_t LATENCY_BOUNDS_US[LATENCY_BUCKETS] = {
    50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000};

// A histogram of durations: a count per bucket (not cumulative; the last is
// +Inf) and the sum. Any thread may observe; a reader copies the counts one
// by one, so a copy taken while one observation is under way may show it in
// its bucket and not yet in the sum.
struct latency_histogram_t {
    std::atomic<uint64_t> counts[LATENCY_BUCKETS + 1]{};
    std::atomic<uint64_t> sum_us{0};

    // One duration of us microseconds (below 0 counts as 0).
    void observe(int64_t us) {
        if (us < 0) us = 0;
        size_t i = 0;
        while (i < LATENCY_BUCKETS && us > LATENCY_BOUNDS_US[i]) i++;
        counts[i].fetch_add(1, std::memory_order_relaxed);
        sum_us.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
    }
};

// The kinds of frame received, in the order of mebrik_metrics_t::frames.
enum can_frame_class_t {
    CAN_RX_SINGLE = 0,
    CAN_RX_START,
    CAN_RX_MIDDLE,
    CAN_RX_END,
    CAN_RX_REMOTE,   // remote-request frames, dropped
    CAN_RX_INVALID,  // data length above 8, dropped
    CAN_RX_CLASSES,
};

// One copy of everything exported, taken at scrape time. Plain data.
struct mebrik_metrics_t {
    std::string interface;  // the label values
    std::string bus;
    std::string version;  // mebrikd's and Fast DDS's, for mebrik_build_info
    std::string fastdds;

    uint64_t requests, replies, replies_failed, requests_waited, standby_requests;
    bool pending;                                  // a request waits for a snapshot now
    uint64_t latency_counts[LATENCY_BUCKETS + 1];  // per bucket, not cumulative
    uint64_t latency_sum_us;
    uint64_t control_forwarded, control_no_subscriber, control_failed, control_refused,
        standby_controls;
    uint64_t frames[CAN_RX_CLASSES];
    uint64_t frames_dropped;
    uint64_t reassembly_completed, reassembly_failed, reassembly_expired, reassembly_replaced;
    uint64_t snapshot_updates;
    bool have_snapshot;
    double snapshot_age_s;
    uint64_t snapshot_bytes;
    uint64_t command_subscribers, telemetry_subscribers, telemetry_publishers;
    uint64_t outbox_messages, outbox_refused;
    int redundancy_role;  // 0 off, 1 standby, 2 active
    uint64_t takeovers, stand_downs, lease_lapses, ignored_messages;
    uint64_t replayed_requests, replayed_controls;  // by a takeover's replay
    // The process (from /proc/self; have_process false when it cannot be
    // read). The start time is the wall clock when the endpoint was set up.
    bool have_process;
    double cpu_seconds, start_time_seconds;
    uint64_t resident_bytes, virtual_bytes, open_fds, max_fds;
};

// Copies every figure now (the counters, the snapshot's age at now_us on the
// monotonic clock, the bus peers, the role, /proc/self). Any thread.
void mebrik_metrics_gather(mebrik_metrics_t* out, int64_t now_us);

// The text of one scrape into *out (replacing it): the Prometheus text
// exposition format 0.0.4, or OpenMetrics 1.0.0 (counters' families without
// _total, "# EOF" at the end) when openmetrics. Pure.
void mebrik_metrics_render(const mebrik_metrics_t& m, bool openmetrics, std::string* out);

// The content types of the two formats.
extern const char* const METRICS_TEXT_TYPE;
extern const char* const METRICS_OPENMETRICS_TYPE;
// Whether a scraper's Accept header asks for OpenMetrics (null: no header).
bool metrics_accepts_openmetrics(const char* accept);

// The endpoint (metrics_server.cpp), from the main thread. Takes
// MEBRIK_METRICS's value (nullptr or empty: off) with the other settings,
// before anything else is opened, and binds and listens on the address at
// once; version and fastdds are mebrik_build_info's labels. False after one
// "[ERROR] Invalid MEBRIK_METRICS \"<value>\": <why>" line for a value that is
// no address (setting_values.h) or an address that cannot be listened on.
bool metrics_configure(const char* value, const char* version, const char* fastdds);
// Starts serving on the endpoint's thread ("mebrik-metrics"); nothing when
// off. Logs "[CONFIG] Metrics endpoint: http://<address>:<port>/metrics";
// false after one [ERROR] line when it cannot start (nothing is left open).
bool metrics_start();
// Stops the thread and closes the socket; nothing when none runs.
void metrics_stop();
