// A CAN interface deleted under the socket: the read fails with ENODEV. A
// socketpair cannot fail that way, so this binary is linked with
// -Wl,--wrap=recvmmsg and the service's reads come through the wrapper below.
#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "test_support.h"

namespace {
std::atomic<int> fail_fd{-1};  // the next read on this descriptor fails with ENODEV
}  // namespace

extern "C" int __real_recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                               struct timespec* timeout);
// The read that the listener is waiting in when the failure is asked for
// ends with it, as the kernel ends a blocked read when the interface goes.
extern "C" int __wrap_recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                               struct timespec* timeout) {
    int got = __real_recvmmsg(fd, msgs, n, flags, timeout);
    int expected = fd;
    if (fail_fd.compare_exchange_strong(expected, -1)) {
        errno = ENODEV;
        return -1;
    }
    return got;
}

namespace {

using Lines = std::vector<std::string>;

class DeviceLost : public mt::ServiceTest {};

TEST_F(DeviceLost, VanishedInterfaceIsReportedOnceAndReadingStops) {
    attach();
    strcpy(g_can_ctx.ifname, "vcan7");
    cap.begin();
    can_service_start();
    ASSERT_TRUE(mt::wait_until(
        [&] { return cap.count_out("[INFO] CAN background listener started") == 1; }));
    bus.write_frame(mt::make_frame(0x4EB, {0x01}));
    ASSERT_TRUE(mt::wait_until([&] { return cap.count_out_prefix("[INFO] CAN received") == 1; }));

    fail_fd.store(bus.service);
    bus.write_frame(mt::make_frame(0x4EB, {0x01}));  // wakes the listener; its read fails
    ASSERT_TRUE(mt::wait_until([&] { return can_service_device_lost(); }));
    bus.write_frame(mt::make_frame(0x4EB, {0x01}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    can_service_stop();
    cap.end();

    EXPECT_EQ(cap.err_lines(), Lines{"[ERROR] CAN interface vcan7 is gone: read: No such device"});
    // Only the frame before the failure was handled.
    EXPECT_EQ(cap.count_out_prefix("[INFO] CAN received"), 1);
    EXPECT_TRUE(can_service_device_lost());
    EXPECT_FALSE(can_service_is_running());
}

TEST_F(DeviceLost, OtherReadFailuresPassSilently) {
    attach();
    cap.begin();
    can_service_start();
    bus.write_frame(mt::make_frame(0x4EB, {0x02}));
    ASSERT_TRUE(mt::wait_until([&] { return cap.count_out_prefix("[INFO] CAN received") == 1; }));
    bus.close_peer();  // reads now see end of stream, and select keeps waking
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    can_service_stop();
    cap.end();
    EXPECT_EQ(cap.err(), "");
    EXPECT_FALSE(can_service_device_lost());
}

}  // namespace
