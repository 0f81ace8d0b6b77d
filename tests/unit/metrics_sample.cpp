// Prints a rendering (the text format) of every family the endpoint can
// export, each figure filled, for promtool check metrics.
#include <stdio.h>

#include "metrics.h"

int main() {
    mebrik_metrics_t m{};
    m.interface = "can0";
    m.bus = "Mebrik_Service";
    m.version = "0.2.0";
    m.fastdds = "2.9.1";
    m.requests = 10;
    m.replies = 9;
    m.replies_failed = 1;
    m.requests_waited = 2;
    m.pending = true;
    for (size_t i = 0; i <= LATENCY_BUCKETS; i++) m.latency_counts[i] = i;
    m.latency_sum_us = 1234567;
    for (size_t i = 0; i < CAN_RX_CLASSES; i++) m.frames[i] = i + 1;
    m.frames_dropped = 3;
    m.have_snapshot = true;
    m.snapshot_age_s = 0.25;
    m.snapshot_bytes = 100;
    m.redundancy_role = 1;
    m.have_process = true;
    m.cpu_seconds = 1.5;
    m.start_time_seconds = 1.7e9;
    m.resident_bytes = 1 << 24;
    std::string text;
    mebrik_metrics_render(m, false, &text);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
