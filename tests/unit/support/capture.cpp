/*
 * Swaps fd 1 and fd 2 for two memory files and later puts them back, so that what the process
 * writes there can be read as text or as lines. A non-negative saved_out_ marks a running capture;
 * begin() ends such a capture before it starts a new one. The files outlive end(), which keeps the
 * contents readable until the next begin() or the destructor. While a capture runs, two globals
 * hold its error file and the real stderr for the sanitizer's death callback.
 */
#include "capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace mt {

namespace {

// pread keeps its own offset, so reading does not move the one shared with the writers. Without a
// file the text is empty.
std::string read_whole(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

int count_equal(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += (l == line);
    return n;
}

// Where a sanitizer's report goes while a capture holds fd 2: when the
// sanitizer ends the process, what it wrote into the capture is copied out.
int death_err_file = -1;
int death_saved_err = -1;

void copy_capture_out_on_death() {
    if (death_err_file < 0 || death_saved_err < 0) return;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = pread(death_err_file, buf, sizeof buf, off)) > 0; off += n) {
        if (write(death_saved_err, buf, static_cast<size_t>(n)) < 0) break;
    }
}

}  // namespace

// Provided by the sanitizer runtimes; absent (null) in a plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

Capture::~Capture() {
    end();
    if (out_file_ >= 0) close(out_file_);
    if (err_file_ >= 0) close(err_file_);
}

void Capture::begin() {
    end();
    if (out_file_ >= 0) close(out_file_);
    if (err_file_ >= 0) close(err_file_);
    out_file_ = memfd_create("captured-stdout", 0);
    err_file_ = memfd_create("captured-stderr", 0);
    // Appending: writes of several threads then never land on the same offset.
    fcntl(out_file_, F_SETFL, O_APPEND);
    fcntl(err_file_, F_SETFL, O_APPEND);
    // Text buffered before the capture must reach the old descriptors first, or it would turn up
    // in the capture.
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(out_file_, 1);
    dup2(err_file_, 2);
    death_err_file = err_file_;
    death_saved_err = saved_err_;
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(copy_capture_out_on_death);
}

void Capture::end() {
    // Makes a second end(), or one without begin(), do nothing.
    if (saved_out_ < 0) return;
    // Another Capture may have registered itself since; its entry is left alone.
    if (death_saved_err == saved_err_) death_err_file = death_saved_err = -1;
    // Flushed while fd 1 and fd 2 still point at the files, so buffered text lands in the capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
}

std::string Capture::out() const { return read_whole(out_file_); }
std::string Capture::err() const { return read_whole(err_file_); }
std::vector<std::string> Capture::out_lines() const { return split_lines(out()); }
std::vector<std::string> Capture::err_lines() const { return split_lines(err()); }
int Capture::count_out(const std::string& line) const { return count_equal(out_lines(), line); }
int Capture::count_out_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : out_lines()) n += (l.compare(0, prefix.size(), prefix) == 0);
    return n;
}

// A final newline adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace mt
