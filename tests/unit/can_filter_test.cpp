// The receive filter's notation (candump's): items parsed into the kernel's
// struct can_filter, and every malformed value refused with the item named.
#include <linux/can.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can_filter.h"

namespace {

// The expected count is not stored: it is items.size(), compared with the parser's return value,
// and the items stand in the order in which the text names them.
struct Good {
    const char* text;
    std::vector<can_filter> items;
};

// The flag bits are added by the parser, not written in the text. "12345678~1FFFFFFF" has an id of
// 8 digits, which adds CAN_EFF_FLAG (0x80000000), and a '~', which adds CAN_INV_FILTER
// (0x20000000), so can_id is 0xB2345678. The error flag has the same value as the inversion bit,
// so a mask of FFFFFFFF is stored as DFFFFFFF.
const Good kGood[] = {
    {"4E0:7E0", {{0x4E0, 0x7E0}}},
    {"4e0:7e0", {{0x4E0, 0x7E0}}},
    {"0:0", {{0, 0}}},
    {"123~7FF", {{0x123 | CAN_INV_FILTER, 0x7FF}}},
    {"4E0:7E0,101~7FF", {{0x4E0, 0x7E0}, {0x101 | CAN_INV_FILTER, 0x7FF}}},
    // An id of 8 digits is a 29-bit one; fewer digits never are.
    {"12345678:1FFFFFFF", {{0x12345678 | CAN_EFF_FLAG, 0x1FFFFFFF}}},
    {"00000123:7FF", {{0x123 | CAN_EFF_FLAG, 0x7FF}}},
    {"0000123:7FF", {{0x123, 0x7FF}}},
    {"12345678~1FFFFFFF", {{0x12345678 | CAN_EFF_FLAG | CAN_INV_FILTER, 0x1FFFFFFF}}},
    // The error flag never stays in a mask; the other flag bits do.
    {"123:C00007FF", {{0x123, 0xC00007FF}}},
    {"123:FFFFFFFF", {{0x123, 0xFFFFFFFF & ~CAN_ERR_FLAG}}},
};

// The error is the whole message, and it quotes the faulty item alone, not the full text.
struct Bad {
    const char* text;
    const char* error;
};

// The rows also fix the order of the checks. "#FFFFFFFF" has no separator either, yet the '#' is
// what is reported. "4E0:7E0:1" is split at its first colon, which leaves "7E0:1" as a mask that
// is not hexadecimal.
const Bad kBad[] = {
    {"", "\"\": empty item"},
    {"4E0:7E0,", "\"\": empty item"},
    {",4E0:7E0", "\"\": empty item"},
    {"4E0:7E0,,101:7FF", "\"\": empty item"},
    {"4E0", "\"4E0\": expected <id>:<mask> or <id>~<mask>"},
    {"4E0;7E0", "\"4E0;7E0\": expected <id>:<mask> or <id>~<mask>"},
    {"j", "\"j\": expected <id>:<mask> or <id>~<mask>"},
    {"#FFFFFFFF", "\"#FFFFFFFF\": error masks ('#') are not supported"},
    {"4E0:7E0,#000000FF", "\"#000000FF\": error masks ('#') are not supported"},
    {":7E0", "\":7E0\": the id is not 1 to 8 hexadecimal digits"},
    {"0x4E0:7E0", "\"0x4E0:7E0\": the id is not 1 to 8 hexadecimal digits"},
    {" 4E0:7E0", "\" 4E0:7E0\": the id is not 1 to 8 hexadecimal digits"},
    {"123456789:7FF", "\"123456789:7FF\": the id is not 1 to 8 hexadecimal digits"},
    {"-1:7FF", "\"-1:7FF\": the id is not 1 to 8 hexadecimal digits"},
    {"4E0:", "\"4E0:\": the mask is not 1 to 8 hexadecimal digits"},
    {"4E0:7E0 ", "\"4E0:7E0 \": the mask is not 1 to 8 hexadecimal digits"},
    {"4E0:7E0:1", "\"4E0:7E0:1\": the mask is not 1 to 8 hexadecimal digits"},
    {"4E0~7G0", "\"4E0~7G0\": the mask is not 1 to 8 hexadecimal digits"},
    {"101:7FF,4E0", "\"4E0\": expected <id>:<mask> or <id>~<mask>"},
};

TEST(CanFilter, ParsesCandumpItems) {
    for (const Good& c : kGood) {
        SCOPED_TRACE(c.text);
        can_filter out[CAN_FILTER_MAX];
        // A marker that no parse would produce: success must leave the caller's string alone, not
        // clear it.
        std::string error = "untouched";
        size_t n = can_filter_parse(c.text, out, CAN_FILTER_MAX, &error);
        // Fatal on a mismatch, because the loop below indexes c.items up to n and would run past
        // its end if the parser returned more.
        ASSERT_EQ(n, c.items.size());
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(out[i].can_id, c.items[i].can_id) << "item " << i;
            EXPECT_EQ(out[i].can_mask, c.items[i].can_mask) << "item " << i;
        }
        EXPECT_EQ(error, "untouched");
    }
}

TEST(CanFilter, RefusesMalformedValuesNamingTheItem) {
    for (const Bad& c : kBad) {
        SCOPED_TRACE(c.text);
        can_filter out[CAN_FILTER_MAX];
        std::string error;
        // 0 can stand for refusal because no accepted text yields it: even an empty text is an
        // error. Good items before the bad one do not count, as in "101:7FF,4E0".
        EXPECT_EQ(can_filter_parse(c.text, out, CAN_FILTER_MAX, &error), 0u);
        EXPECT_EQ(error, c.error);
    }
}

TEST(CanFilter, AtMostCapacityItems) {
    std::string text = "100:7FF";
    for (int i = 1; i < 3; i++) text += ",100:7FF";
    can_filter out[3];
    std::string error;
    EXPECT_EQ(can_filter_parse(text.c_str(), out, 3, &error), 3u);
    // A fourth item for three places refuses the whole text instead of keeping the first three.
    // The message names the first item that did not fit.
    text += ",4E0:7E0";
    EXPECT_EQ(can_filter_parse(text.c_str(), out, 3, &error), 0u);
    EXPECT_EQ(error, "\"4E0:7E0\": too many items (at most 3)");
}

// What the kernel lets in, for the redundancy heartbeat's check at start.
TEST(CanFilter, AcceptsWhatTheKernelLetsIn) {
    // An item matches when id and can_id agree in the bits of the mask. For 4E0:7E0, 0x4E3 & 0x7E0
    // is 0x4E0 and gets in, while 0x7E0 stays 0x7E0 and does not. One matching item of several is
    // enough.
    struct Case {
        const char* filter;  // nullptr: no filter
        canid_t id;
        bool in;
    } cases[] = {
        {nullptr, 0x7E0, true},
        {"4E0:7E0", 0x7E0, false},
        {"4E0:7E0,7E0:7FF", 0x7E0, true},
        {"4E0:7E0", 0x4E3, true},
        {"4E0~7E0", 0x7E0, true},  // inverted: all but 4E0-4FF
        {"4E0~7E0", 0x4E3, false},
        {"7E0:7FF", 0x7E0 | CAN_EFF_FLAG, true},  // no EFF bit in the mask: both formats
        {"7E0:C00007FF", 0x7E0 | CAN_EFF_FLAG, false},
        {"000007E0:1FFFFFFF", 0x7E0 | CAN_EFF_FLAG, true},
        {"000007E0:DFFFFFFF", 0x7E0 | CAN_EFF_FLAG, true},
        {"000007E0:DFFFFFFF", 0x7E0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter != nullptr ? c.filter : "none") + " id " +
                     std::to_string(c.id));
        can_filter items[CAN_FILTER_MAX];
        // Without a filter n stays 0 and items is never filled; a count of 0 must then mean that
        // every id gets in.
        size_t n = 0;
        std::string error;
        if (c.filter != nullptr) {
            n = can_filter_parse(c.filter, items, CAN_FILTER_MAX, &error);
            // A failed parse would leave n at 0, which reads as "no filter", and rows that expect
            // true would pass for the wrong reason.
            ASSERT_NE(n, 0u) << error;
        }
        EXPECT_EQ(can_filter_accepts(items, n, c.id), c.in);
    }
}

}  // namespace
