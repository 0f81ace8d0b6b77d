// Names from the bus in log lines, escaped by libtrelvo's rule into the
// service's buffers: the output bounded by its buffer, NUL-terminated, the
// bytes past it untouched.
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

// The rule itself is libtrelvo's, tested there (trelvo/tests/test_escape.cpp);
// here, what the service's buffers add to it.
const EscapeCase kCases[] = {
    {"plainName", "Mebrik_Service", 64, "Mebrik_Service"},
    {"forgedLine", kForged, 64, "X\\x0a[INFO] CAN Service terminated successfully\\x0a"},
    {"nulInTheMiddle", "a\0b"s, 64, "a\\x00b"},
    {"multiByteCharacterNotCut", "ab\xe2\x82\xac", 5, "ab"},
    {"hiddenControlEscapeNotCut", "a\xe2\x80\xae", 9, "a"},
    // Bounds: cut only between whole characters, always NUL-terminated.
    {"cutToTheBuffer", "abcdef", 4, "abc"},
    {"escapeThatDoesNotFitIsLeftOut", "ab\n", 6, "ab"},
    {"escapeThatJustFits", "ab\n", 7, "ab\\x0a"},
    {"roomForTheNulOnly", "abc", 1, ""},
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

TEST(EscapeControlChars, NoRoomWritesNothing) {
    char out = '#';
    EXPECT_EQ(escape_control_chars("abc", 3, &out, 0), 0u);
    EXPECT_EQ(out, '#');
}

}  // namespace
