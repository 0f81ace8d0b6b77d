// Reassembly as tables: frames in, results, log lines and the reassembly state
// out. No socket and no thread; the clock is the test's.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using mt::pattern;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr int64_t kBaseUs = 1000LL * 1000000;  // whole seconds: no microsecond borrow

struct Step {
    canid_t id;  // the whole identifier word; type and kind are decoded from it
    uint8_t type;
    uint8_t kind;
    uint8_t dlc;
    uint8_t data[8];
    int expect;
    int64_t at_us;  // clock time of the frame, after the first start frame
};

constexpr canid_t kOwnNode = 0x27;  // the node of the frames built by type and kind

canid_t id_of(uint8_t type, uint8_t kind) { return (kOwnNode << 5) | (type << 2) | kind; }

// A frame with any identifier (another node, the extended-format flag), as
// the listener decodes it.
Step on(canid_t id, uint8_t seq, const Bytes& payload, int expect = 0, int64_t at_ms = 0) {
    Step s{id,
           static_cast<uint8_t>((id >> 2) & 0x7),
           static_cast<uint8_t>(id & 0x3),
           static_cast<uint8_t>(payload.size() + 1),
           {},
           expect,
           at_ms * 1000};
    s.data[0] = seq;
    if (!payload.empty()) memcpy(s.data + 1, payload.data(), payload.size());
    return s;
}
Step frame(uint8_t type, uint8_t kind, uint8_t seq, const Bytes& payload, int expect,
           int64_t at_ms = 0) {
    return on(id_of(type, kind), seq, payload, expect, at_ms);
}
Step start(uint8_t type, const Bytes& payload, int expect = 0, int64_t at_ms = 0) {
    return frame(type, FRAME_START, 0, payload, expect, at_ms);
}
Step mid(uint8_t type, uint8_t seq, const Bytes& payload, int expect = 0, int64_t at_ms = 0) {
    return frame(type, FRAME_MIDDLE, seq, payload, expect, at_ms);
}
Step end(uint8_t type, uint8_t seq, const Bytes& payload, int expect, int64_t at_ms = 0) {
    return frame(type, FRAME_END, seq, payload, expect, at_ms);
}
// A frame whose data length says dlc whatever its data field holds.
Step raw(uint8_t type, uint8_t kind, uint8_t dlc, uint8_t first, int expect) {
    Step s{id_of(type, kind),
           type,
           kind,
           dlc,
           {first, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7},
           expect,
           0};
    return s;
}
Step at_us(Step s, int64_t us) {
    s.at_us = us;
    return s;
}

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}
Bytes slice(const Bytes& v, size_t from, size_t n) {
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

struct Case {
    std::string label;
    std::vector<Step> steps;
    Lines out;               // standard-output lines, in order
    bool active;             // reassembly in progress afterwards
    uint16_t len;            // rx_len afterwards
    Bytes buf;               // expected start of rx_buf
    int expected_seq;        // rx_expected_seq afterwards, -1: not checked
    uint8_t rx_type = 0xFF;  // 0xFF: not checked
    int64_t rx_id = -1;      // start frame's identifier without the kind bits; -1: not checked
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Bytes A = pattern(7, 0x10), A2 = pattern(7, 0x20), A3 = pattern(7, 0x30);
const Bytes B = pattern(7, 0x80), B2 = pattern(2, 0x90);

// Two nodes' 14-byte control messages, as cansend would put them on the bus:
// node 0x10 sends 0x211 (start) and 0x212 (end), node 0x11 0x231 and 0x232.
const Bytes NodeA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const Bytes NodeAEnd = {0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD};
const Bytes NodeB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
const Bytes NodeBEnd = {0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD};
const Bytes Unrelated = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00};

const char kTimeout[] = "[WARN] Multi-frame reassembly timeout";
const char kOverflow[] = "[WARN] Multi-frame message exceeds 1024 bytes, dropped";

// A start frame and 145 middle frames of 7 bytes: 1022 bytes in the buffer.
std::vector<Step> nearly_full(const Bytes& msg) {
    std::vector<Step> steps = {start(2, slice(msg, 0, 7))};
    for (int s = 1; s <= 145; s++)
        steps.push_back(mid(2, static_cast<uint8_t>(s), slice(msg, 7 * s, 7)));
    return steps;
}

Case full_buffer() {
    Bytes msg = pattern(1024, 0x41);
    auto steps = nearly_full(msg);
    steps.push_back(end(2, 146, slice(msg, 1022, 2), 1024));
    return {"exactly1024Bytes", steps, {}, false, 1024, msg, 147};
}

Case overflow(const std::string& label, uint8_t kind, size_t extra) {
    Bytes msg = pattern(1022 + extra, 0x42);
    auto steps = nearly_full(msg);
    steps.push_back(frame(2, kind, 146, slice(msg, 1022, extra), -1));
    steps.push_back(end(2, 147, {1}, -1));  // the rest of the message is refused
    return {label, steps, {kOverflow}, false, 0, {}, 0};
}

const Case kCases[] = {
    {"startAndEnd", {start(2, A), end(2, 1, B2, 9)}, {}, false, 9, cat(A, B2), 2},
    {"threeFrames",
     {start(2, A), mid(2, 1, A2), end(2, 2, {7, 8, 9}, 17)},
     {},
     false,
     17,
     cat(cat(A, A2), {7, 8, 9}),
     3},
    {"wrongSequenceAbandonsTheMessage",
     {start(2, A), mid(2, 1, A2), mid(2, 3, A3, -1), mid(2, 4, A3, -1), end(2, 5, B2, -1)},
     {"[WARN] Multi-frame sequence mismatch: expected=2, received=3"},
     false,
     0,
     {},
     0},
    {"duplicateMiddleFrame",
     {start(2, A), mid(2, 1, A2), mid(2, 1, A2, -1), end(2, 2, B2, -1)},
     {"[WARN] Multi-frame sequence mismatch: expected=2, received=1"},
     false,
     0,
     {},
     0},
    {"otherTypeInterleavedIsRefusedQuietly",
     {start(2, A), mid(2, 1, A2), mid(4, 2, B, -1), end(4, 2, B2, -1), mid(2, 2, A3),
      end(2, 3, B2, 23)},
     {},
     false,
     23,
     cat(cat(cat(A, A2), A3), B2),
     4,
     2},
    {"startDuringReassemblyBeginsAfresh",
     {start(2, A), mid(2, 1, A2), start(4, B), end(4, 1, B2, 9)},
     {"[WARN] Multi-frame message replaced before its end: type=0x2, 14 bytes lost"},
     false,
     9,
     cat(B, B2),
     2,
     4},
    {"startAfterACompletedMessageReplacesNothing",
     {start(2, A), end(2, 1, B2, 9), start(4, B), end(4, 1, B2, 9)},
     {},
     false,
     9,
     cat(B, B2),
     2,
     4},
    {"emptyMessageInProgressIsReplacedWithZeroBytesLost",
     {raw(2, FRAME_START, 1, 0, 0), start(2, A)},
     {"[WARN] Multi-frame message replaced before its end: type=0x2, 0 bytes lost"},
     true,
     7,
     A,
     1},
    {"continuationWithoutStart", {mid(2, 1, A, -1), end(2, 1, B2, -1)}, {}, false, 0, {}, 0},
    {"startAndEndOfOneByteCarryNothing", {start(2, {}), end(2, 1, {}, 0)}, {}, false, 0, {}, 2},
    {"emptyStartFrame", {raw(2, FRAME_START, 0, 0, 0)}, {}, true, 0, {}, 1, 2},
    {"sequenceByteComparedAtLengthZero",
     {start(2, A), raw(2, FRAME_MIDDLE, 0, 5, -1)},
     {"[WARN] Multi-frame sequence mismatch: expected=1, received=5"},
     false,
     0,
     {},
     0},
    {"lengthAbove8LeavesTheStateAlone",
     {start(2, A), raw(2, FRAME_MIDDLE, 9, 1, -1), raw(2, FRAME_END, 15, 1, -1), end(2, 1, B2, 9)},
     {},
     false,
     9,
     cat(A, B2),
     2},
    // The limit is 10000 ms from the start frame; exactly 10000 is still in time
    // (10000.999 ms counts as 10000).
    {"exactly10000msIsInTime",
     {start(2, A), mid(2, 1, A2, 0, 10000), at_us(end(2, 2, B2, 16), 10000999)},
     {},
     false,
     16,
     cat(cat(A, A2), B2),
     3},
    {"after10001msTheNextFrameIsDropped",
     {start(2, A), mid(2, 1, A2, 0, 5000), mid(2, 2, A3, -1, 10001), end(2, 3, B2, -1, 10001),
      start(4, B, 0, 10002), end(4, 1, B2, 9, 10002)},
     {kTimeout},
     false,
     9,
     cat(B, B2),
     2,
     4},
    // An expired message gives way to a start frame, which begins the next
    // one at once; its time counts from its own start frame.
    {"startFrameAfterTheLimitBeginsTheNextMessage",
     {start(2, A), start(4, B, 0, 10001), end(4, 1, B2, 9, 10001)},
     {kTimeout},
     false,
     9,
     cat(B, B2),
     2,
     4},
    {"startFrameAfterTheLimitCountsFromItself",
     {start(2, A), start(4, B, 0, 10001), mid(4, 1, A2, 0, 20001), end(4, 2, B2, -1, 20002)},
     {kTimeout, kTimeout},
     false,
     0,
     {},
     0,
     4},
    // Frames of other identifiers: a start frame of any node replaces the
    // message in progress; a middle or end frame of another node, or with
    // other format flags, is refused without touching it.
    {"laterStartFrameOfAnotherNodeWins",
     {on(0x211, 0, NodeA), on(0x231, 0, NodeB), on(0x212, 1, NodeAEnd, -1),
      on(0x232, 1, NodeBEnd, 14)},
     {"[WARN] Multi-frame message replaced before its end: type=0x4, 7 bytes lost"},
     false,
     14,
     cat(NodeB, NodeBEnd),
     2,
     4,
     0x230},
    {"otherNodesMiddleAndEndFramesAreRefused",
     {on(0x211, 0, NodeA), on(0x230, 1, NodeB, -1), on(0x232, 1, NodeBEnd, -1),
      on(0x212, 1, NodeAEnd, 14)},
     {},
     false,
     14,
     cat(NodeA, NodeAEnd),
     2,
     4,
     0x210},
    {"unrelatedEndShapedFrameIsRefused",
     {on(0x211, 0, NodeA), on(0x012, 1, Unrelated, -1), on(0x212, 1, NodeAEnd, 14)},
     {},
     false,
     14,
     cat(NodeA, NodeAEnd),
     2,
     4,
     0x210},
    {"extendedIdWithTheSameLowBitsIsRefused",
     {on(0x211, 0, NodeA), on(CAN_EFF_FLAG | 0x212, 1, Unrelated, -1), on(0x212, 1, NodeAEnd, 14)},
     {},
     false,
     14,
     cat(NodeA, NodeAEnd),
     2,
     4,
     0x210},
    {"standardIdAfterAnExtendedStartIsRefused",
     {on(CAN_EFF_FLAG | 0x211, 0, NodeA), on(0x212, 1, Unrelated, -1),
      on(CAN_EFF_FLAG | 0x212, 1, NodeAEnd, 14)},
     {},
     false,
     14,
     cat(NodeA, NodeAEnd),
     2,
     4,
     CAN_EFF_FLAG | 0x210},
    {"refusedFrameOfAnotherNodeKeepsTheSequence",
     {on(0x211, 0, NodeA), on(0x230, 1, NodeB, -1)},
     {},
     true,
     7,
     NodeA,
     1,
     4,
     0x210},
    full_buffer(),
    overflow("middleFramePast1024IsRefused", FRAME_MIDDLE, 7),
    overflow("endFramePast1024IsRefused", FRAME_END, 3),
};

class Reassembly : public mt::ServiceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        mt::FakeClock::install(kBaseUs);
    }
};

TEST_P(Reassembly, FramesInResultsAndStateOut) {
    const Case& c = GetParam();
    std::vector<int> results;
    cap.begin();
    for (const Step& s : c.steps) {
        mt::FakeClock::set_us(kBaseUs + s.at_us);
        results.push_back(process_multi_frame(s.id, s.type, s.kind, s.data, s.dlc));
    }
    cap.end();
    for (size_t i = 0; i < c.steps.size(); i++)
        EXPECT_EQ(results[i], c.steps[i].expect) << "frame " << i;
    EXPECT_EQ(cap.out_lines(), c.out);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(g_can_ctx.rx.active != 0, c.active);
    EXPECT_EQ(g_can_ctx.rx.len, c.len);
    EXPECT_EQ(Bytes(g_can_ctx.rx.buf, g_can_ctx.rx.buf + c.buf.size()), c.buf);
    if (c.expected_seq >= 0) {
        EXPECT_EQ(g_can_ctx.rx.expected_seq, c.expected_seq);
    }
    if (c.rx_type != 0xFF) {
        EXPECT_EQ(g_can_ctx.rx.type, c.rx_type);
    }
    if (c.rx_id >= 0) {
        EXPECT_EQ(g_can_ctx.rx.id, static_cast<canid_t>(c.rx_id));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Reassembly, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.label;
                         });

TEST_F(Reassembly, SequenceWrapsFrom255To0) {
    // More than 256 frames cannot fit 1024 bytes, so the frames carry no
    // payload: data length 1, the sequence byte alone.
    mt::FakeClock::install(kBaseUs);
    cap.begin();
    ASSERT_EQ(process_multi_frame(id_of(2, FRAME_START), 2, FRAME_START, start(2, {}).data, 1), 0);
    for (int seq = 1; seq <= 255; seq++) {
        Step s = mid(2, static_cast<uint8_t>(seq), {});
        ASSERT_EQ(process_multi_frame(s.id, 2, FRAME_MIDDLE, s.data, s.dlc), 0) << seq;
    }
    int expected_after_255 = g_can_ctx.rx.expected_seq;
    Step wrapped = mid(2, 0, {});
    int r_wrapped = process_multi_frame(wrapped.id, 2, FRAME_MIDDLE, wrapped.data, wrapped.dlc);
    Step last = end(2, 1, {0xC1, 0xC2}, 2);
    int r_last = process_multi_frame(last.id, 2, FRAME_END, last.data, last.dlc);
    cap.end();
    EXPECT_EQ(expected_after_255, 0);
    EXPECT_EQ(r_wrapped, 0);
    EXPECT_EQ(r_last, 2);
    EXPECT_EQ(Bytes(g_can_ctx.rx.buf, g_can_ctx.rx.buf + 2), (Bytes{0xC1, 0xC2}));
    EXPECT_EQ(cap.out(), "");
}

TEST_F(Reassembly, ResetClearsProgressButKeepsTheMessageBytes) {
    mt::FakeClock::install(kBaseUs);
    Step s = start(4, A);
    ASSERT_EQ(process_multi_frame(s.id, 4, FRAME_START, s.data, s.dlc), 0);
    reset_multi_frame_state();
    EXPECT_EQ(g_can_ctx.rx.active, 0);
    EXPECT_EQ(g_can_ctx.rx.len, 0);
    EXPECT_EQ(g_can_ctx.rx.expected_seq, 0);
    EXPECT_EQ(g_can_ctx.rx.type, 4);
    EXPECT_EQ(Bytes(g_can_ctx.rx.buf, g_can_ctx.rx.buf + 7), A);
    Step m = mid(4, 1, A2);
    EXPECT_EQ(process_multi_frame(m.id, 4, FRAME_MIDDLE, m.data, m.dlc), -1);
}

}  // namespace
