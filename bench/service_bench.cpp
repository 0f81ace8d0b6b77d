// Benchmarks of the service unit on the host, over the stand-in CAN socket
// (one end of a SOCK_SEQPACKET socketpair carrying struct can_frame records),
// each beside a baseline on the same kind of socket in the same program.
//
//   service_bench rr PREFIX N SIZE THINK_US         request to response, the service
//   service_bench rr-echo PREFIX N SIZE THINK_US    the same against a bare echo thread
//   service_bench rr-metrics PREFIX N SIZE THINK_US the service with the metrics endpoint
//                                                   off and on (scraped once a second), in
//                                                   alternating rounds of one run
//   service_bench rate PREFIX SECONDS LOG RATE...   receive rates, the service logging to LOG
//   service_bench rate-reader PREFIX SECONDS LOG RATE...   the same, a bare reader thread
//   service_bench rate-notice PREFIX SECONDS LOG RATE...   the service at MEBRIK_LOG_LEVEL=notice
//                                                   (loss-free: no write refused, none left unread)
//   service_bench feed N | discard N                N frames through can_handle_frame, or
//                                                   read and dropped (for callgrind)
//   service_bench allocs PREFIX N                   heap allocations per frame and per
//                                                   request (needs the alloc_count shim)
//   service_bench allocs-reader PREFIX N            the same for the bare reader
//
// Figures go to standard output as "M name value"; the service's log lines
// go to /dev/null or LOG.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "can_context.h"

namespace {

int sp[2];  // sp[0]: the client's end, sp[1]: the responder's end

void make_pair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) {
        perror("socketpair");
        exit(1);
    }
}

// Standard output is the figures; the service's log goes where asked.
void redirect_log(const char* path) {
    int out = dup(1);
    bench_out_fd(out);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) {
        perror(path);
        exit(1);
    }
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

void start_service(int size) {
    can_service_init_with_socket(sp[1]);
    if (size > 0) {
        std::vector<uint8_t> snap(size);
        for (int i = 0; i < size; i++) snap[i] = uint8_t(i * 7 + 1);
        can_set_telemetry_data(snap.data(), snap.size());
    }
    can_service_start();
}

void stop_service() {
    can_service_stop();
    g_can_ctx.fd = -1;  // the socketpair end is closed by the bench
    can_service_destroy();
}

can_frame request_frame() {
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = BENCH_ID_SINGLE;
    f.len = 1;
    f.data[0] = 0x01;
    return f;
}

// The bare echo: reads a request, writes the reply's frames, logs nothing.
std::atomic<bool> echo_run{true};
void echo_thread(int frames) {
    uint8_t msg[1024];
    for (int i = 0; i < 1024; i++) msg[i] = uint8_t(i);
    msg[0] = 0x02;
    while (echo_run.load()) {
        struct pollfd p = {sp[1], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        can_frame f;
        if (recv(sp[1], &f, sizeof f, 0) != ssize_t(sizeof f)) continue;
        if (f.len != 1 || f.data[0] != 0x01) continue;
        can_frame o;
        memset(&o, 0, sizeof o);
        if (frames == 1) {
            o.can_id = BENCH_ID_SINGLE;
            o.len = 2;
            memcpy(o.data, msg, 2);
            if (write(sp[1], &o, sizeof o) < 0) perror("write");
            continue;
        }
        for (int k = 0; k < frames; k++) {
            o.can_id = k == 0 ? BENCH_ID_START : k == frames - 1 ? BENCH_ID_END : BENCH_ID_MIDDLE;
            o.len = 8;
            o.data[0] = uint8_t(k);
            memcpy(o.data + 1, msg + (k * 7) % 1000, 7);
            if (write(sp[1], &o, sizeof o) < 0) perror("write");
        }
    }
}

// n requests, each waited for; the latencies are appended to lat. Returns
// the requests not answered within 1 s; *frames_min gets the fewest reply
// frames seen.
int ask(std::vector<int64_t>& lat, int n, int frames, int think_us, int* frames_min) {
    int timeouts = 0;
    static uint32_t rnd = 12345;
    canid_t last_id = frames == 1 ? BENCH_ID_SINGLE : BENCH_ID_END;
    can_frame req = request_frame();
    for (int i = 0; i < n; i++) {
        if (think_us > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think_us)) * 1000);
        can_frame f;
        while (recv(sp[0], &f, sizeof f, MSG_DONTWAIT) > 0) {
        }
        int64_t t0 = now_ns();
        if (write(sp[0], &req, sizeof req) != ssize_t(sizeof req)) perror("write request");
        int got = 0;
        bool done = false;
        int64_t deadline = t0 + 1000000000LL;
        while (!done && now_ns() < deadline) {
            struct pollfd p = {sp[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            while (recv(sp[0], &f, sizeof f, MSG_DONTWAIT) == ssize_t(sizeof f)) {
                got++;
                if (f.can_id == last_id) {
                    done = true;
                    break;
                }
            }
        }
        int64_t t1 = now_ns();
        if (got < *frames_min) *frames_min = got;
        if (done) lat.push_back(t1 - t0);
        else timeouts++;
    }
    return timeouts;
}

int client(const char* prefix, int n, int frames, int think_us) {
    std::vector<int64_t> lat;
    lat.reserve(n);
    int frames_min = frames;
    int timeouts = ask(lat, n, frames, think_us, &frames_min);
    emit_latency(prefix, lat.data(), lat.size());
    emitf(frames_min, "%s.frames_min", prefix);
    emitf(timeouts, "%s.timeouts", prefix);
    return 0;
}

// A scraper of the metrics endpoint on 127.0.0.1:port, once a second, as
// Prometheus would: a whole HTTP exchange per scrape.
std::atomic<bool> scrape_run{false};
std::atomic<long> scrapes{0}, scrapes_failed{0};
void scraper(unsigned port) {
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    while (scrape_run.load()) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char buf[4096];
        long got = 0;
        ssize_t n = 0;
        bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
                  write(fd, req, sizeof req - 1) == ssize_t(sizeof req - 1);
        while (ok && (n = read(fd, buf, sizeof buf)) > 0) {
            if (got == 0 && strncmp(buf, "HTTP/1.1 200", 12) != 0) ok = false;
            got += n;
        }
        close(fd);
        (ok && got > 0 ? scrapes : scrapes_failed).fetch_add(1);
        for (int i = 0; i < 10 && scrape_run.load(); i++) sleep_ns(100000000);
    }
}

// The endpoint off and on, in alternating rounds of the same run, so that a
// drift of the machine's load falls on both alike.
int rr_metrics(const char* prefix, int n, int size, int think_us) {
    const int frames = reply_frames(size);
    start_service(size);
    // A port the kernel picks for the endpoint.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(probe, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(probe, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
        perror("bind");
        return 1;
    }
    const unsigned port = ntohs(a.sin_port);
    close(probe);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    constexpr int ROUNDS = 6;
    std::vector<int64_t> off, on;
    int frames_min = frames, timeouts = 0;
    for (int r = 0; r < ROUNDS; r++) {
        const bool endpoint = r % 2 == 1;
        std::thread scraping;
        if (endpoint) {
            if (!metrics_configure(where.c_str(), "bench", "bench") || !metrics_start()) return 1;
            scrape_run = true;
            scraping = std::thread(scraper, port);
        }
        timeouts += ask(endpoint ? on : off, n / ROUNDS, frames, think_us, &frames_min);
        if (endpoint) {
            scrape_run = false;
            scraping.join();
            metrics_stop();
        }
    }
    stop_service();
    emit_latency((std::string(prefix) + ".off").c_str(), off.data(), off.size());
    emit_latency((std::string(prefix) + ".on").c_str(), on.data(), on.size());
    emitf(double(scrapes.load()), "%s.scrapes", prefix);
    emitf(double(scrapes_failed.load()), "%s.scrapes_failed", prefix);
    emitf(frames_min, "%s.frames_min", prefix);
    emitf(timeouts, "%s.timeouts", prefix);
    return 0;
}

// Counts the lines of path that contain needle.
long count_in_file(const char* path, const char* needle) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    fstat(fd, &st);
    long n = 0;
    if (st.st_size > 0) {
        void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            const char* p = static_cast<const char*>(m);
            const char* end = p + st.st_size;
            size_t nl = strlen(needle);
            while (p < end) {
                const void* hit = memmem(p, size_t(end - p), needle, nl);
                if (hit == nullptr) break;
                n++;
                p = static_cast<const char*>(hit) + nl;
            }
            munmap(m, size_t(st.st_size));
        }
    }
    close(fd);
    return n;
}

// Paced sender on the client's end, non-blocking: a write the socket refuses
// (its queue is full) is a frame lost, as on a CAN socket whose queue is full.
void paced_send(double rate, double seconds, long* sent, long* refused, canid_t id = 0x123) {
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = 8;
    long total = long(rate * seconds);
    *sent = 0;
    *refused = 0;
    int64_t start = now_ns();
    while (*sent + *refused < total) {
        long owed = long(double(now_ns() - start) * rate / 1e9) + 1;
        if (owed > total) owed = total;
        while (*sent + *refused < owed) {
            f.data[0] = uint8_t(*sent);
            if (send(sp[0], &f, sizeof f, MSG_DONTWAIT) == ssize_t(sizeof f)) ++*sent;
            else ++*refused;
        }
        sleep_ns(200000);
    }
}

std::atomic<bool> reader_run{true};
void reader_thread(int log) {
    unsigned long n = 0;
    while (reader_run.load()) {
        struct pollfd p = {sp[1], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        can_frame f;
        while (recv(sp[1], &f, sizeof f, MSG_DONTWAIT) == ssize_t(sizeof f)) {
            char line[96];
            int len = snprintf(line, sizeof line, "[INFO] frame %lu: id=0x%x, len=%u\n", ++n,
                               unsigned(f.can_id), unsigned(f.len));
            if (log >= 0) {
                ssize_t ignored = write(log, line, size_t(len));
                (void)ignored;
            }
        }
    }
}

// One rate after another until loss begins (and one rate past it).
int rates(bool service, const char* prefix, double seconds, const char* log, int argc,
          char** argv) {
    double lossfree = 0, loss_begins = 0;
    for (int i = 0; i < argc; i++) {
        double rate = atof(argv[i]);
        make_pair();
        int logfd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        std::thread reader;
        if (service) {
            dup2(logfd, 1);
            start_service(0);
        } else {
            reader_run = true;
            reader = std::thread(reader_thread, logfd);
        }
        long sent, refused;
        // At notice the frames are telemetry requests that the service
        // ignores (8 bytes, not 1): at info two [INFO] lines each, like the
        // frames of an unknown type the info run sends; at notice none.
        const bool notice = service && mebrik_log_level < MEBRIK_LOG_INFO;
        paced_send(rate, seconds, &sent, &refused, notice ? 0x4EB : 0x123);
        sleep_ns(300000000);  // the receiver finishes its queue
        bool drained = true;
        if (service) {
            stop_service();
            can_frame left;
            drained = recv(sp[1], &left, sizeof left, MSG_PEEK | MSG_DONTWAIT) < 0;
        } else {
            reader_run = false;
            reader.join();
        }
        close(sp[0]);
        close(sp[1]);
        close(logfd);
        // Frames handled: their "CAN received" lines; at notice (no line per
        // frame) every frame sent when the service left none unread.
        long logged = !notice   ? count_in_file(log, service ? "CAN received" : "[INFO] frame ")
                      : drained ? sent
                                : -1;
        unlink(log);
        long offered = sent + refused;
        emitf(double(offered), "%s.%d.offered", prefix, int(rate));
        emitf(double(logged), "%s.%d.logged", prefix, int(rate));
        if (logged == offered) {
            if (loss_begins == 0) lossfree = rate;
        } else if (loss_begins == 0) {
            loss_begins = rate;
        } else {
            break;  // one rate past the first loss is enough
        }
    }
    emitf(lossfree, "%s.lossfree_per_s", prefix);
    emitf(loss_begins, "%s.loss_begins_per_s", prefix);
    return 0;
}

// N frames, each written on the client's end, read back on the other, then
// handled by the service's per-frame step or dropped.
int feed(bool handle, long n) {
    make_pair();
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (handle) can_service_init_with_socket(sp[1]);
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = 0x123;
    f.len = 8;
    for (long i = 0; i < n; i++) {
        f.data[0] = uint8_t(i);
        if (write(sp[0], &f, sizeof f) != ssize_t(sizeof f)) return 1;
        can_frame r;
        if (recv(sp[1], &r, sizeof r, 0) != ssize_t(sizeof r)) return 1;
        if (handle) can_handle_frame(&r);
    }
    return 0;
}

using count_fn = unsigned long (*)();

int allocs(bool service, const char* prefix, long n) {
    count_fn count = reinterpret_cast<count_fn>(dlsym(RTLD_DEFAULT, "bench_alloc_count"));
    if (count == nullptr) {
        fprintf(stderr, "allocs: run with LD_PRELOAD=libbench_alloc_count.so\n");
        return 1;
    }
    redirect_log("/dev/null");
    make_pair();
    std::thread reader;
    if (service) {
        start_service(1023);
    } else {
        reader = std::thread(reader_thread, 1);
    }
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = 0x123;
    f.len = 8;
    // Blocking writes: the socket holds the sender back, nothing is lost.
    auto push = [&](long k) {
        for (long i = 0; i < k; i++) {
            if (write(sp[0], &f, sizeof f) != ssize_t(sizeof f)) perror("write");
        }
        sleep_ns(300000000);
    };
    push(1000);  // warm up: first-use allocations are not the steady state
    unsigned long c0 = count();
    emitf(double(c0), "%s.allocs_at_start", prefix);  // shows that the shim counts
    push(n);
    unsigned long c1 = count();
    emitf(double(c1 - c0) / double(n), "%s.allocs_per_frame", prefix);
    if (service) {
        // Requests answered with 147 frames; the replies are read and dropped.
        can_frame req = request_frame();
        auto ask = [&](int k) {
            for (int i = 0; i < k; i++) {
                if (write(sp[0], &req, sizeof req) != ssize_t(sizeof req)) perror("write");
                int got = 0;
                while (got < 147) {
                    can_frame r;
                    if (recv(sp[0], &r, sizeof r, 0) == ssize_t(sizeof r)) got++;
                }
            }
        };
        ask(10);
        unsigned long r0 = count();
        ask(100);
        unsigned long r1 = count();
        emitf(double(r1 - r0) / 100.0, "%s.allocs_per_request", prefix);
        stop_service();
    } else {
        reader_run = false;
        reader.join();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "rr" || mode == "rr-echo") && argc == 6) {
        redirect_log("/dev/null");
        make_pair();
        int size = atoi(argv[4]);
        int frames = reply_frames(size);
        std::thread echo;
        if (mode == "rr") start_service(size);
        else echo = std::thread(echo_thread, frames);
        client(argv[2], atoi(argv[3]), frames, atoi(argv[5]));
        if (mode == "rr") {
            stop_service();
        } else {
            echo_run = false;
            echo.join();
        }
        return 0;
    }
    if (mode == "rr-metrics" && argc == 6) {
        redirect_log("/dev/null");
        make_pair();
        return rr_metrics(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    }
    if ((mode == "rate" || mode == "rate-reader" || mode == "rate-notice") && argc >= 6) {
        int out = dup(1);
        bench_out_fd(out);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (mode == "rate-notice") mebrik_log_set_level("notice");
        return rates(mode != "rate-reader", argv[2], atof(argv[3]), argv[4], argc - 5, argv + 5);
    }
    if ((mode == "feed" || mode == "discard") && argc == 3)
        return feed(mode == "feed", atol(argv[2]));
    if ((mode == "allocs" || mode == "allocs-reader") && argc == 4)
        return allocs(mode == "allocs", argv[2], atol(argv[3]));
    fprintf(stderr, "usage: see the head of bench/service_bench.cpp\n");
    return 2;
}
