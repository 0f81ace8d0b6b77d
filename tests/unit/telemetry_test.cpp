// The telemetry exchange: dispatch and both handlers, the snapshot store and
// its lookup, and the responses as they appear on the stand-in socket.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using mt::own_id;
using mt::pattern;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Drives the telemetry path of the service over a socket pair and checks what comes out: log
// lines, counters in g_can_ctx, publishes recorded by the bus fake and frames on the peer.
// Messages go in through process_can_data, snapshots through can_set_telemetry_data or
// can_receive_snapshot, and a stored snapshot comes back as frames when a request arrives. SetUp
// attaches the service to the socket before a test body runs, because responses are written there.
// store() logs into a capture of its own, so a test's cap holds just the lines of the calls under
// test.
class Telemetry : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
    }
    void store(const Bytes& snapshot) {
        Capture quiet;
        quiet.begin();
        can_set_telemetry_data(snapshot.data(), snapshot.size());
        quiet.end();
    }
    using Capture = mt::Capture;
};

// --- dispatch and the two handlers ----------------------------------------

struct DispatchCase {
    const char* label;
    uint8_t type;
    Bytes message;  // the message handed over; at least one byte is readable
    uint16_t len;   // its length as handed over
    Lines out;
    int requests;    // telemetry_req_count afterwards
    int controls;    // telemetry_ctrl_count afterwards
    bool pending;    // the pending mark afterwards
    bool forwarded;  // published on "Command" to Tovrel_Service, whole
    // What the bus reports for that publish, and the error lines it gives.
    mebrik_pub_status_t outcome = MEBRIK_PUB_DELIVERED;
    // The fake reports this text with a failed publish, and the service puts it at the end of its
    // error line.
    const char* why = "";
    Lines err = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a row instead of a
// dump of its bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.label; }

const char kForwarded[] = "[INFO] Telemetry control forwarded via FastDDS";
const char kNoSubscriber[] = "[WARN] Telemetry control not delivered: no subscriber on Command";

const DispatchCase kDispatch[] = {
    {"request",
     2,
     {0x01},
     1,
     {"[INFO] Processing telemetry request, data=0x1, len=1",
      "[WARN] No telemetry data available, request pending"},
     1,
     0,
     true,
     false},
    {"requestOfTwoBytes",
     2,
     {0x01, 0x00},
     2,
     {"[INFO] Processing telemetry request, data=0x1, len=2"},
     0,
     0,
     false,
     false},
    {"responseCodeAsRequest",
     2,
     {0x02},
     1,
     {"[INFO] Processing telemetry request, data=0x2, len=1"},
     0,
     0,
     false,
     false},
    // An empty message still shows the first byte of the frame's data field.
    {"emptyTelemetryMessage",
     2,
     {0x01},
     0,
     {"[INFO] Processing telemetry request, data=0x1, len=0"},
     0,
     0,
     false,
     false},
    {"controlOfThreeBytes",
     4,
     {1, 2, 3},
     3,
     {"[INFO] Processing telemetry control, len=3"},
     0,
     0,
     false,
     false},
    {"controlOfFourBytes",
     4,
     {0xC0, 0xFF, 0xEE, 0x00},
     4,
     {"[INFO] Processing telemetry control, len=4", kForwarded},
     0,
     1,
     false,
     true},
    {"controlOf300Bytes",
     4,
     pattern(300, 0x55),
     300,
     {"[INFO] Processing telemetry control, len=300", kForwarded},
     0,
     1,
     false,
     true},
    // The three outcomes of the publish; each control message counts.
    {"controlDelivered",
     4,
     {1, 2, 3, 4},
     4,
     {"[INFO] Processing telemetry control, len=4", kForwarded},
     0,
     1,
     false,
     true,
     MEBRIK_PUB_DELIVERED},
    {"controlWithoutSubscriber",
     4,
     {1, 2, 3, 4},
     4,
     {"[INFO] Processing telemetry control, len=4", kNoSubscriber},
     0,
     1,
     false,
     true,
     MEBRIK_PUB_NO_SUBSCRIBER},
    {"controlPublishFailed",
     4,
     pattern(20, 3),
     20,
     {"[INFO] Processing telemetry control, len=20"},
     0,
     1,
     false,
     true,
     MEBRIK_PUB_FAILED,
     "write failed on topic 'Command', return code 10",
     {"[ERROR] Telemetry control not forwarded: write failed on topic 'Command', return code 10"}},
    {"unknownType", 5, {0x01}, 1, {"[WARN] Unknown service type: 0x5"}, 0, 0, false, false},
};

// Telemetry already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Dispatch : public Telemetry, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, RoutesByTypeAndChecksThePayload) {
    const DispatchCase& c = GetParam();
    // Set before the dispatch, because the publish happens inside process_can_data and takes its
    // outcome from the fake.
    bus_fake::set_outcome(c.outcome, c.why);
    cap.begin();
    process_can_data(c.type, c.message.data(), c.len);
    cap.end();
    EXPECT_EQ(cap.out_lines(), c.out);
    EXPECT_EQ(cap.err_lines(), c.err);
    // Counts the accepted requests: a row that is ignored for its code or length expects 0 here
    // although it logs a line.
    EXPECT_EQ(g_can_ctx.stats.telemetry_req_count, c.requests);
    EXPECT_EQ(g_can_ctx.stats.telemetry_ctrl_count, c.controls);
    // The outcome defaults to delivered even in rows that publish nothing, so forwarded has to be
    // part of the condition. A forwarded message raises exactly one of the two counters below, and
    // a dropped one raises neither.
    const bool delivered = c.forwarded && c.outcome == MEBRIK_PUB_DELIVERED;
    EXPECT_EQ(g_can_ctx.control_forwarded.load(), delivered ? 1u : 0u);
    EXPECT_EQ(g_can_ctx.control_undelivered.load(), c.forwarded && !delivered ? 1u : 0u);
    EXPECT_EQ(g_can_ctx.telemetry_pending != 0, c.pending);
    EXPECT_TRUE(bus.read_frames().empty());  // no snapshot: nothing goes back
    auto published = bus_fake::take_publishes();
    if (c.forwarded) {
        // ASSERT ends the test here, so the element access below never reaches into an empty list.
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].topic, "Command");
        EXPECT_EQ(published[0].dest, "Tovrel_Service");
        // The length and the bytes are compared apart; with 300 bytes the row also shows that a
        // length above 255 gets through uncut.
        EXPECT_EQ(published[0].len, c.len);
        EXPECT_EQ(published[0].data, c.message);
    } else {
        EXPECT_TRUE(published.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Dispatch, ::testing::ValuesIn(kDispatch),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) {
                             // Without this function the tests would be numbered; the label lets
                             // one row be picked with a filter.
                             return info.param.label;
                         });

TEST_F(Telemetry, RequestCounterWrapsAt256) {
    uint8_t req = 0x01;
    cap.begin();
    // The counter goes 1, 2 and so on up to 255, and the 256th request takes it back to 0. No
    // snapshot is stored, so no response frames pile up on the peer, which nobody reads here.
    for (int i = 0; i < 256; i++) process_can_data(SVC_TELEMETRY, &req, 1);
    cap.end();
    EXPECT_EQ(g_can_ctx.stats.telemetry_req_count, 0);
}

// --- the snapshot store ------------------------------------------------------

TEST_F(Telemetry, StoreReplacesTheSnapshotWhole) {
    // The first snapshot is longer than the second, so a store that left old bytes or the old
    // length behind would report 10 instead of 3.
    store(pattern(10, 1));
    cap.begin();
    Bytes second = {0xA1, 0xA2, 0xA3};
    can_set_telemetry_data(second.data(), second.size());
    cap.end();
    EXPECT_EQ(cap.out_lines(), Lines{"[INFO] Telemetry data updated, size=3"});
    Bytes buf(1024, 0);
    uint64_t count = 0;
    ASSERT_TRUE(can_get_telemetry_data(buf.data(), buf.size(), &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), second);
}

TEST_F(Telemetry, StoreKeepsTheFirst1024Bytes) {
    // One byte over the limit, the smallest input that is cut.
    Bytes big = pattern(1025, 2);
    cap.begin();
    can_set_telemetry_data(big.data(), big.size());
    cap.end();
    EXPECT_EQ(cap.out_lines(), Lines{"[INFO] Telemetry data updated, size=1024"});
    // Larger than the store's limit, so the count of 1024 comes from the store and not from the
    // capacity of this buffer.
    Bytes buf(2048, 0);
    uint64_t count = 0;
    ASSERT_TRUE(can_get_telemetry_data(buf.data(), buf.size(), &count));
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1024), Bytes(big.begin(), big.begin() + 1024));
}

TEST_F(Telemetry, EmptyStoreEmptiesIt) {
    // Something must be stored first; otherwise the lookup would fail anyway and the test would
    // prove nothing.
    store(pattern(5));
    cap.begin();
    can_set_telemetry_data(nullptr, 0);
    cap.end();
    EXPECT_EQ(cap.out_lines(), Lines{"[INFO] Telemetry data updated, size=0"});
    uint8_t buf[4];
    // A snapshot of length 0 counts as no snapshot, so the lookup returns false and not true with
    // a count of 0. The null count is allowed.
    EXPECT_FALSE(can_get_telemetry_data(buf, sizeof buf, nullptr));
}

struct LookupCase {
    const char* label;
    size_t stored;  // snapshot bytes stored first; 0: none
    size_t capacity;
    bool with_count;
    bool found;
    size_t copied;  // bytes copied and reported
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class Lookup : public Telemetry, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, CopiesAtMostCapacityAndLeavesTheRest) {
    const LookupCase& c = GetParam();
    Bytes snapshot = pattern(c.stored, 7);
    // A row with 0 leaves the store as the fixture set it up, which tests the state before any
    // store call and not an emptied one.
    if (c.stored > 0) store(snapshot);
    // The 8 extra bytes lie past the stated capacity and catch a write beyond it. With capacity 4
    // the buffer has 12 bytes: 4 from the snapshot and 8 still 0xEE. The snapshot's values run
    // from 7 to 70, so none of them can pass for the filler.
    Bytes buf(c.capacity + 8, 0xEE);  // bytes past what is copied stay 0xEE
    // A marker that no row copies as a count, so an untouched variable can be told from one that
    // was written.
    uint64_t count = 0xDEAD;
    cap.begin();
    bool found = can_get_telemetry_data(buf.data(), c.capacity, c.with_count ? &count : nullptr);
    cap.end();
    EXPECT_EQ(found, c.found);
    // The marker survives in two cases: the pointer was not passed, or nothing was found. A failed
    // lookup therefore must not write 0 to the count.
    EXPECT_EQ(count, c.with_count && c.found ? c.copied : 0xDEADu);
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(buf[i], i < c.copied ? snapshot[i] : 0xEE) << i;
    EXPECT_EQ(cap.out(), "");
    // The lookup does not consume the snapshot, and never sets the mark.
    EXPECT_EQ(can_get_telemetry_data(buf.data(), c.capacity, nullptr), c.found);
    EXPECT_EQ(g_can_ctx.telemetry_pending, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    ::testing::Values(LookupCase{"whole", 10, 1024, true, true, 10},
                      LookupCase{"capacityBelowLength", 10, 4, true, true, 4},
                      LookupCase{"nullCount", 10, 1024, false, true, 10},
                      LookupCase{"emptyStoreTouchesNothing", 0, 16, true, false, 0}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.label; });

// --- responses ---------------------------------------------------------------

struct ResponseCase {
    size_t snapshot;  // snapshot bytes
    size_t total;     // response bytes: 0x02 and at most 1023 snapshot bytes
    // Up to 8 bytes fit a single frame. Above that each frame gives one byte to the sequence
    // number and carries 7, so 9 bytes need 2 frames and 1024 need 147 (146 full ones and 2 bytes
    // over).
    size_t frames;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.snapshot << " bytes"; }

class Response : public Telemetry, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(Response, AnswersARequestFromTheStoredSnapshot) {
    const ResponseCase& c = GetParam();
    Bytes snapshot = pattern(c.snapshot, 0x21);
    // Stored before the request, so the answer goes out inside process_can_data and no pending
    // mark is set.
    store(snapshot);
    uint8_t req = 0x01;
    cap.begin();
    process_can_data(SVC_TELEMETRY, &req, 1);
    cap.end();

    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), c.frames);
    bool single = c.frames == 1;
    EXPECT_EQ(frames[0].can_id, own_id(2, single ? FRAME_SINGLE : FRAME_START));
    Bytes expected = {0x02};
    // Takes total - 1 bytes because the response code uses one. For a snapshot of 1024 bytes that
    // leaves 1023, and the last byte is not sent.
    expected.insert(expected.end(), snapshot.begin(), snapshot.begin() + (c.total - 1));
    EXPECT_EQ(mt::payload_of(frames), expected);

    char sent[96], resp[96];
    if (single)
        snprintf(sent, sizeof sent, "[INFO] CAN single frame sent: type=0x2, len=%zu", c.total);
    else
        snprintf(sent, sizeof sent, "[INFO] Multi-frame sent: %zu bytes in %zu frames, type=0x2",
                 c.total, c.frames);
    // data_len is the number of snapshot bytes sent, not stored: both 1023 and 1024 stored bytes
    // log 1023.
    snprintf(resp, sizeof resp, "[INFO] Telemetry response sent, data_len=%zu, total_len=%zu",
             c.total - 1, c.total);
    // The order matters: the sender logs its frames before the response is reported as sent.
    EXPECT_EQ(cap.out_lines(),
              (Lines{"[INFO] Processing telemetry request, data=0x1, len=1", sent, resp}));
    EXPECT_EQ(g_can_ctx.stats.telemetry_req_count, 1);
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, single ? 1 : 0);
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, single ? 0 : 1);
    EXPECT_EQ(g_can_ctx.telemetry_pending, 0);
}

// The pairs 7 and 8, then 1023 and 1024, straddle the two limits: the largest single frame and the
// largest response.
INSTANTIATE_TEST_SUITE_P(Table, Response,
                         ::testing::Values(ResponseCase{1, 2, 1}, ResponseCase{7, 8, 1},
                                           ResponseCase{8, 9, 2}, ResponseCase{1023, 1024, 147},
                                           ResponseCase{1024, 1024, 147}),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) {
                             return "snapshot" + std::to_string(info.param.snapshot);
                         });

TEST_F(Telemetry, EmptyResponseIsTheCodeAlone) {
    cap.begin();
    // Called directly, because a request without a snapshot is left pending and would not reach
    // the sender with length 0.
    send_telemetry_response(nullptr, 0);
    cap.end();
    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].can_id, own_id(2, FRAME_SINGLE));
    EXPECT_EQ(mt::payload_of(frames), Bytes{0x02});
    EXPECT_EQ(cap.out_lines().back(), "[INFO] Telemetry response sent, data_len=0, total_len=1");
}

// A response that did not go out whole is reported as not sent, after the
// sender's own line, counts nothing and leaves no mark: one frame (a single
// frame) and many (a multi-frame message, failing at its start frame).
TEST_F(Telemetry, FailedResponseIsReportedAsNotSentAndCountsNothing) {
    struct Case {
        size_t snapshot;
        const char* sender_line;
        const char* response_line;
    };
    // With the response code added, 3 bytes become 4 and fit one frame, while 40 become 41 and
    // take the multi-frame path.
    const Case cases[] = {
        {3, "[ERROR] CAN send failed: Broken pipe",
         "[ERROR] Telemetry response not sent, data_len=3, total_len=4"},
        {40, "[ERROR] Failed to send start frame",
         "[ERROR] Telemetry response not sent, data_len=40, total_len=41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshot);
        // Each round needs counters at zero and a context that no longer points at the socket of
        // the round before.
        mt::reset_service_state();
        mt::StandIn gone;
        can_service_init_with_socket(gone.service);
        store(pattern(c.snapshot));
        // With the peer closed, a write on the service's end fails with EPIPE, the "Broken pipe"
        // of the first case.
        gone.close_peer();
        uint8_t req = 0x01;
        cap.begin();
        process_can_data(SVC_TELEMETRY, &req, 1);
        cap.end();
        EXPECT_EQ(cap.err_lines(), (Lines{c.sender_line, c.response_line}));
        EXPECT_EQ(cap.out_lines(), Lines{"[INFO] Processing telemetry request, data=0x1, len=1"});
        EXPECT_EQ(g_can_ctx.telemetry_pending, 0);
        EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
        EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 0);
        EXPECT_EQ(g_can_ctx.replies.load(), 0u);
        // The request is counted although its reply failed, so requests and replies may differ.
        EXPECT_EQ(g_can_ctx.requests.load(), 1u);
        close(gone.service);
        // The descriptor was just closed and its number can be given out again, so the context
        // must not keep it.
        g_can_ctx.fd = -1;
    }
}

TEST_F(Telemetry, TwoRequestsInARowGetTheSameSnapshot) {
    Bytes snapshot = pattern(12, 0x31);
    store(snapshot);
    uint8_t req = 0x01;
    cap.begin();
    process_can_data(SVC_TELEMETRY, &req, 1);
    // Read between the two requests, so that the frames of each answer can be checked on their
    // own. Twelve snapshot bytes and the code make 13, hence two frames each.
    auto first = bus.read_frames();
    process_can_data(SVC_TELEMETRY, &req, 1);
    auto second = bus.read_frames();
    cap.end();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    Bytes response = mt::payload_of(first);
    EXPECT_EQ(mt::payload_of(second), response);
    // Skips the response code to compare the snapshot alone.
    EXPECT_EQ(Bytes(response.begin() + 1, response.end()), snapshot);
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 2);
}

TEST_F(Telemetry, RequestsBeforeTheFirstSnapshotShareOneAnswer) {
    uint8_t req = 0x01;
    cap.begin();
    // Each request is counted and logged, but the pending mark is a flag and not a count, so three
    // requests leave one answer owed.
    for (int i = 0; i < 3; i++) process_can_data(SVC_TELEMETRY, &req, 1);
    bool pending_before = g_can_ctx.telemetry_pending != 0;
    Bytes snapshot = {0x5A, 0x5B, 0x5C};
    // Unlike can_set_telemetry_data, this call also answers a pending request, and returns whether
    // it did. The answer clears the mark, which is why the second snapshot below sends nothing.
    bool first_answered = can_receive_snapshot(snapshot.data(), snapshot.size());
    auto answered = bus.read_frames();
    bool pending_after = g_can_ctx.telemetry_pending != 0;
    const uint8_t later_snapshot[] = {0x6A};
    bool later_answered = can_receive_snapshot(later_snapshot, 1);  // answers nobody
    auto later = bus.read_frames();
    cap.end();

    EXPECT_TRUE(pending_before);
    EXPECT_TRUE(first_answered);
    EXPECT_FALSE(pending_after);
    EXPECT_FALSE(later_answered);
    EXPECT_EQ(g_can_ctx.stats.telemetry_req_count, 3);
    EXPECT_EQ(cap.count_out("[WARN] No telemetry data available, request pending"), 3);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(mt::payload_of(answered), (Bytes{0x02, 0x5A, 0x5B, 0x5C}));
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(cap.count_out_prefix("[INFO] Telemetry response sent"), 1);
}

// Without a bus handle the bridge reports the publish as failed "not on the
// message bus" (the seam gives that outcome here): the message still counts,
// as undelivered.
TEST_F(Telemetry, ControlWithoutBusHandleIsStillCounted) {
    ASSERT_FALSE(bus_fake::handle_open());
    bus_fake::set_outcome(MEBRIK_PUB_FAILED, "not on the message bus");
    Bytes control = {1, 2, 3, 4, 5};
    cap.begin();
    process_can_data(SVC_TELEMETRY_CONTROL, control.data(), 5);
    cap.end();
    EXPECT_EQ(g_can_ctx.stats.telemetry_ctrl_count, 1);
    EXPECT_EQ(g_can_ctx.control_undelivered.load(), 1u);
    EXPECT_EQ(cap.out_lines(), Lines{"[INFO] Processing telemetry control, len=5"});
    EXPECT_EQ(cap.err_lines(),
              Lines{"[ERROR] Telemetry control not forwarded: not on the message bus"});
}

}  // namespace
