/*
 * Gives each test a freshly reset service, a socket pair in place of the CAN bus, a clock that
 * tests can set, and helpers to build and take apart frames. Set-up resets the state, attach()
 * hands one end of the pair to the service, and the test reads and writes frames on the other end.
 * Tear-down stops a running listener before it restores the clock and closes descriptors. The fake
 * clock replaces the can_clock_now function pointer, with atomic state so that several threads can
 * read it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace mt {

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        // Checks once more, since the condition may have come true during the last sleep.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

StandIn::StandIn() {
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one recv returns one frame, as on a raw CAN
    // socket.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) {
        service = sv[0];
        peer = sv[1];
    }
}

StandIn::~StandIn() {
    close_peer();
    // The service end is closed by whoever holds it: the service after
    // attach(), the fixture's tear-down otherwise.
}

std::vector<can_frame> StandIn::read_frames() {
    std::vector<can_frame> frames;
    for (;;) {
        can_frame f;
        ssize_t n = recv(peer, &f, sizeof f, MSG_DONTWAIT);
        // An empty queue, a closed peer or a short record ends the loop.
        if (n != static_cast<ssize_t>(sizeof f)) break;
        frames.push_back(f);
    }
    return frames;
}

void StandIn::write_frame(const can_frame& frame) {
    ssize_t n = send(peer, &frame, sizeof frame, MSG_NOSIGNAL);
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof frame));
}

void StandIn::close_peer() {
    if (peer >= 0) close(peer);
    // Lets the destructor run after a test has already closed the peer.
    peer = -1;
}

can_frame make_frame(canid_t id, const std::vector<uint8_t>& data) {
    can_frame f;
    // Clears padding and reserved bytes too, which whole-record comparisons depend on.
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    // len keeps the full size while the copy stops at 8, so 9 bytes give len 9 with the first 8
    // stored.
    if (!data.empty()) memcpy(f.data, data.data(), data.size() < 8 ? data.size() : 8);
    return f;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Wraps modulo 256: with seed 3 the bytes run 3, 10, 17, and byte 37 is 262 - 256 = 6.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

std::vector<uint8_t> payload_of(const std::vector<can_frame>& frames) {
    std::vector<uint8_t> msg;
    for (const auto& f : frames) {
        if (can_id_kind(f.can_id) == FRAME_SINGLE) {
            msg.insert(msg.end(), f.data, f.data + f.len);
        } else if (f.len >= 1) {
            // Skips the sequence byte, which single frames do not have.
            msg.insert(msg.end(), f.data + 1, f.data + f.len);
        }
    }
    return msg;
}

namespace {
std::atomic<int64_t> fake_us{0};
std::atomic<long> fake_reads{0};
int64_t (*const real_clock)() = can_clock_now;

int64_t fake_now() {
    fake_reads.fetch_add(1);
    return fake_us.load();
}
}  // namespace

void FakeClock::install(int64_t start_us) {
    fake_us.store(start_us);
    fake_reads.store(0);
    // Swapped in last, so the first reading already sees the start time and is counted from zero.
    can_clock_now = fake_now;
}
void FakeClock::uninstall() { can_clock_now = real_clock; }
void FakeClock::set_us(int64_t us) { fake_us.store(us); }
void FakeClock::advance_ms(int64_t ms) { fake_us.fetch_add(ms * 1000); }
int64_t FakeClock::now_us() { return fake_us.load(); }
long FakeClock::reads() { return fake_reads.load(); }

void reset_service_state() {
    can_service_reset_context();
    bus_fake::reset();
}

void ServiceTest::SetUp() {
    // A frame written to a stand-in whose peer is gone must fail with EPIPE,
    // not end the test process.
    signal(SIGPIPE, SIG_IGN);
    reset_service_state();
}

void ServiceTest::TearDown() {
    bool failed = HasFailure();
    std::string out = cap.out(), err = cap.err();
    cap.end();
    if (g_can_ctx.listener_thread != 0) {
        // A separate capture keeps the lines written while stopping out of the test's output; the
        // test's own text was copied above.
        Capture quiet;
        quiet.begin();
        can_service_stop();
        quiet.end();
    }
    FakeClock::uninstall();
    // After attach() the service holds the stand-in's end; when it closed it
    // (destroy), the number may already be reused and must not be closed again.
    bool closed_by_service = attached_ && g_can_ctx.fd < 0;
    if (!closed_by_service && bus.service >= 0) close(bus.service);
    if (g_can_ctx.fd >= 0 && g_can_ctx.fd != bus.service) close(g_can_ctx.fd);
    bus.service = -1;
    g_can_ctx.fd = -1;
    if (failed) {
        // The last lines are the telling ones.
        if (out.size() > 6000) out = "...\n" + out.substr(out.size() - 6000);
        if (err.size() > 6000) err = "...\n" + err.substr(err.size() - 6000);
        fprintf(stderr, "--- service stdout ---\n%s--- service stderr ---\n%s---\n", out.c_str(),
                err.c_str());
    }
}

void ServiceTest::attach() {
    can_service_init_with_socket(bus.service);
    attached_ = true;
}

}  // namespace mt
