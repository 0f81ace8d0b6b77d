// The two bus legs, measured the same way for the service and for the raw
// Fast DDS baseline: a parent and a forked peer process, timestamps taken
// with the machine-wide monotonic clock and passed back over pipes.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include <vector>

#include "bench_util.h"

namespace buslegs {

// Reads exactly one int64 from fd, waiting at most timeout_ms; false on time-out.
inline bool read_i64(int fd, int64_t* v, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return read(fd, v, sizeof *v) == ssize_t(sizeof *v);
}

inline void write_i64(int fd, int64_t v) {
    ssize_t ignored = write(fd, &v, sizeof v);
    (void)ignored;
}

// Discards whatever is queued on fd.
inline void drain(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[256];
    while (poll(&p, 1, 0) > 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace buslegs
