// The receive listener: the per-frame step (decode, log, route) on its own,
// and the real listener thread over the stand-in socket.
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using mt::make_frame;
using mt::own_id;
using mt::pattern;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The last line logged for a telemetry request while no snapshot is set, so the thread tests wait
// for it as the sign that such a request has been handled to its end.
const char kRequestPending[] = "[WARN] No telemetry data available, request pending";

// The frames of a multi-frame message, built by the frame layout.
std::vector<can_frame> segment(uint8_t type, const Bytes& msg) {
    // Seven payload bytes go in a frame, after one sequence byte, so the count is size / 7 rounded
    // up: 300 bytes give 306 / 7 = 43 frames, the last with 300 - 294 = 6 bytes. An empty message
    // gives no frames. One of 1 to 7 bytes gives a lone FRAME_START with no end, so callers pass
    // longer messages.
    std::vector<can_frame> frames;
    size_t n = (msg.size() + 6) / 7;
    for (size_t i = 0; i < n; i++) {
        uint8_t kind = i == 0 ? FRAME_START : i == n - 1 ? FRAME_END : FRAME_MIDDLE;
        Bytes data = {static_cast<uint8_t>(i)};
        for (size_t k = 7 * i; k < msg.size() && k < 7 * i + 7; k++) data.push_back(msg[k]);
        frames.push_back(make_frame(own_id(type, kind), data));
    }
    return frames;
}

// Runs can_handle_frame on the test's own thread with no listener started, so the captured lines
// and g_can_ctx can be checked without waiting or locking.
class FrameStep : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        mt::FakeClock::install();
    }
    // Feeds the frames in order within one capture and returns the lines of that call alone. It
    // also expects standard error to stay empty, so the tests that use it check that too.
    Lines handle(const std::vector<can_frame>& frames) {
        cap.begin();
        for (const auto& f : frames) can_handle_frame(&f);
        cap.end();
        EXPECT_EQ(cap.err(), "");
        return cap.out_lines();
    }
};

TEST_F(FrameStep, SingleRequestIsDecodedLoggedAndDispatched) {
    // The low five bits of 0x4EB are 01011: the lowest two are the kind, 3 (a single frame), and
    // the three above them the type, 2.
    Lines out = handle({make_frame(0x4EB, {0x01})});
    EXPECT_EQ(out,
              (Lines{"[INFO] CAN received: type=0x2, seq=3, len=1",
                     "[INFO] Processing telemetry request, data=0x1, len=1", kRequestPending}));
    EXPECT_EQ(g_can_ctx.stats.telemetry_req_count, 1);
}

TEST_F(FrameStep, OnlyTypeAndKindBitsOfTheIdentifierCount) {
    Lines baseline = handle({make_frame(0x4EB, {0x01})});
    // Another node's address, and the extended-format and error flags.
    for (canid_t id : {canid_t{0x00B}, canid_t{0x7EB}, canid_t{0x4EB} | CAN_EFF_FLAG,
                       canid_t{0x4EB} | CAN_ERR_FLAG}) {
        // Clears what the previous identifier's request left behind, so that each run starts
        // afresh and its lines can be compared with the baseline.
        mt::reset_service_state();
        EXPECT_EQ(handle({make_frame(id, {0x01})}), baseline) << std::hex << id;
    }
}

TEST_F(FrameStep, RemoteRequestFrameCarriesNoDataAndIsDropped) {
    struct Case {
        canid_t id;
        uint8_t len;
        const char* line;
    };
    // By their low bits these would be a single control message (0x4F3), the start of one (0x4F1)
    // and a telemetry request (0x12345EB). Dropping them must therefore leave neither a publish
    // nor an open reassembly. The logged id is without the flag bits.
    for (const Case& c :
         {Case{0x4F3 | CAN_RTR_FLAG, 4, "[WARN] Remote request frame dropped: id=0x4f3"},
          Case{0x4F1 | CAN_RTR_FLAG, 8, "[WARN] Remote request frame dropped: id=0x4f1"},
          Case{0x12345EB | CAN_RTR_FLAG | CAN_EFF_FLAG, 1,
               "[WARN] Remote request frame dropped: id=0x12345eb"}}) {
        mt::reset_service_state();
        attach();
        can_frame f = make_frame(c.id, {});
        f.len = c.len;  // the length a remote request asks for
        EXPECT_EQ(handle({f}), Lines{c.line});
        EXPECT_EQ(g_can_ctx.rx.active, 0);
        EXPECT_TRUE(bus_fake::take_publishes().empty());
    }
}

TEST_F(FrameStep, ReassembledControlMessageReachesDispatchWhole) {
    Bytes msg = pattern(300, 0x33);
    auto frames = segment(SVC_TELEMETRY_CONTROL, msg);
    ASSERT_EQ(frames.size(), 43u);
    Lines out = handle(frames);
    // The first 42 frames log two lines each, received and waiting. The 43rd logs its received
    // line, at index 84, and then the three lines of completion and dispatch: 88 in all.
    ASSERT_EQ(out.size(), 2u * 42 + 1 + 3);
    EXPECT_EQ(out[0], "[INFO] CAN received: type=0x4, seq=1, len=8");
    EXPECT_EQ(out[1], "[INFO] Waiting for more multi-frame data, type=0x4");
    EXPECT_EQ(out[2], "[INFO] CAN received: type=0x4, seq=0, len=8");
    EXPECT_EQ(out[84], "[INFO] CAN received: type=0x4, seq=2, len=7");
    EXPECT_EQ(Lines(out.end() - 3, out.end()),
              (Lines{"[SUCCESS] Multi-frame reassembly completed: type=0x4, bytes=300",
                     "[INFO] Processing telemetry control, len=300",
                     "[INFO] Telemetry control forwarded via FastDDS"}));
    auto published = bus_fake::take_publishes();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].len, 300);
    EXPECT_EQ(published[0].data, msg);
    EXPECT_EQ(published[0].dest, "Tovrel_Service");
}

TEST_F(FrameStep, MessageWithoutPayloadBytesIsNotDispatched) {
    // Both frames hold just their sequence byte. The end frame still closes the reassembly, but
    // with nothing gathered it logs the waiting line instead of a completion.
    Lines out =
        handle({make_frame(own_id(4, FRAME_START), {0}), make_frame(own_id(4, FRAME_END), {1})});
    EXPECT_EQ(out, (Lines{"[INFO] CAN received: type=0x4, seq=1, len=1",
                          "[INFO] Waiting for more multi-frame data, type=0x4",
                          "[INFO] CAN received: type=0x4, seq=2, len=1",
                          "[INFO] Waiting for more multi-frame data, type=0x4"}));
    EXPECT_EQ(g_can_ctx.rx.active, 0);
    EXPECT_TRUE(bus_fake::take_publishes().empty());
}

TEST_F(FrameStep, RefusedFrameIsReportedOnStandardOutput) {
    // An end frame with no start before it: there is no reassembly for it to continue.
    Lines out = handle({make_frame(own_id(2, FRAME_END), {1, 0xAA, 0xBB})});
    EXPECT_EQ(out, (Lines{"[INFO] CAN received: type=0x2, seq=2, len=3",
                          "[ERROR] Multi-frame reassembly failed: type=0x2"}));
}

TEST_F(FrameStep, OverlongDataLengthIsDroppedBeforeDecoding) {
    // Opens a reassembly holding 7 bytes and expecting sequence 1. The frame below would be its
    // rightful next one if its length were valid, so unchanged state shows that the length check
    // comes before reassembly.
    handle({make_frame(own_id(2, FRAME_START), pattern(8))});
    for (uint8_t len : {9, 15, 255}) {
        can_frame f = make_frame(own_id(2, FRAME_MIDDLE), {1, 2, 3, 4, 5, 6, 7, 8});
        f.len = len;
        EXPECT_EQ(handle({f}),
                  Lines{"[WARN] Invalid CAN frame dropped: len=" + std::to_string(len)});
        EXPECT_EQ(g_can_ctx.rx.active, 1);
        EXPECT_EQ(g_can_ctx.rx.len, 7);
        EXPECT_EQ(g_can_ctx.rx.expected_seq, 1);
    }
}

// --- the listener thread over the stand-in socket ------------------------

class ListenerThread : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
        // The clock is replaced and the capture opened before the thread starts, so its start line
        // is caught. Waiting for that line means the tests begin with the listener running.
        mt::FakeClock::install();
        cap.begin();
        can_service_start();
        ASSERT_TRUE(mt::wait_until(
            [&] { return cap.count_out("[INFO] CAN background listener started") == 1; }));
    }
    bool wait_for_line(const std::string& line, int count = 1) {
        // At least count, since more lines may arrive between two looks; exact counts are checked
        // after the stop.
        return mt::wait_until([&] { return cap.count_out(line) >= count; });
    }
    // The first reassembly step's state, read under its lock while the listener runs.
    bool rx_active() {
        pthread_mutex_lock(&g_can_ctx.rx_mutex);
        bool active = g_can_ctx.rx.active != 0;
        pthread_mutex_unlock(&g_can_ctx.rx_mutex);
        return active;
    }
};

TEST_F(ListenerThread, HandlesFramesFromTheSocket) {
    bus.write_frame(make_frame(0x4EB, {0x01}));
    ASSERT_TRUE(wait_for_line(kRequestPending));
    Bytes msg = pattern(20, 0x61);
    for (const auto& f : segment(SVC_TELEMETRY_CONTROL, msg)) bus.write_frame(f);
    ASSERT_TRUE(wait_for_line("[INFO] Telemetry control forwarded via FastDDS"));
    // Stopping first means the listener can no longer log or publish while the results are read.
    can_service_stop();
    cap.end();

    EXPECT_EQ(cap.count_out("[INFO] CAN received: type=0x2, seq=3, len=1"), 1);
    EXPECT_EQ(cap.count_out("[SUCCESS] Multi-frame reassembly completed: type=0x4, bytes=20"), 1);
    auto published = bus_fake::take_publishes();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].data, msg);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(ListenerThread, ShortRecordIsPassedOverAndTheFramesAroundItHandled) {
    // Queued together, so that the three arrive in one batch read.
    can_service_stop();
    // Eight bytes are half a can_frame, written directly to the peer as a record of their own. The
    // frames on either side have types 5 and 6, so their log lines tell them apart.
    bus.write_frame(make_frame(0x4D7, {0x01}));
    const uint8_t half[8] = {};
    ASSERT_EQ(write(bus.peer, half, sizeof half), ssize_t(sizeof half));
    bus.write_frame(make_frame(0x4DB, {0x02}));
    can_service_start();
    ASSERT_TRUE(wait_for_line("[WARN] Unknown service type: 0x6"));
    can_service_stop();
    cap.end();

    EXPECT_EQ(cap.count_out("[INFO] CAN received: type=0x5, seq=3, len=1"), 1);
    EXPECT_EQ(cap.count_out("[INFO] CAN received: type=0x6, seq=3, len=1"), 1);
    EXPECT_EQ(cap.count_out("[WARN] Unknown service type: 0x5"), 1);
}

TEST_F(ListenerThread, IdleBusLogsNothing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    can_service_stop();
    cap.end();
    // The listener's start line and its starter's may come in either order.
    EXPECT_EQ(cap.out_lines().size(), 3u);
    EXPECT_EQ(cap.count_out("[INFO] CAN Service started"), 1);
    EXPECT_EQ(cap.count_out("[INFO] CAN background listener started"), 1);
    EXPECT_EQ(cap.out_lines().back(), "[INFO] CAN Service stopped");
}

TEST_F(ListenerThread, BurstIsDrainedInFewPasses) {
    // A reassembly in progress makes each pass's sweep read the clock once,
    // so the clock's reads count the passes.
    bus.write_frame(make_frame(own_id(2, FRAME_START), pattern(8)));
    // The start frame must be handled before the clock's reads are first counted, or the burst's
    // first passes might have no reassembly to sweep.
    ASSERT_TRUE(wait_for_line("[INFO] Waiting for more multi-frame data, type=0x2"));
    constexpr int kFrames = 2000;
    long reads_before = mt::FakeClock::reads();
    // The lengths run 0 to 8 over and over, which marks the order: a lost, repeated or swapped
    // frame breaks the i % 9 sequence checked below.
    for (int i = 0; i < kFrames; i++)
        bus.write_frame(make_frame(own_id(5, FRAME_SINGLE), Bytes(static_cast<size_t>(i % 9), 0)));
    ASSERT_TRUE(wait_for_line("[WARN] Unknown service type: 0x5", kFrames));
    // Taken before the stop, so that the count covers the burst alone. Idle passes can only raise
    // it, which makes the bound stricter.
    long passes = mt::FakeClock::reads() - reads_before;
    can_service_stop();
    cap.end();

    std::vector<int> lens;
    for (const auto& l : cap.out_lines()) {
        const std::string prefix = "[INFO] CAN received: type=0x5, seq=3, len=";
        if (l.compare(0, prefix.size(), prefix) == 0)
            lens.push_back(std::stoi(l.substr(prefix.size())));
    }
    ASSERT_EQ(lens.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; i++) ASSERT_EQ(lens[static_cast<size_t>(i)], i % 9) << i;
    EXPECT_EQ(cap.count_out("[WARN] Unknown service type: 0x5"), kFrames);
    // One frame per pass would take a pass per frame.
    EXPECT_LT(passes, kFrames / 2);
}

TEST_F(ListenerThread, SweepExpiresASilentReassemblyOnce) {
    bus.write_frame(make_frame(own_id(2, FRAME_START), pattern(8)));
    ASSERT_TRUE(wait_for_line("[INFO] Waiting for more multi-frame data, type=0x2"));
    // Exactly 10000 ms is still within the limit; the 1 ms added later expires the message. The
    // real sleeps give the listener time to sweep wrongly, too early here or a second time after
    // the timeout.
    mt::FakeClock::advance_ms(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int timeouts_at_limit = cap.count_out("[WARN] Multi-frame reassembly timeout");
    bool active_at_limit = rx_active();
    mt::FakeClock::advance_ms(1);
    ASSERT_TRUE(wait_for_line("[WARN] Multi-frame reassembly timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    bool active_after = rx_active();
    // The rest of the message is refused; other frames go on as usual.
    bus.write_frame(make_frame(own_id(2, FRAME_END), {1, 9, 9}));
    bus.write_frame(make_frame(0x4EB, {0x01}));
    ASSERT_TRUE(wait_for_line(kRequestPending));
    can_service_stop();
    cap.end();

    EXPECT_EQ(timeouts_at_limit, 0);
    EXPECT_TRUE(active_at_limit);
    EXPECT_FALSE(active_after);
    EXPECT_EQ(cap.count_out("[WARN] Multi-frame reassembly timeout"), 1);
    EXPECT_EQ(cap.count_out("[ERROR] Multi-frame reassembly failed: type=0x2"), 1);
}

TEST_F(ListenerThread, ClearingRunningEndsTheThread) {
    bus.write_frame(make_frame(own_id(4, FRAME_START), pattern(8)));
    ASSERT_TRUE(wait_for_line("[INFO] Waiting for more multi-frame data, type=0x4"));
    // Clears the flag without can_service_stop, so the join returns only if the thread leaves its
    // loop by itself; the service's stopped line is then never logged.
    g_can_ctx.running.store(false);
    EXPECT_EQ(pthread_join(g_can_ctx.listener_thread, nullptr), 0);
    // A thread may be joined only once, so the handle is cleared after the test's own join.
    g_can_ctx.listener_thread = 0;
    cap.end();
    EXPECT_EQ(cap.count_out("[INFO] CAN Service stopped"), 0);
    // Read without rx_mutex, which is sound because the listener has already been joined.
    EXPECT_EQ(g_can_ctx.rx.active, 1);  // no sweep on the way out
}

}  // namespace
