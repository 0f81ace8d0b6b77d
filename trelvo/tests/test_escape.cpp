// The escaper of outside text for one line: control characters and invalid
// UTF-8 as \xNN, hidden controls beyond ASCII as \u{XXXX}, everything else
// as it came, the result cut at a limit only between whole pieces.
#include "trelvo/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct EscapeCase {
    std::string label;
    std::string text;   // may hold NUL bytes
    std::size_t limit;  // the most bytes of the result
    std::string expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

using namespace std::string_literals;

constexpr std::size_t kNoLimit = std::string::npos;

const std::string kForged = "X\n[INFO] CAN Service terminated successfully\n";

const EscapeCase kCases[] = {
    {"plainName", "Mebrik_Service", kNoLimit, "Mebrik_Service"},
    {"empty", "", kNoLimit, ""},
    {"forgedLine", kForged, kNoLimit, "X\\x0a[INFO] CAN Service terminated successfully\\x0a"},
    {"tabReturnAndTerminalEscape", "a\tb\rc\x1b[31m", kNoLimit, "a\\x09b\\x0dc\\x1b[31m"},
    {"nulInTheMiddle", "a\0b"s, kNoLimit, "a\\x00b"},
    {"firstAndLastControlCharacters", "\x01\x1f\x7f", kNoLimit, "\\x01\\x1f\\x7f"},
    {"spaceAndTildeAsTheyAre", " ~", kNoLimit, " ~"},
    {"utf8TextUnchanged",
     "Gr\xc3\xbc\xc3\x9f"
     "e \xe2\x82\xac \xf0\x9f\x9a\x97",
     kNoLimit,
     "Gr\xc3\xbc\xc3\x9f"
     "e \xe2\x82\xac \xf0\x9f\x9a\x97"},
    // Beyond ASCII: C1 controls, separators, bidirectional controls.
    {"c1Controls",
     "a\xc2\x80"
     "b\xc2\x85"
     "c\xc2\x9b"
     "[31m\xc2\x9f"
     "\xc2\xa0",
     kNoLimit, "a\\u{0080}b\\u{0085}c\\u{009b}[31m\\u{009f}\xc2\xa0"},
    {"lineAndParagraphSeparators", "x\xe2\x80\xa8y\xe2\x80\xa9z", kNoLimit,
     "x\\u{2028}y\\u{2029}z"},
    {"bidiEmbeddingsAndOverrides", "\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", kNoLimit,
     "\\u{202a}\\u{202e}\xe2\x80\xaf"},
    {"bidiIsolates", "\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", kNoLimit,
     "\xe2\x81\xa5\\u{2066}\\u{2069}\xe2\x81\xaa"},
    // Not UTF-8: each byte that is no part of a well-formed sequence.
    {"strayBytes", "e\x80\xff\xfe", kNoLimit, "e\\x80\\xff\\xfe"},
    {"truncatedSequence", "ab\xe2\x80", kNoLimit, "ab\\xe2\\x80"},
    {"overlongSlash", "\xc0\xaf\xe0\x80\xaf", kNoLimit, "\\xc0\\xaf\\xe0\\x80\\xaf"},
    {"surrogateHalf", "\xed\xa0\x80", kNoLimit, "\\xed\\xa0\\x80"},
    {"aboveU10FFFF", "\xf4\x90\x80\x80", kNoLimit, "\\xf4\\x90\\x80\\x80"},
    {"leadByteThenAscii", "\xc3(", kNoLimit, "\\xc3("},
    {"multiByteCharacterNotCut", "ab\xe2\x82\xac", 4, "ab"},
    {"hiddenControlEscapeNotCut", "a\xe2\x80\xae", 8, "a"},
    {"backslashUnchanged", "a\\x0a\\", kNoLimit, "a\\x0a\\"},
    // Limits: cut only between whole characters and escapes.
    {"cutToTheLimit", "abcdef", 3, "abc"},
    {"escapeThatDoesNotFitIsLeftOut", "ab\n", 5, "ab"},
    {"escapeThatJustFits", "ab\n", 6, "ab\\x0a"},
    {"limitZero", "abc", 0, ""},
    {"longNameOfNewlines", std::string(5000, '\n'), 1023,
     [] {
         std::string s;
         for (int i = 0; i < 255; i++) s += "\\x0a";
         return s;
     }()},
    {"longPlainNameFillsTheLimit", std::string(5000, 'n'), 1023, std::string(1023, 'n')},
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, Result) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(trelvo::escape(c.text, c.limit), c.expected);
    if (c.limit == kNoLimit) {
        EXPECT_EQ(trelvo::escape(c.text), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Escape, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return info.param.label;
                         });

// Each of the 256 byte values alone: escaped exactly when below 0x20, 0x7f,
// or from 0x80 up (alone, no such byte is UTF-8).
TEST(Escape, EveryByteValue) {
    for (int b = 0; b < 256; b++) {
        const std::string in(1, static_cast<char>(b));
        std::string expected = in;
        if (b < 0x20 || b >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            expected = esc;
        }
        EXPECT_EQ(trelvo::escape(in), expected) << "byte " << b;
    }
}

}  // namespace
