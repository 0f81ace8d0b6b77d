// The metrics endpoint: MEBRIK_METRICS, its listening socket, and one thread
// ("mebrik-metrics") that serves GET /metrics through libmicrohttpd.
//
// libmicrohttpd (Debian's libmicrohttpd12) does the HTTP: it is small, in C,
// has no dependencies of its own, and lets the caller own the loop, so the
// endpoint is one thread of ours with a name and no idle wake-ups, stopped
// through a pipe. The socket is bound and listening when the setting is
// taken, before anything else is opened, so an address that cannot be
// bound ends the start like any bad setting. The thread runs libmicrohttpd's
// epoll loop: it waits on libmicrohttpd's epoll descriptor and the pipe,
// with libmicrohttpd's own timeout (none while no connection is open).
// Each scrape gathers and renders the figures on this thread (metrics.cpp);
// nothing of the frame path waits for it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "can_context.h"
#include "metrics.h"
#include "setting_values.h"

namespace {

constexpr unsigned CONNECTION_LIMIT = 16;      // scrapers at once
constexpr unsigned CONNECTION_TIMEOUT_S = 10;  // an idle connection is closed after this
constexpr int LISTEN_BACKLOG = 16;

// The endpoint. Written by the main thread only while the endpoint's thread
// does not run (configure, start, stop); read by that thread.
struct Endpoint {
    int listen_fd = -1;   // bound and listening from configure until stop
    char where[80] = "";  // "127.0.0.1:9464", for the lines
    std::string version;  // for mebrik_build_info
    std::string fastdds;
    double start_time_s = 0;  // wall clock at configure
    struct MHD_Daemon* daemon = nullptr;
    int wake[2] = {-1, -1};  // the stop's pipe: a byte written to [1] ends the thread
    pthread_t thread{};
    bool running = false;
    std::string body;  // the last scrape's text (the endpoint's thread only)
};
Endpoint g_metrics;

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// "<address>:<port>" of addr, for the lines.
void describe(const struct sockaddr_storage& addr, char* out, size_t size) {
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const struct sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        snprintf(out, size, "[%s]:%u", host, ntohs(a.sin6_port));
    } else {
        const auto& a = reinterpret_cast<const struct sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        snprintf(out, size, "%s:%u", host, ntohs(a.sin_port));
    }
}

void refuse(const char* value, const char* why) {
    mebrik_log_invalid_setting("MEBRIK_METRICS", value, why);
}

MHD_Result reply(struct MHD_Connection* c, unsigned status, const std::string& body,
                 const char* type) {
    struct MHD_Response* r = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answer(void*, struct MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    static const std::string not_found = "Not found: the metrics are at /metrics\n";
    static const std::string not_allowed = "Only GET and HEAD\n";
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, not_allowed, "text/plain; charset=utf-8");
    }
    if (strcmp(url, "/metrics") != 0)
        return reply(c, MHD_HTTP_NOT_FOUND, not_found, "text/plain; charset=utf-8");
    const bool om = metrics_accepts_openmetrics(
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
    mebrik_metrics_t m{};
    mebrik_metrics_gather(&m, can_clock_now());
    m.version = g_metrics.version;
    m.fastdds = g_metrics.fastdds;
    m.start_time_seconds = g_metrics.start_time_s;
    mebrik_metrics_render(m, om, &g_metrics.body);
    return reply(c, MHD_HTTP_OK, g_metrics.body, om ? METRICS_OPENMETRICS_TYPE : METRICS_TEXT_TYPE);
}

void* serve(void*) {
    pthread_setname_np(pthread_self(), "mebrik-metrics");
    const union MHD_DaemonInfo* info =
        MHD_get_daemon_info(g_metrics.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    struct pollfd fds[2] = {{info->epoll_fd, POLLIN, 0}, {g_metrics.wake[0], POLLIN, 0}};
    for (;;) {
        MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
        int wait_ms = MHD_get_timeout(g_metrics.daemon, &timeout_ms) == MHD_YES
                          ? static_cast<int>(timeout_ms < 60000 ? timeout_ms : 60000)
                          : -1;
        int n = poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR) {
            mebrik_log_errno("poll (metrics endpoint)");
            return nullptr;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) return nullptr;
        MHD_run(g_metrics.daemon);
    }
}

}  // namespace

bool metrics_configure(const char* value, const char* version, const char* fastdds) {
    if (value == nullptr) return true;
    struct sockaddr_storage addr;
    const char* why = metrics_address_parse(value, &addr);
    if (why != nullptr) {
        refuse(value, why);
        return false;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        refuse(value, strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len =
        addr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        char msg[160];
        snprintf(msg, sizeof msg, "cannot listen there: %s", strerror(errno));
        close(fd);
        refuse(value, msg);
        return false;
    }
    g_metrics.listen_fd = fd;
    g_can_ctx.time_requests = true;  // the latency histogram needs each request's times
    describe(addr, g_metrics.where, sizeof g_metrics.where);
    g_metrics.version = version;
    g_metrics.fastdds = fastdds;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    g_metrics.start_time_s = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    return true;
}

bool metrics_start() {
    if (g_metrics.listen_fd < 0 || g_metrics.running) return true;
    if (pipe2(g_metrics.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        mebrik_log_errno("pipe2 (metrics endpoint)");
        metrics_stop();
        return false;
    }
    g_metrics.daemon = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, &answer, nullptr, MHD_OPTION_LISTEN_SOCKET,
        g_metrics.listen_fd, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S, MHD_OPTION_END);
    if (g_metrics.daemon == nullptr) {
        LOG_ERR("[ERROR] Metrics endpoint %s not started: MHD_start_daemon failed",
                g_metrics.where);
        metrics_stop();
        return false;
    }
    int rc = pthread_create(&g_metrics.thread, nullptr, serve, nullptr);
    if (rc != 0) {
        LOG_ERR("[ERROR] Metrics endpoint %s not started: pthread_create: %s", g_metrics.where,
                strerror(rc));
        metrics_stop();
        return false;
    }
    g_metrics.running = true;
    LOG_OUT("[CONFIG] Metrics endpoint: http://%s/metrics", g_metrics.where);
    return true;
}

void metrics_stop() {
    if (g_metrics.running) {
        const char byte = 1;
        ssize_t ignored = write(g_metrics.wake[1], &byte, 1);
        (void)ignored;
        pthread_join(g_metrics.thread, nullptr);
        g_metrics.running = false;
    }
    if (g_metrics.daemon != nullptr) {
        MHD_stop_daemon(g_metrics.daemon);  // closes the listening socket it was given
        g_metrics.daemon = nullptr;
        g_metrics.listen_fd = -1;
    }
    close_fd(&g_metrics.listen_fd);
    close_fd(&g_metrics.wake[0]);
    close_fd(&g_metrics.wake[1]);
}
