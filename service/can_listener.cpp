// The receive listener: the one thread that reads the CAN bus, decodes each
// frame, routes it to reassembly or dispatch, and expires stale reassemblies.
#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "can_context.h"

namespace {

// One pass reads every frame already queued, up to these bounds, so that a
// busy bus does not overflow the socket's receive queue between passes.
constexpr int MAX_FRAMES_PER_PASS = 1024;
constexpr int64_t MAX_DRAIN_US = 50000;
constexpr int RX_BATCH = 32;  // frame records taken per read

// Reads and handles the frames queued on the socket, a batch of records per
// system call. Returns when none is left, a bound is reached, or a read fails.
void drain_socket(int fd) {
    // Only the listener thread drains, so the batch can live here.
    static struct can_frame frames[RX_BATCH];
    static struct iovec iov[RX_BATCH];
    static struct mmsghdr msgs[RX_BATCH];
    static bool prepared = false;
    if (!prepared) {
        for (int i = 0; i < RX_BATCH; i++) {
            iov[i] = {&frames[i], sizeof frames[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        prepared = true;
    }

    int64_t started = can_monotonic_us();
    int handled = 0;
    while (handled < MAX_FRAMES_PER_PASS) {
        int n = recvmmsg(fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == ENODEV) {
                // The interface was deleted: the kernel has unbound the socket
                // and nothing will ever arrive on it again.
                char msg[256];
                LOG_ERR("[ERROR] CAN interface %s is gone: read: %s", g_can_ctx.ifname,
                        strerror_r(errno, msg, sizeof msg));
                g_can_ctx.device_lost.store(true);
            }
            return;
        }
        for (int i = 0; i < n; i++) {
            // A short record is passed over; the rest of the batch is handled.
            if (msgs[i].msg_len == sizeof frames[i]) can_handle_frame(&frames[i]);
        }
        handled += n;
        if (n < RX_BATCH || can_monotonic_us() - started >= MAX_DRAIN_US) return;
    }
}

void sweep_reassembly() {
    pthread_mutex_lock(&g_can_ctx.rx_mutex);
    if (g_can_ctx.rx_active && is_multi_frame_timeout()) {
        LOG_OUT("[WARN] Multi-frame reassembly timeout");
        reset_multi_frame_state_locked();
    }
    pthread_mutex_unlock(&g_can_ctx.rx_mutex);
}

void background_listener() {
    LOG_OUT("[INFO] CAN background listener started");
    while (g_can_ctx.running.load()) {
        int fd = g_can_ctx.fd;
        if (fd < 0 || g_can_ctx.device_lost.load()) {
            sleep(1);
            continue;
        }

        fd_set readfds;
        FD_ZERO(&readfds);
        FD_SET(fd, &readfds);
        struct timeval timeout = {0, 100000};
        int ready = select(fd + 1, &readfds, nullptr, nullptr, &timeout);
        if (ready > 0 && FD_ISSET(fd, &readfds)) drain_socket(fd);

        sweep_reassembly();
        usleep(10000);
        g_can_ctx.listener_passes.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void can_handle_frame(const struct can_frame* frame) {
    if (frame->len > CAN_MAX_SINGLE_LEN) {
        LOG_OUT("[WARN] Invalid CAN frame dropped: len=%u", frame->len);
        return;
    }
    uint8_t type = (frame->can_id >> 2) & 0x7;
    uint8_t kind = frame->can_id & 0x3;
    LOG_OUT("[INFO] CAN received: type=0x%x, seq=%u, len=%u", type, kind, frame->len);

    if (kind == FRAME_SINGLE) {
        process_can_data(type, frame->data, frame->len);
        return;
    }
    int r = process_multi_frame(type, kind, frame->data, frame->len);
    if (r > 0) {
        LOG_OUT("[SUCCESS] Multi-frame reassembly completed: type=0x%x, bytes=%d", type, r);
        process_can_data(type, g_can_ctx.rx_buf, static_cast<uint16_t>(r));
    } else if (r == 0) {
        LOG_OUT("[INFO] Waiting for more multi-frame data, type=0x%x", type);
    } else {
        LOG_OUT("[ERROR] Multi-frame reassembly failed: type=0x%x", type);
    }
}

void* background_listener_thread(void*) {
    background_listener();
    return nullptr;
}
