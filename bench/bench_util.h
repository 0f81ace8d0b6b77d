// Helpers shared by the benchmark programs: a monotonic clock, pacing,
// percentiles, and the measurement lines that bench/report.py collects.
// Every figure is printed as one line "M <name> <value>" on standard output
// (or on the descriptor given to bench_out_fd), a latency distribution as
// one line "Q <name> <percent>:<us> ..."; nothing here judges a figure.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "can_id.h"

static int bench_out = 1;

static inline void bench_out_fd(int fd) { bench_out = fd; }

static inline int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline void sleep_ns(int64_t ns) {
    if (ns <= 0) return;
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static inline void emit(const char* name, double value) {
    char line[256];
    int n = snprintf(line, sizeof line, "M %s %.3f\n", name, value);
    if (n > 0) {
        ssize_t ignored = write(bench_out, line, (size_t)n);
        (void)ignored;
    }
}

static inline void emitf(double value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static inline void emitf(double value, const char* fmt, ...) {
    char name[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    emit(name, value);
}

static int cmp_i64(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y;
}

// The distribution of sorted nanoseconds v as one line for the pictures:
// "Q <prefix> <percent>:<us> ..." at 0, 1, ..., 99, 99.5, 99.9 and 100 %.
static inline void emit_quantiles(const char* prefix, const int64_t* v, size_t n) {
    static const double extra[] = {99.5, 99.9, 100.0};
    char line[4096];
    int len = snprintf(line, sizeof line, "Q %s", prefix);
    for (int k = 0; k < 103 && len > 0 && (size_t)len < sizeof line - 32; k++) {
        double pct = k < 100 ? (double)k : extra[k - 100];
        size_t i = (size_t)((double)(n - 1) * pct / 100.0);
        len +=
            snprintf(line + len, sizeof line - (size_t)len, " %g:%.3f", pct, (double)v[i] / 1000.0);
    }
    if (len <= 0 || (size_t)len >= sizeof line - 1) return;
    line[len++] = '\n';
    ssize_t ignored = write(bench_out, line, (size_t)len);
    (void)ignored;
}

// Sorts v and prints <prefix>.p50_us, .p99_us, .max_us (from nanoseconds),
// and its distribution (emit_quantiles).
static inline void emit_latency(const char* prefix, int64_t* v, size_t n) {
    if (n == 0) {
        emitf(0, "%s.count", prefix);
        return;
    }
    qsort(v, n, sizeof *v, cmp_i64);
    emit_quantiles(prefix, v, n);
    size_t i50 = (n - 1) * 50 / 100, i99 = (n - 1) * 99 / 100;
    emitf((double)v[i50] / 1000.0, "%s.p50_us", prefix);
    emitf((double)v[i99] / 1000.0, "%s.p99_us", prefix);
    emitf((double)v[n - 1] / 1000.0, "%s.max_us", prefix);
    emitf((double)n, "%s.count", prefix);
}

// A small deterministic generator for think times between requests, so that
// each request meets the responder at an unrelated moment of its cycle.
static inline uint32_t bench_rand(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// Frame identifiers of the service's node (0x27): telemetry (type 2) replies
// and requests, and a control (type 4) single frame.
#define BENCH_NODE 0x27
#define BENCH_ID_SINGLE can_id_make(BENCH_NODE, SVC_TELEMETRY, FRAME_SINGLE)
#define BENCH_ID_START can_id_make(BENCH_NODE, SVC_TELEMETRY, FRAME_START)
#define BENCH_ID_MIDDLE can_id_make(BENCH_NODE, SVC_TELEMETRY, FRAME_MIDDLE)
#define BENCH_ID_END can_id_make(BENCH_NODE, SVC_TELEMETRY, FRAME_END)
#define BENCH_ID_CONTROL can_id_make(BENCH_NODE, SVC_TELEMETRY_CONTROL, FRAME_SINGLE)

// Frames of a reply carrying a snapshot of len bytes (0x02 + snapshot).
static inline int reply_frames(int len) {
    int total = len + 1;
    if (total <= 8) return 1;
    return (total + 6) / 7;
}
