// mebrikd: process entry. Answers --help and --version, chooses the CAN
// interface and its receive filter, installs the stop signals, brings the CAN
// service and the bus bridge up, runs the main loop (statistics, the service
// manager's status and watchdog) and takes everything down again in order.
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "bus_port.h"
#include <trelvo/escape.h>
#include <trelvo/setting.h>

#include "mebrik.h"
#include "metrics.h"
#include "stop_deadline.h"

#ifdef MEBRIK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#ifndef MEBRIK_PASS_MS
#define MEBRIK_PASS_MS 1000  // a test build may shorten the pass; nothing else can
#endif
#ifndef MEBRIK_VERSION
#define MEBRIK_VERSION "unknown"
#endif

namespace {

std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "g_running must be lock-free");

constexpr int STATUS_PERIOD = 30;
constexpr int64_t PASS_US = MEBRIK_PASS_MS * 1000LL;  // one pass of the main loop
constexpr int EXIT_CAN_INIT_FAILED = -1;              // reported by the system as 255
constexpr int EXIT_RUNTIME_FAILURE = 1;
// An invalid setting: starting again cannot help, so a service manager that
// knows the status (RestartPreventExitStatus=) leaves the unit failed.
constexpr int EXIT_BAD_SETTING = EX_CONFIG;  // 78
// How long the stop may take before the process ends without its last steps
// (the unit's TimeoutStopSec is 10 s; the CAN side's stop alone takes up to
// 2 s on a slow link).
constexpr auto STOP_BOUND = std::chrono::seconds(5);
// The step of the stop under way, for the line should it not finish.
std::atomic<const char*> g_stop_step{""};

const char USAGE[] =
    "Usage: mebrikd [INTERFACE]\n"
    "       mebrikd --help | --version\n"
    "Bridges the CAN interface INTERFACE (default: $CAN_DEV, else /dev/canfd0)\n"
    "and the message bus.\n"
    "\n"
    "Environment:\n"
    "  CAN_DEV                         the interface when none is given\n"
    "  CAN_FILTER                      receive filter, candump's <id>:<mask> and\n"
    "                                  <id>~<mask> items, comma-separated (hex)\n"
    "  MEBRIK_NAME                     this gateway's bus name (default\n"
    "                                  Mebrik_Service)\n"
    "  MEBRIK_PEER                     the addressee of its commands (default\n"
    "                                  Tovrel_Service)\n"
    "  TRELVO_DOMAIN_ID                DDS domain of the bus (default 0)\n"
    "  MEBRIK_REDUNDANCY               priority 1-255: one of an active/standby\n"
    "                                  group of gateways on this CAN bus\n"
    "  MEBRIK_REDUNDANCY_CAN_ID        identifier (3 hex digits, or 8 for 29-bit)\n"
    "                                  of the group's heartbeat on the CAN bus\n"
    "  FASTRTPS_DEFAULT_PROFILES_FILE  Fast DDS XML profiles (transports,\n"
    "                                  discovery, security)\n"
    "  MEBRIK_LOG_LEVEL                info (default), notice (no lines per\n"
    "                                  frame or snapshot) or warning\n"
    "  MEBRIK_TELEMETRY_MAX_AGE        oldest snapshot a request is answered\n"
    "                                  with (500ms, 3s, 2min; default: any)\n"
    "  MEBRIK_METRICS                  <address>:<port> (or :<port>, on\n"
    "                                  127.0.0.1) of the Prometheus endpoint\n"
    "\n"
    "See mebrikd(8).\n";

void signal_handler(int sig) {
    g_running.store(false);
    if (mebrik_log_level < MEBRIK_LOG_NOTICE) return;
    // Only async-signal-safe work: build the line by hand, one write.
    char line[64];
    const char head[] = "[INFO] Interrupt signal (";
    const char tail[] = ") received.\n";
    size_t n = log_priority_prefix(STDOUT_FILENO, head, line);
    for (size_t i = 0; i < sizeof head - 1; i++) line[n++] = head[i];
    char digits[12];
    size_t d = 0;
    unsigned value = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d > 0) line[n++] = digits[--d];
    for (size_t i = 0; i < sizeof tail - 1; i++) line[n++] = tail[i];
    int saved = errno;
    ssize_t ignored = write(STDOUT_FILENO, line, n);
    (void)ignored;
    errno = saved;
}

std::string get_can_device(int argc, char** argv) {
    if (argc > 1) return argv[1];
    const char* env = getenv("CAN_DEV");
    if (env != nullptr) return env;
    return "/dev/canfd0";
}

void print_stats() {
    can_stats_t* stats = can_service_get_stats();
    if (stats == nullptr) return;
    unsigned req = __atomic_load_n(&stats->telemetry_req_count, __ATOMIC_RELAXED);
    unsigned ctrl = __atomic_load_n(&stats->telemetry_ctrl_count, __ATOMIC_RELAXED);
    LOG_OUT("[STATS] TelemetryReq: %u, TelemetryCtrl: %u", req, ctrl);
}

// Tells the service manager how far start-up or shut-down has come (systemd's
// Type=notify): one datagram to $NOTIFY_SOCKET (a path, or "@name" for an
// abstract socket), sent without waiting, so that a manager that does not
// read its socket never holds the main thread (and with it the stop signals)
// up: a notice that finds the socket full is dropped, and said so once.
// Does nothing when the process was not started by a manager.
class Notifier {
public:
    void send(const char* state) {
        if (!opened_) open_socket();
        if (fd_ < 0) return;
        ssize_t n = ::send(fd_, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!full_warned_) LOG_OUT("[WARN] Service manager notice dropped: its socket is full");
            full_warned_ = true;
            return;
        }
        if (!failed_) mebrik_log_errno("send NOTIFY_SOCKET");
        failed_ = true;
    }

private:
    void open_socket() {
        opened_ = true;
        const char* path = getenv("NOTIFY_SOCKET");
        if (path == nullptr || path[0] == '\0') return;
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        size_t len = strlen(path);
        if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
            LOG_ERR("[ERROR] NOTIFY_SOCKET is no socket address: %s", path);
            return;
        }
        memcpy(addr.sun_path, path, len);
        if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminating NUL counted
        socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len +
                                                    (path[0] == '@' ? 0 : 1));
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            mebrik_log_errno("socket NOTIFY_SOCKET");
            return;
        }
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), addr_len) < 0) {
            mebrik_log_errno("connect NOTIFY_SOCKET");
            close(fd);
            return;
        }
        fd_ = fd;
    }

    bool opened_ = false;
    int fd_ = -1;
    bool full_warned_ = false;
    bool failed_ = false;
};
Notifier g_notifier;  // the main thread's only

void notify_manager(const char* state) { g_notifier.send(state); }

// The service manager's status line: the full counts and the matched peers.
// The redundancy role as the status line gives it ("" when off).
std::string redundancy_role() {
    char role[64];
    role[redundancy_status(role, sizeof role)] = '\0';
    return role;
}

void notify_status(const char* also) {
    can_counters_t c;
    can_service_get_counters(&c);
    mebrik_peers_t p;
    Mebrik_matched_peers(&p);
    std::string role = redundancy_role();
    char standby[256] = "";
    if (!role.empty()) {
        redundancy_figures_t r;
        redundancy_figures(&r);
        snprintf(standby, sizeof standby,
                 ", not answered as standby %" PRIu64 ", not forwarded %" PRIu64
                 ", lease lapses %" PRIu64 ", election messages ignored %" PRIu64
                 ", answered by replay %" PRIu64 ", control replayed %" PRIu64,
                 c.standby_requests, c.standby_controls, redundancy_lease_lapses(),
                 redundancy_ignored_messages(), r.replayed_requests, r.replayed_controls);
    }
    char state[640];
    snprintf(state, sizeof state,
             "%sSTATUS=%srequests %" PRIu64 ", replies %" PRIu64 ", control forwarded %" PRIu64
             ", not delivered %" PRIu64 "%s, frames dropped %" PRIu64
             "; matched: Command subscribers %" PRIu64 ", Telemetry subscribers %" PRIu64
             ", Telemetry publishers %" PRIu64,
             also, role.c_str(), c.requests, c.replies, c.control_forwarded, c.control_undelivered,
             standby, c.frames_dropped, p.command_subscribers, p.telemetry_subscribers,
             p.telemetry_publishers);
    notify_manager(state);
}

// The service manager's watchdog (WATCHDOG_USEC, systemd's WatchdogSec=): fed
// only while the listener thread shows it is alive. The main thread looks in
// slices of a sixth of the period: a ping goes out in every slice in which
// the listener completed a pass. The listener waits for a frame at most a
// slice (can_service_set_longest_wait), so a pass ends at least every slice
// and its handling; two pings are then never more than two slices and that
// handling (a third of the period, and a scheduling delay) apart, well
// inside half the period.
class Watchdog {
public:
    // Reads the manager's setting; disabled when there is none.
    Watchdog() {
#ifdef MEBRIK_HAVE_SYSTEMD
        uint64_t usec = 0;
        int rc = sd_watchdog_enabled(0, &usec);
        if (rc < 0) LOG_ERR("sd_watchdog_enabled: %s", strerror(-rc));
        if (rc > 0) period_us_ = usec;
#endif
    }

    // A period that the listener's pass cannot serve gets one warning.
    void warn_if_too_short() const {
        if (period_us_ != 0 && period_us_ < SHORTEST_PERIOD_US) {
            LOG_OUT(
                "[WARN] Watchdog period %llu ms is shorter than %llu ms, the shortest the CAN "
                "listener's pass can serve: the service manager may stop mebrikd while it works",
                static_cast<unsigned long long>(period_us_ / 1000),
                static_cast<unsigned long long>(SHORTEST_PERIOD_US / 1000));
        }
    }

    // The longest sleep between two looks: a sixth of the period, at most a pass.
    int64_t slice_us(int64_t pass_us) const {
        if (period_us_ == 0) return pass_us;
        int64_t slice = static_cast<int64_t>(period_us_ / 6);
        if (slice < 1000) slice = 1000;
        return slice < pass_us ? slice : pass_us;
    }

    // WATCHDOG=1 when the listener has completed a pass since the last feed.
    void feed() {
        if (period_us_ == 0) return;
        uint64_t passes = can_service_listener_passes();
        if (passes == fed_at_) return;
        fed_at_ = passes;
        notify_manager("WATCHDOG=1");
    }

private:
    // The listener's longest ordinary handling in a pass: a batch of frames,
    // a reply riding out a full transmit queue (100 ms) and the 10 ms pause
    // after a failed read, rounded up. A ping needs a completed pass in every
    // half period, with room for two such passes beside the slices.
    static constexpr uint64_t LISTENER_PASS_MAX_US = 250000;
    static constexpr uint64_t SHORTEST_PERIOD_US = 4 * LISTENER_PASS_MAX_US;  // 1 s

    uint64_t period_us_ = 0;  // 0: no watchdog
    uint64_t fed_at_ = 0;     // listener passes at the last feed
};

// Sleeps for us microseconds, resumed after a signal for the time left.
void sleep_us(int64_t us) {
    struct timespec left = {static_cast<time_t>(us / 1000000),
                            static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// One pass: a full pass length, resumed after a signal for the time left; in
// slices with a watchdog (Watchdog::slice_us), fed after each.
void sleep_one_pass(Watchdog& watchdog) {
    const int64_t slice_us = watchdog.slice_us(PASS_US);
    for (int64_t slept = 0; slept < PASS_US; slept += slice_us) {
        sleep_us(PASS_US - slept < slice_us ? PASS_US - slept : slice_us);
        watchdog.feed();
    }
}

void shut_down() {
    notify_manager("STOPPING=1");
    LOG_OUT("[INFO] Shutting down CAN Service...");
    StopDeadline deadline(STOP_BOUND, [] {
        LOG_ERR("[ERROR] Shutdown did not finish within %lld s (in %s); exiting without it",
                (long long)STOP_BOUND.count(), g_stop_step.load());
        _exit(EXIT_RUNTIME_FAILURE);
    });
    g_stop_step = "the metrics endpoint's stop";
    metrics_stop();
    g_stop_step = "the redundancy's stop";
    redundancy_stop();
    g_stop_step = "the CAN listener's stop";
    can_service_stop();
    g_stop_step = "the message bus's teardown";
    can_service_destroy();
}

}  // namespace

int main(int argc, char** argv) {
    mebrik_log_init();
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("mebrikd %s\nFast DDS %s\n", MEBRIK_VERSION, Mebrik_fastdds_version());
        return 0;
    }

    // The level applies from the first line on; a bad value is refused
    // with the other settings.
    const char* level = trelvo::setting_value("MEBRIK_LOG_LEVEL");
    const bool level_ok = level == nullptr || mebrik_log_set_level(level);

    LOG_OUT("[INFO] Mebrik Service Starting...");
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);

    std::string device = get_can_device(argc, argv);
    LOG_OUT("[CONFIG] Using CAN device: %s", device.c_str());
    // Every setting is checked before anything is opened.
    if (!level_ok) {
        LOG_ERR("[ERROR] Invalid MEBRIK_LOG_LEVEL: \"%s\" (info, notice or warning)",
                trelvo::escape(level).c_str());
        return EXIT_BAD_SETTING;
    }
    if (level != nullptr) LOG_OUT("[CONFIG] Log level: %s", level);
    if (!mebrik_names_from_env()) return EXIT_BAD_SETTING;
    const char* filter = trelvo::setting_value("CAN_FILTER");
    if (filter != nullptr && !can_service_set_filter(filter)) return EXIT_BAD_SETTING;
    if (!Mebrik_check_settings(0)) return EXIT_BAD_SETTING;

    if (!redundancy_configure(trelvo::setting_value("MEBRIK_REDUNDANCY"), device.c_str()))
        return EX_CONFIG;
    if (!redundancy_configure_can_id(trelvo::setting_value("MEBRIK_REDUNDANCY_CAN_ID"))) {
        return EXIT_BAD_SETTING;
    }
    if (!telemetry_configure_max_age(trelvo::setting_value("MEBRIK_TELEMETRY_MAX_AGE")))
        return EXIT_BAD_SETTING;
    // Last of the settings: its socket is bound and listening from here on.
    if (!metrics_configure(trelvo::setting_value("MEBRIK_METRICS"), MEBRIK_VERSION,
                           Mebrik_fastdds_version())) {
        return EXIT_BAD_SETTING;
    }

    // The core reaches the bus through the bridge from here on.
    mebrik_set_bus_port(Mebrik_bus_port());
    if (!can_service_init(device.c_str())) {
        LOG_ERR("[ERROR] Failed to initialize CAN service");
        metrics_stop();
        return can_service_wrong_interface() ? EXIT_BAD_SETTING : EXIT_CAN_INIT_FAILED;
    }

    try {
        Mebrik_init(0, mebrik_bus_name());
    } catch (const std::exception& e) {
        LOG_ERR("[ERROR] Failed to join the message bus: %s", e.what());
        shut_down();
        return EXIT_RUNTIME_FAILURE;
    }

    // The watchdog's slice bounds the listener's wait from its first pass on.
    Watchdog watchdog;
    can_service_set_longest_wait(static_cast<uint64_t>(watchdog.slice_us(PASS_US)));
    redundancy_start();
    can_service_start();
    if (!can_service_is_running()) {
        LOG_ERR("[ERROR] CAN listener not running, stopping");
        shut_down();
        return EXIT_RUNTIME_FAILURE;
    }
    if (!metrics_start()) {
        shut_down();
        return EXIT_RUNTIME_FAILURE;
    }
    LOG_OUT("[INFO] CAN Service started successfully");
    LOG_OUT("[INFO] Press Ctrl+C to stop");
    notify_status("READY=1\n");

    watchdog.warn_if_too_short();
    int passes = 0;
    bool device_lost = false;
    std::string role = redundancy_role();
    while (g_running.load()) {
        sleep_one_pass(watchdog);
        passes++;
        if (passes % STATUS_PERIOD == 0) {
            LOG_OUT("[INFO] Service running...");
            print_stats();
            notify_status("");
        } else if (redundancy_role() != role) {
            notify_status("");  // the manager's status shows the role as it changes
        }
        role = redundancy_role();
        if (can_service_device_lost()) {
            device_lost = true;
            break;
        }
    }

    shut_down();
    if (device_lost) return EXIT_RUNTIME_FAILURE;
    LOG_OUT("[INFO] CAN Service terminated successfully");
    return 0;
}
