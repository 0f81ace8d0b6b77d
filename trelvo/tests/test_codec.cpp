// The hand-written CDR codec and the filter parser, on raw bytes and strings.
#include "filter_expression.h"
#include "message_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// GCC cannot see that the replaced operator new below uses malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the largest single allocation, to show that hostile length fields
// are refused before anything of their size is allocated.
static std::atomic<std::size_t> g_largest_allocation{0};
// Containers use this replacement as well, so string and vector growth inside the decoder is
// counted along with direct uses of new.
void* operator new(std::size_t n) {
    std::size_t prev = g_largest_allocation.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads prev, so the loop ends
    // either when n is stored or when another thread has recorded something at least as large.
    while (n > prev && !g_largest_allocation.compare_exchange_weak(prev, n)) {
    }
    // malloc(0) may return null, which would look like exhausted memory; a request for zero bytes
    // therefore asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using trelvo::Message;

// All fields except the payload are fixed, so each offset up to the payload length at 76 is the
// same for any payload size. The payload bytes run 1, 4, 7 and so on and wrap at 256: index 85
// gives 256, stored as 0.
Message sample(std::size_t payload = 5) {
    Message m;
    m.topic = "Telemetry";
    m.source = "Tovrel_Service";
    m.dest = "Mebrik_Service";
    m.kind = "telemetry";
    for (std::size_t i = 0; i < payload; ++i) m.payload.push_back(uint8_t(i * 3 + 1));
    m.correlation_id = "c-1";
    m.content_type = "raw";
    return m;
}

// Allocates encoded_size bytes and then shrinks to the count encode_message returns, so a result
// shorter than announced shows up when a test compares the two sizes.
std::vector<uint8_t> encode(const Message& m) {
    std::vector<uint8_t> out(trelvo::encoded_size(m));
    out.resize(trelvo::encode_message(m, out.data(), out.size()));
    return out;
}

void expect_same(const Message& a, const Message& b) {
    EXPECT_EQ(a.topic, b.topic);
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.dest, b.dest);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.correlation_id, b.correlation_id);
    EXPECT_EQ(a.content_type, b.content_type);
}

// Overwrites four bytes in place, so at + 4 must not exceed v.size(). For x = 1000 (0x3E8)
// little-endian gives E8 03 00 00 and big-endian 00 00 03 E8.
void put_u32(std::vector<uint8_t>& v, std::size_t at, uint32_t x, bool little = true) {
    for (int i = 0; i < 4; ++i)
        v[at + std::size_t(i)] = uint8_t(x >> (little ? 8 * i : 8 * (3 - i)));
}

}  // namespace

TEST(Codec, RoundTripsAndMatchesPlainCdrLayout) {
    // The small sizes vary the padding before the next length field: 0 needs none, 1 needs three
    // bytes, 3 needs one. 65535 is the largest payload the encoder takes.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(65535)}) {
        Message m = sample(n);
        auto bytes = encode(m);
        ASSERT_EQ(bytes.size(), trelvo::encoded_size(m));
        Message back;
        ASSERT_TRUE(trelvo::decode_message(bytes.data(), bytes.size(), back)) << n;
        expect_same(m, back);
    }
    // Header CDR_LE, then "Telemetry\0" with its length 10, padded to 4.
    auto bytes = encode(sample());
    // The 10 counts the NUL, so the text ends at offset 18 and two zero bytes bring the next
    // length to 20. The closing 15 is the length of source, "Tovrel_Service" with its NUL.
    const std::vector<uint8_t> head = {0x00, 0x01, 0x00, 0x00, 10,  0, 0, 0, 'T', 'e', 'l', 'e',
                                       'm',  'e',  't',  'r',  'y', 0, 0, 0, 15,  0,   0,   0};
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(head.size())), head);
}

TEST(Codec, EncodeRefusesOversizeAndShortBuffers) {
    Message m = sample(65536);
    EXPECT_EQ(trelvo::encoded_size(m), 0u);
    // Larger than the message would need, so a return of 0 comes from the payload limit and not
    // from a lack of room.
    std::vector<uint8_t> buf(70000);
    EXPECT_EQ(trelvo::encode_message(m, buf.data(), buf.size()), 0u);
    Message ok = sample(10);
    const std::size_t need = trelvo::encoded_size(ok);
    for (std::size_t cap = 0; cap < need; ++cap) {
        EXPECT_EQ(trelvo::encode_message(ok, buf.data(), cap), 0u) << cap;
    }
    EXPECT_EQ(trelvo::encode_message(ok, buf.data(), need), need);
}

// The last field is "raw" with its NUL, four bytes and thus no padding behind it, so dropping even
// the final byte removes something the decoder needs. The same out is reused after the refusals to
// show that they do not spoil a later decode.
TEST(Codec, EveryTruncationIsRefused) {
    auto bytes = encode(sample(9));
    Message out;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(trelvo::decode_message(bytes.data(), n, out)) << "length " << n;
    }
    EXPECT_FALSE(trelvo::decode_message(nullptr, 0, out));
    EXPECT_TRUE(trelvo::decode_message(bytes.data(), bytes.size(), out));
}

TEST(Codec, HostileFieldsAreRefusedWithoutAllocatingThem) {
    const auto good = encode(sample(5));
    // Offsets of the length fields in the sample: topic at 4, source at 20,
    // dest at 40, kind at 60, payload at 76.
    struct Case {
        const char* what;
        std::size_t offset;
        uint32_t value;
    };
    // The encoded sample is 104 bytes, so each length here reaches past its end. The values near 4
    // GiB would also wrap to a small number if a position were added to them in 32 bits:
    // 0xFFFFFFFF + 8 is 7.
    const std::vector<Case> cases = {
        {"topic length 4 GiB", 4, 0xFFFFFFFFu},    {"source length 2 GiB", 20, 0x80000000u},
        {"dest length past the end", 40, 1000},    {"kind length 4 GiB - 1", 60, 0xFFFFFFFEu},
        {"payload length 4 GiB", 76, 0xFFFFFFFFu}, {"payload length 65536", 76, 65536},
        {"payload length past the end", 76, 1000},
    };
    ASSERT_EQ(good[76], 5);  // the payload length where the table expects it
    for (const auto& c : cases) {
        auto bytes = good;
        put_u32(bytes, c.offset, c.value);
        // Reset only now, after the copy of the sample has been made, so that the copy does not
        // count.
        g_largest_allocation = 0;
        Message out;
        const bool accepted = trelvo::decode_message(bytes.data(), bytes.size(), out);
        // Read before the EXPECT macros, whose failure messages may allocate memory themselves.
        const std::size_t largest = g_largest_allocation.load();
        EXPECT_FALSE(accepted) << c.what;
        EXPECT_LE(largest, bytes.size()) << c.what;
    }
    // A payload length of 65536 with all its bytes present is still refused.
    Message big = sample(65535);
    auto bytes = encode(big);
    const std::size_t at = 76;
    ASSERT_EQ(bytes[at], 0xFF);
    put_u32(bytes, at, 65536);
    bytes.insert(bytes.begin() + long(at + 4), 0x00);
    Message out;
    EXPECT_FALSE(trelvo::decode_message(bytes.data(), bytes.size(), out));
}

TEST(Codec, EncapsulationAndStringRules) {
    auto good = encode(sample(2));
    struct Case {
        const char* what;
        std::size_t offset;
        uint8_t value;
        bool accepted;
    };
    // Offsets 0 and 1 hold the representation identifier, 2 and 3 the options. The topic's text
    // starts at 8 and has nine letters, which puts its NUL at 17.
    const std::vector<Case> cases = {
        {"PL_CDR_BE", 1, 0x02, false},      {"PL_CDR_LE", 1, 0x03, false},
        {"XCDR2 CDR2_LE", 1, 0x07, false},  {"non-zero first byte", 0, 0x01, false},
        {"options ignored", 2, 0x12, true}, {"missing NUL of topic", 17, 'X', false},
    };
    for (const auto& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        Message out;
        EXPECT_EQ(trelvo::decode_message(bytes.data(), bytes.size(), out), c.accepted) << c.what;
    }
    // Big-endian CDR is accepted as well: rewrite every length field.
    auto be = good;
    be[1] = trelvo::kCdrBigEndian;
    // The last two offsets depend on the payload size: two bytes end at 82, padding leads to 84,
    // and "c-1" with its NUL puts the final length at 92.
    for (std::size_t at : {4u, 20u, 40u, 60u, 76u, 84u, 92u}) {
        uint32_t v = uint32_t(good[at]) | uint32_t(good[at + 1]) << 8;
        put_u32(be, at, v, false);
    }
    Message out;
    ASSERT_TRUE(trelvo::decode_message(be.data(), be.size(), out));
    expect_same(sample(2), out);
}

TEST(Codec, PeekDestAgreesWithDecode) {
    for (const std::string& dest :
         std::vector<std::string>{"", "A", "Mebrik_Service", std::string(300, 'z')}) {
        Message m = sample(3);
        m.dest = dest;
        auto bytes = encode(m);
        const char* p = nullptr;
        std::size_t n = 0;
        ASSERT_TRUE(trelvo::peek_dest(bytes.data(), bytes.size(), &p, &n));
        EXPECT_EQ(std::string(p, n), dest);
        // Cut inside dest: refused.
        std::size_t cut = 40 + 4 + dest.size() / 2;
        // The cut falls after the length field but before the NUL: at 44 for the empty dest, 51
        // for "Mebrik_Service" and 194 for the 300 letters.
        EXPECT_FALSE(trelvo::peek_dest(bytes.data(), cut, &p, &n));
    }
}

// Random corruption never crashes the decoder; what it accepts re-encodes.
TEST(Codec, CorruptedBytesNeverCrash) {
    const auto good = encode(sample(40));
    // A fixed seed makes each run mutate the sample in the same way, so a failure can be repeated.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        auto bytes = good;
        const int flips = 1 + int(rng() % 6);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = uint8_t(rng());
        if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
        Message out;
        const char* p = nullptr;
        std::size_t n = 0;
        (void)trelvo::peek_dest(bytes.data(), bytes.size(), &p, &n);
        if (trelvo::decode_message(bytes.data(), bytes.size(), out)) {
            ++accepted;
            // Compared as messages and not as bytes, because padding, options or byte order in the
            // mutated input need not survive re-encoding.
            auto again = encode(out);
            Message back;
            ASSERT_TRUE(trelvo::decode_message(again.data(), again.size(), back));
            expect_same(out, back);
        }
    }
    std::printf("corruption: %d of 20000 mutated samples still decode\n", accepted);
}

TEST(FilterParser, AcceptedForms) {
    struct Case {
        std::string expr;
        std::vector<std::string> params;
        std::string dest;
    };
    // A doubled quote stands for one quote, and quotes around a parameter's text are taken off.
    // The %10 case passes eleven parameters so that a parser reading a single digit would pick "1"
    // instead of "ten".
    const std::vector<Case> cases = {
        {"dest = 'Mebrik_Service'", {}, "Mebrik_Service"},
        {"dest='X'", {}, "X"},
        {"  dest\t=\n'a b'  ", {}, "a b"},
        {"dest = ''", {}, ""},
        {"dest = 'O''Brien'", {}, "O'Brien"},
        {"dest = %0", {"Mebrik_Service"}, "Mebrik_Service"},
        {"dest = %0", {"'Quoted'"}, "Quoted"},
        {"dest = %1", {"a", "b"}, "b"},
        {"dest = %10", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
    };
    for (const auto& c : cases) {
        trelvo::DestFilter f;
        std::string error;
        EXPECT_TRUE(trelvo::parse_dest_filter(c.expr, c.params, f, error))
            << c.expr << ": " << error;
        EXPECT_EQ(f.dest, c.dest) << c.expr;
    }
}

TEST(FilterParser, RefusedFormsSayWhy) {
    struct Case {
        std::string expr;
        std::vector<std::string> params;
        std::string reason;
    };
    // The field name is case-sensitive and must match as a whole, so "destination" does not pass
    // for "dest" plus leftover text. In "%0000" parameter 0 is given, yet not all the digits are
    // taken as its number and the rest counts as trailing text.
    const std::vector<Case> cases = {
        {"", {}, "expected the field name 'dest'"},
        {"source = 'A'", {}, "expected the field name 'dest'"},
        {"Dest = 'A'", {}, "expected the field name 'dest'"},
        {"destination = 'A'", {}, "only 'dest' is supported"},
        {"  destination = 'A'", {}, "unknown field name starting at offset 2"},
        {"dest", {}, "expected '='"},
        {"dest <> 'A'", {}, "expected '='"},
        {"dest LIKE 'A'", {}, "expected '='"},
        {"dest = ", {}, "expected a quoted value"},
        {"dest = A", {}, "expected a quoted value"},
        {"dest = 'A", {}, "unterminated"},
        {"dest = 'A' AND kind = 'b'", {}, "unexpected text"},
        {"dest = 'A' OR 1=1", {}, "unexpected text"},
        {"dest = %", {"A"}, "parameter number"},
        {"dest = %0", {}, "parameter %0 is not given"},
        {"dest = %3", {"a"}, "parameter %3 is not given"},
        {"dest = %0000", {"a"}, "unexpected text"},
    };
    for (const auto& c : cases) {
        trelvo::DestFilter f;
        std::string error;
        EXPECT_FALSE(trelvo::parse_dest_filter(c.expr, c.params, f, error)) << c.expr;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.expr << " -> " << error;
    }
}
