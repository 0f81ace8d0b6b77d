// The telemetry exchange: dispatch of complete messages, telemetry requests
// answered from the snapshot store or marked pending, responses, and control
// data forwarded to the message bus.
#include <pthread.h>
#include <string.h>

#include "bus_port.h"
#include "can_context.h"
#include "setting_values.h"

namespace {

constexpr uint8_t TELEMETRY_REQUEST = 0x01;
constexpr uint8_t TELEMETRY_RESPONSE = 0x02;
constexpr uint16_t CONTROL_MIN_LEN = 4;

// Keeps each response whole on the bus: a response sent from the bus
// callback's thread and one from the listener never interleave their frames.
pthread_mutex_t response_mutex = PTHREAD_MUTEX_INITIALIZER;

// What a lookup found.
enum class Lookup { Found, None, TooOld };

// Copies the snapshot out under the telemetry lock. When none is stored, or
// (for a request, at now_us) the stored one is older than the limit, and
// mark_pending is set, the pending mark is set in the same hold; *age_us
// then has the snapshot's age.
Lookup lookup_snapshot(uint8_t* buffer, uint64_t capacity, uint64_t* count, bool mark_pending,
                       int64_t now_us = 0, int64_t* age_us = nullptr) {
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    Lookup found = Lookup::Found;
    if (g_can_ctx.telemetry_len == 0) {
        found = Lookup::None;
    } else if (mark_pending && telemetry_too_old(g_can_ctx.telemetry_at_us, now_us,
                                                 g_can_ctx.telemetry_max_age_us)) {
        found = Lookup::TooOld;
        *age_us = now_us - g_can_ctx.telemetry_at_us;
    }
    if (found != Lookup::Found) {
        if (mark_pending && g_can_ctx.telemetry_pending == 0) {
            g_can_ctx.telemetry_pending = 1;
            g_can_ctx.telemetry_pending_since_us = now_us;
        }
        pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
        return found;
    }
    uint64_t n = capacity < g_can_ctx.telemetry_len ? capacity : g_can_ctx.telemetry_len;
    memcpy(buffer, g_can_ctx.telemetry_data, n);
    if (count != nullptr) *count = n;
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
    return found;
}

// Reads and clears the pending mark; *since_us gets the time of the first
// request that set it.
bool take_pending(int64_t* since_us) {
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    bool pending = g_can_ctx.telemetry_pending != 0;
    g_can_ctx.telemetry_pending = 0;
    *since_us = g_can_ctx.telemetry_pending_since_us;
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
    return pending;
}

// The response of send_telemetry_response; a reply written whole adds its
// latency from since_us (below 0: none to add) to the histogram.
void send_response(const uint8_t* data, uint64_t len, int64_t since_us);

// Answers a request read at read_us (below 0: not timed) from the snapshot,
// or marks it pending.
void answer_request(int64_t read_us);

// Forwards a control message on Command, counted, with its line.
void forward_control(const uint8_t* data, uint16_t len);

void process_telemetry_request(const uint8_t* data, uint16_t len) {
    LOG_TRAFFIC("[INFO] Processing telemetry request, data=0x%x, len=%u", data[0], len);
    if (data[0] != TELEMETRY_REQUEST || len != 1) return;
    can_stat_inc(g_can_ctx.stats.telemetry_req_count);
    g_can_ctx.requests.fetch_add(1, std::memory_order_relaxed);
    mebrik_gate_t gate = MEBRIK_GATE_OPEN;
    if (redundancy_enabled()) {
        bool stored = false, pending = false;
        can_telemetry_state(&stored, &pending);
        gate = redundancy_saw_request(stored);
    }
    if (gate != MEBRIK_GATE_OPEN) {  // seen, counted, not answered
        g_can_ctx.standby_requests.fetch_add(1, std::memory_order_relaxed);
        // A standby is silent; an active that cannot answer says why.
        if (gate != MEBRIK_GATE_STANDBY) {
            LOG_OUT("[WARN] Redundancy: telemetry request not answered (%s)",
                    redundancy_gate_reason(gate));
        }
        return;
    }
    answer_request(g_can_ctx.frame_read_us);
}

void answer_request(int64_t read_us) {
    uint8_t snapshot[CAN_MSG_BUF_SIZE];
    uint64_t count = 0;
    int64_t age_us = 0;
    switch (lookup_snapshot(snapshot, sizeof snapshot, &count, true, read_us, &age_us)) {
    case Lookup::Found:
        send_response(snapshot, count, read_us);
        return;
    case Lookup::None:
        g_can_ctx.requests_waited.fetch_add(1, std::memory_order_relaxed);
        LOG_OUT("[WARN] No telemetry data available, request pending");
        return;
    case Lookup::TooOld:
        g_can_ctx.requests_waited.fetch_add(1, std::memory_order_relaxed);
        LOG_OUT("[INFO] Telemetry request waits: snapshot is %lld ms old (limit %lld ms)",
                static_cast<long long>(age_us / 1000),
                static_cast<long long>(g_can_ctx.telemetry_max_age_us / 1000));
        return;
    }
}

void forward_command(const uint8_t* data, uint16_t len);

void process_telemetry_control(const uint8_t* data, uint16_t len) {
    LOG_TRAFFIC("[INFO] Processing telemetry control, len=%u", len);
    if (len < CONTROL_MIN_LEN) return;
    // With redundancy, the active notes it on the election topic first.
    mebrik_gate_t gate =
        redundancy_enabled() ? redundancy_saw_control(data, len) : MEBRIK_GATE_OPEN;
    if (gate != MEBRIK_GATE_OPEN) {  // seen, counted, not forwarded
        g_can_ctx.standby_controls.fetch_add(1, std::memory_order_relaxed);
        if (gate != MEBRIK_GATE_STANDBY) {
            LOG_OUT("[WARN] Redundancy: telemetry control not forwarded (%s)",
                    redundancy_gate_reason(gate));
        }
        return;
    }
    forward_control(data, len);
}

void forward_control(const uint8_t* data, uint16_t len) {
    can_stat_inc(g_can_ctx.stats.telemetry_ctrl_count);
    forward_command(data, len);
}

// Publishes control data as a command to the peer and counts and logs what
// became of it.
void forward_command(const uint8_t* data, uint16_t len) {
    mebrik_pub_result_t r = mebrik_bus_port().publish_command(data, mebrik_peer_name(), len);
    switch (r.status) {
    case MEBRIK_PUB_DELIVERED:
        g_can_ctx.control_forwarded.fetch_add(1, std::memory_order_relaxed);
        LOG_TRAFFIC("[INFO] Telemetry control forwarded via FastDDS");
        return;
    case MEBRIK_PUB_NO_SUBSCRIBER:
        g_can_ctx.control_no_subscriber.fetch_add(1, std::memory_order_relaxed);
        g_can_ctx.control_undelivered.fetch_add(1, std::memory_order_relaxed);
        LOG_OUT("[WARN] Telemetry control not delivered: no subscriber on Command");
        return;
    case MEBRIK_PUB_REFUSED:
        g_can_ctx.control_refused.fetch_add(1, std::memory_order_relaxed);
        break;
    case MEBRIK_PUB_FAILED:
        g_can_ctx.control_failed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    g_can_ctx.control_undelivered.fetch_add(1, std::memory_order_relaxed);
    LOG_ERR("[ERROR] Telemetry control not forwarded: %s", r.error);
}

}  // namespace

extern "C" bool telemetry_configure_max_age(const char* value) {
    if (value == nullptr) return true;
    int64_t us = 0;
    const char* why = time_span_parse(value, &us);
    if (why != nullptr) {
        mebrik_log_invalid_setting("MEBRIK_TELEMETRY_MAX_AGE", value, why);
        return false;
    }
    g_can_ctx.telemetry_max_age_us = us;
    g_can_ctx.time_requests = true;  // a snapshot's age is counted at the request's read
    LOG_OUT("[CONFIG] Telemetry max age: %lld ms", static_cast<long long>(us / 1000));
    return true;
}

bool telemetry_too_old(int64_t at_us, int64_t now_us, int64_t max_age_us) {
    return max_age_us > 0 && now_us - at_us > max_age_us;
}

void process_can_data(uint8_t type, const uint8_t* data, uint16_t len) {
    switch (type) {
    case SVC_TELEMETRY:
        process_telemetry_request(data, len);
        break;
    case SVC_TELEMETRY_CONTROL:
        process_telemetry_control(data, len);
        break;
    default:
        LOG_OUT("[WARN] Unknown service type: 0x%x", type);
        break;
    }
}

extern "C" void can_set_telemetry_data(const uint8_t* data, uint64_t len) {
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    uint64_t n = len < CAN_MSG_BUF_SIZE ? len : CAN_MSG_BUF_SIZE;
    if (n != 0) memcpy(g_can_ctx.telemetry_data, data, n);
    g_can_ctx.telemetry_len = n;
    g_can_ctx.telemetry_at_us = can_clock_now();
    g_can_ctx.snapshot_updates.fetch_add(1, std::memory_order_relaxed);
    LOG_TRAFFIC("[INFO] Telemetry data updated, size=%llu", static_cast<unsigned long long>(n));
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
}

extern "C" bool can_get_telemetry_data(uint8_t* buffer, uint64_t capacity, uint64_t* count) {
    return lookup_snapshot(buffer, capacity, count, false) == Lookup::Found;
}

extern "C" void can_telemetry_state(bool* stored, bool* pending) {
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    *stored = g_can_ctx.telemetry_len != 0;
    *pending = g_can_ctx.telemetry_pending != 0;
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
}

extern "C" bool can_take_telemetry_pending() {
    int64_t since_us = 0;
    return take_pending(&since_us);
}

extern "C" bool can_receive_snapshot(const uint8_t* data, uint64_t len) {
    if (data == nullptr || len == 0) return false;
    can_set_telemetry_data(data, len);
    // The snapshot is stored, so no request can set the mark any more (but
    // one that comes when even this one is older than the limit): a request
    // that set it before is answered here, exactly once.
    int64_t since_us = 0;
    if (!take_pending(&since_us)) return false;
    LOG_TRAFFIC("[INFO] Mebrik: Sending telemetry response (pending request)");
    send_response(data, len, since_us);
    return true;
}

extern "C" void send_telemetry_response(const uint8_t* data, uint64_t len) {
    send_response(data, len, -1);
}

extern "C" void can_answer_waiting_requests() {
    answer_request(g_can_ctx.time_requests ? can_clock_now() : -1);
}

extern "C" void can_forward_control(const uint8_t* data, uint16_t len) {
    forward_control(data, len);
}

namespace {

void send_response(const uint8_t* data, uint64_t len, int64_t since_us) {
    uint8_t response[CAN_MSG_BUF_SIZE];
    response[0] = TELEMETRY_RESPONSE;
    uint64_t n = len < CAN_MSG_BUF_SIZE - 1 ? len : CAN_MSG_BUF_SIZE - 1;
    if (n != 0) memcpy(response + 1, data, n);
    uint16_t total = static_cast<uint16_t>(n + 1);

    pthread_mutex_lock(&response_mutex);
    // Checked again at the last moment: a gateway that stood down or whose
    // lease ran out since the request was taken transmits nothing.
    const mebrik_gate_t gate = redundancy_gate();
    const bool gated = gate != MEBRIK_GATE_OPEN;
    int sent = gated ? 0
               : total <= CAN_MAX_SINGLE_LEN
                   ? can_send_single(SVC_TELEMETRY, response, static_cast<uint8_t>(total))
                   : can_send_multi(SVC_TELEMETRY, response, total);
    pthread_mutex_unlock(&response_mutex);
    if (gated) {
        // Only an active builds a response: it was taken, so it is said.
        LOG_OUT("[WARN] Redundancy: telemetry response not sent (%s)",
                redundancy_gate_reason(gate));
        return;
    }
    // A response whose frames did not all go out is a failure, said as one:
    // the sender has named the frame that failed, and nothing counts as sent.
    if (sent != 0) {
        g_can_ctx.replies_failed.fetch_add(1, std::memory_order_relaxed);
        LOG_ERR("[ERROR] Telemetry response not sent, data_len=%llu, total_len=%u",
                static_cast<unsigned long long>(n), total);
        return;
    }
    if (since_us >= 0) g_can_ctx.reply_latency.observe(can_clock_now() - since_us);
    g_can_ctx.replies.fetch_add(1, std::memory_order_relaxed);
    LOG_TRAFFIC("[INFO] Telemetry response sent, data_len=%llu, total_len=%u",
                static_cast<unsigned long long>(n), total);
}

}  // namespace
