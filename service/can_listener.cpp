// The receive listener: the one thread that reads the CAN bus, decodes each
// frame, routes it to reassembly or dispatch, and expires stale reassemblies.
//
// One pass: one blocking read (recvmmsg with MSG_WAITFORONE: it waits for
// the first frame, then takes what else is queued, up to a batch), the
// handling of each frame read, the sweep of a stale reassembly, the look at
// a link that was down. The wait ends with the next frame, with a stop (the
// stop wakes it with a signal, can_listener_stop), or at the socket's
// receive timeout: the longest wait (a second, shorter under a watchdog) or
// the deadline of the reassembly in progress, whichever is first. An idle
// listener makes no system call in between. A pass reads the clock at most
// once, and only when it needs the time (a multi-frame frame, a reassembly
// in progress).
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "can_context.h"
#include "redundancy.h"

namespace {

constexpr int RX_BATCH = 32;  // frame records taken per read
// The pause after a read that failed or gave no whole record, so that a
// socket in an error state (or a stand-in at its end of stream) cannot make
// the loop spin.
constexpr useconds_t FAILED_READ_PAUSE_US = 10000;
// How far the wait may end from the reassembly's deadline (late) or the
// longest wait (early) before the receive timeout is set again: a system
// call, so not made for every pass of a message in progress.
constexpr int64_t WAIT_SLACK_US = 50000;
constexpr int64_t SHORTEST_WAIT_US = 1000;  // a timeout of 0 would mean none
// The signal that ends the listener's wait on a stop; its handler does nothing.
const int WAKE_SIGNAL = SIGRTMIN;
// The stop waits on these for the thread's end (listener_ended).
std::mutex ended_mutex;
std::condition_variable ended_cv;

// The receive batch, the kernel's drop count and the socket's receive
// timeout; the listener thread's only.
struct RxBatch {
    struct can_frame frames[RX_BATCH];
    struct iovec iov[RX_BATCH];
    struct mmsghdr msgs[RX_BATCH];
    // Room for one SO_RXQ_OVFL count per record.
    alignas(struct cmsghdr) char control[RX_BATCH][CMSG_SPACE(sizeof(uint32_t))];
    bool prepared = false;
    uint32_t drops_seen = 0;      // the kernel's count when last reported
    int timeout_fd = -1;          // the socket whose receive timeout is wait_us
    int64_t wait_us = 0;          // the receive timeout set on it
    bool timeout_failed = false;  // setting it failed (said once)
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

int64_t longest_wait_us() {
    int64_t longest = g_can_ctx.longest_wait_us.load(std::memory_order_relaxed);
    // In a redundancy group this thread renews the lease every heartbeat
    // period, so it waits no longer than one.
    if (redundancy_enabled() && longest > redundancy::HEARTBEAT_US)
        longest = redundancy::HEARTBEAT_US;
    return longest < SHORTEST_WAIT_US ? SHORTEST_WAIT_US : longest;
}

// The next wait's bound: the longest wait, or less until deadline (the
// reassembly's, -1 when none is in progress).
int64_t wait_bound_us(int64_t deadline, can_pass_clock_t& clock) {
    int64_t bound = longest_wait_us();
    if (deadline >= 0) {
        int64_t left = deadline - clock.now();
        if (left < bound) bound = left;
    }
    return bound < SHORTEST_WAIT_US ? SHORTEST_WAIT_US : bound;
}

// Sets the socket's receive timeout for a wait of bound, unless the one set
// is close enough: never longer than the longest wait, at most
// WAIT_SLACK_US past bound (a reassembly's sweep comes that late at most) and
// at most WAIT_SLACK_US short of it (an early wake only waits again).
void set_wait(int fd, int64_t bound) {
    const int64_t set = rx.wait_us;
    if (fd == rx.timeout_fd && set <= longest_wait_us() && set <= bound + WAIT_SLACK_US &&
        set >= bound - WAIT_SLACK_US) {
        return;
    }
    struct timeval tv = {static_cast<time_t>(bound / 1000000),
                         static_cast<suseconds_t>(bound % 1000000)};
    // A refusal is said once, and counted as set (asked again only for
    // another bound): the wait is then ended by frames and stops only.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 && !rx.timeout_failed) {
        mebrik_log_errno("setsockopt SO_RCVTIMEO");
        rx.timeout_failed = true;
    }
    rx.timeout_fd = fd;
    rx.wait_us = bound;
}

// What one pass's read got.
struct ReadResult {
    int frames = 0;  // whole frame records handled
    bool read_failed =
        false;  // the read failed (not for a timeout or a stop), or gave no whole record
};

// Waits for frames and handles those read, a batch in one system call.
// Frames read but not handled by a stop are dropped (the socket is about to
// close).
ReadResult wait_and_read(int fd, can_pass_clock_t& clock) {
    if (!rx.prepared) prepare_batch();
    ReadResult result;
    for (int i = 0; i < RX_BATCH; i++) rx.msgs[i].msg_hdr.msg_controllen = sizeof rx.control[i];
    // Waiting, announced before running is looked at, so that a stop either
    // is seen here or finds the flag and wakes the wait.
    g_can_ctx.listener_waiting.store(true);
    int n = g_can_ctx.running.load() ? recvmmsg(fd, rx.msgs, RX_BATCH, MSG_WAITFORONE, nullptr) : 0;
    const int read_errno = errno;
    g_can_ctx.listener_waiting.store(false);
    redundancy_listener_pass();  // the lease holds while this thread runs
    errno = read_errno;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return result;
        result.read_failed = true;
        if (errno == ENODEV) {
            // The interface was deleted: the kernel has unbound the socket
            // and nothing will ever arrive on it again.
            char msg[256];
            LOG_ERR("[ERROR] CAN interface %s is gone: read: %s", g_can_ctx.ifname,
                    strerror_r(errno, msg, sizeof msg));
            g_can_ctx.device_lost.store(true);
        }
        return result;
    }
    // Where a reply's latency and a snapshot's age are counted from: the
    // pass's one clock reading, taken only where requests are timed.
    g_can_ctx.frame_read_us = g_can_ctx.time_requests && n > 0 ? clock.now() : -1;
    uint32_t drops = rx.drops_seen;
    for (int i = 0; i < n; i++) {
        if (!g_can_ctx.running.load()) break;
        take_drop_count(&rx.msgs[i].msg_hdr, &drops);
        // A short record (an end of stream on a stand-in socket too) is
        // passed over; the rest of the batch is handled.
        if (rx.msgs[i].msg_len != sizeof rx.frames[i]) continue;
        result.frames++;
        can_handle_frame(&rx.frames[i], clock);
    }
    redundancy_replay();  // what a takeover left, after the frames read with it
    // A batch without a whole record: a stand-in socket at its end of stream
    // keeps giving empty ones.
    if (n > 0 && result.frames == 0 && g_can_ctx.running.load()) result.read_failed = true;
    report_drops(drops);
    return result;
}

void wake_signal_handler(int) {}

// A stop signalled to the thread while it waits ends the wait (EINTR): the
// handler is installed without SA_RESTART.
bool install_wake_signal() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = wake_signal_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(WAKE_SIGNAL, &sa, nullptr) < 0) {
        mebrik_log_errno("sigaction");
        return false;
    }
    return true;
}

// Sleeps us microseconds, or less when a stop wakes it.
void sleep_awake_to_stop(useconds_t us) {
    g_can_ctx.listener_waiting.store(true);
    if (g_can_ctx.running.load()) usleep(us);
    g_can_ctx.listener_waiting.store(false);
}

void background_listener() {
    pthread_setname_np(pthread_self(), "mebrik-listen");
    LOG_OUT("[INFO] CAN background listener started");
    rx.timeout_fd = -1;                 // a socket of an earlier run may have had this number
    int64_t bound = longest_wait_us();  // the next wait's
    while (g_can_ctx.running.load()) {
        int fd = g_can_ctx.fd;
        if (fd < 0 || g_can_ctx.device_lost.load()) {
            sleep_awake_to_stop(1000000);
            continue;
        }
        set_wait(fd, bound);
        // The pass's time, read when first needed after the wait: by a
        // frame, by the sweep of a reassembly in progress, for the next
        // wait's bound while one is.
        can_pass_clock_t clock;
        ReadResult read = wait_and_read(fd, clock);
        if (!g_can_ctx.running.load()) break;  // no sweep on the way out
        const int64_t deadline = sweep_multi_frame(clock);
        can_device_check_link();
        bound = wait_bound_us(deadline, clock);
        if (read.read_failed) usleep(FAILED_READ_PAUSE_US);
        g_can_ctx.listener_passes.fetch_add(1, std::memory_order_relaxed);
    }
}

constexpr uint8_t REPLY_CODE = 0x02;  // first byte of a telemetry response

// A frame another gateway of this node address wrote as (the start of) a
// telemetry response: the kernel never hands this socket its own frames.
bool is_gateway_reply(const struct can_frame* frame, uint8_t type, uint8_t kind) {
    if (type != SVC_TELEMETRY ||
        ((frame->can_id & CAN_EFF_MASK) >> CAN_ID_NODE_SHIFT) != g_can_ctx.node_addr)
        return false;
    if (kind == FRAME_SINGLE) return frame->len >= 1 && frame->data[0] == REPLY_CODE;
    return kind == FRAME_START && frame->len >= 2 && frame->data[0] == 0 &&
           frame->data[1] == REPLY_CODE;
}

// The class of each frame kind (FRAME_MIDDLE 0, FRAME_START 1, FRAME_END 2, FRAME_SINGLE 3).
constexpr can_frame_class_t KIND_CLASS[4] = {CAN_RX_MIDDLE, CAN_RX_START, CAN_RX_END,
                                             CAN_RX_SINGLE};

void count_frame(can_frame_class_t c) {
    g_can_ctx.frames[c].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void can_handle_frame(const struct can_frame* frame) {
    can_pass_clock_t clock;
    can_handle_frame(frame, clock);
}

void can_handle_frame(const struct can_frame* frame, can_pass_clock_t& clock) {
    MebrikLogHold hold;                       // the frame's lines go out together, after its reply
    if (redundancy_can_frame(frame)) return;  // the election's own, no service frame
    if (frame->can_id & CAN_RTR_FLAG) {
        // A remote request asks another node for data and carries none.
        canid_t mask = (frame->can_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK;
        count_frame(CAN_RX_REMOTE);
        LOG_OUT("[WARN] Remote request frame dropped: id=0x%x", frame->can_id & mask);
        return;
    }
    if (frame->len > CAN_MAX_SINGLE_LEN) {
        count_frame(CAN_RX_INVALID);
        LOG_OUT("[WARN] Invalid CAN frame dropped: len=%u", frame->len);
        return;
    }
    uint8_t type = can_id_type(frame->can_id);
    uint8_t kind = can_id_kind(frame->can_id);
    count_frame(KIND_CLASS[kind & 3]);
    if (is_gateway_reply(frame, type, kind)) redundancy_saw_reply();
    LOG_TRAFFIC("[INFO] CAN received: type=0x%x, seq=%u, len=%u", type, kind, frame->len);

    if (kind == FRAME_SINGLE) {
        process_can_data(type, frame->data, frame->len);
        return;
    }
    int r = process_multi_frame(frame->can_id, type, kind, frame->data, frame->len, clock);
    if (r > 0) {
        g_can_ctx.reassembly_completed.fetch_add(1, std::memory_order_relaxed);
        LOG_TRAFFIC("[SUCCESS] Multi-frame reassembly completed: type=0x%x, bytes=%d", type, r);
        process_can_data(type, g_can_ctx.rx.buf, static_cast<uint16_t>(r));
    } else if (r == 0) {
        LOG_TRAFFIC("[INFO] Waiting for more multi-frame data, type=0x%x", type);
    } else {
        g_can_ctx.reassembly_failed.fetch_add(1, std::memory_order_relaxed);
        LOG_OUT("[ERROR] Multi-frame reassembly failed: type=0x%x", type);
    }
}

void* background_listener_thread(void*) {
    background_listener();
    {
        std::lock_guard<std::mutex> lock(ended_mutex);
        g_can_ctx.listener_ended.store(true);
    }
    ended_cv.notify_all();
    return nullptr;
}

bool can_listener_prepare_stop() {
    static const bool installed = install_wake_signal();
    return installed;
}

void can_listener_stop(pthread_t thread) {
    g_can_ctx.running.store(false);
    // The signal ends a wait under way; one that lands just before the wait
    // begins is lost, so it is sent again every millisecond until the thread
    // has ended.
    if (can_listener_prepare_stop()) {
        std::unique_lock<std::mutex> lock(ended_mutex);
        while (!g_can_ctx.listener_ended.load()) {
            if (g_can_ctx.listener_waiting.load()) pthread_kill(thread, WAKE_SIGNAL);
            ended_cv.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    pthread_join(thread, nullptr);
}
