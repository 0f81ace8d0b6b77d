// The service context record and its lifecycle: init, start, stop, destroy.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "bus_port.h"
#include "can_context.h"
#include "trelvo/escape.h"

// Holds the one context that the listener thread, the send and reassembly code and the bus
// callback share, and takes it through its life. An init call comes first, because it creates the
// two mutexes the others lock. Start then launches the listener, which loops while running is
// true; stop clears that flag and joins the thread. Destroy stops the listener before it releases
// anything the thread uses.
can_context_t g_can_ctx;

static void setup_locks_and_state() {
    pthread_mutex_init(&g_can_ctx.telemetry_mutex, nullptr);
    pthread_mutex_init(&g_can_ctx.rx_mutex, nullptr);
    // A message left half assembled by an earlier run is discarded here, so later frames cannot
    // continue it.
    g_can_ctx.rx = can_reassembly_t{};
}

void can_service_reset_context() {
    // Every field back to its initialiser, the newest included; the old
    // locks are not destroyed (a test may have left one in any state).
    g_can_ctx.~can_context_t();
    // Rebuilt in place because the atomic members rule out plain assignment; the address stays the
    // same.
    new (&g_can_ctx) can_context_t();
    pthread_mutex_init(&g_can_ctx.telemetry_mutex, nullptr);
    pthread_mutex_init(&g_can_ctx.rx_mutex, nullptr);
}

extern "C" bool can_service_init(const char* device) {
    setup_locks_and_state();
    if (!can_device_init(device)) {
        LOG_ERR("[ERROR] CAN device init failed: %s", device);
        return false;
    }
    return true;
}

extern "C" bool can_service_wrong_interface() { return g_can_ctx.not_can; }

// Takes over an already open descriptor: can_service_destroy closes it.
void can_service_init_with_socket(int fd) {
    setup_locks_and_state();
    g_can_ctx.fd = fd;
}

extern "C" void can_service_start() {
    if (g_can_ctx.running.load()) {
        LOG_OUT("[WARN] CAN Service already running");
        return;
    }
    g_can_ctx.running.store(true);
    g_can_ctx.listener_ended.store(false);
    can_listener_prepare_stop();
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, background_listener_thread, nullptr);
    if (rc != 0) {
        LOG_ERR("[ERROR] Failed to create background listener thread");
        g_can_ctx.running.store(false);
        g_can_ctx.listener_thread = 0;
        return;
    }
    g_can_ctx.listener_thread = thread;
    LOG_OUT("[INFO] CAN Service started");
}

extern "C" void can_service_stop() {
    g_can_ctx.running.store(false);
    if (g_can_ctx.listener_thread != 0) {
        can_listener_stop(g_can_ctx.listener_thread);
        g_can_ctx.listener_thread = 0;
    }
    LOG_OUT("[INFO] CAN Service stopped");
}

extern "C" void can_service_destroy() {
    can_service_stop();
    // Until the bus handle is gone, the bus may still call telemetry_callback,
    // which uses the telemetry lock and the socket.
    mebrik_bus_port().close();
    pthread_mutex_destroy(&g_can_ctx.telemetry_mutex);
    pthread_mutex_destroy(&g_can_ctx.rx_mutex);
    if (g_can_ctx.fd >= 0) {
        close(g_can_ctx.fd);
        g_can_ctx.fd = -1;
    }
    LOG_OUT("[INFO] CAN Service destroyed");
}

extern "C" can_stats_t* can_service_get_stats() { return &g_can_ctx.stats; }

// Each counter is loaded separately, so the set is not one consistent snapshot while other threads
// are counting.
extern "C" void can_service_get_counters(can_counters_t* out) {
    out->requests = g_can_ctx.requests.load(std::memory_order_relaxed);
    out->replies = g_can_ctx.replies.load(std::memory_order_relaxed);
    out->control_forwarded = g_can_ctx.control_forwarded.load(std::memory_order_relaxed);
    out->control_undelivered = g_can_ctx.control_undelivered.load(std::memory_order_relaxed);
    out->frames_dropped = g_can_ctx.frames_dropped.load(std::memory_order_relaxed);
    out->standby_requests = g_can_ctx.standby_requests.load(std::memory_order_relaxed);
    out->standby_controls = g_can_ctx.standby_controls.load(std::memory_order_relaxed);
}

extern "C" void can_service_set_longest_wait(uint64_t us) {
    g_can_ctx.longest_wait_us.store(static_cast<int64_t>(us), std::memory_order_relaxed);
}

// Stands still while the listener has no socket or the device is lost, as those rounds skip the
// increment.
extern "C" uint64_t can_service_listener_passes() {
    return g_can_ctx.listener_passes.load(std::memory_order_relaxed);
}

extern "C" bool can_service_set_filter(const char* text) {
    std::string error;
    size_t count = can_filter_parse(text, g_can_ctx.rx_filter, CAN_FILTER_MAX, &error);
    if (count == 0) {
        LOG_ERR("[ERROR] Invalid CAN_FILTER item %s", trelvo::escape(error).c_str());
        return false;
    }
    g_can_ctx.rx_filter_count = count;
    LOG_OUT("[CONFIG] CAN receive filter: %s", text);
    return true;
}

extern "C" bool can_service_is_running() { return g_can_ctx.running.load(); }

extern "C" bool can_service_device_lost() { return g_can_ctx.device_lost.load(); }
