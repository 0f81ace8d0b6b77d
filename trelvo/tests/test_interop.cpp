// A Cyclone DDS peer (another vendor, same IDL) talks to a Trelvo handle:
// its telemetry reaches the filtered subscription, and a Trelvo command
// reaches it with every field; the same when the handle announces itself in
// its discovery data.
#include "support.h"

#include <trelvo/Trelvo.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace std::chrono_literals;
using trelvo_test::Child;
using trelvo_test::Collector;

// The parameter selects whether the handle announces pairs in its discovery data (1) or passes an
// empty map (0); the expectations are the same for both.
class Interop : public ::testing::TestWithParam<int> {};

TEST_P(Interop, CycloneDdsPeerExchangesTelemetryAndCommand) {
    trelvo_test::LogLines log;
    const bool announces = GetParam() == 1;
    const std::map<std::string, std::string> pairs{
        {"interface", "can0"}, {"host", "host-a"}, {"role", "active"}};
    // Domain 80 here has to equal the one given to the peer process, or the two never discover
    // each other.
    Trelvo lib(trelvo_test::node(80, 3000, "Mebrik_Service", log.callback(),
                                 trelvo::DomainFrom::Environment,
                                 announces ? pairs : std::map<std::string, std::string>{}));
    Collector telemetry;
    ASSERT_TRUE(lib.create_pub("Command"));
    ASSERT_TRUE(lib.create_sub("Telemetry", telemetry.callback(), "dest = 'Mebrik_Service'", {}));
    // Started last, after the writer and the filtered reader exist, so the peer's telemetry finds
    // a subscription waiting.
    Child peer({TRELVO_CYCLONE_PEER, "80", "Mebrik_Service"});

    ASSERT_TRUE(telemetry.wait_for(1, 20s));
    auto t = telemetry.snapshot().at(0);
    EXPECT_EQ(t.source, "Cyclone_Peer");
    EXPECT_EQ(t.dest, "Mebrik_Service");
    EXPECT_EQ(t.kind, "telemetry");
    EXPECT_EQ(t.correlation_id, "cy-1");
    EXPECT_EQ(t.content_type, "raw");
    EXPECT_EQ(t.payload, (std::vector<uint8_t>{0xc0, 0xff, 0xee}));

    ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 1, 20000));
    auto ready = peer.read_lines(1, 20s);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0], "ready");
    // The trailing zero byte shows that the payload travels by length and is not cut like a C
    // string.
    const std::vector<uint8_t> payload = {0xde, 0xad, 0xbe, 0xef, 0x00};
    ASSERT_TRUE(lib.publish("Command", "Mebrik_Service", "Cyclone_Peer", "command", payload.data(),
                            payload.size(), "c-42", "application/x-can"));
    // The count includes the "ready" line read before, so the command is at index 1.
    auto lines = peer.read_lines(2, 20s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "command src=Mebrik_Service dest=Cyclone_Peer kind=command size=5 data=deadbeef00 "
              "corr=c-42 "
              "type=application/x-can");
    // Counting the telemetry only after the peer has exited gives a message that slipped through
    // the filter more time to show up.
    EXPECT_EQ(peer.wait(10s), 0);
    EXPECT_EQ(telemetry.count(), 1u);  // the one for somebody else was filtered out
}

INSTANTIATE_TEST_SUITE_P(Announcement, Interop, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("announcing")
                                                    : std::string("silent");
                         });
