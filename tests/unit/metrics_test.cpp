// The figures of the metrics endpoint where they are raised (frames by kind,
// reassembly, replies and their latency, snapshots), the snapshot age rule
// of MEBRIK_TELEMETRY_MAX_AGE, the rendering in both formats, and the
// endpoint itself over loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "metrics.h"
#include "test_support.h"

namespace {

using mt::FakeClock;
using mt::make_frame;
using mt::own_id;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- the age rule --------------------------------------------------------------

struct AgeCase {
    // All three times are microseconds on one clock. The age is now_us minus at_us, and a
    // max_age_us of 0 switches the limit off.
    int64_t at_us, now_us, max_age_us;
    bool too_old;
};

// The cases sit in pairs around the limit, because the comparison is strict: with a limit of 1000
// an age of 1000 is still answered and 1001 is too old.
const AgeCase kAges[] = {
    {0, 1000000000, 0, false},               // no limit: any age answers
    {1000, 1000 + 3000000, 3000000, false},  // exactly the limit still answers
    {1000, 1000 + 3000001, 3000000, true},
    {5000000, 4000000, 3000000, false},  // a clock reading before the arrival: age below 0
    {0, 1000, 1000, false},
    {0, 1001, 1000, true},
};

TEST(AgeRule, OlderThanTheLimitOnly) {
    for (const AgeCase& c : kAges) {
        EXPECT_EQ(telemetry_too_old(c.at_us, c.now_us, c.max_age_us), c.too_old)
            << c.at_us << " " << c.now_us << " " << c.max_age_us;
    }
}

// Tests built on this call the service's functions directly and then read the counters in
// g_can_ctx. Time moves only through FakeClock, so ages and latencies come out as exact figures.
class Figures : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        FakeClock::install();
        g_can_ctx.time_requests = true;  // as with the endpoint on
    }
    // process_can_data is called without a frame having been read from the bus, so the read time
    // is stamped here by hand. The reply latency is counted from that stamp; a stale one would put
    // the reply in the wrong bucket.
    void request() {
        const uint8_t req = 0x01;
        g_can_ctx.frame_read_us = FakeClock::now_us();
        process_can_data(SVC_TELEMETRY, &req, 1);
    }
    void snapshot(const Bytes& b) { can_receive_snapshot(b.data(), b.size()); }
    // Unlike request(), this goes in through can_handle_frame, so the frame is also sorted by
    // kind, counted and, for start, middle and end frames, passed to reassembly.
    static void handle(canid_t id, const Bytes& data) {
        can_frame f = make_frame(id, data);
        can_handle_frame(&f);
    }
};

// On the fake clock the snapshot arrives at 0 ms, one request at 3000 ms is answered, two at 3001
// ms wait, and the snapshot at 3021 ms answers them.
TEST_F(Figures, MaxAgeMakesARequestWaitForTheNextSnapshot) {
    cap.begin();
    ASSERT_TRUE(telemetry_configure_max_age("3s"));
    snapshot({0x11, 0x22});
    FakeClock::advance_ms(3000);  // exactly the limit: answered
    request();
    FakeClock::advance_ms(1);
    request();  // 3001 ms: waits
    request();  // waits with it
    cap.end();
    // Only the request at exactly the limit has been answered so far. Reading the frames here also
    // takes that reply off the bus, which is why the later read finds a single frame again.
    EXPECT_EQ(bus.read_frames().size(), 1u);
    // This is a flag and not a count: it is 1 although two requests are waiting. requests_waited
    // counts them one by one.
    EXPECT_EQ(g_can_ctx.telemetry_pending, 1);
    EXPECT_EQ(cap.count_out_prefix(
                  "[INFO] Telemetry request waits: snapshot is 3001 ms old (limit 3000 ms)"),
              2);
    EXPECT_EQ(cap.count_out_prefix("[CONFIG] Telemetry max age: 3000 ms"), 1);
    EXPECT_EQ(cap.count_out_prefix("[WARN] No telemetry data available"), 0);

    cap.begin();
    FakeClock::advance_ms(20);
    snapshot({0x33});  // the next snapshot answers both, once
    cap.end();
    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), 1u);
    // The reply carries the new snapshot's byte 0x33 behind a leading 0x02, not the bytes of the
    // snapshot that was too old.
    EXPECT_EQ(Bytes(frames[0].data, frames[0].data + frames[0].len), (Bytes{0x02, 0x33}));
    EXPECT_EQ(g_can_ctx.requests.load(), 3u);
    // Three requests give two replies, since the two that waited share one frame. A maintainer
    // should not expect requests and replies to match.
    EXPECT_EQ(g_can_ctx.replies.load(), 2u);
    EXPECT_EQ(g_can_ctx.requests_waited.load(), 2u);
    // Both replies' latencies: at once, and 20 ms from the first waiting request.
    EXPECT_EQ(g_can_ctx.reply_latency.counts[0].load(), 1u);  // <= 50 us
    EXPECT_EQ(g_can_ctx.reply_latency.counts[8].load(), 1u);  // 10 ms < 20 ms <= 25 ms
    // The first reply adds 0 us, as the clock stands still between the request and its answer, and
    // the second adds 20 ms, which is 20000 us.
    EXPECT_EQ(g_can_ctx.reply_latency.sum_us.load(), 20000u);
}

// The number parses but the unit does not, so the call returns false and the error line gives the
// reason. An unset value is no error: it returns true and writes nothing to standard error.
TEST_F(Figures, MaxAgeRefusesAValueThatIsNoTimeSpan) {
    cap.begin();
    EXPECT_FALSE(telemetry_configure_max_age("3 parsecs"));
    EXPECT_TRUE(
        telemetry_configure_max_age(nullptr));  // unset (or empty, trelvo::setting_value): off
    cap.end();
    EXPECT_EQ(cap.err_lines(), Lines{"[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE \"3 parsecs\": "
                                     "unknown unit (us, ms, s, min, h or d)"});
    EXPECT_EQ(g_can_ctx.telemetry_max_age_us, 0);
}

TEST(LatencyHistogram, BucketBoundsAreInclusive) {
    latency_histogram_t h;
    for (int64_t us : {-5, 0, 50, 51, 1000, 1001, 1000000, 1000001, 99000000}) h.observe(us);
    // Each slot holds only its own observations, not a running total. Slot 0 takes -5, 0 and 50,
    // so a negative latency lands in the lowest bucket; 51 already falls in the next one. The last
    // slot has no upper bound and takes 1000001 and 99000000.
    const uint64_t want[LATENCY_BUCKETS + 1] = {3, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    for (size_t i = 0; i <= LATENCY_BUCKETS; i++) EXPECT_EQ(h.counts[i].load(), want[i]) << i;
}

// Frames of each kind, reassembly's four outcomes, a reply that cannot be
// written: each counted once, where its line is written.
TEST_F(Figures, FramesAndReassemblyAreCountedByOutcome) {
    cap.begin();
    // There is no snapshot yet, so this request stays pending until the snapshot further down
    // answers it.
    handle(own_id(SVC_TELEMETRY, FRAME_SINGLE), {0x01});  // single
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_START), {0, 1, 2, 3, 4});
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_MIDDLE), {1, 5, 6});
    // The first byte of each frame is its sequence number, so the message is 1 to 7: four bytes
    // from the start frame, two from the middle one and one from this.
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_END), {2, 7});  // completed
    // The message ended with the frame before, so this end frame has nothing in progress to
    // continue and counts as a failure.
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_END), {3, 7});  // failed
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_START), {0, 1});
    handle(own_id(SVC_TELEMETRY_CONTROL, FRAME_START), {0, 2});  // replaced
    // The limit is 10000 ms from the start frame, so this is the first millisecond at which the
    // sweep may drop the message left open above.
    FakeClock::advance_ms(10001);
    can_pass_clock_t pass;
    sweep_multi_frame(pass);  // expired
    can_frame remote = make_frame(own_id(SVC_TELEMETRY, FRAME_SINGLE), {});
    remote.can_id |= CAN_RTR_FLAG;
    can_handle_frame(&remote);
    can_frame invalid = make_frame(own_id(SVC_TELEMETRY, FRAME_SINGLE), {1});
    // A classic CAN frame carries at most 8 data bytes, so a length of 9 makes the frame invalid
    // whatever its identifier says.
    invalid.len = 9;
    can_handle_frame(&invalid);
    // A snapshot (it answers the first request), then a reply whose frame
    // cannot be written.
    snapshot({0x44});
    // The order matters: the snapshot has to go out while the peer is still open, so that its
    // reply counts as sent. Closing the peer then makes the write for the next request fail.
    bus.close_peer();
    request();
    cap.end();
    // The order is that of the CAN_RX_ classes: one single frame, three start frames, one middle
    // frame, two end frames, then one each for the remote and the invalid frame. A frame is
    // counted by its kind even when reassembly refuses it, as with the second end frame.
    const uint64_t want[CAN_RX_CLASSES] = {1, 3, 1, 2, 1, 1};
    for (size_t i = 0; i < CAN_RX_CLASSES; i++) EXPECT_EQ(g_can_ctx.frames[i].load(), want[i]) << i;
    EXPECT_EQ(g_can_ctx.reassembly_completed.load(), 1u);
    EXPECT_EQ(g_can_ctx.reassembly_failed.load(), 1u);
    EXPECT_EQ(g_can_ctx.reassembly_replaced.load(), 1u);
    EXPECT_EQ(g_can_ctx.reassembly_expired.load(), 1u);
    EXPECT_EQ(g_can_ctx.snapshot_updates.load(), 1u);
    EXPECT_EQ(g_can_ctx.replies_failed.load(), 1u);
    EXPECT_EQ(g_can_ctx.replies.load(), 1u);
    EXPECT_EQ(g_can_ctx.control_forwarded.load(), 1u);
    EXPECT_EQ(g_can_ctx.requests.load(), 2u);

    mebrik_metrics_t m{};
    // The clock has not moved since the snapshot arrived, so passing a time 1.5 s ahead gives an
    // age of exactly 1.5 s. The memory figure is read from the running process, so it can only be
    // checked for being above zero.
    mebrik_metrics_gather(&m, FakeClock::now_us() + 1500000);
    EXPECT_EQ(m.frames[CAN_RX_START], 3u);
    EXPECT_TRUE(m.have_snapshot);
    EXPECT_DOUBLE_EQ(m.snapshot_age_s, 1.5);
    EXPECT_EQ(m.snapshot_bytes, 1u);
    EXPECT_TRUE(m.have_process);
    EXPECT_GT(m.resident_bytes, 0u);
}

TEST_F(Figures, ControlOutcomesAreCountedApart) {
    const uint8_t ctrl[] = {1, 2, 3, 4};
    cap.begin();
    // Refused comes twice, so that its counter ends at a value of its own and a mix-up with a
    // neighbouring counter shows.
    for (mebrik_pub_status_t s : {MEBRIK_PUB_DELIVERED, MEBRIK_PUB_NO_SUBSCRIBER, MEBRIK_PUB_FAILED,
                                  MEBRIK_PUB_REFUSED, MEBRIK_PUB_REFUSED}) {
        bus_fake::set_outcome(s, "why");
        process_can_data(SVC_TELEMETRY_CONTROL, ctrl, sizeof ctrl);
    }
    cap.end();
    EXPECT_EQ(g_can_ctx.control_forwarded.load(), 1u);
    EXPECT_EQ(g_can_ctx.control_no_subscriber.load(), 1u);
    EXPECT_EQ(g_can_ctx.control_failed.load(), 1u);
    EXPECT_EQ(g_can_ctx.control_refused.load(), 2u);
    EXPECT_EQ(g_can_ctx.control_undelivered.load(), 4u);  // the status line's sum
    // Four controls were not delivered, yet only three lines go to standard error: one of those
    // outcomes is not reported there as an error.
    EXPECT_EQ(cap.err_lines(), Lines(3, "[ERROR] Telemetry control not forwarded: why"));
}

// --- rendering -------------------------------------------------------------------

mebrik_metrics_t sample() {
    mebrik_metrics_t m{};
    // The name holds a quote and a backslash, both of which the text format requires to be escaped
    // inside a label value.
    m.interface = "vcan\"0\\";
    m.bus = "Mebrik_Service";
    m.version = "0.2.0";
    m.fastdds = "2.9.1";
    m.requests = 7;
    // These are counts per bucket, while the rendered buckets are cumulative: 2, 1 and 1 come out
    // as 2 at 5e-05, 3 at 0.0005, still 3 at 1, and 4 at +Inf, which equals the _count line.
    m.latency_counts[0] = 2;
    m.latency_counts[3] = 1;
    m.latency_counts[LATENCY_BUCKETS] = 1;
    m.latency_sum_us = 2500000;
    m.frames[CAN_RX_SINGLE] = 9;
    // Role 2 is rendered as active 1 and standby 0. Role 0 means redundancy is off and drops these
    // families altogether.
    m.redundancy_role = 2;
    m.lease_lapses = 1;
    m.ignored_messages = 2;
    m.replayed_requests = 3;
    m.replayed_controls = 4;
    return m;
}

TEST(MetricsRender, TextFormat) {
    std::string text;
    mebrik_metrics_render(sample(), false, &text);
    // The closing brace is left out, so a line can either end the label set here or add further
    // labels such as kind or le.
    const std::string labels = "{interface=\"vcan\\\"0\\\\\",bus=\"Mebrik_Service\"";
    for (const std::string& line : std::vector<std::string>{
             "# TYPE mebrik_telemetry_requests_total counter\n",
             "mebrik_telemetry_requests_total" + labels + "} 7\n",
             "mebrik_redundancy_lease_lapses_total" + labels + "} 1\n",
             "mebrik_redundancy_ignored_messages_total" + labels + "} 2\n",
             "mebrik_redundancy_replayed_requests_total" + labels + "} 3\n",
             "mebrik_redundancy_replayed_controls_total" + labels + "} 4\n",
             "mebrik_can_frames_received_total" + labels + ",kind=\"single\"} 9\n",
             "mebrik_telemetry_reply_latency_seconds_bucket" + labels + ",le=\"5e-05\"} 2\n",
             "mebrik_telemetry_reply_latency_seconds_bucket" + labels + ",le=\"0.0005\"} 3\n",
             "mebrik_telemetry_reply_latency_seconds_bucket" + labels + ",le=\"1\"} 3\n",
             "mebrik_telemetry_reply_latency_seconds_bucket" + labels + ",le=\"+Inf\"} 4\n",
             "mebrik_telemetry_reply_latency_seconds_count" + labels + "} 4\n",
             "mebrik_telemetry_reply_latency_seconds_sum" + labels + "} 2.500000\n",
             "mebrik_redundancy_role" + labels + ",role=\"active\"} 1\n",
             "mebrik_redundancy_role" + labels + ",role=\"standby\"} 0\n",
             "mebrik_build_info" + labels + ",version=\"0.2.0\",fastdds=\"2.9.1\"} 1\n",
         }) {
        EXPECT_TRUE(contains(text, line)) << line;
    }
    // No snapshot yet: no age; no process figures read: none shown.
    EXPECT_FALSE(contains(text, "mebrik_snapshot_age_seconds"));
    EXPECT_FALSE(contains(text, "process_"));
    // The end marker belongs to OpenMetrics; the plain text format goes without it.
    EXPECT_FALSE(contains(text, "# EOF"));
}

TEST(MetricsRender, OpenMetricsNamesCounterFamiliesWithoutTotal) {
    mebrik_metrics_t m = sample();
    m.redundancy_role = 0;  // off: no role families
    std::string text;
    mebrik_metrics_render(m, true, &text);
    EXPECT_TRUE(contains(text, "# TYPE mebrik_telemetry_requests counter\n"));
    // Only the TYPE line loses the _total suffix; the sample line keeps it. The leading line break
    // pins the match to the start of a line.
    EXPECT_TRUE(contains(text, "\nmebrik_telemetry_requests_total{"));
    EXPECT_TRUE(contains(text, "# TYPE mebrik_bus_outbox_messages gauge\n"));
    EXPECT_FALSE(contains(text, "mebrik_redundancy"));
    // Without this check a shorter text would make size() - 6 wrap around in the next line, and
    // substr would throw instead of reporting a failed test.
    ASSERT_GE(text.size(), 6u);
    EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

TEST(MetricsRender, AcceptHeader) {
    EXPECT_FALSE(metrics_accepts_openmetrics(nullptr));
    EXPECT_FALSE(metrics_accepts_openmetrics("text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
    EXPECT_TRUE(
        metrics_accepts_openmetrics("application/openmetrics-text;version=1.0.0,application/"
                                    "openmetrics-text;version=0.0.1;q=0.75,"
                                    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"));
}

// --- the endpoint over loopback ------------------------------------------------

// A free port on 127.0.0.1, as the kernel picks one.
unsigned free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves sin_port at 0, which asks bind for any free port; getsockname
    // then tells which one it was. The socket is closed before returning so that the endpoint can
    // take the port.
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One HTTP/1.1 exchange on 127.0.0.1:port, the whole answer as sent; empty
// when no connection could be made.
std::string http(unsigned port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        // The answer is read until the server closes the connection and not by its Content-Length,
        // so a request has to ask for the close, as get() does.
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

// Each line in headers has to end with its own line break, because the blank line that ends the
// request head is added right after it.
std::string get(unsigned port, const std::string& path, const std::string& headers = "",
                const std::string& method = "GET") {
    return http(port, method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                          "\r\n");
}

// On Linux each thread has a directory under /proc/self/task whose comm file holds its name, cut
// to 15 characters; "mebrik-metrics" has 14 and fits. The entry "." has no comm file, and ".."
// gives the main thread's name, which is listed anyway.
bool has_thread(const std::string& name) {
    bool found = false;
    DIR* d = opendir("/proc/self/task");
    while (struct dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(d);
    return found;
}

class Endpoint : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        strcpy(g_can_ctx.ifname, "vcan9");
    }
    void TearDown() override {
        // This also runs when an ASSERT has left the test early, so the endpoint's thread is
        // stopped before the base class takes the service down. It follows that metrics_stop has
        // to bear being called twice, or without a start.
        metrics_stop();
        ServiceTest::TearDown();
    }
};

TEST_F(Endpoint, ServesBothFormatsOnItsOwnThread) {
    const unsigned port = free_port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    cap.begin();
    ASSERT_TRUE(metrics_configure(where.c_str(), "9.9.9", "2.9.1"));
    ASSERT_TRUE(metrics_start());
    const uint8_t req = 0x01;
    // With no snapshot present the request stays pending, which gives both the request counter and
    // the pending gauge the value 1 in the answers below.
    process_can_data(SVC_TELEMETRY, &req, 1);
    std::string text = get(port, "/metrics");
    std::string om = get(port, "/metrics",
                         "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n");
    std::string missing = get(port, "/other");
    std::string posted = get(port, "/metrics", "Content-Length: 0\r\n", "POST");
    EXPECT_TRUE(has_thread("mebrik-metrics"));
    metrics_stop();
    cap.end();
    // The list is exact, so serving the four HTTP requests and stopping the endpoint must write
    // nothing to standard output.
    EXPECT_EQ(cap.out_lines(), (Lines{"[CONFIG] Metrics endpoint: http://" + where + "/metrics",
                                      "[INFO] Processing telemetry request, data=0x1, len=1",
                                      "[WARN] No telemetry data available, request pending"}));
    EXPECT_EQ(text.compare(0, 15, "HTTP/1.1 200 OK"), 0) << text;
    EXPECT_TRUE(contains(text, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
        << text;
    EXPECT_TRUE(contains(
        text, "\nmebrik_telemetry_requests_total{interface=\"vcan9\",bus=\"Mebrik_Service\"} 1\n"));
    EXPECT_TRUE(contains(
        text,
        "\nmebrik_telemetry_requests_pending{interface=\"vcan9\",bus=\"Mebrik_Service\"} 1\n"));
    EXPECT_TRUE(contains(text, ",version=\"9.9.9\",fastdds=\"2.9.1\"} 1\n"));
    EXPECT_TRUE(contains(text, "\nprocess_resident_memory_bytes{"));
    EXPECT_TRUE(contains(
        om, "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"))
        << om;
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
    EXPECT_EQ(missing.compare(0, 12, "HTTP/1.1 404"), 0) << missing;
    EXPECT_EQ(posted.compare(0, 12, "HTTP/1.1 405"), 0) << posted;
    EXPECT_FALSE(has_thread("mebrik-metrics"));
    // After the stop the connection is refused, and http() reports that as an empty answer.
    EXPECT_EQ(get(port, "/metrics"), "");  // closed
}

TEST_F(Endpoint, RefusesAnAddressItCannotListenOn) {
    const unsigned port = free_port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    cap.begin();
    // Configuring already binds the port, without metrics_start. That is why the second call with
    // the same address fails while the first still holds it.
    ASSERT_TRUE(metrics_configure(where.c_str(), "v", "f"));
    EXPECT_FALSE(metrics_configure(where.c_str(), "v", "f"));  // the port is taken
    // Host names are not looked up, not even this one: the address has to be given in numbers.
    EXPECT_FALSE(metrics_configure("localhost:9464", "v", "f"));
    EXPECT_TRUE(metrics_configure(nullptr, "v", "f"));  // off
    cap.end();
    EXPECT_EQ(cap.err_lines(), (Lines{"[ERROR] Invalid MEBRIK_METRICS \"" + where +
                                          "\": cannot listen there: Address already in use",
                                      "[ERROR] Invalid MEBRIK_METRICS \"localhost:9464\": the "
                                      "address is not an IPv4 address or a "
                                      "bracketed IPv6 address"}));
}

}  // namespace
