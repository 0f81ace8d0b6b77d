// mebrikd: process entry. Chooses the CAN interface, installs the stop
// signals, brings the CAN service and the bus bridge up, runs the main loop and
// takes everything down again in order.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "mebrik.h"

#ifdef MEBRIK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#ifndef MEBRIK_PASS_MS
#define MEBRIK_PASS_MS 1000  // a test build may shorten the pass; nothing else can
#endif

namespace {

std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "g_running must be lock-free");

const char* const BUS_NAME = "Mebrik_Service";  // must equal the service's servername
constexpr int STATUS_PERIOD = 30;
constexpr int EXIT_CAN_INIT_FAILED = -1;  // reported by the system as 255
constexpr int EXIT_RUNTIME_FAILURE = 1;

void signal_handler(int sig) {
    // Only async-signal-safe work: build the line by hand, one write.
    char line[64];
    const char head[] = "[INFO] Interrupt signal (";
    const char tail[] = ") received.\n";
    size_t n = 0;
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
    g_running.store(false);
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
// Type=notify). Does nothing when the process was not started by one.
void notify_manager(const char* state) {
#ifdef MEBRIK_HAVE_SYSTEMD
    int rc = sd_notify(0, state);
    if (rc < 0) LOG_ERR("sd_notify: %s", strerror(-rc));
#else
    (void)state;
#endif
}

// One pass: a full pass length, resumed after a signal for the time left.
void sleep_one_pass() {
    struct timespec left = {MEBRIK_PASS_MS / 1000, (MEBRIK_PASS_MS % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void shut_down() {
    notify_manager("STOPPING=1");
    LOG_OUT("[INFO] Shutting down CAN Service...");
    can_service_stop();
    can_service_destroy();
}

}  // namespace

int main(int argc, char** argv) {
    LOG_OUT("[INFO] Mebrik Service Starting...");
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);

    std::string device = get_can_device(argc, argv);
    LOG_OUT("[CONFIG] Using CAN device: %s", device.c_str());

    if (!can_service_init(device.c_str())) {
        LOG_ERR("[ERROR] Failed to initialize CAN service");
        return EXIT_CAN_INIT_FAILED;
    }

    try {
        Mebrik_init(0, BUS_NAME);
    } catch (const std::exception& e) {
        LOG_ERR("[ERROR] Failed to join the message bus: %s", e.what());
        shut_down();
        return EXIT_RUNTIME_FAILURE;
    }

    can_service_start();
    if (!can_service_is_running()) {
        LOG_ERR("[ERROR] CAN listener not running, stopping");
        shut_down();
        return EXIT_RUNTIME_FAILURE;
    }
    LOG_OUT("[INFO] CAN Service started successfully");
    LOG_OUT("[INFO] Press Ctrl+C to stop");
    notify_manager("READY=1");

    int passes = 0;
    bool device_lost = false;
    while (g_running.load()) {
        sleep_one_pass();
        passes++;
        if (passes % STATUS_PERIOD == 0) {
            LOG_OUT("[INFO] Service running...");
            print_stats();
        }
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
