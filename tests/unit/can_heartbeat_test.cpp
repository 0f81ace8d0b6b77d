// The redundancy heartbeat's frame on CAN (service/can_heartbeat.h): its
// layout byte for byte, and the frames on its identifier that are no
// heartbeat.
#include <linux/can.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "can_heartbeat.h"

using redundancy::CanHeartbeat;

namespace {

// Each heartbeat is encoded, compared with literal bytes and decoded again. The bytes are needed
// besides the round trip, since an error made alike in both directions would cancel out. Digest
// and sequence number go out with the high byte first: 0x12345678 fills bytes 2 to 5 as 12 34 56
// 78.
TEST(CanHeartbeat, LayoutByteForByte) {
    struct Case {
        const char* name;
        CanHeartbeat h;
        canid_t id;
        uint8_t bytes[8];
    } cases[] = {
        {"plain",
         {200, false, 0x12345678, 0x0102},
         0x7E0,
         {200, 0, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02}},
        {"pending",
         {1, true, 0xFFFFFFFF, 0xFFFF},
         0x7E0,
         {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"29-bit", {255, false, 0, 0}, 0x1F000000 | CAN_EFF_FLAG, {255, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct can_frame f = redundancy::can_heartbeat_encode(c.h, c.id);
        EXPECT_EQ(f.can_id, c.id);
        ASSERT_EQ(f.len, 8);
        EXPECT_EQ(memcmp(f.data, c.bytes, 8), 0);
        CanHeartbeat back;
        // The decoder returns the reason for a refusal, so null means that the frame was accepted.
        ASSERT_EQ(redundancy::can_heartbeat_decode(f, &back), nullptr);
        EXPECT_EQ(back.priority, c.h.priority);
        EXPECT_EQ(back.pending, c.h.pending);
        EXPECT_EQ(back.digest, c.h.digest);
        EXPECT_EQ(back.seq, c.h.seq);
    }
}

TEST(CanHeartbeat, RefusesFramesThatAreNone) {
    struct can_frame good = redundancy::can_heartbeat_encode({100, false, 7, 9}, 0x7E0);
    struct Case {
        const char* name;
        // Changes one thing in a copy of the good frame, so the reason given can come from that
        // change alone. The flag row writes 0x03: bit 0 is the known pending flag, and bit 1 must
        // be refused even beside it.
        void (*spoil)(struct can_frame*);
        const char* why;
    } cases[] = {
        {"remote request", [](struct can_frame* f) { f->can_id |= CAN_RTR_FLAG; },
         "a remote request"},
        {"7 bytes", [](struct can_frame* f) { f->len = 7; }, "not 8 bytes"},
        {"empty", [](struct can_frame* f) { f->len = 0; }, "not 8 bytes"},
        {"priority 0", [](struct can_frame* f) { f->data[0] = 0; }, "priority 0"},
        {"an unknown flag", [](struct can_frame* f) { f->data[1] = 0x03; }, "unknown flags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct can_frame f = good;
        c.spoil(&f);
        // 42 differs from the good frame's priority of 100, so a decoder that stored the priority
        // before it refused would be noticed.
        CanHeartbeat out{42, true, 42, 42};
        const char* why = redundancy::can_heartbeat_decode(f, &out);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(out.priority, 42);  // untouched
    }
}

// FNV-1a (32-bit): its published values, and keys of one host told apart.
TEST(CanHeartbeat, DigestIsFnv1a) {
    // With no bytes to mix in, the digest is FNV's 32-bit starting value itself.
    EXPECT_EQ(redundancy::can_heartbeat_digest(""), 0x811C9DC5u);
    EXPECT_EQ(redundancy::can_heartbeat_digest("a"), 0xE40C292Cu);
    EXPECT_EQ(redundancy::can_heartbeat_digest("foobar"), 0xBF9CF968u);
    EXPECT_NE(redundancy::can_heartbeat_digest("host-a/can0#10"),
              redundancy::can_heartbeat_digest("host-a/can0#11"));
}

}  // namespace
