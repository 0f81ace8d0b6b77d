// The service context's lifecycle: init, start, stop, destroy, the counters.
#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stop_deadline.h"
#include "test_support.h"

namespace {

using mt::ServiceTest;
using Lines = std::vector<std::string>;

const char kStarted[] = "[INFO] CAN Service started";
const char kStopped[] = "[INFO] CAN Service stopped";
const char kListenerStarted[] = "[INFO] CAN background listener started";

class Lifecycle : public ServiceTest {};

// The listener thread's own start line may come before or after the line of
// the thread that started it.
Lines without(Lines lines, const std::string& line) {
    // Removes every copy of the line, which would also hide a second listener's. Tests that care
    // about the number check it separately with count_out.
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    return lines;
}

TEST_F(Lifecycle, SecondStartWarnsAndKeepsTheOneThread) {
    attach();
    cap.begin();
    can_service_start();
    // Read before the second start, so that a thread created by that start would show up as a
    // different id below.
    pthread_t first = g_can_ctx.listener_thread;
    can_service_start();
    pthread_t after = g_can_ctx.listener_thread;
    // Gives the listener time to write its line before the stop. The result can be ignored because
    // the count is checked after the capture.
    mt::wait_until([&] { return cap.count_out(kListenerStarted) >= 1; });
    can_service_stop();
    cap.end();

    // Zero is the context's mark for "no listener"; a stop sets the field back to it.
    EXPECT_NE(first, pthread_t{0});
    EXPECT_EQ(after, first);
    EXPECT_EQ(cap.count_out(kListenerStarted), 1);
    EXPECT_EQ(without(cap.out_lines(), kListenerStarted),
              (Lines{kStarted, "[WARN] CAN Service already running", kStopped}));
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Lifecycle, StopThenStartRunsANewListener) {
    attach();
    cap.begin();
    can_service_start();
    // The first listener must have logged before it is stopped, or the wait for a total of 2 after
    // the restart could not tell whose line is missing.
    mt::wait_until([&] { return cap.count_out(kListenerStarted) == 1; });
    can_service_stop();
    bool running_after_stop = can_service_is_running();
    pthread_t after_stop = g_can_ctx.listener_thread;
    can_service_start();
    bool running_after_restart = can_service_is_running();
    mt::wait_until([&] { return cap.count_out(kListenerStarted) == 2; });
    can_service_stop();
    cap.end();

    EXPECT_FALSE(running_after_stop);
    EXPECT_EQ(after_stop, pthread_t{0});
    EXPECT_TRUE(running_after_restart);
    EXPECT_EQ(cap.count_out(kStarted), 2);
    EXPECT_EQ(cap.count_out(kListenerStarted), 2);
    EXPECT_EQ(cap.count_out(kStopped), 2);
}

// A stop with nothing to stop is allowed: it does not fail or warn, and it still logs its line.
TEST_F(Lifecycle, StopWithoutListenerOnlyLogsStopped) {
    attach();
    cap.begin();
    can_service_stop();
    cap.end();
    EXPECT_EQ(cap.out(), std::string(kStopped) + "\n");
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Lifecycle, DestroyAfterStopStopsAgainThenReleasesEverything) {
    attach();
    bus_fake::open_handle();
    // The bus handle goes after the listener is joined and before the socket
    // is closed: until then the bus may still answer a request on it.
    bool listener_joined = false, socket_open = false;
    Lines lines_at_close;
    // Runs in the middle of can_service_destroy, at the moment the bus handle is closed. It
    // records the state there, because the order of the steps can no longer be seen once destroy
    // has returned.
    bus_fake::on_close([&] {
        listener_joined = g_can_ctx.listener_thread == 0 && !g_can_ctx.running.load();
        // The field alone would not do: it could still hold the number of a closed descriptor.
        // F_GETFD fails on one, so both checks together show that the socket is really open.
        socket_open = g_can_ctx.fd == bus.service && fcntl(bus.service, F_GETFD) != -1;
        lines_at_close = without(cap.out_lines(), kListenerStarted);
    });
    cap.begin();
    can_service_start();
    can_service_stop();
    can_service_destroy();
    cap.end();

    EXPECT_EQ(without(cap.out_lines(), kListenerStarted),
              (Lines{kStarted, kStopped, kStopped, "[INFO] CAN Service destroyed"}));
    EXPECT_EQ(g_can_ctx.fd, -1);
    EXPECT_FALSE(bus_fake::handle_open());
    EXPECT_EQ(bus_fake::handles_closed(), 1);
    EXPECT_TRUE(listener_joined);
    EXPECT_TRUE(socket_open);
    // The second "stopped" comes from destroy, which stops again before it closes the handle;
    // "destroyed" is not logged until afterwards.
    EXPECT_EQ(lines_at_close, (Lines{kStarted, kStopped, kStopped}));
    // The socket is closed: the stand-in's peer reads end of stream.
    char byte;
    // recv returns 0 only at end of stream here. With MSG_DONTWAIT a socket left open gives -1 at
    // once instead of blocking the test.
    EXPECT_EQ(recv(bus.peer, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(Lifecycle, DestroyWithoutBusHandleOrSocket) {
    // -1 means that there is no socket. Destroy then has neither a handle nor a descriptor to
    // close, but must still log both lines.
    can_service_init_with_socket(-1);
    cap.begin();
    can_service_destroy();
    cap.end();
    EXPECT_EQ(cap.out_lines(), (Lines{kStopped, "[INFO] CAN Service destroyed"}));
    EXPECT_EQ(g_can_ctx.fd, -1);
    EXPECT_EQ(bus_fake::handles_closed(), 0);
}

TEST_F(Lifecycle, InitOverSocketClearsReassemblyOnlyAndCountsNothing) {
    // Every reassembly field gets a value other than zero, so that one the init forgets to clear
    // is noticed.
    g_can_ctx.rx.active = 1;
    g_can_ctx.rx.len = 33;
    g_can_ctx.rx.type = 4;
    g_can_ctx.rx.expected_seq = 9;
    g_can_ctx.rx.buf[0] = 0xAB;
    g_can_ctx.rx.start_us = 12000034;
    uint8_t snapshot[] = {1, 2, 3};
    can_set_telemetry_data(snapshot, sizeof snapshot);
    g_can_ctx.telemetry_pending = 1;

    cap.begin();
    attach();
    cap.end();

    const can_stats_t* s = can_service_get_stats();
    EXPECT_EQ(s->telemetry_req_count, 0);
    EXPECT_EQ(s->telemetry_ctrl_count, 0);
    EXPECT_EQ(s->tlm_single_sent, 0);
    EXPECT_EQ(s->tlm_multi_sent, 0);
    EXPECT_EQ(s->device_init_count, 0);  // no device was opened
    EXPECT_EQ(g_can_ctx.fd, bus.service);
    EXPECT_FALSE(can_service_is_running());
    EXPECT_EQ(g_can_ctx.rx.active, 0);
    EXPECT_EQ(g_can_ctx.rx.len, 0);
    EXPECT_EQ(g_can_ctx.rx.type, 0);
    EXPECT_EQ(g_can_ctx.rx.expected_seq, 0);
    EXPECT_EQ(g_can_ctx.rx.buf[0], 0);
    EXPECT_EQ(g_can_ctx.rx.start_us, 0);
    EXPECT_EQ(g_can_ctx.telemetry_len, 3u);  // the store is not the reassembly's
    // A request that is waiting for the first snapshot survives the init, so it can still be
    // answered.
    EXPECT_EQ(g_can_ctx.telemetry_pending, 1);
    EXPECT_EQ(cap.out(), "");
}

TEST_F(Lifecycle, CounterRaised256TimesReadsZero) {
    uint8_t* counters[] = {&g_can_ctx.stats.telemetry_req_count,
                           &g_can_ctx.stats.telemetry_ctrl_count, &g_can_ctx.stats.tlm_single_sent,
                           &g_can_ctx.stats.tlm_multi_sent, &g_can_ctx.stats.device_init_count};
    for (uint8_t* c : counters) {
        // The counters are 8 bits wide and wrap: after 255 raises one more gives 0, with no
        // saturation. A total has to be reduced in the same way before it is compared, so 2000
        // raises read as 208.
        for (int i = 0; i < 255; i++) can_stat_inc(*c);
        EXPECT_EQ(can_stat_get(*c), 255);
        can_stat_inc(*c);
        EXPECT_EQ(can_stat_get(*c), 0);
    }
}

// Callers may keep the pointer across start and stop: it points into the global context, not to a
// copy, and so shows the live counters.
TEST_F(Lifecycle, StatsAddressIsFixed) {
    attach();
    can_stats_t* before = can_service_get_stats();
    cap.begin();
    can_service_start();
    can_stats_t* during = can_service_get_stats();
    can_service_stop();
    cap.end();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before, &g_can_ctx.stats);
    EXPECT_EQ(during, before);
    EXPECT_EQ(can_service_get_stats(), before);
}

struct InitFailure {
    const char* label;
    const char* name;
    // Selects which first error line is expected: the length check's, or the one the kernel's
    // answer leads to.
    bool too_long;
};

void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ServiceTest already has.
class FailedInit : public ServiceTest, public ::testing::WithParamInterface<InitFailure> {};

// What the kernel says about an interface that cannot be opened: where the
// host has no CAN sockets the socket call fails, elsewhere the name look-up.
std::string open_failure_line() {
    // Tries the same kind of socket on this host to learn which message to expect, so the test
    // runs with or without CAN support in the kernel.
    int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return std::string("socket: ") + strerror(errno);
    close(fd);
    return "ioctl SIOCGIFINDEX: No such device";
}

TEST_P(FailedInit, LogsWhyAndTheNameAsPassed) {
    const InitFailure& c = GetParam();
    // The limit is 15 characters because the kernel's interface name field has 16 bytes including
    // the final NUL. The row with exactly 15 passes this check and fails only because no such
    // interface exists.
    std::string first_line = c.too_long ? std::string("[ERROR] CAN interface name too long: ") +
                                              c.name + " (at most 15 characters)"
                                        : open_failure_line();
    cap.begin();
    bool ok = can_service_init(c.name);
    cap.end();
    EXPECT_FALSE(ok);
    // Two lines in this order: first the cause, then the name exactly as it was passed, not cut to
    // the limit.
    EXPECT_EQ(cap.err_lines(),
              (Lines{first_line, std::string("[ERROR] CAN device init failed: ") + c.name}));
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(g_can_ctx.fd, -1);
    // The counter is for devices that were opened, so a failed attempt must not raise it.
    EXPECT_EQ(g_can_ctx.stats.device_init_count, 0);
    EXPECT_FALSE(can_service_wrong_interface());  // no interface: not a wrong setting
}

INSTANTIATE_TEST_SUITE_P(
    Names, FailedInit,
    ::testing::Values(InitFailure{"missing", "mebrikno0", false},
                      InitFailure{"longestName", "abcdefghijklmno", false},  // 15 characters
                      InitFailure{"nameOf16", "abcdefghijklmnop", true},
                      InitFailure{"nameOf24", "/dev/canfd0-on-the-bench", true}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return info.param.label; });

}  // namespace

// The stop's bound: steps that end in time never see its expiry, steps that
// outlast it see it once, while they go on.
TEST(StopDeadline, ExpiresOnlyWhenTheStepsOutlastTheBound) {
    // Atomic because the callback can raise it while this thread sleeps or reads it in the loop
    // below.
    std::atomic<int> expired{0};
    {
        // The block ends long before the 30 seconds are over, and leaving it destroys the
        // deadline, which must cancel it without calling back.
        StopDeadline deadline(std::chrono::seconds(30), [&] { expired++; });
        EXPECT_TRUE(deadline.armed());
    }
    EXPECT_EQ(expired.load(), 0);
    {
        StopDeadline deadline(std::chrono::milliseconds(20), [&] { expired++; });
        // Waits for at most 1000 times 10 ms, about 10 seconds, and leaves as soon as the callback
        // has run. A deadline that never expires thus fails the check below instead of hanging the
        // test.
        for (int i = 0; i < 1000 && expired.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(expired.load(), 1);
    }
    // Destroying a deadline that has already expired must not call back a second time.
    EXPECT_EQ(expired.load(), 1);
}
