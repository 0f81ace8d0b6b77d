// Shared helpers of the trelvo tests: a private network namespace for every
// test process, and a collector for received messages.
#pragma once

#include <trelvo/Trelvo.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace trelvo_test {

// Re-executes the current program inside private namespaces (user, network
// with lo up and multicast on, mount with its own tmpfs on /dev/shm) unless it
// already runs in them, so no test can send traffic off loopback and no two
// test processes share Fast DDS segments. Aborts when it cannot.
void ensure_private_network(int argc, char** argv);

// The settings of a test handle: as Trelvo's constructor takes them, with
// mebrikd's topics ("Telemetry" keeps the latest per dest, "Mebrik_Redundancy"
// a short history, "Command" and the rest reliable), each subscription's
// callback run where delivery says.
Trelvo::Config node(uint32_t domain, uint16_t lease_ms, std::string name, Trelvo::LogCallback log,
                    trelvo::DomainFrom from = trelvo::DomainFrom::Environment,
                    std::map<std::string, std::string> announcement = {},
                    trelvo::Delivery delivery = trelvo::Delivery::OwnThread);

// The options of topic in node()'s table.
trelvo::TopicOptions options_of(const std::string& topic);

struct Received {
    std::string source, dest, kind, correlation_id, content_type;
    std::vector<uint8_t> payload;
};

class Collector {
public:
    Trelvo::DataCallback callback();
    // The same, for trelvo::Bus::subscribe.
    trelvo::MessageCallback message_callback();
    // Waits until at least n messages arrived; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<Received> snapshot();
    std::size_t count();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> got_;
};

// A log callback that keeps the lines (and echoes them to stderr for test
// output).
class LogLines {
public:
    Trelvo::LogCallback callback();
    bool contains(const std::string& needle);
    std::vector<std::string> lines();

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Runs a command (argv[0] looked up in PATH when it has no slash), feeding
// stdin_data; returns its exit status (or 128+signal) and collects stdout and
// stderr.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
              const std::vector<std::string>& extra_env = {});

// A child process running in the background with its stdout in a pipe.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~Child();
    // Reads stdout until n lines arrived or timeout; returns the lines so far.
    std::vector<std::string> read_lines(std::size_t n, std::chrono::milliseconds timeout);
    // Waits for exit; returns the status (or 128+signal), -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    int pid_ = -1;
    int out_fd_ = -1;
    std::string buf_;
    std::vector<std::string> lines_;
};

std::string hex(const std::vector<uint8_t>& v);

// The names in /dev/shm (Fast DDS's shared-memory segments and locks).
std::set<std::string> shm_entries();

}  // namespace trelvo_test
