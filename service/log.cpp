// Log lines: each formatted whole and written with a single write, so that
// lines from different threads never interleave. A thread may hold its lines
// for a while (the listener does so for the frames of one read) and write
// them together: still whole, in order, each on its own stream.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "can_context.h"

namespace {

constexpr size_t LINE_MAX = 1024;     // longest line, newline included
constexpr size_t HELD_MAX = 16384;    // held bytes written at once at most

// Lines held by this thread: all for one stream, in the order they were logged.
struct HeldLines {
    bool holding = false;
    int fd = -1;
    size_t len = 0;
    char buf[HELD_MAX];
};
thread_local HeldLines held;

void write_held() {
    if (held.len != 0) mebrik_write_all(held.fd, held.buf, held.len);
    held.len = 0;
}

// Writes one finished line (newline included) now, or adds it to the held
// lines. A line for the other stream first writes what is held, so that
// lines keep their order also where both streams end up in one place.
void emit_line(int fd, const char* line, size_t len) {
    if (held.holding && held.len != 0 &&
        (held.fd != fd || held.len + len > sizeof held.buf)) {
        write_held();
    }
    if (!held.holding || len > sizeof held.buf) {
        mebrik_write_all(fd, line, len);
        return;
    }
    held.fd = fd;
    memcpy(held.buf + held.len, line, len);
    held.len += len;
}

}  // namespace

void mebrik_write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log stream
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

void mebrik_log_hold() { held.holding = true; }

void mebrik_log_release() {
    write_held();
    held.holding = false;
}

extern "C" void mebrik_log(int fd, const char* format, ...) {
    char line[LINE_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    emit_line(fd, line, len);
}

void mebrik_log_line(int fd, const char* line, size_t len) { emit_line(fd, line, len); }

extern "C" void mebrik_log_errno(const char* what) {
    int err = errno;
    char msg[256];
    mebrik_log(2, "%s: %s", what, strerror_r(err, msg, sizeof msg));
    errno = err;
}
