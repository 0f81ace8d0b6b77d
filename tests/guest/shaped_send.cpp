// Sends one message through the service's own sender, for the guest tests of a
// link that pushes back (a full transmit queue gives ENOBUFS).
//
//   mebrik_shaped_send IFACE           can_send_multi(2, <1024 bytes>, 1024) on
//                                      the service's socket; byte i is i % 251
//   mebrik_shaped_send IFACE --plain   147 back-to-back write()s of id 0x123 on
//                                      a raw socket of its own, no retry
//
// Prints "result=<r> frames=<n> seconds=<s>" and exits 0 when every frame went
// out. Needs a real CAN interface: run it in the test guest.
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "mebrik.h"

namespace {

constexpr int FRAMES = 147;  // a 1024-byte message: start, 145 middle, end
constexpr uint16_t MESSAGE = 1024;

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int plain_writes(const char* iface) {
    int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        perror("socket");
        return 2;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        perror("ioctl");
        return 2;
    }
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        perror("bind");
        return 2;
    }
    double start = now_s();
    int sent = 0;
    int error = 0;
    for (int i = 0; i < FRAMES; i++) {
        struct can_frame frame;
        memset(&frame, 0, sizeof frame);
        frame.can_id = 0x123;
        frame.len = 8;
        frame.data[0] = static_cast<uint8_t>(i);
        if (write(fd, &frame, sizeof frame) != sizeof frame) {
            error = errno;
            break;
        }
        sent++;
    }
    printf("result=%s frames=%d seconds=%.6f\n", error ? strerrorname_np(error) : "0", sent,
           now_s() - start);
    close(fd);
    return sent == FRAMES ? 0 : 1;
}

int service_send(const char* iface) {
    if (!can_service_init(iface)) return 2;
    uint8_t message[MESSAGE];
    for (int i = 0; i < MESSAGE; i++) message[i] = static_cast<uint8_t>(i % 251);
    double start = now_s();
    int result = can_send_multi(2, message, MESSAGE);
    double took = now_s() - start;
    printf("result=%d frames=%d seconds=%.6f\n", result, FRAMES, took);
    fflush(stdout);
    can_service_destroy();
    return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IFACE [--plain]\n", argv[0]);
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "--plain") == 0) return plain_writes(argv[1]);
    return service_send(argv[1]);
}
