// Capture of what a program writes to its standard output and error with
// write(2): the service's log lines, the bus library's lines. Shared by the
// unit tests and the bridge's test.
#pragma once

#include <string>
#include <vector>

namespace mt {

// Redirects fd 1 and fd 2 (where the service writes its lines with write(2))
// into two memory files while active. The contents can be read at any time,
// also while another thread is still writing.
class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void begin();  // starts afresh: earlier contents are discarded
    void end();    // puts fd 1 and fd 2 back; contents stay readable

    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    // Number of standard-output lines equal to line.
    int count_out(const std::string& line) const;
    // Number of standard-output lines starting with prefix.
    int count_out_prefix(const std::string& prefix) const;

private:
    int out_file_ = -1, err_file_ = -1;
    int saved_out_ = -1, saved_err_ = -1;
};

// Splits text into lines (the newline dropped).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace mt
