// Names from the bus in log lines: control characters written as \xNN escapes,
// everything else as it came, the output bounded by its buffer.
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
    {"bytesFrom0x80Unchanged", "Gr\xc3\xbc\xc3\x9f" "e\x80\xff", 64, "Gr\xc3\xbc\xc3\x9f" "e\x80\xff"},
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

// Each of the 256 byte values alone: escaped exactly when below 0x20 or 0x7f.
TEST(EscapeControlChars, EveryByteValue) {
    for (int b = 0; b < 256; b++) {
        char in = static_cast<char>(b);
        char out[8];
        size_t n = escape_control_chars(&in, 1, out, sizeof out);
        std::string expected(1, in);
        if (b < 0x20 || b == 0x7f) {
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
