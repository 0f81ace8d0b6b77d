// One pass of the listener around its system calls: how long it waits, when
// it pauses, how a stop ends its wait, when it stops handling the frames it
// read, and how it reports frames the kernel dropped. The service's usleep,
// recvmmsg and write come through the wrappers below (this binary is linked
// with -Wl,--wrap for each), which record what the listener did and can make
// a read fail or carry a drop count.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

std::mutex events_mutex;
std::string events;  // 'T' wait timed out, 'R' frames read, 'P' pause, 'E' read failed
void note(char event) {
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back(event);
}
std::string events_so_far() {
    std::lock_guard<std::mutex> lock(events_mutex);
    return events;
}

std::atomic<int> listen_fd{-1};      // the service's socket; other descriptors pass untouched
std::atomic<int> fail_next_read{0};  // errno for the next read, 0 for none
std::mutex drops_mutex;
std::deque<uint32_t> drops_to_carry;     // kernel drop counts for the next records, 0 = none
std::atomic<bool> stop_at_write{false};  // the next reply frame written clears running
std::atomic<bool> record_writes{false};
std::mutex writes_mutex;
std::vector<std::pair<int, std::string>> writes;  // descriptor, bytes: while recording

}  // namespace

extern "C" int __real_usleep(useconds_t);
extern "C" int __wrap_usleep(useconds_t us) {
    if (listen_fd.load() >= 0) note('P');
    return __real_usleep(us);
}

extern "C" int __real_recvmmsg(int, struct mmsghdr*, unsigned int, int, struct timespec*);
extern "C" int __wrap_recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                               struct timespec* timeout) {
    if (fd == listen_fd.load()) {
        int err = fail_next_read.exchange(0);
        if (err != 0) {
            note('E');
            errno = err;
            return -1;
        }
    }
    // The room for control data as offered; a read with none sets it to 0.
    std::vector<size_t> room(n);
    for (unsigned i = 0; i < n; i++) room[i] = msgs[i].msg_hdr.msg_controllen;
    int got = __real_recvmmsg(fd, msgs, n, flags, timeout);
    if (fd == listen_fd.load()) note(got >= 0 ? 'R' : 'T');
    std::lock_guard<std::mutex> lock(drops_mutex);
    for (int i = 0; i < got && !drops_to_carry.empty(); i++) {
        uint32_t count = drops_to_carry.front();
        drops_to_carry.pop_front();
        struct msghdr& h = msgs[i].msg_hdr;
        if (count == 0 || h.msg_control == nullptr || room[size_t(i)] < CMSG_SPACE(sizeof count)) {
            continue;
        }
        h.msg_controllen = CMSG_SPACE(sizeof count);
        struct cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SO_RXQ_OVFL;
        c->cmsg_len = CMSG_LEN(sizeof count);
        memcpy(CMSG_DATA(c), &count, sizeof count);
    }
    return got;
}

extern "C" ssize_t __real_write(int, const void*, size_t);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t len) {
    ssize_t n = __real_write(fd, buf, len);
    if (record_writes.load()) {
        std::lock_guard<std::mutex> lock(writes_mutex);
        writes.emplace_back(fd, std::string(static_cast<const char*>(buf), len));
    }
    if (fd == listen_fd.load() && stop_at_write.exchange(false)) g_can_ctx.running.store(false);
    return n;
}

namespace {

using mt::make_frame;
using Lines = std::vector<std::string>;

class ListenerPass : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.clear();
        }
        {
            std::lock_guard<std::mutex> lock(drops_mutex);
            drops_to_carry.clear();
        }
        fail_next_read.store(0);
        stop_at_write.store(false);
        listen_fd.store(bus.service);
    }
    void TearDown() override {
        can_service_stop();
        listen_fd.store(-1);
        ServiceTest::TearDown();
    }
    void start() {
        cap.begin();
        can_service_start();
        ASSERT_TRUE(mt::wait_until(
            [&] { return cap.count_out("[INFO] CAN background listener started") == 1; }));
    }
    // Waits until the events after position from contain pattern.
    bool wait_events(const std::string& pattern, size_t from = 0) {
        return mt::wait_until(
            [&] { return events_so_far().find(pattern, from) != std::string::npos; });
    }
};

// The socket's receive timeout, in microseconds (0: none).
int64_t receive_timeout_us(int fd) {
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The timeout set is want, as the kernel keeps it (rounded up to its tick).
bool timeout_is(int fd, int64_t want) {
    int64_t got = receive_timeout_us(fd);
    return got >= want && got <= want + 10000;
}

// A read that failed in the listener's wait; whether the listener pauses
// before its next wait, and that the frame that comes next is handled.
struct PauseCase {
    const char* name;
    int read_error;  // the read fails with this
    bool pauses;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseRule : public ListenerPass, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseRule, PausesOnlyAfterAFailedRead) {
    const PauseCase& c = GetParam();
    can_service_set_longest_wait(20000);
    start();
    ASSERT_TRUE(wait_events("T"));  // an idle pass: the wait timed out
    fail_next_read.store(c.read_error);
    ASSERT_TRUE(wait_events("E"));
    size_t failed = events_so_far().find('E');
    ASSERT_TRUE(mt::wait_until([&] { return events_so_far().size() > failed + 1; }));
    EXPECT_EQ(events_so_far()[failed + 1] == 'P', c.pauses) << events_so_far();
    bus.write_frame(make_frame(0x4EB, {0x02}));
    ASSERT_TRUE(mt::wait_until([&] { return cap.count_out_prefix("[INFO] CAN received") == 1; }));
    // Frames handled: straight to the next wait, no pause.
    size_t read = events_so_far().rfind('R');
    ASSERT_TRUE(mt::wait_until([&] { return events_so_far().size() > read + 1; }));
    EXPECT_NE(events_so_far()[read + 1], 'P') << events_so_far();
}

INSTANTIATE_TEST_SUITE_P(Passes, PauseRule,
                         ::testing::Values(
                             // A wait that a signal ended, or one that timed out: no pause.
                             PauseCase{"interrupted", EINTR, false},
                             PauseCase{"timedOut", EAGAIN, false},
                             // A failed read pauses, and the frame is read once the socket works.
                             PauseCase{"readFailed", ENETDOWN, true}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ListenerPass, WaitEndsAtTheReassemblyDeadlineElseAtTheLongestWait) {
    mt::FakeClock::install();
    can_service_set_longest_wait(60000000);
    start();
    ASSERT_TRUE(mt::wait_until([&] { return timeout_is(bus.service, 60000000); }));
    // A message begins: its deadline, 10 s (and 1 ms) on, is before the longest wait.
    bus.write_frame(make_frame(mt::own_id(4, FRAME_START), mt::pattern(8)));
    ASSERT_TRUE(mt::wait_until([&] { return timeout_is(bus.service, 10001000); }))
        << receive_timeout_us(bus.service);
    // A frame of the same message 2 s later leaves the timeout as it is
    // (within the slack a wait may end early); 9.9 s after the start, the
    // next wait ends at the deadline.
    mt::FakeClock::advance_ms(2000);
    bus.write_frame(make_frame(mt::own_id(4, FRAME_MIDDLE), {1, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_TRUE(mt::wait_until(
        [&] { return cap.count_out("[INFO] Waiting for more multi-frame data, type=0x4") == 2; }));
    mt::FakeClock::advance_ms(7900);
    bus.write_frame(make_frame(0x4F7, {0x00}));  // another node's frame wakes the pass
    ASSERT_TRUE(mt::wait_until([&] { return timeout_is(bus.service, 101000); }))
        << receive_timeout_us(bus.service);
    // The sweep ends the message; the wait is the longest again.
    mt::FakeClock::advance_ms(200);
    ASSERT_TRUE(mt::wait_until(
        [&] { return cap.count_out("[WARN] Multi-frame reassembly timeout") == 1; }));
    ASSERT_TRUE(mt::wait_until([&] { return timeout_is(bus.service, 60000000); }))
        << receive_timeout_us(bus.service);
    can_service_stop();
    cap.end();
    EXPECT_EQ(cap.err(), "");
}

TEST_F(ListenerPass, StopEndsAWaitAtOnce) {
    // A wait far longer than the test's patience: only the stop's wake ends it.
    can_service_set_longest_wait(3600ull * 1000000);
    start();
    ASSERT_TRUE(mt::wait_until([&] { return g_can_ctx.listener_waiting.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        can_service_stop();
        stopped.store(true);
    });
    bool in_time = mt::wait_until([&] { return stopped.load(); });
    if (!in_time)
        bus.write_frame(make_frame(0x4F7, {0x00}));  // lets the listener go, so the test ends
    stopper.join();
    EXPECT_TRUE(in_time);
}

TEST_F(ListenerPass, StopTakesEffectBeforeTheNextFrameAndFinishesTheReplyInHand) {
    // 20 snapshot bytes: each reply is a message of three frames.
    std::vector<uint8_t> snapshot = mt::pattern(20);
    can_set_telemetry_data(snapshot.data(), snapshot.size());
    for (int i = 0; i < 10; i++) bus.write_frame(make_frame(0x4EB, {0x01}));
    stop_at_write.store(true);  // the first reply frame written asks the listener to stop
    start();
    ASSERT_TRUE(mt::wait_until([&] { return !g_can_ctx.running.load(); }));
    can_service_stop();
    cap.end();

    auto replies = bus.read_frames();
    ASSERT_EQ(replies.size(), 3u);  // one reply, whole
    EXPECT_EQ(mt::payload_of(replies)[0], 0x02);
    EXPECT_EQ(cap.count_out_prefix("[INFO] CAN received"), 1);
    EXPECT_EQ(cap.count_out("[INFO] Telemetry response sent, data_len=20, total_len=21"), 1);
}

TEST_F(ListenerPass, FrameLinesGoOutInOneWriteAfterTheReply) {
    std::vector<uint8_t> snapshot = {0x0A, 0x0B};
    can_set_telemetry_data(snapshot.data(), snapshot.size());
    can_frame request = make_frame(0x4EB, {0x01});
    cap.begin();
    record_writes.store(true);
    can_handle_frame(&request);
    record_writes.store(false);
    cap.end();

    std::lock_guard<std::mutex> lock(writes_mutex);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, bus.service);  // the reply first
    EXPECT_EQ(writes[0].second.size(), sizeof(can_frame));
    EXPECT_EQ(writes[1].first, 1);
    EXPECT_EQ(writes[1].second,
              "[INFO] CAN received: type=0x2, seq=3, len=1\n"
              "[INFO] Processing telemetry request, data=0x1, len=1\n"
              "[INFO] CAN single frame sent: type=0x2, len=3\n"
              "[INFO] Telemetry response sent, data_len=2, total_len=3\n");
}

TEST_F(ListenerPass, KernelDropsAreReportedOncePerPassWithTheirTotal) {
    // Three frames read in one pass, the last two carrying the count 5; then
    // one more frame carrying 12.
    for (int i = 0; i < 3; i++) bus.write_frame(make_frame(0x4D7, {0x01}));
    {
        std::lock_guard<std::mutex> lock(drops_mutex);
        drops_to_carry = {0, 5, 5, 12};
    }
    start();
    ASSERT_TRUE(
        mt::wait_until([&] { return cap.count_out_prefix("[WARN] CAN frames dropped") == 1; }));
    bus.write_frame(make_frame(0x4D7, {0x01}));
    ASSERT_TRUE(
        mt::wait_until([&] { return cap.count_out_prefix("[WARN] CAN frames dropped") == 2; }));
    can_service_stop();
    cap.end();

    Lines drops;
    for (const auto& l : cap.out_lines()) {
        if (l.rfind("[WARN] CAN frames dropped", 0) == 0) drops.push_back(l);
    }
    EXPECT_EQ(drops, (Lines{"[WARN] CAN frames dropped by the kernel: 5 (total 5)",
                            "[WARN] CAN frames dropped by the kernel: 7 (total 12)"}));
    EXPECT_EQ(cap.count_out("[WARN] Unknown service type: 0x5"), 4);
    can_counters_t counts;
    can_service_get_counters(&counts);
    EXPECT_EQ(counts.frames_dropped, 12u);
}

}  // namespace
