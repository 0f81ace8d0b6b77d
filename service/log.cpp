// Log lines: each formatted whole and written with a single write, so that
// lines from different threads never interleave. A thread may hold its lines
// for a while (the listener does so for the lines of one frame) and write
// them together: still whole, in order, each on its own stream. When a
// stream is the journal, each line starts with its syslog priority ("<N>",
// sd-daemon(3)).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "can_context.h"
#include "log_escape.h"

namespace {

constexpr size_t LINE_MAX = 1024;   // longest line, newline included
constexpr size_t HELD_MAX = 16384;  // held bytes written at once at most

// Lines held by this thread: all for one stream, in the order they were logged.
struct HeldLines {
    int holding = 0;  // holds in force: they nest, the outermost release writes
    int fd = -1;
    size_t len = 0;
    char buf[HELD_MAX];
};
thread_local HeldLines held;

void write_held() {
    if (held.len != 0) mebrik_log_write(held.fd, held.buf, held.len);
    held.len = 0;
}

// Writes one finished line (newline included) now, or adds it to the held
// lines. A line for the other stream first writes what is held, so that
// lines keep their order also where both streams end up in one place.
void emit_line(int fd, const char* line, size_t len) {
    if (held.holding > 0 && held.len != 0 && (held.fd != fd || held.len + len > sizeof held.buf)) {
        write_held();
    }
    if (held.holding == 0 || len > sizeof held.buf) {
        mebrik_log_write(fd, line, len);
        return;
    }
    held.fd = fd;
    memcpy(held.buf + held.len, line, len);
    held.len += len;
}

// Whether fd 1 and fd 2 are the journal: written by mebrik_log_init before
// any other thread or signal handler runs, only read after that.
bool g_journal_stream[3] = {false, false, false};

// Priorities of the line tags (sd-daemon(3): 3 error, 4 warning, 5 notice, 6 info).
struct tag_priority {
    const char* tag;
    size_t len;
    char priority;
};
const tag_priority TAGS[] = {
    {"[ERROR] ", 8, '3'},  {"[WARN] ", 7, '4'}, {"[OK] ", 5, '5'},       {"[STATS] ", 8, '5'},
    {"[CONFIG] ", 9, '5'}, {"[INFO] ", 7, '6'}, {"[SUCCESS] ", 10, '6'}, {"[trelvo] ", 9, '6'},
};

}  // namespace

bool mebrik_journal_stream_is(const char* value, int fd) {
    if (value == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long dev = strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != ':') return false;
    const char* ino_text = end + 1;
    unsigned long long ino = strtoull(ino_text, &end, 10);
    if (errno != 0 || end == ino_text || *end != '\0') return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return st.st_dev == static_cast<dev_t>(dev) && st.st_ino == static_cast<ino_t>(ino);
}

extern "C" void mebrik_log_init() {
    const char* value = getenv("JOURNAL_STREAM");
    for (int fd = 1; fd <= 2; fd++) g_journal_stream[fd] = mebrik_journal_stream_is(value, fd);
}

char mebrik_log_priority(const char* line) {
    for (const tag_priority& t : TAGS) {
        if (strncmp(line, t.tag, t.len) == 0) return t.priority;
    }
    return '3';  // untagged: the perror form, "<call>: <system message>"
}

extern "C" size_t log_priority_prefix(int fd, const char* line, char* out) {
    if (fd < 1 || fd > 2 || !g_journal_stream[fd]) return 0;
    out[0] = '<';
    out[1] = mebrik_log_priority(line);
    out[2] = '>';
    return LOG_PRIORITY_PREFIX_LEN;
}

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

void (*mebrik_log_write)(int fd, const char* buf, size_t len) = mebrik_write_all;

void mebrik_log_hold() { held.holding++; }

void mebrik_log_release() {
    if (held.holding > 0 && --held.holding > 0) return;
    write_held();
}

int mebrik_log_level = MEBRIK_LOG_INFO;

extern "C" bool mebrik_log_set_level(const char* name) {
    static const struct {
        const char* name;
        int level;
    } LEVELS[] = {
        {"info", MEBRIK_LOG_INFO}, {"notice", MEBRIK_LOG_NOTICE}, {"warning", MEBRIK_LOG_WARNING}};
    for (const auto& l : LEVELS) {
        if (strcmp(name, l.name) == 0) {
            mebrik_log_level = l.level;
            return true;
        }
    }
    return false;
}

extern "C" void mebrik_log(int fd, const char* format, ...) {
    if (mebrik_log_level < MEBRIK_LOG_NOTICE && strncmp(format, "[WARN] ", 7) != 0 &&
        strncmp(format, "[ERROR] ", 8) != 0 && strncmp(format, "%s: %s", 6) != 0) {
        return;  // below the level: not even formatted
    }
    char line[LINE_MAX + LOG_PRIORITY_PREFIX_LEN];
    char* text = line + LOG_PRIORITY_PREFIX_LEN;  // room for the prefix before the text
    const size_t room = sizeof line - LOG_PRIORITY_PREFIX_LEN;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, room - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < room - 1 ? static_cast<size_t>(n) : room - 2;
    text[len++] = '\n';
    char prefix[LOG_PRIORITY_PREFIX_LEN];
    size_t p = log_priority_prefix(fd, text, prefix);
    memcpy(text - p, prefix, p);
    emit_line(fd, text - p, len + p);
}

void mebrik_log_line(int fd, const char* line, size_t len) { emit_line(fd, line, len); }

extern "C" void mebrik_log_invalid_setting(const char* variable, const char* value,
                                           const char* why) {
    char shown[1024];
    escape_control_chars(value, strlen(value), shown, sizeof shown);
    LOG_ERR("[ERROR] Invalid %s \"%s\": %s", variable, shown, why);
}

extern "C" void mebrik_log_errno(const char* what) {
    int err = errno;
    char msg[256];
    mebrik_log(2, "%s: %s", what, strerror_r(err, msg, sizeof msg));
    errno = err;
}
