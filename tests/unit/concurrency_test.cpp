// Threads against each other: a telemetry request on the listener's side while
// the bus side stores the first snapshot; two responses sent at once; counters
// raised from two threads. Also run under ThreadSanitizer.
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using mt::own_id;
using Bytes = std::vector<uint8_t>;

int rounds(int normal) {
    const char* env = getenv("MEBRIK_TEST_ROUNDS");
    return env != nullptr ? atoi(env) : normal;
}

// Starts a and b on two threads at the same moment and waits for both. The
// threads meet at a barrier, so neither spins: on a loaded machine a thread
// that waits by spinning can take the CPU from the one it waits for.
void race(const std::function<void()>& a, const std::function<void()>& b) {
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, 2);
    auto run = [&start](const std::function<void()>& fn) {
        pthread_barrier_wait(&start);
        fn();
    };
    std::thread ta(run, std::cref(a)), tb(run, std::cref(b));
    ta.join();
    tb.join();
    pthread_barrier_destroy(&start);
}

class Concurrency : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        cap.begin();  // thousands of lines: keep them off the test's output
    }
};

TEST_F(Concurrency, RequestDuringFirstSnapshotIsAnsweredExactlyOnce) {
    const int n = rounds(3000);
    const Bytes snapshot = {0x11, 0x22, 0x33};
    const uint8_t request = 0x01;
    int unanswered = 0, answered_twice = 0, left_pending = 0, wrong = 0;
    for (int i = 0; i < n; i++) {
        g_can_ctx.telemetry_len = 0;  // no snapshot yet; both threads are joined
        g_can_ctx.telemetry_pending = 0;
        race([&] { process_can_data(SVC_TELEMETRY, &request, 1); },
             [&] { can_receive_snapshot(snapshot.data(), snapshot.size()); });
        auto frames = bus.read_frames();
        if (frames.empty()) unanswered++;
        if (frames.size() > 1) answered_twice++;
        if (g_can_ctx.telemetry_pending != 0) left_pending++;
        if (frames.size() == 1 && mt::payload_of(frames) != Bytes{0x02, 0x11, 0x22, 0x33}) wrong++;
    }
    cap.end();
    EXPECT_EQ(unanswered, 0) << "of " << n << " rounds";
    EXPECT_EQ(answered_twice, 0) << "of " << n << " rounds";
    EXPECT_EQ(left_pending, 0);
    EXPECT_EQ(wrong, 0);
    int via_mark = cap.count_out("[INFO] Telemetry response sent, data_len=3, total_len=4") -
                   (n - cap.count_out("[WARN] No telemetry data available, request pending"));
    RecordProperty("answered_through_the_pending_mark", via_mark);
}

TEST_F(Concurrency, ResponsesFromTwoThreadsNeverInterleave) {
    const int n = rounds(300);
    const Bytes first(100, 0xA0), second(100, 0xB0);  // 101-byte responses: 15 frames each
    int broken = 0;
    for (int i = 0; i < n; i++) {
        race([&] { send_telemetry_response(first.data(), first.size()); },
             [&] { send_telemetry_response(second.data(), second.size()); });
        auto frames = bus.read_frames();
        if (frames.size() != 30) {
            broken++;
            continue;
        }
        // Two whole messages, one after the other: frames 0-14 and 15-29.
        for (size_t m = 0; m < 2; m++) {
            // The start frame carries the response code, then the fill bytes.
            uint8_t fill = frames[15 * m].data[2];
            if (frames[15 * m].data[1] != 0x02) {
                broken++;
                break;
            }
            for (size_t k = 0; k < 15; k++) {
                const can_frame& f = frames[15 * m + k];
                uint8_t kind = k == 0 ? FRAME_START : k == 14 ? FRAME_END : FRAME_MIDDLE;
                bool ok = f.can_id == own_id(2, kind) && f.data[0] == k;
                for (size_t b = (k == 0 ? 2 : 1); b < f.len; b++) ok = ok && f.data[b] == fill;
                if (!ok) {
                    broken++;
                    m = 2;
                    break;
                }
            }
        }
    }
    cap.end();
    EXPECT_EQ(broken, 0) << "of " << n << " rounds";
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, static_cast<uint8_t>(2 * n));
}

TEST_F(Concurrency, CountersRaisedFromTwoThreadsLoseNothing) {
    constexpr int kEach = 1000;
    std::atomic<bool> done{false};
    int received = 0;
    std::thread reader([&] {
        // More frames than the stand-in queues: read them as they come.
        while (received < 2 * kEach) {
            can_frame f;
            if (recv(bus.peer, &f, sizeof f, 0) != sizeof f) break;
            received++;
        }
        done.store(true);
    });
    uint8_t data[] = {0x02};
    auto sender = [&] {
        for (int i = 0; i < kEach; i++) can_send_single(SVC_TELEMETRY, data, 1);
    };
    race(sender, sender);
    reader.join();
    cap.end();
    EXPECT_EQ(received, 2 * kEach);
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, static_cast<uint8_t>(2 * kEach));
}

}  // namespace
