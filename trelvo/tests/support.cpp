/*
 * Moves a test process into private namespaces, builds the handle settings the tests share,
 * records what callbacks deliver and runs other programs. The move replaces the process image
 * through exec, so a test program has to make it before it starts threads or participants. The
 * recorders hand out callbacks that write into the recorder under its mutex, while the test thread
 * waits or takes copies under the same mutex. Both ways of running a program go through one fork
 * helper, which puts the child into a process group of its own, and turn its exit into a number in
 * the same way.
 */
#include "support.h"

#include <dirent.h>

#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace trelvo_test {

namespace {
// Interfaces of this process's network namespace (sysfs shows the one it
// was mounted in, so ask the kernel).
std::vector<std::string> network_interfaces() {
    std::vector<std::string> out;
    if (struct if_nameindex* list = if_nameindex()) {
        // The kernel's list ends with an entry whose index is 0, not with a count.
        for (auto* p = list; p->if_index != 0; ++p) out.emplace_back(p->if_name);
        if_freenameindex(list);
    }
    return out;
}
}  // namespace

// Runs twice in a test's life. Without the mark it sets the mark and replaces itself with a shell
// inside new namespaces, which then executes the same program again; with the mark it only
// verifies that lo is the sole interface listed and returns.
void ensure_private_network(int argc, char** argv) {
    const char* mark = std::getenv("TRELVO_TEST_NETNS");
    if (mark != nullptr && std::strcmp(mark, "1") == 0) {
        for (const auto& ifname : network_interfaces()) {
            if (ifname != "lo") {
                std::fprintf(stderr,
                             "trelvo test: interface %s is visible; refusing to run off loopback\n",
                             ifname.c_str());
                std::exit(1);
            }
        }
        return;
    }
    // Set before the exec, which passes the environment on: without it the new process would
    // re-execute itself without end.
    setenv("TRELVO_TEST_NETNS", "1", 1);
    std::vector<char*> args;
    // A private /dev/shm too: Fast DDS's shared-memory segments of one test
    // never meet another's, and a test can list exactly what it left behind.
    static char unshare[] = "unshare", rn[] = "-rnm", sh[] = "sh", c[] = "-c",
                script[] =
                    "ip link set lo up && ip link set lo multicast on && "
                    "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$@\"";
    args.push_back(unshare);
    // Mapping the user to root (r) is what permits the script's ip and mount commands inside the
    // new network (n) and mount (m) namespaces.
    args.push_back(rn);
    args.push_back(sh);
    args.push_back(c);
    args.push_back(script);
    // The word after the script becomes the shell's $0. Without this one the program's path would
    // be taken for it and be missing from "$@".
    args.push_back(sh);
    static std::string self;
    char buf[4096];
    // readlink writes no terminating zero, so one byte of buf is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        self = buf;
        args.push_back(self.data());
    } else {
        args.push_back(argv[0]);
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // Returns only when the exec failed, so the lines after it are the error path.
    execvp("unshare", args.data());
    std::perror("trelvo test: execvp unshare");
    std::exit(1);
}

Trelvo::Config node(uint32_t domain, uint16_t lease_ms, std::string name, Trelvo::LogCallback log,
                    trelvo::DomainFrom from, std::map<std::string, std::string> announcement,
                    trelvo::Delivery delivery) {
    Trelvo::Config config;
    config.bus.domain = domain;
    config.bus.lease_ms = lease_ms;
    config.bus.name = std::move(name);
    config.bus.log = std::move(log);
    config.bus.from = from;
    config.bus.announcement = std::move(announcement);
    for (const char* topic : {"Command", "Telemetry", "Mebrik_Redundancy"}) {
        config.topics[topic] = Trelvo::Topic{options_of(topic), delivery};
    }
    return config;
}

trelvo::TopicOptions options_of(const std::string& topic) {
    if (topic == "Telemetry") return trelvo::TopicOptions::preset(trelvo::Preset::Latest);
    if (topic == "Mebrik_Redundancy") return trelvo::TopicOptions::preset(trelvo::Preset::Shallow);
    return trelvo::TopicOptions::preset(trelvo::Preset::Reliable);
}

trelvo::MessageCallback Collector::message_callback() {
    auto cb = callback();
    return [cb](const trelvo::Message& m) {
        // The wrapped callback takes the payload by non-const reference, which a const Message
        // cannot give; hence the copy.
        trelvo::Message copy = m;
        cb(copy.source, copy.dest, copy.kind, copy.correlation_id, copy.content_type, copy.payload);
    };
}

// The returned callback holds a pointer to this Collector, which must outlive every subscription
// that uses it.
Trelvo::DataCallback Collector::callback() {
    return [this](std::string source, std::string dest, std::string kind, std::string corr,
                  std::string ctype, std::vector<uint8_t>& payload) {
        std::lock_guard<std::mutex> lock(mu_);
        // The strings are the callback's own and are moved; the payload belongs to the caller and
        // is copied.
        got_.push_back(Received{std::move(source), std::move(dest), std::move(kind),
                                std::move(corr), std::move(ctype), payload});
        cv_.notify_all();
    };
}

bool Collector::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Nothing removes messages from got_, so n counts from the Collector's creation: after
    // wait_for(2), wait_for(3) waits for one more.
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
}

std::vector<Received> Collector::snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
}

std::size_t Collector::count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
}

Trelvo::LogCallback LogLines::callback() {
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
        std::cerr << "  log: " << line << std::endl;
    };
}

bool LogLines::contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> LogLines::lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

namespace {
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          int in_fd, int out_fd, int err_fd) {
    pid_t pid = fork();
    // The parent leaves here, with the child's pid or with -1 when fork failed.
    if (pid != 0) return pid;
    setpgid(0, 0);  // its own group, so terminate() reaches its children too
    // A negative descriptor means that the child keeps the parent's stream.
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // Closes the inherited pipe ends as well. A child still holding the write end of its own stdin
    // would never read end of file.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // putenv keeps the pointer it is given, so each string is duplicated and left allocated.
    for (const auto& kv : extra_env) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied
    // from the parent; 127 is the shell's status for a command not found.
    _exit(127);
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}
}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& stdin_data,
              const std::vector<std::string>& extra_env) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    int pid = spawn(argv, extra_env, in[0], out[1], err[1]);
    // The parent gives up the child's ends: while it held a write end itself, the reads below
    // would never come to end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Input is fed from a second thread because a child may fill its output pipes before it has
    // read all its input; a single thread would then block in write while the child blocks too.
    std::thread feeder([&] {
        std::size_t off = 0;
        while (off < stdin_data.size()) {
            ssize_t n = write(in[1], stdin_data.data() + off, stdin_data.size() - off);
            if (n <= 0) break;
            off += std::size_t(n);
        }
        // The child sees the end of its input only once this is closed.
        close(in[1]);
    });
    RunResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well: output may still be in the pipe, and the read that
            // returns 0 is what closes it.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    // poll ignores a negative descriptor, so the other stream goes on alone.
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
                }
            }
        }
    }
    feeder.join();
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = decode_status(st);
    return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int out[2];
    if (pipe(out) != 0) return;
    int devnull = open("/dev/null", O_RDONLY);
    // Stdin is /dev/null, so that the child cannot take the test's own input; stderr (-1) stays
    // the test's.
    pid_ = spawn(argv, extra_env, devnull, out[1], -1);
    close(devnull);
    close(out[1]);
    out_fd_ = out[0];
}

Child::~Child() {
    if (pid_ > 0) {
        terminate();
        wait(std::chrono::milliseconds(5000));
        // wait() sets pid_ to -1 once it has reaped the child, so a positive pid_ here means that
        // SIGTERM was not enough within 5 s.
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// lines_ is kept between calls, so n counts from the child's start and the result holds earlier
// lines too.
std::vector<std::string> Child::read_lines(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.size() < n && out_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t got = read(out_fd_, buf, sizeof buf);
        if (got <= 0) {
            // At end of file later calls return at once with what is there; an unfinished last
            // line stays in buf_ and is not returned.
            close(out_fd_);
            out_fd_ = -1;
            break;
        }
        buf_.append(buf, std::size_t(got));
        std::size_t nl;
        // A read can end in mid-line: "a\nb" yields the line a and leaves b in buf_ for the next
        // read.
        while ((nl = buf_.find('\n')) != std::string::npos) {
            lines_.push_back(buf_.substr(0, nl));
            buf_.erase(0, nl + 1);
        }
    }
    return lines_;
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Forgotten once reaped, since the system may give the number to another process that
            // terminate() or the destructor would then signal.
            pid_ = -1;
            return decode_status(st);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::terminate() {
    // The negative pid addresses the whole process group that spawn() set up.
    if (pid_ > 0) kill(-pid_, SIGTERM);
}

std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        // High half first: 0xa5 becomes "a5".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::set<std::string> shm_entries() {
    std::set<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

}  // namespace trelvo_test
