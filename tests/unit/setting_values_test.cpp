// The values of MEBRIK_METRICS, MEBRIK_TELEMETRY_MAX_AGE and
// MEBRIK_REDUNDANCY_CAN_ID: every accepted form and every refusal with its
// reason; the settings' rules for numbers and for an empty value
// (libtrelvo's, <trelvo/setting.h>), and every setting of the service
// refusing by them with its value escaped.
#include <arpa/inet.h>

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <trelvo/setting.h>

#include "capture.h"
#include "mebrik.h"
#include "metrics.h"
#include "setting_values.h"

namespace {

// A null error marks an accepted row, and only then does us count.
struct SpanCase {
    const char* text;
    int64_t us;         // when accepted
    const char* error;  // when refused
};

// The limits are tested from both sides: 1ms passes and 999us does not; 23h 60min is exactly
// 86400000000 us and passes, while 1d 1us is one over. The row of twenty digits exceeds 64 bits
// and has to be reported as too long instead of wrapping into the range. Units are case-sensitive,
// and a trailing comma reads as the start of another item, hence "expected a number".
const SpanCase kSpans[] = {
    {"500ms", 500000, nullptr},
    {"3s", 3000000, nullptr},
    {"3", 3000000, nullptr},  // a bare number is seconds
    {"2min", 120000000, nullptr},
    {"1min 30s", 90000000, nullptr},
    {"1min30s", 90000000, nullptr},
    {"1.5s", 1500000, nullptr},
    {"0.25", 250000, nullptr},
    {" 2 h ", 7200000000LL, nullptr},
    {"1ms", 1000, nullptr},
    {"1500us", 1500, nullptr},
    {"1d", 86400000000LL, nullptr},
    {"23h 60min", 86400000000LL, nullptr},
    {"2msec", 2000, nullptr},
    {"4 seconds", 4000000, nullptr},
    {"", 0, "empty"},
    {"   ", 0, "empty"},
    {"ms", 0, "expected a number"},
    {"-1s", 0, "expected a number"},
    {"3s,", 0, "expected a number"},
    {"1.s", 0, "expected digits after the point"},
    {"1.0000001s", 0, "more than six digits after the point"},
    {"3 fortnights", 0, "unknown unit (us, ms, s, min, h or d)"},
    {"3S", 0, "unknown unit (us, ms, s, min, h or d)"},
    {"0", 0, "shorter than 1 ms"},
    {"999us", 0, "shorter than 1 ms"},
    {"1d 1us", 0, "longer than a day"},
    {"25h", 0, "longer than a day"},
    {"99999999999999999999", 0, "longer than a day"},
    {"86400001ms", 0, "longer than a day"},
};

TEST(TimeSpan, ParsesAsSystemdWritesIt) {
    for (const SpanCase& c : kSpans) {
        SCOPED_TRACE(c.text);
        // No accepted span can yield -7, since the shortest is 1000 us, so the value shows whether
        // the parser wrote to its output.
        int64_t us = -7;
        const char* error = time_span_parse(c.text, &us);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr) << error;
            EXPECT_EQ(us, c.us);
        } else {
            ASSERT_NE(error, nullptr) << us;
            EXPECT_STREQ(error, c.error);
            EXPECT_EQ(us, -7);  // untouched
        }
    }
}

// As in the spans, a null error marks an accepted row; shown and port then give the parsed address
// turned back into text.
struct AddressCase {
    const char* text;
    const char* shown;  // family-specific text of the address when accepted
    unsigned port;
    const char* error;
};

const AddressCase kAddresses[] = {
    {":9464", "127.0.0.1", 9464, nullptr},
    {"127.0.0.1:9464", "127.0.0.1", 9464, nullptr},
    {"0.0.0.0:1", "0.0.0.0", 1, nullptr},
    {"10.1.2.3:65535", "10.1.2.3", 65535, nullptr},
    {"[::1]:9464", "::1", 9464, nullptr},
    {"[fe80::1]:80", "fe80::1", 80, nullptr},
    {"", nullptr, 0, "empty (expected <address>:<port>)"},
    {"9464", nullptr, 0, "no port (expected <address>:<port>)"},
    {"127.0.0.1", nullptr, 0, "no port (expected <address>:<port>)"},
    {":", nullptr, 0, "the port is not a number from 1 to 65535"},
    {":0", nullptr, 0, "the port is not a number from 1 to 65535"},
    {":65536", nullptr, 0, "the port is not a number from 1 to 65535"},
    {":123456", nullptr, 0, "the port is not a number from 1 to 65535"},
    {":94a4", nullptr, 0, "the port is not a number from 1 to 65535"},
    {":+80", nullptr, 0, "the port is not a number from 1 to 65535"},
    {"localhost:9464", nullptr, 0,
     "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"127.0.0:9464", nullptr, 0, "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"::1:9464", nullptr, 0, "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"[::1:9464", nullptr, 0, "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"[]:9464", nullptr, 0, "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"[127.0.0.1]:9464", nullptr, 0,
     "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"127.0.0.1 :9464", nullptr, 0,
     "the address is not an IPv4 address or a bracketed IPv6 address"},
    {"0000000000000000000000000000000000000000000000000000000000000000000:1", nullptr, 0,
     "the address is not an IPv4 address or a bracketed IPv6 address"},
};

// A void function of its own, because a fatal ASSERT returns from the function it stands in: a bad
// row ends only its own check, and the caller's loop goes on to the next.
void check_address(const AddressCase& c) {
    struct sockaddr_storage addr;
    // A pattern no parsed address starts with, so the refusal branch can tell that the structure
    // was left alone.
    memset(&addr, 0xAB, sizeof addr);
    const char* error = metrics_address_parse(c.text, &addr);
    if (c.error != nullptr) {
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&addr)[0], 0xAB);  // untouched
        return;
    }
    ASSERT_EQ(error, nullptr) << error;
    // INET6_ADDRSTRLEN is the larger of the two families' text sizes, so one buffer serves both
    // branches.
    char shown[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const struct sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, shown, sizeof shown);
        // The port is stored in network byte order. Without ntohs, 9464 (0x24F8) would read as
        // 0xF824, or 63524, on a little-endian machine.
        port = ntohs(a.sin6_port);
    } else {
        ASSERT_EQ(addr.ss_family, AF_INET);
        const auto& a = reinterpret_cast<const struct sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, shown, sizeof shown);
        port = ntohs(a.sin_port);
    }
    EXPECT_STREQ(shown, c.shown);
    EXPECT_EQ(port, c.port);
}

TEST(MetricsAddress, TakesNumericAddressesOnly) {
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.text);
        check_address(c);
    }
}

// The outcome depends on the text and on group membership together, so the same text appears with
// both values of in_group.
struct CanIdCase {
    const char* text;
    bool in_group;      // MEBRIK_REDUNDANCY is set
    canid_t id;         // when accepted
    const char* error;  // when refused
};

const char* const NOT_DIGITS = "not 3 hexadecimal digits (11-bit) or 8 (29-bit)";
// Judged before the node address: 4EB lies in this node's own range, yet gets this reason. Its low
// five bits are 01011, so bits 2-4 hold 2.
const char* const TELEMETRY =
    "one of this node's telemetry identifiers (service type 2 in bits 2-4)";
// For 7F3 the low five bits are 10011, so bits 2-4 hold 4, and it is refused although its node
// part is 0x3F and not 0x27.
const char* const CONTROL = "one of this node's control identifiers (service type 4 in bits 2-4)";
// Left for identifiers of other service types: 4E0 has type 0 and 4FC type 7, and both give 0x27
// when shifted right by 5.
const char* const OWN_NODE = "in this node's own address (bits 5 and up)";

// This node is 0x27 (its identifiers 4E0-4FF); service type 2 and 4 of any
// node are what it reads.
const CanIdCase kCanIds[] = {
    {"7E0", true, 0x7E0, nullptr},
    {"7e0", true, 0x7E0, nullptr},
    {"000", true, 0x000, nullptr},
    {"7FF", true, 0x7FF, nullptr},  // type 7: none of this node's
    {"1F000000", true, 0x1F000000 | CAN_EFF_FLAG, nullptr},
    {"000007E0", true, 0x7E0 | CAN_EFF_FLAG, nullptr},
    {"7E0", false, 0, "set without MEBRIK_REDUNDANCY (the heartbeat is a redundancy group's)"},
    {"", false, 0, "set without MEBRIK_REDUNDANCY (the heartbeat is a redundancy group's)"},
    {"", true, 0, "empty (expected 3 hexadecimal digits, or 8 for a 29-bit identifier)"},
    {"7E", true, 0, NOT_DIGITS},
    {"07E0", true, 0, NOT_DIGITS},
    {"0x7E0", true, 0, NOT_DIGITS},
    {" 7E0", true, 0, NOT_DIGITS},
    {"7G0", true, 0, NOT_DIGITS},
    {"-7E0", true, 0, NOT_DIGITS},
    {"1F00000G", true, 0, NOT_DIGITS},
    {"800", true, 0, "above 7FF, the largest 11-bit identifier"},
    {"20000000", true, 0, "above 1FFFFFFF, the largest 29-bit identifier"},
    {"FFFFFFFF", true, 0, "above 1FFFFFFF, the largest 29-bit identifier"},
    {"4EB", true, 0, TELEMETRY},       // this node's own reply
    {"048", true, 0, TELEMETRY},       // another node's request
    {"1000000A", true, 0, TELEMETRY},  // 29-bit, type 2 all the same
    {"010", true, 0, CONTROL},
    {"7F3", true, 0, CONTROL},
    {"4E0", true, 0, OWN_NODE},
    {"4FC", true, 0, OWN_NODE},
    {"000004E0", true, 0, OWN_NODE},
};

// The number of digits chooses the format, not the value: "7E0" is an 11-bit identifier, while
// "000007E0" is a 29-bit one and comes back with CAN_EFF_FLAG set. A setting outside a group is
// refused before its text is looked at, so even an empty one gets that reason.
TEST(RedundancyCanId, ParsesAsCansendWritesItAwayFromTheNodesOwn) {
    for (const CanIdCase& c : kCanIds) {
        SCOPED_TRACE(std::string(c.text) + (c.in_group ? " in a group" : " alone"));
        // Not a possible result: it is above 7FF and lacks CAN_EFF_FLAG, so finding it unchanged
        // proves that a refusal wrote nothing.
        canid_t id = 0xDEAD;
        const char* error = redundancy_can_id_parse(c.text, c.in_group, 0x27, &id);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr) << error;
            EXPECT_EQ(id, c.id);
        } else {
            ASSERT_NE(error, nullptr) << id;
            EXPECT_STREQ(error, c.error);
            EXPECT_EQ(id, 0xDEADu);  // untouched
        }
    }
}

// max is inclusive: 255 passes with a max of 255, and 256 is refused.
struct DecimalCase {
    const char* text;
    uint64_t max;
    uint64_t value;     // when accepted
    const char* error;  // when refused
};

const char* const NOT_DECIMAL = "not a decimal number (digits only)";
const char* const TOO_LARGE = "greater than the largest allowed";

// Leading zeros do not mean octal, so "007" is 7. 18446744073709551616 is UINT64_MAX + 1 and would
// wrap to 0, so the overflow has to be noticed while the digits are added up; comparing the result
// with max afterwards would not catch it. Signs, blanks and a trailing newline are refused, not
// skipped as strtoull would skip leading blanks.
const DecimalCase kDecimals[] = {
    {"0", 255, 0, nullptr},
    {"5", 255, 5, nullptr},
    {"255", 255, 255, nullptr},
    {"007", 255, 7, nullptr},
    {"4294967295", 4294967295u, 4294967295u, nullptr},
    {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
    {"256", 255, 0, TOO_LARGE},
    {"18446744073709551616", UINT64_MAX, 0, TOO_LARGE},
    {"99999999999999999999999", UINT64_MAX, 0, TOO_LARGE},
    {"", 255, 0, NOT_DECIMAL},
    {"+5", 255, 0, NOT_DECIMAL},
    {"-5", 255, 0, NOT_DECIMAL},
    {" 5", 255, 0, NOT_DECIMAL},
    {"5 ", 255, 0, NOT_DECIMAL},
    {" ", 255, 0, NOT_DECIMAL},
    {"5\n", 255, 0, NOT_DECIMAL},
    {"0x10", 255, 0, NOT_DECIMAL},
    {"1.0", 255, 0, NOT_DECIMAL},
    {"1e2", 255, 0, NOT_DECIMAL},
    {"\xd9\xa5", 255, 0, NOT_DECIMAL},  // ARABIC-INDIC DIGIT FIVE
};

TEST(SettingNumber, DigitsOnly) {
    for (const DecimalCase& c : kDecimals) {
        // Quoted, so that rows with blanks or no text at all can be told apart in a failure
        // message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No accepted row has this value, so it can stand for "not written".
        uint64_t v = 12345;
        const char* why = trelvo::decimal_parse(c.text, c.max, &v);
        if (c.error == nullptr) {
            EXPECT_EQ(why, nullptr) << why;
            EXPECT_EQ(v, c.value);
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, c.error);
            EXPECT_EQ(v, 12345u);  // untouched
        }
    }
}

TEST(SettingValue, EmptyIsUnset) {
    const char* const var = "MEBRIK_SETTING_VALUE_TEST";
    // Cleared first, so that a variable inherited from the environment cannot decide the unset
    // case.
    unsetenv(var);
    EXPECT_EQ(trelvo::setting_value(var), nullptr);
    // A variable set to nothing gives the same null as one not set, so callers have a single case
    // to handle.
    setenv(var, "", 1);
    EXPECT_EQ(trelvo::setting_value(var), nullptr);
    setenv(var, " ", 1);
    EXPECT_STREQ(trelvo::setting_value(var), " ");  // a blank is a value, for its setting to judge
    setenv(var, "5", 1);
    EXPECT_STREQ(trelvo::setting_value(var), "5");
    unsetenv(var);
}

// Every setting of the service that the unit can judge, with values that
// break the one rule for numbers or names: refused, with one [ERROR] line
// that shows the value escaped. (TRELVO_DOMAIN_ID and MEBRIK_LOG_LEVEL are
// judged by the library and the entry: tests/process.)
struct RefusalCase {
    const char* setting;
    const char* value;
    // The complete line, compared exactly, so a change to any of these messages has to be made
    // here too.
    const char* line;
};

// Hands the value to the function that judges the setting and returns its verdict, true for
// accepted. The first four take the value as an argument; a name not listed is treated as an
// environment variable.
bool configure(const std::string& setting, const char* value) {
    if (setting == "MEBRIK_REDUNDANCY") return redundancy_configure(value, "vcan0");
    if (setting == "MEBRIK_TELEMETRY_MAX_AGE") return telemetry_configure_max_age(value);
    if (setting == "MEBRIK_METRICS") return metrics_configure(value, "0", "0");
    if (setting == "CAN_FILTER") return can_service_set_filter(value);
    // The names are read from the environment, so the value is set just for this call. The result
    // is kept in ok so that the variable can be removed before returning and does not leak into
    // the next row.
    setenv(setting.c_str(), value, 1);
    const bool ok = mebrik_names_from_env();
    unsetenv(setting.c_str());
    return ok;
}

// In the values, \x1b is one escape byte; in the expected lines, \\x1b is four printable
// characters. A new row needs care, since a C++ hex escape takes in every hex digit that follows:
// "\x1b[2J" ends at the bracket, but "\x1b5" would not be ESC and 5. For CAN_FILTER the line
// quotes only the offending item: the valid 4E0:7E0 before the comma is not shown, yet the whole
// setting is refused.
const RefusalCase kRefusals[] = {
    {"MEBRIK_REDUNDANCY", "+5",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \"+5\": not a priority from 1 to 255"},
    {"MEBRIK_REDUNDANCY", " 5",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \" 5\": not a priority from 1 to 255"},
    {"MEBRIK_REDUNDANCY", "5 ",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \"5 \": not a priority from 1 to 255"},
    {"MEBRIK_REDUNDANCY", "0",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \"0\": not a priority from 1 to 255"},
    {"MEBRIK_REDUNDANCY", "256",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \"256\": not a priority from 1 to 255"},
    {"MEBRIK_REDUNDANCY", "\x1b[2J5",
     "[ERROR] Invalid MEBRIK_REDUNDANCY \"\\x1b[2J5\": not a priority from 1 to 255"},
    {"MEBRIK_METRICS", ":+9464",
     "[ERROR] Invalid MEBRIK_METRICS \":+9464\": the port is not a number from 1 to 65535"},
    {"MEBRIK_METRICS", ": 9464",
     "[ERROR] Invalid MEBRIK_METRICS \": 9464\": the port is not a number from 1 to 65535"},
    {"MEBRIK_METRICS", ":9464\x1b",
     "[ERROR] Invalid MEBRIK_METRICS \":9464\\x1b\": the port is not a number from 1 to 65535"},
    {"MEBRIK_TELEMETRY_MAX_AGE", "-5s",
     "[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE \"-5s\": expected a number"},
    {"MEBRIK_TELEMETRY_MAX_AGE", "+5s",
     "[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE \"+5s\": expected a number"},
    {"MEBRIK_TELEMETRY_MAX_AGE", "5s\x1b",
     "[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE \"5s\\x1b\": expected a number"},
    {"MEBRIK_NAME", " ", "[ERROR] Invalid MEBRIK_NAME \" \": begins or ends with a space"},
    {"MEBRIK_NAME", "Mebrik_can0 ",
     "[ERROR] Invalid MEBRIK_NAME \"Mebrik_can0 \": begins or ends with a space"},
    {"MEBRIK_PEER", " Tovrel",
     "[ERROR] Invalid MEBRIK_PEER \" Tovrel\": begins or ends with a space"},
    {"MEBRIK_NAME", "a\x1b[2Jb",
     "[ERROR] Invalid MEBRIK_NAME \"a\\x1b[2Jb\": holds a control character"},
    {"CAN_FILTER", "4E0:7E0,\x1b[2J",
     "[ERROR] Invalid CAN_FILTER item \"\\x1b[2J\": expected <id>:<mask> or <id>~<mask>"},
    {"CAN_FILTER", "+4E0:7E0",
     "[ERROR] Invalid CAN_FILTER item \"+4E0:7E0\": the id is not 1 to 8 hexadecimal digits"},
};

TEST(SettingRefusal, OneEscapedLineEach) {
    mt::Capture cap;
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(std::string(c.setting) + "=\"" + c.value + "\"");
        // Capture starts anew for each row, so the checks below see the output of one configure
        // call.
        cap.begin();
        const bool ok = configure(c.setting, c.value);
        cap.end();
        EXPECT_FALSE(ok);
        // Comparing the whole list also rules out a second line, such as one from a raw control
        // character or from a caller reporting the same refusal again.
        EXPECT_EQ(cap.err_lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(cap.out_lines(), std::vector<std::string>{});
    }
}

}  // namespace
