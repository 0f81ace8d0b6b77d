// Names from the bus in log lines: control characters and invalid UTF-8 as
// \xNN, hidden controls beyond ASCII as \u{XXXX}, everything else as it came,
// the output bounded by its buffer.
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "log_escape.h"

namespace {

struct EscapeCase {
    std::string label;
    std::string text;      // may hold NUL bytes
    size_t size;           // room in the output buffer, NUL included
    std::string expected;  // output before the NUL
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

using namespace std::string_literals;

const std::string kForged = "X\n[INFO] CAN Service terminated successfully\n";

const EscapeCase kCases[] = {
    {"plainName", "Mebrik_Service", 64, "Mebrik_Service"},
    {"empty", "", 64, ""},
    {"forgedLine", kForged, 64, "X\\x0a[INFO] CAN Service terminated successfully\\x0a"},
    {"tabReturnAndTerminalEscape", "a\tb\rc\x1b[31m", 64, "a\\x09b\\x0dc\\x1b[31m"},
    {"nulInTheMiddle", "a\0b"s, 64, "a\\x00b"},
    {"firstAndLastControlCharacters", "\x01\x1f\x7f", 64, "\\x01\\x1f\\x7f"},
    {"spaceAndTildeAsTheyAre", " ~", 64, " ~"},
    {"utf8TextUnchanged", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97", 64,
     "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97"},
    // Beyond ASCII: C1 controls, separators, bidirectional controls.
    {"c1Controls", "a\xc2\x80" "b\xc2\x85" "c\xc2\x9b" "[31m\xc2\x9f" "\xc2\xa0", 64,
     "a\\u{0080}b\\u{0085}c\\u{009b}[31m\\u{009f}\xc2\xa0"},
    {"lineAndParagraphSeparators", "x\xe2\x80\xa8y\xe2\x80\xa9z", 64, "x\\u{2028}y\\u{2029}z"},
    {"bidiEmbeddingsAndOverrides", "\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", 64,
     "\\u{202a}\\u{202e}\xe2\x80\xaf"},
    {"bidiIsolates", "\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", 64,
     "\xe2\x81\xa5\\u{2066}\\u{2069}\xe2\x81\xaa"},
    // Not UTF-8: each byte that is no part of a well-formed sequence.
    {"strayBytes", "e\x80\xff\xfe", 64, "e\\x80\\xff\\xfe"},
    {"truncatedSequence", "ab\xe2\x80", 64, "ab\\xe2\\x80"},
    {"overlongSlash", "\xc0\xaf\xe0\x80\xaf", 64, "\\xc0\\xaf\\xe0\\x80\\xaf"},
    {"surrogateHalf", "\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},
    {"aboveU10FFFF", "\xf4\x90\x80\x80", 64, "\\xf4\\x90\\x80\\x80"},
    {"leadByteThenAscii", "\xc3(", 64, "\\xc3("},
    {"multiByteCharacterNotCut", "ab\xe2\x82\xac", 5, "ab"},
    {"hiddenControlEscapeNotCut", "a\xe2\x80\xae", 9, "a"},
    {"backslashUnchanged", "a\\x0a\\", 64, "a\\x0a\\"},
    // Bounds: cut only between whole characters, always NUL-terminated.
    {"cutToTheBuffer", "abcdef", 4, "abc"},
    {"escapeThatDoesNotFitIsLeftOut", "ab\n", 6, "ab"},
    {"escapeThatJustFits", "ab\n", 7, "ab\\x0a"},
    {"roomForTheNulOnly", "abc", 1, ""},
    {"longNameOfNewlines", std::string(5000, '\n'), 1024, [] {
         std::string s;
         for (int i = 0; i < 255; i++) s += "\\x0a";
         return s;
     }()},
    {"longPlainNameFillsTheBuffer", std::string(5000, 'n'), 1024, std::string(1023, 'n')},
};

class EscapeControlChars : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlChars, OutputAndLength) {
    const EscapeCase& c = GetParam();
    std::string out(c.size + 8, '#');  // bytes past the room must stay untouched
    size_t n = escape_control_chars(c.text.data(), c.text.size(), &out[0], c.size);
    EXPECT_EQ(n, c.expected.size());
    EXPECT_EQ(out.substr(0, n), c.expected);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out.substr(c.size), std::string(8, '#'));
}

INSTANTIATE_TEST_SUITE_P(Table, EscapeControlChars, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return info.param.label;
                         });

// Each of the 256 byte values alone: escaped exactly when below 0x20, 0x7f,
// or from 0x80 up (alone, no such byte is UTF-8).
TEST(EscapeControlChars, EveryByteValue) {
    for (int b = 0; b < 256; b++) {
        char in = static_cast<char>(b);
        char out[8];
        size_t n = escape_control_chars(&in, 1, out, sizeof out);
        std::string expected(1, in);
        if (b < 0x20 || b >= 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", b);
            expected = esc;
        }
        EXPECT_EQ(std::string(out, n), expected) << "byte " << b;
    }
}

TEST(EscapeControlChars, NoRoomWritesNothing) {
    char out = '#';
    EXPECT_EQ(escape_control_chars("abc", 3, &out, 0), 0u);
    EXPECT_EQ(out, '#');
}

}  // namespace
