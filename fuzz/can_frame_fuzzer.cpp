// libFuzzer target: received CAN frame records through the service's
// per-frame step, can_handle_frame() - decoding, reassembly, dispatch,
// telemetry requests answered on the socket, control data forwarded to the
// message bus (the bus fake, which records it, stands in for the bridge).
// Built twice (fuzz/CMakeLists.txt):
//   can_frame       the service writes its frames to one end of an AF_UNIX
//                   SOCK_SEQPACKET socketpair and its log lines to fds 1 and 2
//                   (libFuzzer points both at /dev/null): the system calls of
//                   the real program, two to four per record;
//   can_frame_fast  (CAN_FRAME_FUZZ_IN_MEMORY) the same steps and checks, with
//                   the frames written to a stand-in that keeps them in memory
//                   (can_socket_write) and the log lines to a sink that checks
//                   them and drops them (mebrik_log_write): no system call and
//                   nothing that waits, so a long input costs what the service
//                   does with it. The target for long runs.
//
// Input layout
//   byte 0-1  snapshot length L = (b0 | b1 << 8) & 0x7ff (0 to 2047; the store
//             keeps at most 1024 bytes)
//   byte 2    bit 0: deliver the snapshot as the bus callback does
//                    (can_receive_snapshot) after the frames instead of
//                    storing it before them, so that requests go pending first
//             bit 1: start with a pending request already marked
//             bits 2-7: seed of the snapshot bytes
//   byte 3    sub-second part of the fake clock at the start
//   then      16-byte frame records (struct can_frame), as read from the
//             socket: any can_id, any len byte (above 8 included). The
//             reserved byte 6 (__res0, ignored by the service) advances the
//             fake clock by that many 50 ms steps before the record is
//             handled, so one record can step past the 10 s reassembly limit.
//   A trailing partial record is ignored.
//
// After each record the fuzzer takes what the service wrote (from the other
// end of the socketpair, non-blocking, or from the stand-in) and checks it:
// every frame well formed and addressed from this node, and exactly
// one whole telemetry response - 0x02 and the snapshot - per accepted request
// while a snapshot is stored, none otherwise. A control message forwarded to
// the bus must come from a type-4 single or end frame, be at least 4 bytes,
// and end with that frame's bytes; an end frame completes it only with the
// identifier (frame-kind bits aside) of the last start frame taken.
#include <fcntl.h>
#include <linux/can.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus_fake.h"
#include "can_context.h"

// The harness's own code is left out of the coverage that guides libFuzzer:
// its branches would add features that the service's code does not have,
// and their upkeep costs time on every execution.
#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kRecordSize = sizeof(struct can_frame);
static_assert(kRecordSize == 16, "a frame record is 16 bytes");
constexpr uint8_t kNodeAddr = 0x27;

int g_peer = -1;       // the fuzzer's end of the socketpair (or the stand-in's fd)
int g_report_fd = 2;   // the original stderr, kept before libFuzzer discards fd 2
int64_t g_now_us = 0;  // the fake monotonic clock
#ifdef CAN_FRAME_FUZZ_IN_MEMORY
std::vector<struct can_frame> g_written;  // frames the service wrote since the last take
#endif

HARNESS int64_t fake_clock() { return g_now_us; }

HARNESS void advance_clock_ms(int64_t ms) { g_now_us += ms * 1000; }

[[noreturn]] HARNESS void fail(const char* what) {
    // fd 2 is discarded while fuzzing; the copy of the original stderr is not.
    dprintf(g_report_fd, "can_frame_fuzzer: %s\n", what);
    __builtin_trap();
}

#ifdef CAN_FRAME_FUZZ_IN_MEMORY
// The stand-in for the socket's write(2): keeps each frame record.
HARNESS ssize_t stand_in_write(int fd, const void* buf, size_t len) {
    if (fd != g_peer) fail("frame written to another descriptor than the socket");
    if (len != sizeof(struct can_frame)) fail("short frame record written");
    struct can_frame f;
    memcpy(&f, buf, sizeof f);
    g_written.push_back(f);
    return static_cast<ssize_t>(len);
}

// The sink for log text: whole lines on fd 1 or 2, no NUL byte, then dropped.
HARNESS void log_sink(int fd, const char* buf, size_t len) {
    if (fd != 1 && fd != 2) fail("log text written to another descriptor than 1 or 2");
    if (len == 0 || buf[len - 1] != '\n') fail("log text that is not whole lines");
    if (memchr(buf, '\0', len) != nullptr) fail("log line with a NUL byte");
}
#endif

// The frames the service wrote since the last call (replacing frames' contents).
HARNESS void take_written(std::vector<struct can_frame>& frames) {
    frames.clear();
#ifdef CAN_FRAME_FUZZ_IN_MEMORY
    frames.swap(g_written);
#else
    for (;;) {
        struct can_frame f;
        ssize_t n = recv(g_peer, &f, sizeof f, MSG_DONTWAIT);
        if (n < 0) break;
        if (n != static_cast<ssize_t>(sizeof f)) fail("short frame record on the socket");
        frames.push_back(f);
    }
#endif
}

HARNESS canid_t expected_id(uint8_t kind) { return can_id_make(kNodeAddr, SVC_TELEMETRY, kind); }

// Reassembles frames sent by the service as a CAN peer would and checks that
// they form exactly `messages` whole messages equal to `expected`.
HARNESS void check_responses(const std::vector<struct can_frame>& frames, unsigned messages,
                             const std::vector<uint8_t>& expected) {
    unsigned seen = 0;
    uint8_t msg[CAN_MSG_BUF_SIZE];  // the message being put together
    size_t msg_len = 0;
    bool in_multi = false;
    uint8_t seq = 0;
    for (const struct can_frame& f : frames) {
        if (f.len > CAN_MAX_SINGLE_LEN) fail("sent frame longer than 8 bytes");
        uint8_t kind = can_id_kind(f.can_id);
        if (f.can_id != expected_id(kind)) fail("sent frame with a wrong identifier");
        bool complete = false;
        switch (kind) {
        case FRAME_SINGLE:
            if (in_multi) fail("single frame inside a multi-frame response");
            memcpy(msg, f.data, f.len);
            msg_len = f.len;
            complete = true;
            break;
        case FRAME_START:
            if (in_multi) fail("start frame inside a multi-frame response");
            if (f.len != 8 || f.data[0] != 0) fail("malformed start frame");
            memcpy(msg, f.data + 1, 7);
            msg_len = 7;
            in_multi = true;
            seq = 1;
            break;
        case FRAME_MIDDLE:
        case FRAME_END:
            if (!in_multi) fail("middle or end frame without a start frame");
            if (f.len < 1 || f.data[0] != seq) fail("sent frame out of sequence");
            if (kind == FRAME_MIDDLE && f.len != 8) fail("short middle frame");
            if (msg_len + f.len - 1u > sizeof msg)
                fail("response longer than the largest snapshot");
            memcpy(msg + msg_len, f.data + 1, f.len - 1u);
            msg_len += f.len - 1u;
            seq++;
            if (kind == FRAME_END) {
                in_multi = false;
                complete = true;
            }
            break;
        }
        if (complete) {
            if (msg_len != expected.size() || memcmp(msg, expected.data(), msg_len) != 0)
                fail("telemetry response differs from the stored snapshot");
            seen++;
        }
    }
    if (in_multi) fail("multi-frame response cut short");
    if (seen != messages) fail("wrong number of telemetry responses");
}

}  // namespace

extern "C" HARNESS int LLVMFuzzerInitialize(int* argc, char*** argv) {
#ifdef CAN_FRAME_FUZZ_IN_MEMORY
    (void)argc;
    (void)argv;
    // A descriptor for the service to hold; nothing is written to it.
    g_peer = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_peer < 0) {
        perror("/dev/null");
        abort();
    }
    g_written.reserve(4096);
    can_socket_write = stand_in_write;
    mebrik_log_write = log_sink;
    can_service_init_with_socket(g_peer);
#else
    // The service logs several lines per frame to fds 1 and 2. Unless told
    // otherwise, have libFuzzer discard both (it keeps a copy of stderr for
    // its own output and the sanitizer reports): -close_fd_mask=3.
    bool has_mask = false;
    for (int i = 1; i < *argc; i++) {
        if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) has_mask = true;
    }
    if (!has_mask) {
        int fd = dup(2);
        if (fd >= 0) g_report_fd = fd;
        static std::vector<char*> args;
        args.assign(*argv, *argv + *argc);
        static char mask[] = "-close_fd_mask=3";
        args.insert(args.begin() + 1, mask);
        args.push_back(nullptr);
        *argv = args.data();
        *argc += 1;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        perror("socketpair");
        abort();
    }
    // Room for far more than the largest response (147 frames), and never
    // block: a full buffer shows up as a missing response, not a hang.
    int size = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    g_peer = sv[1];

    can_service_init_with_socket(sv[0]);
#endif
    can_clock_now = fake_clock;
    // Control data reaches the bus fake, which records it (bytes copied).
    bus_fake::reset();
    return 0;
}

extern "C" HARNESS int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) return 0;

    const size_t snap_len = (data[0] | static_cast<size_t>(data[1]) << 8) & 0x7ff;
    const bool via_bus = data[2] & 0x01;
    const bool pending_first = data[2] & 0x02;
    const uint8_t seed = data[2] >> 2;
    std::vector<uint8_t> snapshot(snap_len);
    for (size_t i = 0; i < snap_len; i++) snapshot[i] = static_cast<uint8_t>(seed * 37u + i * 13u);

    // Fresh state for every input.
    g_now_us = 1000LL * 1000000 + static_cast<int64_t>(data[3]) * 3921;
    reset_multi_frame_state();
    static std::vector<struct can_frame> written;  // reused: no allocation per record
    take_written(written);
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    g_can_ctx.telemetry_len = 0;
    g_can_ctx.telemetry_pending = pending_first ? 1 : 0;
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
    if (!via_bus) can_set_telemetry_data(snapshot.data(), snapshot.size());
    uint64_t published_before = bus_fake::publishes();
    // Every classic start frame begins a message, whichever node sent it.
    bool start_seen = false;
    canid_t start_id = 0;

    // What a request gets back: 0x02 and the snapshot, at most 1024 bytes.
    const uint64_t stored =
        via_bus ? 0 : (snap_len < CAN_MSG_BUF_SIZE ? snap_len : CAN_MSG_BUF_SIZE);
    std::vector<uint8_t> response{0x02};
    const size_t body = snap_len < CAN_MSG_BUF_SIZE - 1 ? snap_len : CAN_MSG_BUF_SIZE - 1;
    response.insert(response.end(), snapshot.begin(), snapshot.begin() + body);

    for (size_t off = kHeaderSize; off + kRecordSize <= size; off += kRecordSize) {
        struct can_frame frame;
        memcpy(&frame, data + off, sizeof frame);
        advance_clock_ms(static_cast<int64_t>(frame.__res0) * 50);

        const uint8_t requests_before = can_stat_get(g_can_ctx.stats.telemetry_req_count);
        can_handle_frame(&frame);
        const uint8_t type = can_id_type(frame.can_id);
        const uint8_t kind = can_id_kind(frame.can_id);
        // A remote request or a frame longer than 8 bytes is dropped before
        // the reassembly sees it.
        if (kind == FRAME_START && !(frame.can_id & CAN_RTR_FLAG) &&
            frame.len <= CAN_MAX_SINGLE_LEN) {
            start_seen = true;
            start_id = can_id_message(frame.can_id);
        }
        const uint8_t requests = static_cast<uint8_t>(
            can_stat_get(g_can_ctx.stats.telemetry_req_count) - requests_before);
        if (requests > 1) fail("one frame counted as several requests");

        take_written(written);
        check_responses(written, stored != 0 ? requests : 0, response);
        if (requests != 0 && stored == 0 && !can_take_telemetry_pending())
            fail("request without a snapshot was not marked pending");
        if (requests != 0 && stored == 0) {
            // Put the mark back: it is read again at the end.
            pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
            g_can_ctx.telemetry_pending = 1;
            pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
        }

        // Only a count to read unless something was published.
        const uint64_t count = bus_fake::publishes();
        if (count == published_before) continue;
        published_before = count;
        const std::vector<bus_fake::Publish> published = bus_fake::take_publishes();
        if (published.size() > 1) fail("one frame forwarded several control messages");
        if (published.empty()) fail("a publish was counted but not recorded");
        {
            const bus_fake::Publish& p = published[0];
            if (type != SVC_TELEMETRY_CONTROL) fail("control forwarded from a non-control frame");
            if (kind != FRAME_SINGLE && kind != FRAME_END)
                fail("control forwarded before the message ended");
            if (kind == FRAME_END && (!start_seen || can_id_message(frame.can_id) != start_id))
                fail(
                    "message completed by an end frame of another identifier than its start frame");
            // (The source and kind are the bridge's to set.)
            if (p.topic != "Command" || p.dest != "Tovrel_Service")
                fail("control forwarded with wrong addressing");
            if (p.data.size() != p.len) fail("control forwarded without its bytes");
            if (p.data.size() < 4 || p.data.size() > CAN_MSG_BUF_SIZE)
                fail("control message of impossible length forwarded");
            const uint8_t* tail = kind == FRAME_SINGLE ? frame.data : frame.data + 1;
            const size_t tail_len =
                kind == FRAME_SINGLE ? frame.len : (frame.len ? frame.len - 1u : 0u);
            if (tail_len > p.data.size() ||
                memcmp(p.data.data() + p.data.size() - tail_len, tail, tail_len) != 0)
                fail("forwarded control message does not end with the frame's bytes");
        }
    }

    if (via_bus) {
        // The snapshot arrives from the bus; a pending request is answered
        // then, exactly once.
        pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
        const bool pending = g_can_ctx.telemetry_pending != 0;
        pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
        const bool answered = can_receive_snapshot(snapshot.data(), snapshot.size());
        if (answered != (pending && snap_len != 0)) fail("snapshot from the bus answered wrongly");
        take_written(written);
        check_responses(written, pending && snap_len != 0 ? 1 : 0, response);
        if (snap_len != 0 && can_take_telemetry_pending())
            fail("pending mark left after the answer");
    }
    return 0;
}
