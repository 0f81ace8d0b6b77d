// The SocketCAN device: one raw CAN socket bound to the named interface.
#include <linux/can.h>
#include <errno.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_context.h"

namespace {

// Kernel memory that one queued classic CAN frame takes from the receive
// buffer (its socket buffer's true size; 212992 bytes hold 278 frames).
constexpr int RXBUF_BYTES_PER_FRAME = 768;
// About one second of a full 1 Mbit/s bus.
constexpr int RXBUF_FRAMES_WANTED = 9000;

// Asks for a receive queue that rides out a long reply on a busy bus, and
// for the kernel's drop count with every frame read. Neither is needed to
// work, so a refusal is reported and the socket used as it is.
void tune_receive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0) {
        mebrik_log_errno("setsockopt SO_RXQ_OVFL");
    }
    // The kernel doubles what is asked (for its own overhead) and caps an
    // unprivileged request at net.core.rmem_max first.
    int ask = RXBUF_FRAMES_WANTED * RXBUF_BYTES_PER_FRAME / 2;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask) < 0) {
        mebrik_log_errno("setsockopt SO_RCVBUF");
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) < 0) {
        mebrik_log_errno("getsockopt SO_RCVBUF");
        return;
    }
    int frames = got / RXBUF_BYTES_PER_FRAME;
    if (frames < RXBUF_FRAMES_WANTED) {
        LOG_OUT(
            "[CONFIG] CAN receive buffer: about %d frames (%d bytes; %d wanted, "
            "capped by net.core.rmem_max)",
            frames, got, RXBUF_FRAMES_WANTED);
    } else {
        LOG_OUT("[CONFIG] CAN receive buffer: about %d frames (%d bytes)", frames, got);
    }
}

// Whether the interface named in ifr is a CAN interface (its hardware type),
// asked on fd; true when that cannot be told.
bool is_can_interface(int fd, struct ifreq* ifr) {
    if (ioctl(fd, SIOCGIFHWADDR, ifr) < 0) return true;
    return ifr->ifr_hwaddr.sa_family == ARPHRD_CAN;
}

}  // namespace

CanLink can_device_link(int fd, const char* name) {
    CanLink link;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        link.stand_in = errno == ENOTTY;
        return link;
    }
    link.known = true;
    link.up = (ifr.ifr_flags & IFF_UP) != 0;
    link.running = (ifr.ifr_flags & IFF_RUNNING) != 0;
    return link;
}

void can_device_check_link() {
    if (!g_can_ctx.link_down.load(std::memory_order_relaxed)) return;
    if (!can_device_link(g_can_ctx.fd, g_can_ctx.ifname).up) return;
    g_can_ctx.link_down.store(false, std::memory_order_relaxed);
    LOG_OUT("[INFO] CAN interface %s is up", g_can_ctx.ifname);
}

bool can_device_init(const char* name) {
    // A longer name does not fit the interface request; cutting it could bind
    // an interface other than the one named.
    size_t name_len = strnlen(name, CAN_IFNAME_MAX + 1);
    if (name_len > CAN_IFNAME_MAX) {
        LOG_ERR("[ERROR] CAN interface name too long: %s (at most %zu characters)", name,
                CAN_IFNAME_MAX);
        return false;
    }

    int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        mebrik_log_errno("socket");
        return false;
    }
    if (g_can_ctx.rx_filter_count > 0 &&
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, g_can_ctx.rx_filter,
                   static_cast<socklen_t>(g_can_ctx.rx_filter_count * sizeof(struct can_filter))) <
            0) {
        mebrik_log_errno("setsockopt CAN_RAW_FILTER");
        close(fd);
        return false;
    }

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, name_len);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        int err = errno;
        mebrik_log_errno("ioctl SIOCGIFINDEX");
        if (err == ENODEV) {
            LOG_ERR("[ERROR] No network interface named %s (see: ip -details link show type can)",
                    name);
        }
        close(fd);
        return false;
    }

    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        mebrik_log_errno("bind");
        if (err == ENODEV && !is_can_interface(fd, &ifr)) {
            LOG_ERR("[ERROR] %s is not a CAN interface", name);
            g_can_ctx.not_can = true;
        }
        close(fd);
        return false;
    }

    g_can_ctx.fd = fd;
    memcpy(g_can_ctx.ifname, name, name_len + 1);
    LOG_OUT("[OK] CAN SocketCAN initialized: %s", name);
    tune_receive(fd);
    can_stat_inc(g_can_ctx.stats.device_init_count);
    // Down is no failure (the interface may be brought up later), but nothing
    // goes in or out until then: said once, and again when it is up (the
    // listener looks once a pass while it is down).
    const CanLink link = can_device_link(fd, name);
    if (link.known && !link.up) {
        g_can_ctx.link_down.store(true, std::memory_order_relaxed);
        LOG_OUT("[WARN] CAN interface %s is down: frames cannot be sent or received until it is up",
                name);
    }
    return true;
}
