// The CAN frame protocol: single frames, segmentation into numbered 7-byte
// frames, and reassembly with identifier and sequence checks and a time limit
// (the identifier layout itself is can_id.h).
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "can_context.h"

namespace {

// A quarter of a frame's time on a 1 Mbit/s bus, so that a full transmit
// queue is written again soon after the bus took a frame.
constexpr useconds_t TX_RETRY_PAUSE_US = 30;
constexpr int64_t TX_STALL_LIMIT_US = 100000;  // give up when nothing went out for this long

canid_t make_id(uint8_t type, uint8_t kind) { return can_id_make(g_can_ctx.node_addr, type, kind); }

// One frame of a multi-frame message: the sequence byte, then n message bytes.
bool write_segment(uint8_t type, uint8_t kind, uint16_t seq, const uint8_t* bytes, size_t n) {
    struct can_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.can_id = make_id(type, kind);
    frame.len = static_cast<uint8_t>(n + 1);
    frame.data[0] = static_cast<uint8_t>(seq);
    memcpy(frame.data + 1, bytes, n);
    return can_write_frame(&frame) == sizeof frame;
}

}  // namespace

int64_t can_monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t (*can_clock_now)() = can_monotonic_us;

ssize_t (*can_socket_write)(int fd, const void* buf, size_t len) = write;

ssize_t can_write_frame(const struct can_frame* frame) {
    int64_t stalled_since = -1;
    for (;;) {
        ssize_t n = can_socket_write(g_can_ctx.fd, frame, sizeof *frame);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != ENOBUFS && errno != EAGAIN) return n;
        // The transmit queue is full: wait for the bus to take a frame.
        int64_t now = can_monotonic_us();
        if (stalled_since < 0) stalled_since = now;
        if (now - stalled_since >= TX_STALL_LIMIT_US) return n;
        usleep(TX_RETRY_PAUSE_US);
        errno = ENOBUFS;
    }
}

extern "C" int can_send_single(uint8_t type, const uint8_t* data, uint8_t len) {
    if (len > CAN_MAX_SINGLE_LEN || g_can_ctx.fd < 0) return -1;

    struct can_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.can_id = make_id(type, FRAME_SINGLE);
    frame.len = len;
    if (data != nullptr && len != 0) memcpy(frame.data, data, len);

    if (can_write_frame(&frame) != sizeof frame) {
        char msg[256];
        LOG_ERR("[ERROR] CAN send failed: %s", strerror_r(errno, msg, sizeof msg));
        return -1;
    }
    if (type == SVC_TELEMETRY) can_stat_inc(g_can_ctx.stats.tlm_single_sent);
    LOG_TRAFFIC("[INFO] CAN single frame sent: type=0x%x, len=%u", type, len);
    return 0;
}

extern "C" int can_send_multi(uint8_t type, const uint8_t* data, uint16_t len) {
    if (len <= CAN_MAX_SINGLE_LEN || g_can_ctx.fd < 0) return -1;

    if (!write_segment(type, FRAME_START, 0, data, CAN_FRAME_PAYLOAD)) {
        LOG_ERR("[ERROR] Failed to send start frame");
        return -1;
    }
    uint16_t remaining = len - CAN_FRAME_PAYLOAD;
    uint16_t seq = 1;

    while (remaining > CAN_FRAME_PAYLOAD) {
        if (!write_segment(type, FRAME_MIDDLE, seq, data + CAN_FRAME_PAYLOAD * seq,
                           CAN_FRAME_PAYLOAD)) {
            LOG_ERR("[ERROR] Failed to send middle frame %u", seq);
            return -1;
        }
        remaining -= CAN_FRAME_PAYLOAD;
        seq++;
    }

    if (!write_segment(type, FRAME_END, seq, data + CAN_FRAME_PAYLOAD * seq, remaining)) {
        LOG_ERR("[ERROR] Failed to send end frame");
        return -1;
    }

    if (type == SVC_TELEMETRY) can_stat_inc(g_can_ctx.stats.tlm_multi_sent);
    LOG_TRAFFIC("[INFO] Multi-frame sent: %u bytes in %u frames, type=0x%x", len, seq + 1u, type);
    return 0;
}

bool can_reassembly_t::timed_out(int64_t now_us) const {
    // Seconds and microseconds apart, the microseconds' difference cut to
    // whole milliseconds (toward zero), as the limit is stated.
    const int64_t elapsed_ms = (now_us / 1000000 - start_us / 1000000) * 1000 +
                               (now_us % 1000000 - start_us % 1000000) / 1000;
    return active && elapsed_ms > CAN_RX_TIMEOUT_MS;
}

void can_reassembly_t::reset() {
    active = 0;
    len = 0;
    expected_seq = 0;
}

bool can_reassembly_t::expire(int64_t now_us) {
    if (!timed_out(now_us)) return false;
    g_can_ctx.reassembly_expired.fetch_add(1, std::memory_order_relaxed);
    LOG_OUT("[WARN] Multi-frame reassembly timeout");
    reset();
    return true;
}

int can_reassembly_t::take(const struct can_frame& frame, int64_t now_us) {
    const uint8_t kind = can_id_kind(frame.can_id);
    const uint8_t dlc = frame.len;
    const uint8_t* data = frame.data;
    if (dlc > CAN_MAX_SINGLE_LEN) return -1;  // not a classic frame: never touch the state

    // The expired message is gone; a start frame still begins the next one.
    if (expire(now_us) && kind != FRAME_START) return -1;

    if (kind == FRAME_START) {
        if (active) {
            g_can_ctx.reassembly_replaced.fetch_add(1, std::memory_order_relaxed);
            LOG_OUT("[WARN] Multi-frame message replaced before its end: type=0x%x, %u bytes lost",
                    type, len);
        }
        active = 1;
        id = can_id_message(frame.can_id);
        type = can_id_type(frame.can_id);
        expected_seq = 1;
        len = 0;
        start_us = now_us;
        if (dlc >= 2) {
            memcpy(buf, data + 1, dlc - 1);
            len = dlc - 1;
        }
        return 0;
    }

    // A middle or end frame belongs to the message in progress only when it
    // comes with its start frame's identifier: the same node, service type and
    // format flags. Any other is refused, as a frame of another type would be
    // (the type bits are part of the comparison).
    if (!active || can_id_message(frame.can_id) != id) return -1;

    if (data[0] != expected_seq) {
        LOG_OUT("[WARN] Multi-frame sequence mismatch: expected=%u, received=%u", expected_seq,
                data[0]);
        reset();
        return -1;
    }

    if (dlc >= 2) {
        size_t add = dlc - 1u;
        if (len + add > CAN_MSG_BUF_SIZE) {
            LOG_OUT("[WARN] Multi-frame message exceeds %zu bytes, dropped", CAN_MSG_BUF_SIZE);
            reset();
            return -1;
        }
        memcpy(buf + len, data + 1, add);
        len = static_cast<uint16_t>(len + add);
    }
    expected_seq++;

    if (kind == FRAME_END) {
        active = 0;
        return len;
    }
    return 0;
}

bool is_multi_frame_timeout() { return g_can_ctx.rx.timed_out(can_clock_now()); }

void reset_multi_frame_state_locked() { g_can_ctx.rx.reset(); }

void reset_multi_frame_state() {
    pthread_mutex_lock(&g_can_ctx.rx_mutex);
    reset_multi_frame_state_locked();
    pthread_mutex_unlock(&g_can_ctx.rx_mutex);
}

int64_t sweep_multi_frame(can_pass_clock_t& clock) {
    int64_t expires = -1;
    pthread_mutex_lock(&g_can_ctx.rx_mutex);
    if (g_can_ctx.rx.active) {
        g_can_ctx.rx.expire(clock.now());
        if (g_can_ctx.rx.active) expires = g_can_ctx.rx.expires_at();
    }
    pthread_mutex_unlock(&g_can_ctx.rx_mutex);
    return expires;
}

int process_multi_frame(canid_t id, uint8_t type, uint8_t kind, const uint8_t* data, uint8_t dlc) {
    can_pass_clock_t clock;
    return process_multi_frame(id, type, kind, data, dlc, clock);
}

int process_multi_frame(canid_t id, uint8_t, uint8_t, const uint8_t* data, uint8_t dlc,
                        can_pass_clock_t& clock) {
    // The frame as received; type and kind are decoded from id again.
    struct can_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.can_id = id;
    frame.len = dlc;
    memcpy(frame.data, data, sizeof frame.data);  // the whole data field: data[0] counts at dlc 0
    const int64_t now = clock.now();
    pthread_mutex_lock(&g_can_ctx.rx_mutex);
    int result = g_can_ctx.rx.take(frame, now);
    pthread_mutex_unlock(&g_can_ctx.rx_mutex);
    return result;
}
