// The benchmarks' CAN side on a real (virtual) CAN interface, for the
// kernel-CAN guest. One program, six roles:
//
//   can_tool client IFACE PREFIX N FRAMES THINK_US [TIMEOUT_MS]
//       N telemetry requests (id 0x4EB, one byte 0x01), each timed from the
//       write of the request to the read of the reply's last frame (FRAMES
//       frames: the single frame 0x4EB, or 0x4E9 .. 0x4EA). Waits a random
//       0..THINK_US between requests so that each meets the responder at an
//       unrelated point of its cycle. Prints PREFIX.p50_us/.p99_us/.max_us,
//       PREFIX.frames_min (fewest frames of one reply) and PREFIX.timeouts.
//   can_tool echo IFACE FRAMES [all]
//       The floor: answers each request with FRAMES frames, no logging; a
//       full transmit queue (ENOBUFS) is retried at once, so the sender goes
//       exactly as fast as the link lets it. The socket's kernel filter passes
//       the request identifier only; with "all" it passes every frame and the
//       echo skips the others itself (as a receiver without a filter must).
//   can_tool reader IFACE LOGFILE
//       The ceiling of a receiver: a blocking read loop writing one log line
//       per frame to LOGFILE with one write(2).
//   can_tool send IFACE PREFIX RATE SECONDS
//       Paced sender of single frames (id 0x123, 8 bytes) at RATE frames/s:
//       every 200 us it writes the frames owed by then. Prints PREFIX.sent and
//       PREFIX.failed (writes refused).
//   can_tool load IFACE PREFIX RATE
//       A steady load of unrelated traffic until SIGTERM, like cangen at a
//       fixed gap: RATE frames/s, paced as by send, each with a random
//       11-bit identifier of another node and of neither of the service's
//       types (so no one answers it), a random length 0-8 and random data.
//       Prints PREFIX.sent, PREFIX.failed and PREFIX.offered_per_s.
//   can_tool control IFACE PREFIX FRAMES RATE
//       FRAMES control frames for the service's node (id 0x4F3, 8 bytes, a
//       counter in the first four), paced as by send, and right after every
//       15th from the first on a telemetry request (0x4EB, one byte 0x01),
//       each timed from its write to the read of a reply (0x4EB, first byte
//       0x02); replies are matched to the requests in order (each is
//       answered from the stored snapshot). Waits 3 s after the last frame
//       for late replies. Prints PREFIX.reply.p50_us/.p99_us/.max_us,
//       PREFIX.requests (written), PREFIX.answered and PREFIX.failed (writes
//       refused, of either kind).
#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "bench_util.h"

static volatile sig_atomic_t stop;
static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

static int open_can(const char* ifname) {
    int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        perror("socket(AF_CAN)");
        exit(1);
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        perror("SIOCGIFINDEX");
        exit(1);
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

static void only_ids(int fd, canid_t id, canid_t mask) {
    struct can_filter f = {id, mask};
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f);
}

static void write_retry(int fd, const struct can_frame* f) {
    for (;;) {
        if (write(fd, f, sizeof *f) == (ssize_t)sizeof *f) return;
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            perror("write");
            return;
        }
        sched_yield();
    }
}

static int run_client(const char* ifname, const char* prefix, int n, int frames, int think_us,
                      int timeout_ms) {
    int fd = open_can(ifname);
    only_ids(fd, BENCH_ID_MIDDLE,
             CAN_SFF_MASK & ~CAN_ID_KIND_BITS);  // the reply identifiers, any kind
    int64_t* lat = calloc((size_t)n, sizeof *lat);
    size_t count = 0;
    int timeouts = 0, frames_min = frames;
    uint32_t rnd = 12345;
    canid_t last_id = frames == 1 ? BENCH_ID_SINGLE : BENCH_ID_END;
    struct can_frame req;
    memset(&req, 0, sizeof req);
    req.can_id = BENCH_ID_SINGLE;
    req.len = 1;
    req.data[0] = 0x01;
    for (int i = 0; i < n; i++) {
        if (think_us > 0) sleep_ns((int64_t)(bench_rand(&rnd) % (uint32_t)think_us) * 1000);
        // Drop anything left over from an earlier reply.
        struct can_frame f;
        while (recv(fd, &f, sizeof f, MSG_DONTWAIT) > 0) {
        }
        int64_t t0 = now_ns();
        write_retry(fd, &req);
        int got = 0;
        int done = 0;
        int64_t deadline = t0 + (int64_t)timeout_ms * 1000000;
        while (!done) {
            int64_t left = deadline - now_ns();
            if (left <= 0) break;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)(left / 1000000) + 1) <= 0) continue;
            while (recv(fd, &f, sizeof f, MSG_DONTWAIT) == (ssize_t)sizeof f) {
                got++;
                if ((f.can_id & CAN_EFF_MASK) == last_id) {
                    done = 1;
                    break;
                }
            }
        }
        int64_t t1 = now_ns();
        if (got < frames_min) frames_min = got;
        if (done) lat[count++] = t1 - t0;
        else timeouts++;
    }
    emit_latency(prefix, lat, count);
    emitf(frames_min, "%s.frames_min", prefix);
    emitf(timeouts, "%s.timeouts", prefix);
    return 0;
}

static int run_echo(const char* ifname, int frames, int all) {
    int fd = open_can(ifname);
    if (!all) only_ids(fd, BENCH_ID_SINGLE, CAN_SFF_MASK);
    uint8_t msg[1024];
    for (int i = 0; i < 1024; i++) msg[i] = (uint8_t)i;
    msg[0] = 0x02;
    int total =
        frames == 1 ? 2 : frames * 7;  // bytes of the reply (any size with that many frames)
    while (!stop) {
        struct can_frame f;
        ssize_t r = read(fd, &f, sizeof f);
        if (r != (ssize_t)sizeof f) continue;
        if (f.can_id != BENCH_ID_SINGLE || f.len != 1 || f.data[0] != 0x01) continue;
        struct can_frame o;
        memset(&o, 0, sizeof o);
        if (frames == 1) {
            o.can_id = BENCH_ID_SINGLE;
            o.len = 2;
            memcpy(o.data, msg, 2);
            write_retry(fd, &o);
            continue;
        }
        for (int k = 0; k < frames; k++) {
            o.can_id = k == 0 ? BENCH_ID_START : k == frames - 1 ? BENCH_ID_END : BENCH_ID_MIDDLE;
            o.len = 8;
            o.data[0] = (uint8_t)k;
            memcpy(o.data + 1, msg + (k * 7) % (total - 7), 7);
            write_retry(fd, &o);
        }
    }
    return 0;
}

static int run_reader(const char* ifname, const char* logfile) {
    int fd = open_can(ifname);
    int log = open(logfile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (log < 0) {
        perror(logfile);
        return 1;
    }
    unsigned long n = 0;
    while (!stop) {
        struct can_frame f;
        ssize_t r = read(fd, &f, sizeof f);
        if (r != (ssize_t)sizeof f) continue;
        char line[96];
        int len = snprintf(line, sizeof line, "[INFO] frame %lu: id=0x%x, len=%u\n", ++n,
                           (unsigned)f.can_id, (unsigned)f.len);
        ssize_t ignored = write(log, line, (size_t)len);
        (void)ignored;
    }
    return 0;
}

static int run_send(const char* ifname, const char* prefix, double rate, double seconds) {
    int fd = open_can(ifname);
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, NULL, 0);  // receive nothing
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = 0x123;
    f.len = 8;
    long total = (long)(rate * seconds);
    long sent = 0, failed = 0;
    int64_t start = now_ns();
    while (sent + failed < total) {
        int64_t el = now_ns() - start;
        long owed = (long)((double)el * rate / 1e9) + 1;
        if (owed > total) owed = total;
        while (sent + failed < owed) {
            f.data[0] = (uint8_t)sent;
            if (write(fd, &f, sizeof f) == (ssize_t)sizeof f) sent++;
            else failed++;
        }
        sleep_ns(200000);
    }
    emitf((double)sent, "%s.sent", prefix);
    emitf((double)failed, "%s.failed", prefix);
    emitf((double)sent / ((double)(now_ns() - start) / 1e9), "%s.offered_per_s", prefix);
    return 0;
}

// An identifier of the load: any node but the service's, any service type
// but the two it handles, any frame kind.
static canid_t load_id(uint32_t r) {
    static const uint8_t other_types[] = {0, 1, 3, 5, 6, 7};
    uint8_t node = (uint8_t)(r % 63);
    if (node >= BENCH_NODE) node++;  // 0..63 without the service's node
    uint8_t type = other_types[(r >> 8) % sizeof other_types];
    return can_id_make(node, type, (uint8_t)((r >> 16) & CAN_ID_KIND_BITS));
}

static int run_load(const char* ifname, const char* prefix, double rate) {
    int fd = open_can(ifname);
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, NULL, 0);  // receive nothing
    uint32_t rnd = 4242;
    long sent = 0, failed = 0;
    int64_t start = now_ns();
    while (!stop) {
        int64_t el = now_ns() - start;
        long owed = (long)((double)el * rate / 1e9) + 1;
        while (sent + failed < owed) {
            struct can_frame f;
            memset(&f, 0, sizeof f);
            f.can_id = load_id(bench_rand(&rnd));
            f.len = (uint8_t)(bench_rand(&rnd) % 9);
            uint32_t d0 = bench_rand(&rnd), d1 = bench_rand(&rnd);
            memcpy(f.data, &d0, 4);
            memcpy(f.data + 4, &d1, 4);
            if (write(fd, &f, sizeof f) == (ssize_t)sizeof f) sent++;
            else failed++;
        }
        sleep_ns(200000);
    }
    emitf((double)sent, "%s.sent", prefix);
    emitf((double)failed, "%s.failed", prefix);
    emitf((double)sent / ((double)(now_ns() - start) / 1e9), "%s.offered_per_s", prefix);
    return 0;
}

#define CONTROL_REQUEST_EVERY 15
#define CONTROL_SETTLE_NS 3000000000LL

// The requests of the control role, shared by its writer and its reply reader.
struct control_run {
    int fd;
    _Atomic int64_t* sent_at;  // write time of request k; -1: its write was refused
    _Atomic int requests;      // requests whose slot in sent_at is taken
    int answered;              // replies matched so far (the reader's only)
    int64_t* lat;              // reply times, one per answered request
    _Atomic int stop;
};

// Matches each reply to the oldest request not answered yet, passing over
// requests that were never written.
static void* control_replies(void* arg) {
    struct control_run* r = arg;
    int k = 0;
    while (!atomic_load(&r->stop)) {
        struct pollfd p = {r->fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        struct can_frame f;
        if (recv(r->fd, &f, sizeof f, MSG_DONTWAIT) != (ssize_t)sizeof f) continue;
        int64_t t = now_ns();
        if (f.can_id != BENCH_ID_SINGLE || f.len < 1 || f.data[0] != 0x02) continue;
        int n = atomic_load(&r->requests);
        while (k < n && atomic_load(&r->sent_at[k]) < 0) k++;
        if (k >= n) continue;  // a reply to no request of ours
        r->lat[r->answered++] = t - atomic_load(&r->sent_at[k]);
        k++;
    }
    return NULL;
}

static int run_control(const char* ifname, const char* prefix, int frames, double rate) {
    struct control_run r;
    memset(&r, 0, sizeof r);
    r.fd = open_can(ifname);
    only_ids(r.fd, BENCH_ID_SINGLE, CAN_SFF_MASK);  // the replies (and other nodes' requests)
    int n_req = (frames + CONTROL_REQUEST_EVERY - 1) / CONTROL_REQUEST_EVERY;
    r.sent_at = calloc((size_t)n_req + 1, sizeof *r.sent_at);
    r.lat = calloc((size_t)n_req + 1, sizeof *r.lat);
    pthread_t reader;
    if (pthread_create(&reader, NULL, control_replies, &r) != 0) {
        fprintf(stderr, "can_tool: pthread_create failed\n");
        return 1;
    }
    struct can_frame c, req;
    memset(&c, 0, sizeof c);
    c.can_id = BENCH_ID_CONTROL;
    c.len = 8;
    memset(&req, 0, sizeof req);
    req.can_id = BENCH_ID_SINGLE;
    req.len = 1;
    req.data[0] = 0x01;
    long failed = 0;
    int i = 0;
    int64_t start = now_ns();
    while (i < frames) {
        long owed = (long)((double)(now_ns() - start) * rate / 1e9) + 1;
        if (owed > frames) owed = frames;
        for (; i < owed; i++) {
            for (int b = 0; b < 4; b++) c.data[b] = (uint8_t)(i >> (8 * b));
            if (write(r.fd, &c, sizeof c) != (ssize_t)sizeof c) failed++;
            if (i % CONTROL_REQUEST_EVERY != 0) continue;
            int k = atomic_load(&r.requests);
            atomic_store(&r.sent_at[k], now_ns());
            atomic_store(&r.requests, k + 1);
            if (write(r.fd, &req, sizeof req) != (ssize_t)sizeof req) {
                atomic_store(&r.sent_at[k], -1);
                failed++;
            }
        }
        sleep_ns(200000);
    }
    sleep_ns(CONTROL_SETTLE_NS);
    atomic_store(&r.stop, 1);
    pthread_join(reader, NULL);
    int written = 0;
    for (int k = 0; k < atomic_load(&r.requests); k++) written += atomic_load(&r.sent_at[k]) >= 0;
    char name[200];
    snprintf(name, sizeof name, "%s.reply", prefix);
    emit_latency(name, r.lat, (size_t)r.answered);
    emitf(written, "%s.requests", prefix);
    emitf(r.answered, "%s.answered", prefix);
    emitf((double)failed, "%s.failed", prefix);
    return 0;
}

int main(int argc, char** argv) {
    // No SA_RESTART: a stop signal ends a blocked read.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    if (argc >= 7 && strcmp(argv[1], "client") == 0)
        return run_client(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]),
                          argc > 7 ? atoi(argv[7]) : 1000);
    if ((argc == 4 || (argc == 5 && strcmp(argv[4], "all") == 0)) && strcmp(argv[1], "echo") == 0)
        return run_echo(argv[2], atoi(argv[3]), argc == 5);
    if (argc == 4 && strcmp(argv[1], "reader") == 0) return run_reader(argv[2], argv[3]);
    if (argc == 6 && strcmp(argv[1], "send") == 0)
        return run_send(argv[2], argv[3], atof(argv[4]), atof(argv[5]));
    if (argc == 5 && strcmp(argv[1], "load") == 0) return run_load(argv[2], argv[3], atof(argv[4]));
    if (argc == 6 && strcmp(argv[1], "control") == 0)
        return run_control(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
    fprintf(stderr,
            "usage: can_tool client IFACE PREFIX N FRAMES THINK_US [TIMEOUT_MS]\n"
            "       can_tool echo IFACE FRAMES [all]\n"
            "       can_tool reader IFACE LOGFILE\n"
            "       can_tool send IFACE PREFIX RATE SECONDS\n"
            "       can_tool load IFACE PREFIX RATE\n"
            "       can_tool control IFACE PREFIX FRAMES RATE\n");
    return 2;
}
