// The senders: single frames and multi-frame segmentation, written to a
// stand-in socket and read back off its peer; failing writes on a pipe that
// has room for a given number of frames.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using mt::own_id;
using mt::pattern;
using Lines = std::vector<std::string>;

class Senders : public mt::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        attach();
    }
};

// Compares the whole 16-byte record, not just the bytes that len covers. Padding and unused data
// bytes have to match too, so a sender that leaves stale bytes behind a short payload fails here
// even though id, len and payload are right.
bool same_record(const can_frame& a, const can_frame& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const can_frame& f) {
    char buf[96];
    // Prints all eight data bytes whatever len says, because same_record compares them all and the
    // difference may lie past the payload. The longest possible text is about 50 characters, well
    // inside the buffer.
    snprintf(buf, sizeof buf, "id=0x%x len=%u data=%02x %02x %02x %02x %02x %02x %02x %02x",
             f.can_id, f.len, f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5],
             f.data[6], f.data[7]);
    return buf;
}

// --- single frames -------------------------------------------------------

struct SingleCase {
    // Also used as the gtest parameter name, so it has to be unique in the table and made of
    // letters, digits and underscores only.
    const char* label;
    uint8_t type;
    std::vector<uint8_t> data;
    // Passes a null pointer instead of data while len keeps its value, which tells "no buffer"
    // apart from "no bytes".
    bool null_data;
    uint8_t len;
    int result;
    std::vector<can_frame> frames;  // records expected on the bus, whole
    Lines out;
    // Compared with the counter itself, not with a difference, so the test relies on the counters
    // being zero when it starts.
    int single_sent_delta;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.label; }

class SingleFrame : public Senders, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SingleFrame, WritesOneWholeRecord) {
    const SingleCase& c = GetParam();
    cap.begin();
    // The length comes from c.len and not from the vector's size, so a row can state the two
    // independently, as the null data row does with length 3 and no bytes.
    int r = can_send_single(c.type, c.null_data ? nullptr : c.data.data(), c.len);
    cap.end();
    EXPECT_EQ(r, c.result);
    // A refused send expects an empty list here, so the size check also proves that nothing
    // reached the bus. It has to be fatal, since the loop below indexes both lists by the same i.
    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_TRUE(same_record(frames[i], c.frames[i])) << describe(frames[i]);
    EXPECT_EQ(cap.out_lines(), c.out);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, c.single_sent_delta);
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 0);
}

const std::vector<uint8_t> kEight = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};

// The expected ids are written out as numbers so that they check the identifier layout
// independently of own_id: 0x4E0 is the node's base, the type is shifted left by 2 and the frame
// kind sits in the low two bits. Type 2 gives 0x4E0 + 8 + 3 = 0x4EB, type 4 gives 0x4E0 + 16 + 3 =
// 0x4F3. The nine-byte row expects a refusal that prints nothing on either stream.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleFrame,
    ::testing::Values(SingleCase{"empty",
                                 2,
                                 {},
                                 false,
                                 0,
                                 0,
                                 {mt::make_frame(0x4EB, {})},
                                 {"[INFO] CAN single frame sent: type=0x2, len=0"},
                                 1},
                      SingleCase{"three",
                                 2,
                                 {0x01, 0xA0, 0xFF},
                                 false,
                                 3,
                                 0,
                                 {mt::make_frame(0x4EB, {0x01, 0xA0, 0xFF})},
                                 {"[INFO] CAN single frame sent: type=0x2, len=3"},
                                 1},
                      SingleCase{"eight",
                                 2,
                                 kEight,
                                 false,
                                 8,
                                 0,
                                 {mt::make_frame(0x4EB, kEight)},
                                 {"[INFO] CAN single frame sent: type=0x2, len=8"},
                                 1},
                      SingleCase{"nullDataSendsZeros",
                                 2,
                                 {},
                                 true,
                                 3,
                                 0,
                                 {mt::make_frame(0x4EB, {0, 0, 0})},
                                 {"[INFO] CAN single frame sent: type=0x2, len=3"},
                                 1},
                      SingleCase{"controlTypeNotCounted",
                                 4,
                                 {1, 2, 3},
                                 false,
                                 3,
                                 0,
                                 {mt::make_frame(0x4F3, {1, 2, 3})},
                                 {"[INFO] CAN single frame sent: type=0x4, len=3"},
                                 0},
                      SingleCase{"nineRefused", 2, pattern(9), false, 9, -1, {}, {}, 0}),
    [](const ::testing::TestParamInfo<SingleCase>& info) { return info.param.label; });

// The counter goes back to 0 after 255 instead of stopping there, so its reader has to take
// differences modulo 256.
TEST_F(Senders, SingleSentCounterWrapsAt256) {
    g_can_ctx.stats.tlm_single_sent = 255;
    uint8_t req[] = {0x02};
    cap.begin();
    ASSERT_EQ(can_send_single(SVC_TELEMETRY, req, 1), 0);
    cap.end();
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
}

// --- multi-frame messages ------------------------------------------------

struct FrameSpec {
    canid_t id;
    uint8_t len;
    // The first data byte of each frame; it counts from 0 at the start frame.
    uint8_t seq;
    // Advances by 7 per frame, because one of the eight data bytes is taken by the sequence byte.
    size_t from;  // first message byte carried after the sequence byte
};

struct MultiCase {
    uint16_t len;
    std::vector<FrameSpec> frames;
};

void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.len << " bytes"; }

class MultiFrame : public Senders, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(MultiFrame, SegmentsIntoNumberedSevenByteFrames) {
    const MultiCase& c = GetParam();
    // The second argument differs between tests, and the message is compared byte by byte, so a
    // payload taken from the wrong offset shows up as a mismatch.
    auto msg = pattern(c.len, 3);
    cap.begin();
    int r = can_send_multi(SVC_TELEMETRY, msg.data(), c.len);
    cap.end();
    ASSERT_EQ(r, 0);
    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        const FrameSpec& s = c.frames[i];
        // Rebuilds the expected frame from the spec. For the end frame of the 15-byte message, len
        // 2 and from 14 give the sequence byte 2 followed by msg[14] alone.
        std::vector<uint8_t> data(s.len);
        data[0] = s.seq;
        for (size_t k = 1; k < s.len; k++) data[k] = msg[s.from + k - 1];
        // Going through make_frame and same_record also covers the bytes after a short end frame,
        // not only its payload.
        EXPECT_TRUE(same_record(frames[i], mt::make_frame(s.id, data)))
            << "frame " << i << ": " << describe(frames[i]);
    }
    char line[96];
    snprintf(line, sizeof line, "[INFO] Multi-frame sent: %u bytes in %zu frames, type=0x2", c.len,
             c.frames.size());
    EXPECT_EQ(cap.out_lines(), Lines{line});
    EXPECT_EQ(cap.err(), "");
    // A message counts once however many frames it takes, and its frames do not count as single
    // ones.
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 1);
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MultiFrame,
    ::testing::Values(
        // 9 and 14 bytes: no middle frame; the end frame carries 2 and 7 bytes.
        MultiCase{9, {{0x4E9, 8, 0, 0}, {0x4EA, 3, 1, 7}}},
        MultiCase{14, {{0x4E9, 8, 0, 0}, {0x4EA, 8, 1, 7}}},
        MultiCase{15, {{0x4E9, 8, 0, 0}, {0x4E8, 8, 1, 7}, {0x4EA, 2, 2, 14}}},
        MultiCase{20, {{0x4E9, 8, 0, 0}, {0x4E8, 8, 1, 7}, {0x4EA, 7, 2, 14}}}),
    [](const ::testing::TestParamInfo<MultiCase>& info) {
        return "len" + std::to_string(info.param.len);
    });

// 1024 = 146 * 7 + 2, so 146 full frames are followed by an end frame with 2 bytes plus the
// sequence byte, hence len 3. Index 0 is the start, 1 to 145 are middle frames and 146 is the end.
TEST_F(Senders, LargestMessageGoesOutIn147Frames) {
    auto msg = pattern(1024, 5);
    cap.begin();
    ASSERT_EQ(can_send_multi(SVC_TELEMETRY, msg.data(), 1024), 0);
    cap.end();
    auto frames = bus.read_frames();
    ASSERT_EQ(frames.size(), 147u);
    EXPECT_EQ(frames[0].can_id, own_id(2, FRAME_START));
    for (size_t i = 1; i <= 145; i++) {
        EXPECT_EQ(frames[i].can_id, own_id(2, FRAME_MIDDLE)) << i;
        EXPECT_EQ(frames[i].len, 8) << i;
    }
    EXPECT_EQ(frames[146].can_id, own_id(2, FRAME_END));
    EXPECT_EQ(frames[146].len, 3);
    // No modulo is needed here: the last index, 146, still fits the sequence byte.
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].data[0], i) << i;
    EXPECT_EQ(mt::payload_of(frames), msg);
    EXPECT_EQ(cap.out_lines(),
              Lines{"[INFO] Multi-frame sent: 1024 bytes in 147 frames, type=0x2"});
}

TEST_F(Senders, SequenceByteWrapsPast255) {
    // 2000 bytes: 286 frames, more than the stand-in queues; read them as they come.
    auto msg = pattern(2000, 9);
    std::vector<can_frame> frames;
    // Has to run while the sender writes, or the queue would fill up before the last frame. The
    // vector belongs to this thread until join(), so the test looks at it only afterwards. A short
    // or failed recv ends the loop, and the size check then reports the shortfall.
    std::thread reader([&] {
        while (frames.size() < 286) {
            can_frame f;
            if (recv(bus.peer, &f, sizeof f, 0) != sizeof f) break;
            frames.push_back(f);
        }
    });
    cap.begin();
    int r = can_send_multi(SVC_TELEMETRY_CONTROL, msg.data(), 2000);
    cap.end();
    reader.join();
    ASSERT_EQ(r, 0);
    ASSERT_EQ(frames.size(), 286u);
    // Frame 256 carries sequence byte 0 again, though it is a middle frame and not a new start. A
    // receiver has to tell the two apart by the identifier, which the next check pins down.
    for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(frames[i].data[0], i % 256) << i;
    EXPECT_EQ(frames[256].can_id, own_id(4, FRAME_MIDDLE));
    EXPECT_EQ(frames[285].can_id, own_id(4, FRAME_END));
    // 285 frames carry 1995 bytes, which leaves 5 for the end frame; with the sequence byte its
    // len is 6.
    EXPECT_EQ(frames[285].len, 2000 - 7 * 285 + 1);
    EXPECT_EQ(mt::payload_of(frames), msg);
    EXPECT_EQ(cap.out_lines(),
              Lines{"[INFO] Multi-frame sent: 2000 bytes in 286 frames, type=0x4"});
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 0);  // only telemetry is counted
}

// Lengths 0 and 8 are both refused with -1 and without a line on either stream, so the caller has
// to choose can_send_single for them. The shortest length accepted in these tests is 9.
TEST_F(Senders, MultiRefusesWhatFitsOneFrame) {
    auto msg = pattern(8);
    cap.begin();
    EXPECT_EQ(can_send_multi(SVC_TELEMETRY, msg.data(), 8), -1);
    EXPECT_EQ(can_send_multi(SVC_TELEMETRY, msg.data(), 0), -1);
    cap.end();
    EXPECT_TRUE(bus.read_frames().empty());
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Senders, NoSocketNoWrite) {
    auto msg = pattern(20);
    // The descriptor is put back before the checks, so the fixture ends with the one it attached.
    // Both calls have to fail on fd -1 without printing or counting.
    int held = g_can_ctx.fd;
    g_can_ctx.fd = -1;
    cap.begin();
    int single = can_send_single(SVC_TELEMETRY, msg.data(), 3);
    int multi = can_send_multi(SVC_TELEMETRY, msg.data(), 20);
    cap.end();
    g_can_ctx.fd = held;
    EXPECT_EQ(single, -1);
    EXPECT_EQ(multi, -1);
    EXPECT_TRUE(bus.read_frames().empty());
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 0);
}

// --- failing writes --------------------------------------------------------

// A non-blocking pipe with room for exactly `room` more frame records: the
// next write fails with EAGAIN, as a raw CAN socket fails with ENOBUFS when
// its transmit queue is full. The service's end is the write end.
class ShortPipe {
public:
    explicit ShortPipe(size_t room) {
        // The order matters: the size is set and read back before the filler is computed, since
        // the kernel may round the request up to its page size, and the write end is non-blocking
        // before the filling starts.
        pipe(p_);
        fcntl(p_[1], F_SETPIPE_SZ, 8192);
        capacity_ = static_cast<size_t>(fcntl(p_[1], F_GETPIPE_SZ));
        fcntl(p_[1], F_SETFL, O_NONBLOCK);
        // Whole 16-byte chunks pack the pipe's pages exactly.
        filler_ = capacity_ - room * sizeof(can_frame);
        std::vector<uint8_t> chunk(16, 0xEE);
        for (size_t done = 0; done < filler_; done += 16) write(p_[1], chunk.data(), 16);
    }
    ~ShortPipe() {
        close(p_[0]);
        if (p_[1] >= 0) close(p_[1]);
    }
    int service_end() const { return p_[1]; }
    size_t capacity_frames() const { return capacity_ / sizeof(can_frame); }
    // The frame records written after the filler.
    std::vector<can_frame> frames() {
        // Takes filler and frames out in one read, so it can be called only once per pipe: the
        // read end blocks, and a second call would find the pipe empty.
        std::vector<uint8_t> all(capacity_ + 64);
        ssize_t n = read(p_[0], all.data(), all.size());
        std::vector<can_frame> out;
        // n > 0 is tested before the cast, because a failed read's -1 would turn into a huge
        // unsigned size.
        for (size_t off = filler_; n > 0 && off + 16 <= static_cast<size_t>(n); off += 16) {
            can_frame f;
            memcpy(&f, all.data() + off, 16);
            out.push_back(f);
        }
        return out;
    }
    // Reads n bytes off the far end, making room.
    void drain(size_t n) {
        std::vector<uint8_t> buf(n);
        read(p_[0], buf.data(), n);
    }

private:
    int p_[2] = {-1, -1};
    size_t capacity_ = 0;
    size_t filler_ = 0;
};

struct FailCase {
    const char* label;
    bool multi;
    uint16_t len;
    // Also the index of the failing frame, since frames count from 0.
    size_t room;  // frames that go out before the failing one
    const char* line;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// Derives from ServiceTest directly and does not attach: each case installs the pipe's write end
// as the descriptor itself.
class FailedWrite : public mt::ServiceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedWrite, StopsAtTheFailingFrameAndSaysWhich) {
    const FailCase& c = GetParam();
    ShortPipe pipe(c.room);
    ASSERT_GE(pipe.capacity_frames(), c.room + 1);
    g_can_ctx.fd = pipe.service_end();
    auto msg = pattern(c.len, 11);

    cap.begin();
    // Measured with the steady clock, so a change of the system time cannot distort it. Only a
    // lower limit is checked, a little under the stall limit, so a slow machine does not fail the
    // test.
    auto started = std::chrono::steady_clock::now();
    int r = c.multi ? can_send_multi(SVC_TELEMETRY, msg.data(), c.len)
                    : can_send_single(SVC_TELEMETRY, msg.data(), static_cast<uint8_t>(c.len));
    auto waited = std::chrono::steady_clock::now() - started;
    cap.end();
    // Taken away before the pipe's destructor closes the descriptor, so the context is not left
    // holding a closed one.
    g_can_ctx.fd = -1;

    EXPECT_EQ(r, -1);
    EXPECT_EQ(cap.err_lines(), Lines{c.line});
    EXPECT_EQ(cap.out(), "");  // no "sent" line
    // Frames that went out before the failure do not count: the counters stand for complete
    // messages.
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
    EXPECT_EQ(g_can_ctx.stats.tlm_multi_sent, 0);
    // A full queue is waited out for the stall limit (100 ms) before giving up.
    EXPECT_GE(waited, std::chrono::milliseconds(95));

    auto frames = pipe.frames();
    ASSERT_EQ(frames.size(), c.room);
    for (size_t i = 0; i < frames.size(); i++) {
        // No end frame can appear here, because in each case the failing frame is the last one
        // tried.
        EXPECT_EQ(frames[i].can_id, own_id(2, i == 0 ? FRAME_START : FRAME_MIDDLE)) << i;
        EXPECT_EQ(frames[i].data[0], i % 256) << i;
    }
}

// Room decides which kind of frame fails. 50 bytes make 8 frames, so with room for 5 the sixth,
// index 5, is a middle frame; 9 bytes make 2 frames, so with room for 1 the end frame fails.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedWrite,
    ::testing::Values(FailCase{"single", false, 3, 0,
                               "[ERROR] CAN send failed: Resource temporarily unavailable"},
                      FailCase{"start", true, 20, 0, "[ERROR] Failed to send start frame"},
                      FailCase{"middle5", true, 50, 5, "[ERROR] Failed to send middle frame 5"},
                      // The frame number in the line is the full count, not the sequence byte (4).
                      FailCase{"middle260", true, 2000, 260,
                               "[ERROR] Failed to send middle frame 260"},
                      FailCase{"end", true, 9, 1, "[ERROR] Failed to send end frame"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.label; });

// Unlike a full queue, a closed peer yields EPIPE, and the line carries the system's text for it.
// The null data is no reason for refusal, as the single frame table shows.
TEST_F(Senders, WriteToVanishedPeerFailsWithTheSystemText) {
    bus.close_peer();
    cap.begin();
    int r = can_send_single(SVC_TELEMETRY, nullptr, 1);
    cap.end();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cap.err_lines(), Lines{"[ERROR] CAN send failed: Broken pipe"});
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 0);
}

// The counterpart of FailedWrite: the pipe starts full, but room appears after about 20 ms, well
// within the 100 ms stall limit, so the send has to succeed without an error line.
TEST_F(Senders, FullQueueIsRiddenOutUntilTheFrameGoes) {
    ShortPipe pipe(0);
    int held = g_can_ctx.fd;
    g_can_ctx.fd = pipe.service_end();
    std::thread bus_takes_frames([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A full page's worth is drained, not just one record, because Linux manages a pipe's
        // space in pages and a few bytes read may not make it writable again.
        pipe.drain(4096);
    });
    uint8_t data[] = {0x02, 0x44};
    cap.begin();
    int r = can_send_single(SVC_TELEMETRY, data, 2);
    cap.end();
    // Joined before the pipe goes out of scope, since the thread uses it by reference.
    bus_takes_frames.join();
    g_can_ctx.fd = held;

    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out_lines(), Lines{"[INFO] CAN single frame sent: type=0x2, len=2"});
    EXPECT_EQ(g_can_ctx.stats.tlm_single_sent, 1);
}

}  // namespace
