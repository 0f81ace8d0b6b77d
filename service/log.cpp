// Log lines: formatted whole into one buffer and written with a single write,
// so that lines from different threads never interleave.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "can_context.h"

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

extern "C" void mebrik_log(int fd, const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    mebrik_write_all(fd, line, len);
}

extern "C" void mebrik_log_errno(const char* what) {
    int err = errno;
    char msg[256];
    mebrik_log(2, "%s: %s", what, strerror_r(err, msg, sizeof msg));
    errno = err;
}
