// The receive listener: the one thread that reads the CAN bus, decodes each
// frame, routes it to reassembly or dispatch, and expires stale reassemblies.
#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "can_context.h"

namespace {

// One pass reads every frame already queued, up to these bounds, so that a
// busy bus does not overflow the socket's receive queue between passes.
constexpr int MAX_FRAMES_PER_PASS = 1024;
constexpr int64_t MAX_DRAIN_US = 50000;
constexpr int RX_BATCH = 32;  // frame records taken per read
// The pause after a pass that found nothing to do (or could not read), so
// that a socket in an error state cannot make the loop spin.
constexpr useconds_t IDLE_PAUSE_US = 10000;

// What one pass of the drain did.
struct DrainResult {
    int frames = 0;            // whole frame records read
    bool read_failed = false;  // a read failed other than for an empty queue
};

// The receive batch and the kernel's drop count; the listener thread's only.
struct RxBatch {
    struct can_frame frames[RX_BATCH];
    struct iovec iov[RX_BATCH];
    struct mmsghdr msgs[RX_BATCH];
    // Room for one SO_RXQ_OVFL count per record.
    alignas(struct cmsghdr) char control[RX_BATCH][CMSG_SPACE(sizeof(uint32_t))];
    bool prepared = false;
    uint32_t drops_seen = 0;  // the kernel's count when last reported
};
RxBatch rx;

void prepare_batch() {
    for (int i = 0; i < RX_BATCH; i++) {
        rx.iov[i] = {&rx.frames[i], sizeof rx.frames[i]};
        struct msghdr& h = rx.msgs[i].msg_hdr;
        h.msg_iov = &rx.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = rx.control[i];
        h.msg_controllen = sizeof rx.control[i];
    }
    rx.prepared = true;
}

// Takes the kernel's count of frames this socket dropped into *count when the
// record carries one (it carries none while the count is 0).
void take_drop_count(struct msghdr* h, uint32_t* count) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            memcpy(count, CMSG_DATA(c), sizeof *count);
            return;
        }
    }
}

// Reports frames the kernel dropped since the last report, once per pass.
void report_drops(uint32_t total) {
    uint32_t grown = total - rx.drops_seen;  // the kernel's count wraps at 2^32
    if (grown == 0) return;
    rx.drops_seen = total;
    g_can_ctx.frames_dropped.fetch_add(grown, std::memory_order_relaxed);
    LOG_OUT("[WARN] CAN frames dropped by the kernel: %u (total %llu)", grown,
            static_cast<unsigned long long>(g_can_ctx.frames_dropped.load()));
}

// Reads and handles the frames queued on the socket, a batch of records per
// system call. Returns when none is left, a bound is reached, a read fails or
// the service is stopping; frames read but not handled by then are dropped
// (the socket is about to close).
DrainResult drain_socket(int fd) {
    if (!rx.prepared) prepare_batch();
    DrainResult result;
    uint32_t drops = rx.drops_seen;
    int64_t started = can_monotonic_us();
    bool more = true;
    while (more && result.frames < MAX_FRAMES_PER_PASS) {
        for (int i = 0; i < RX_BATCH; i++) {
            rx.msgs[i].msg_hdr.msg_controllen = sizeof rx.control[i];
        }
        int n = recvmmsg(fd, rx.msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            result.read_failed = true;
            if (errno == ENODEV) {
                // The interface was deleted: the kernel has unbound the socket
                // and nothing will ever arrive on it again.
                char msg[256];
                LOG_ERR("[ERROR] CAN interface %s is gone: read: %s", g_can_ctx.ifname,
                        strerror_r(errno, msg, sizeof msg));
                g_can_ctx.device_lost.store(true);
            }
            break;
        }
        int whole = 0;
        for (int i = 0; i < n; i++) {
            if (!g_can_ctx.running.load()) {
                more = false;
                break;
            }
            take_drop_count(&rx.msgs[i].msg_hdr, &drops);
            // A short record (an end of stream on a stand-in socket too) is
            // passed over; the rest of the batch is handled.
            if (rx.msgs[i].msg_len != sizeof rx.frames[i]) continue;
            whole++;
            can_handle_frame(&rx.frames[i]);
        }
        result.frames += whole;
        // A batch without a whole record ends the drain: a stand-in socket
        // at its end of stream keeps giving empty ones.
        if (n < RX_BATCH || whole == 0 || can_monotonic_us() - started >= MAX_DRAIN_US) {
            more = false;
        }
    }
    report_drops(drops);
    return result;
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
        redundancy_listener_pass();  // the lease holds while this thread runs
        DrainResult drained;
        if (ready > 0 && FD_ISSET(fd, &readfds)) drained = drain_socket(fd);

        sweep_multi_frame();
        can_device_check_link();
        // Frames were handled: the next may already be waiting, so wait
        // for it at once. Anything else pauses before the next wait.
        if (drained.frames == 0 || drained.read_failed) usleep(IDLE_PAUSE_US);
        g_can_ctx.listener_passes.fetch_add(1, std::memory_order_relaxed);
    }
}

constexpr uint8_t REPLY_CODE = 0x02;  // first byte of a telemetry response

// A frame another gateway of this node address wrote as (the start of) a
// telemetry response: the kernel never hands this socket its own frames.
bool is_gateway_reply(const struct can_frame* frame, uint8_t type, uint8_t kind) {
    if (type != SVC_TELEMETRY || ((frame->can_id & CAN_EFF_MASK) >> CAN_ID_NODE_SHIFT) != g_can_ctx.node_addr) return false;
    if (kind == FRAME_SINGLE) return frame->len >= 1 && frame->data[0] == REPLY_CODE;
    return kind == FRAME_START && frame->len >= 2 && frame->data[0] == 0 && frame->data[1] == REPLY_CODE;
}

}  // namespace

void can_handle_frame(const struct can_frame* frame) {
    MebrikLogHold hold;  // the frame's lines go out together, after its reply
    if (frame->can_id & CAN_RTR_FLAG) {
        // A remote request asks another node for data and carries none.
        canid_t mask = (frame->can_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK;
        LOG_OUT("[WARN] Remote request frame dropped: id=0x%x", frame->can_id & mask);
        return;
    }
    if (frame->len > CAN_MAX_SINGLE_LEN) {
        LOG_OUT("[WARN] Invalid CAN frame dropped: len=%u", frame->len);
        return;
    }
    uint8_t type = can_id_type(frame->can_id);
    uint8_t kind = can_id_kind(frame->can_id);
    if (is_gateway_reply(frame, type, kind)) redundancy_saw_reply();
    LOG_TRAFFIC("[INFO] CAN received: type=0x%x, seq=%u, len=%u", type, kind, frame->len);

    if (kind == FRAME_SINGLE) {
        process_can_data(type, frame->data, frame->len);
        return;
    }
    int r = process_multi_frame(frame->can_id, type, kind, frame->data, frame->len);
    if (r > 0) {
        LOG_TRAFFIC("[SUCCESS] Multi-frame reassembly completed: type=0x%x, bytes=%d", type, r);
        process_can_data(type, g_can_ctx.rx.buf, static_cast<uint16_t>(r));
    } else if (r == 0) {
        LOG_TRAFFIC("[INFO] Waiting for more multi-frame data, type=0x%x", type);
    } else {
        LOG_OUT("[ERROR] Multi-frame reassembly failed: type=0x%x", type);
    }
}

void* background_listener_thread(void*) {
    background_listener();
    return nullptr;
}
