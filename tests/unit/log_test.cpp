// Log lines: each is one write(2) of the whole line with its newline, so lines
// of different threads never mix.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

// Points fd 1 at a SOCK_SEQPACKET socket for the duration of a test: every
// write(2) arrives at the peer as one record, so the records show exactly how
// the service cut its output into writes.
class WriteRecorder {
public:
    WriteRecorder() {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_);
        fflush(stdout);
        saved_ = dup(1);
        dup2(sv_[0], 1);
    }
    ~WriteRecorder() {
        restore();
        close(sv_[0]);
        close(sv_[1]);
    }
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::vector<std::string> records() {
        std::vector<std::string> out;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int sv_[2] = {-1, -1};
    int saved_ = -1;
};

struct LineCase {
    size_t text_len;   // characters formatted
    size_t write_len;  // bytes of the one write, newline included
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.text_len << " characters"; }

class OneWritePerLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OneWritePerLine, LineGoesOutInOneWriteWithItsNewline) {
    const LineCase& c = GetParam();
    std::string text(c.text_len, 'x');
    WriteRecorder rec;
    mebrik_log(1, "%s", text.c_str());
    rec.restore();
    auto records = rec.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), c.write_len);
    EXPECT_EQ(records[0].back(), '\n');
    EXPECT_EQ(records[0].substr(0, c.write_len - 1), text.substr(0, c.write_len - 1));
}

// A line has room for 1022 characters; a longer one is cut there, never split.
INSTANTIATE_TEST_SUITE_P(Lengths, OneWritePerLine,
                         ::testing::Values(LineCase{0, 1}, LineCase{40, 41}, LineCase{1022, 1023},
                                           LineCase{1023, 1023}, LineCase{5000, 1023}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return "chars" + std::to_string(info.param.text_len);
                         });

TEST(Log, ServiceLineWithFormattedValuesIsOneWrite) {
    mt::reset_service_state();
    mt::StandIn bus;
    can_service_init_with_socket(bus.service);
    WriteRecorder rec;
    uint8_t msg[20] = {};
    ASSERT_EQ(can_send_multi(SVC_TELEMETRY, msg, sizeof msg), 0);
    rec.restore();
    auto records = rec.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "[INFO] Multi-frame sent: 20 bytes in 3 frames, type=0x2\n");
    close(bus.service);
    g_can_ctx.fd = -1;
}

// Holds nest: an inner hold's release writes nothing; the outer one writes
// every line held, in one write.
TEST(Log, HoldsNestAndTheOutermostReleaseWrites) {
    WriteRecorder rec;
    mebrik_log_hold();
    mebrik_log(1, "[INFO] one");
    {
        MebrikLogHold inner;
        mebrik_log(1, "[INFO] two");
    }
    auto after_inner = rec.records();
    mebrik_log(1, "[INFO] three");
    mebrik_log_release();
    auto after_outer = rec.records();
    mebrik_log(1, "[INFO] four");  // no hold left: at once
    rec.restore();
    auto after_all = rec.records();
    EXPECT_TRUE(after_inner.empty());
    EXPECT_EQ(after_outer, (std::vector<std::string>{"[INFO] one\n[INFO] two\n[INFO] three\n"}));
    EXPECT_EQ(after_all, (std::vector<std::string>{"[INFO] four\n"}));
}

// The levels: a traffic line is written only at info, and its arguments are
// not even evaluated below it; warning keeps [WARN], [ERROR] and the perror
// form only.
TEST(Log, LevelsLeaveLinesOutBeforeFormattingThem) {
    struct Case {
        const char* level;
        std::vector<std::string> written;
        int evaluated;  // times the traffic line's argument was computed
    };
    const Case cases[] = {
        {"info",
         {"[INFO] frame 1\n", "[INFO] CAN Service started\n", "[WARN] w\n", "[ERROR] e\n",
          "call: Success\n"},
         1},
        {"notice",
         {"[INFO] CAN Service started\n", "[WARN] w\n", "[ERROR] e\n", "call: Success\n"},
         0},
        {"warning", {"[WARN] w\n", "[ERROR] e\n", "call: Success\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_TRUE(mebrik_log_set_level(c.level));
        int evaluated = 0;
        auto frame_number = [&evaluated] { return ++evaluated; };
        WriteRecorder out;
        LOG_TRAFFIC("[INFO] frame %d", frame_number());
        LOG_OUT("[INFO] CAN Service started");
        LOG_OUT("[WARN] w");
        mebrik_log(1, "[ERROR] e");
        errno = 0;
        int saved = dup(2);
        dup2(1, 2);
        mebrik_log_errno("call");
        dup2(saved, 2);
        close(saved);
        out.restore();
        EXPECT_EQ(out.records(), c.written);
        EXPECT_EQ(evaluated, c.evaluated);
    }
    EXPECT_FALSE(mebrik_log_set_level("debug"));
    EXPECT_FALSE(mebrik_log_set_level(""));
    EXPECT_EQ(mebrik_log_level, MEBRIK_LOG_WARNING);  // unchanged by a refusal
    ASSERT_TRUE(mebrik_log_set_level("info"));
}

TEST(Log, LinesOfTwoThreadsNeverMix) {
    constexpr int kLines = 2000;
    mt::Capture cap;
    cap.begin();
    auto writer = [](char tag) {
        std::string filler(150, tag);
        for (int i = 0; i < kLines; i++) LOG_OUT("[INFO] %c %05d %s", tag, i, filler.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    cap.end();
    auto lines = cap.out_lines();
    ASSERT_EQ(lines.size(), 2u * kLines);
    int next[2] = {0, 0};
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), 7u + 2 + 6 + 150) << l;
        char tag = l[7];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << l;
        int& n = next[tag - 'a'];
        char expect[32];
        snprintf(expect, sizeof expect, "[INFO] %c %05d ", tag, n++);
        ASSERT_EQ(l.substr(0, 15), expect);
        ASSERT_EQ(l.substr(15), std::string(150, tag));
    }
}

TEST(Log, ErrnoFormIsPerrorLikeAndKeepsErrno) {
    mt::Capture cap;
    cap.begin();
    errno = ENOENT;
    mebrik_log_errno("open x");
    int after = errno;
    cap.end();
    EXPECT_EQ(after, ENOENT);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "open x: No such file or directory\n");
}

// "<device>:<inode>" of the file open on fd, as systemd sets JOURNAL_STREAM.
std::string journal_stream_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

TEST(Log, JournalStreamNamesTheFileOnTheDescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const std::string own = journal_stream_of(sv[0]);
    const std::string other = journal_stream_of(sv[1]);
    struct Case {
        std::string value;
        bool names_it;
    } cases[] = {
        {own, true},
        {other, false},
        {own + " ", false},
        {own + ":1", false},
        {"", false},
        {":", false},
        {own.substr(0, own.find(':')), false},
        {":" + own, false},
        {"x" + own, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("JOURNAL_STREAM=\"" + c.value + "\"");
        EXPECT_EQ(mebrik_journal_stream_is(c.value.c_str(), sv[0]), c.names_it);
    }
    EXPECT_FALSE(mebrik_journal_stream_is(nullptr, sv[0]));
    close(sv[0]);
    close(sv[1]);
}

// Every kind of line the service writes, with the priority the journal gets.
TEST(Log, PriorityPrefixOnlyOnTheJournalStream) {
    struct Case {
        const char* line;
        const char* journal;  // the write when fd 1 is the journal
    } cases[] = {
        {"[ERROR] CAN device init failed: can0", "<3>[ERROR] CAN device init failed: can0\n"},
        {"[WARN] Multi-frame reassembly timeout", "<4>[WARN] Multi-frame reassembly timeout\n"},
        {"[OK] CAN SocketCAN initialized: vcan0", "<5>[OK] CAN SocketCAN initialized: vcan0\n"},
        {"[STATS] TelemetryReq: 0, TelemetryCtrl: 0",
         "<5>[STATS] TelemetryReq: 0, TelemetryCtrl: 0\n"},
        {"[CONFIG] Using CAN device: vcan0", "<5>[CONFIG] Using CAN device: vcan0\n"},
        {"[INFO] CAN Service started", "<6>[INFO] CAN Service started\n"},
        {"[SUCCESS] Multi-frame reassembly completed",
         "<6>[SUCCESS] Multi-frame reassembly completed\n"},
        {"[trelvo] Command: matched subscriber (1 in total)",
         "<6>[trelvo] Command: matched subscriber (1 in total)\n"},
        {"socket: Address family not supported by protocol",
         "<3>socket: Address family not supported by protocol\n"},
        {"sd_notify: Connection refused", "<3>sd_notify: Connection refused\n"},
        {"[INFO]without a space", "<3>[INFO]without a space\n"},
        {"", "<3>\n"},
    };
    WriteRecorder rec;
    ASSERT_EQ(setenv("JOURNAL_STREAM", journal_stream_of(1).c_str(), 1), 0);
    mebrik_log_init();
    for (const Case& c : cases) mebrik_log(1, "%s", c.line);
    char prefix[LOG_PRIORITY_PREFIX_LEN];
    EXPECT_EQ(log_priority_prefix(2, "[ERROR] x", prefix), 0u) << "fd 2 is not the journal";

    unsetenv("JOURNAL_STREAM");
    mebrik_log_init();
    for (const Case& c : cases) mebrik_log(1, "%s", c.line);
    rec.restore();

    auto records = rec.records();
    ASSERT_EQ(records.size(), 2 * (sizeof cases / sizeof cases[0]));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(records[i], cases[i].journal);
        EXPECT_EQ(records[i + sizeof cases / sizeof cases[0]], std::string(cases[i].line) + "\n");
    }
}

// With the prefix a line still goes out whole in one write, cut at the same length.
TEST(Log, LongestJournalLineIsOneWrite) {
    WriteRecorder rec;
    ASSERT_EQ(setenv("JOURNAL_STREAM", journal_stream_of(1).c_str(), 1), 0);
    mebrik_log_init();
    mebrik_log(1, "[INFO] %s", std::string(5000, 'x').c_str());
    unsetenv("JOURNAL_STREAM");
    mebrik_log_init();
    rec.restore();
    auto records = rec.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "<6>[INFO] " + std::string(1022 - 7, 'x') + "\n");
}

}  // namespace
