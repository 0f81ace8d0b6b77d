// The service's bus names: which texts are names (a table), and what
// MEBRIK_NAME and MEBRIK_PEER set and log (a table of environments).
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "mebrik.h"

namespace {

using namespace std::string_literals;

struct NameCase {
    const char* label;
    // A std::string with its own length, because the "nul" row needs the bytes after the NUL; as a
    // plain C string it would shrink to "a" and count as a valid name.
    std::string text;     // may hold NUL bytes
    const char* problem;  // null: a name
};

// Googletest finds this by argument type and prints the label for a failed case instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// 64 and 65 bytes mark the two sides of the length limit. The "utf8" literal is split because \x9f
// followed directly by an e would be read as one longer hex escape.
const NameCase kNames[] = {
    {"default", "Mebrik_Service", nullptr},
    {"perBus", "Mebrik_can0", nullptr},
    {"oneByte", "m", nullptr},
    {"spaceAndPunctuation", "Gateway 1/line-A.b~", nullptr},
    {"sixtyFourBytes", std::string(64, 'n'), nullptr},
    {"sixtyFiveBytes", std::string(65, 'n'), "longer than 64 bytes"},
    {"empty", "", "empty"},
    {"loneSpace", " ", "begins or ends with a space"},
    {"trailingSpace", "Mebrik_can0 ", "begins or ends with a space"},
    {"leadingSpace", " Mebrik_can0", "begins or ends with a space"},
    {"singleQuote", "Mebrik's", "holds a quote"},
    {"doubleQuote", "Mebrik\"x", "holds a quote"},
    {"newline", "Mebrik\n[INFO] forged", "holds a control character"},
    {"tab", "a\tb", "holds a control character"},
    {"nul", "a\0b"s, "holds a control character"},
    {"delete", "a\x7f", "holds a control character"},
    {"utf8",
     "Gr\xc3\xbc\xc3\x9f"
     "e",
     "holds a non-ASCII byte"},
    {"highByte", "\xff", "holds a non-ASCII byte"},
    // The first fault found is the one given.
    {"longAndQuoted", std::string(70, '\''), "longer than 64 bytes"},
};

class NameProblem : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameProblem, Reason) {
    const NameCase& c = GetParam();
    const char* got = mebrik_name_problem(c.text.data(), c.text.size());
    if (c.problem == nullptr) {
        // The streamed value is evaluated only if the check fails, and got is then not null.
        EXPECT_EQ(got, nullptr) << got;
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.problem);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NameProblem, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             // The label becomes part of the test's name, so it has to be unique
                             // within its table and made of letters, digits or underscores.
                             return info.param.label;
                         });

struct EnvCase {
    const char* label;
    const char* name;  // MEBRIK_NAME, or null: unset
    const char* peer;  // MEBRIK_PEER, or null: unset
    bool ok;
    // When ok is false these are the defaults, since a refused environment changes neither name.
    std::string bus_name, peer_name;  // the names afterwards
    std::vector<std::string> out, err;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.label; }

// The [CONFIG] line appears as soon as one variable holds a name, and it gives both names,
// including the one left at its default. In an error the newline of "a\nb" is shown as \x0a, so a
// value cannot start a log line of its own. The peer that is too long has 64 digits and an X, 65
// bytes.
const EnvCase kEnvs[] = {
    {"neitherSet", nullptr, nullptr, true, "Mebrik_Service", "Tovrel_Service", {}, {}},
    {"nameSet",
     "Mebrik_can0",
     nullptr,
     true,
     "Mebrik_can0",
     "Tovrel_Service",
     {"[CONFIG] Bus name: Mebrik_can0, commands to Tovrel_Service"},
     {}},
    {"peerSet",
     nullptr,
     "Line_Controller",
     true,
     "Mebrik_Service",
     "Line_Controller",
     {"[CONFIG] Bus name: Mebrik_Service, commands to Line_Controller"},
     {}},
    {"bothSet",
     "Mebrik_can1",
     "Body_Controller",
     true,
     "Mebrik_can1",
     "Body_Controller",
     {"[CONFIG] Bus name: Mebrik_can1, commands to Body_Controller"},
     {}},
    // Empty is unset (the default), for every setting.
    {"nameEmpty", "", nullptr, true, "Mebrik_Service", "Tovrel_Service", {}, {}},
    {"bothEmpty", "", "", true, "Mebrik_Service", "Tovrel_Service", {}, {}},
    {"nameLoneSpace",
     " ",
     nullptr,
     false,
     "Mebrik_Service",
     "Tovrel_Service",
     {},
     {"[ERROR] Invalid MEBRIK_NAME \" \": begins or ends with a space"}},
    {"nameWithNewlineEscaped",
     "a\nb",
     nullptr,
     false,
     "Mebrik_Service",
     "Tovrel_Service",
     {},
     {"[ERROR] Invalid MEBRIK_NAME \"a\\x0ab\": holds a control character"}},
    // A bad peer leaves the good name unset too: nothing is half taken.
    {"goodNameBadPeer",
     "Mebrik_can0",
     "Tovrel's",
     false,
     "Mebrik_Service",
     "Tovrel_Service",
     {},
     {"[ERROR] Invalid MEBRIK_PEER \"Tovrel's\": holds a quote"}},
    {"peerTooLong",
     nullptr,
     "0123456789012345678901234567890123456789012345678901234567890123X",
     false,
     "Mebrik_Service",
     "Tovrel_Service",
     {},
     {"[ERROR] Invalid MEBRIK_PEER "
      "\"0123456789012345678901234567890123456789012345678901234567890123X\": "
      "longer than 64 bytes"}},
};

class NamesFromEnv : public ::testing::TestWithParam<EnvCase> {
protected:
    // Environment and names belong to the whole process, so they are put back here for later tests
    // in the same binary. This runs even when a check in the test has failed.
    void TearDown() override {
        unsetenv("MEBRIK_NAME");
        unsetenv("MEBRIK_PEER");
        mebrik_set_bus_name("Mebrik_Service");
        mebrik_set_peer_name("Tovrel_Service");
    }
};

TEST_P(NamesFromEnv, SetsAndLogs) {
    const EnvCase& c = GetParam();
    // Starting from the defaults lets the refused rows show that nothing was changed, whatever ran
    // before.
    mebrik_set_bus_name("Mebrik_Service");
    mebrik_set_peer_name("Tovrel_Service");
    // Null and "" are different inputs here: "" leaves the variable present but empty, which the
    // service must treat like an unset one.
    if (c.name != nullptr) setenv("MEBRIK_NAME", c.name, 1);
    else unsetenv("MEBRIK_NAME");
    if (c.peer != nullptr) setenv("MEBRIK_PEER", c.peer, 1);
    else unsetenv("MEBRIK_PEER");
    mt::Capture cap;
    cap.begin();
    // The result is kept and checked after cap.end(), so that no failure message is printed while
    // output is being captured.
    bool ok = mebrik_names_from_env();
    cap.end();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(std::string(mebrik_bus_name()), c.bus_name);
    EXPECT_EQ(std::string(mebrik_peer_name()), c.peer_name);
    // Whole lists are compared, so an extra line fails as well; with neither variable set, both
    // must be empty.
    EXPECT_EQ(cap.out_lines(), c.out);
    EXPECT_EQ(cap.err_lines(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, NamesFromEnv, ::testing::ValuesIn(kEnvs),
                         [](const ::testing::TestParamInfo<EnvCase>& info) {
                             return info.param.label;
                         });

}  // namespace
