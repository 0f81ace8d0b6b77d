// The message-bus bridge's guards, with the real bridge over libtrelvo: what
// it refuses before the bus is asked (no handle, no data, no length), an
// empty snapshot from the bus, a second Mebrik_init; then a bridge under a
// name of its own, as a peer on the bus sees it. The unit tests replace
// the bridge with the bus fake, so its guards are tested here. The process
// runs in a private network namespace (trelvo's test main: loopback only);
// every case that joins the bus does so on a domain of its own.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_port.h"
#include "can_context.h"
#include "capture.h"
#include "support.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int NO_BUS = -1;
const uint8_t kData[] = {0x10, 0x20, 0x30, 0x40};

std::string outcome(const mebrik_pub_result_t& r) {
    switch (r.status) {
    case MEBRIK_PUB_DELIVERED:
        return "delivered";
    case MEBRIK_PUB_NO_SUBSCRIBER:
        return "no subscriber";
    case MEBRIK_PUB_REFUSED:
        return std::string("refused: ") + r.error;
    case MEBRIK_PUB_FAILED:
        break;
    }
    return std::string("failed: ") + r.error;
}

// The lines of the bridge and the service, those of the bus library aside.
Lines own_lines(const Lines& lines) {
    Lines own;
    for (const auto& l : lines) {
        if (l.compare(0, 9, "[trelvo] ") != 0) own.push_back(l);
    }
    return own;
}

int count_containing(const Lines& lines, const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

struct GuardCase {
    const char* label;
    int domain;  // the bus joined first (Mebrik_init), or NO_BUS
    // What the bridge did, in words; cap holds the lines so far.
    std::function<std::string(const mt::Capture& cap)> act;
    std::string expected;
    Lines out;  // the bridge's and service's lines on standard output
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

std::string command(const uint8_t* data, uint16_t len) {
    return outcome(Mebrik_command_Pub(data, "Tovrel_Service", len));
}
std::string telemetry(const uint8_t* data, uint16_t len) {
    return outcome(Mebrik_telemetry_Pub(data, "Tovrel_Service", len));
}

const GuardCase kCases[] = {
    {"commandWithoutHandle",
     NO_BUS,
     [](const mt::Capture&) { return command(kData, 4); },
     "failed: not on the message bus",
     {}},
    {"telemetryWithoutHandle",
     NO_BUS,
     [](const mt::Capture&) { return telemetry(kData, 4); },
     "failed: not on the message bus",
     {}},
    // The check for a handle comes first.
    {"nullDataWithoutHandle",
     NO_BUS,
     [](const mt::Capture&) { return command(nullptr, 4); },
     "failed: not on the message bus",
     {}},
    {"peersWithoutHandle",
     NO_BUS,
     [](const mt::Capture&) {
         mebrik_peers_t p{7, 7, 7, 7, 7};
         Mebrik_matched_peers(&p);
         return std::to_string(p.command_subscribers) + " " +
                std::to_string(p.telemetry_subscribers) + " " +
                std::to_string(p.telemetry_publishers) + " " + std::to_string(p.outbox_messages) +
                " " + std::to_string(p.outbox_refused);
     },
     "0 0 0 0 0",
     {}},
    {"closeWithoutHandle",
     NO_BUS,
     [](const mt::Capture&) {
         Mebrik_close();
         Mebrik_close();
         return command(kData, 4);
     },
     "failed: not on the message bus",
     {}},
    {"commandNullData",
     90,
     [](const mt::Capture&) { return command(nullptr, 4); },
     "failed: no data to publish",
     {}},
    {"commandLengthZero",
     91,
     [](const mt::Capture&) { return command(kData, 0); },
     "failed: no data to publish",
     {}},
    {"telemetryNullData",
     92,
     [](const mt::Capture&) { return telemetry(nullptr, 4); },
     "failed: no data to publish",
     {}},
    {"telemetryLengthZero",
     93,
     [](const mt::Capture&) { return telemetry(kData, 0); },
     "failed: no data to publish",
     {}},
    // An empty snapshot from the bus is neither stored nor an answer to a
    // waiting request.
    {"emptySnapshot",
     NO_BUS,
     [](const mt::Capture&) {
         g_can_ctx.telemetry_pending = 1;
         std::vector<uint8_t> payload;
         telemetry_callback("Tovrel_Service", "Mebrik_Service", "telemetry", "", "", payload);
         uint8_t buf[8];
         uint64_t count = 0;
         bool stored = can_get_telemetry_data(buf, sizeof buf, &count);
         bool pending = can_take_telemetry_pending();
         return std::string(stored ? "stored" : "not stored") +
                (pending ? ", still pending" : ", not pending");
     },
     "not stored, still pending",
     {"[INFO] Mebrik telemetry received from Tovrel_Service to Mebrik_Service, size=0",
      "[WARN] Mebrik: Empty telemetry data received"}},
    // The second call keeps the first handle: one participant, and the bus
    // is still reachable through it.
    {"secondInit",
     94,
     [](const mt::Capture& cap) {
         Mebrik_init(94, "Mebrik_Service_Again");
         return std::to_string(count_containing(cap.out_lines(), " joined domain ")) + " joined, " +
                command(kData, 4);
     },
     "1 joined, no subscriber",
     {}},
};

class BridgeGuards : public ::testing::TestWithParam<GuardCase> {
protected:
    void SetUp() override {
        unsetenv("TRELVO_DOMAIN_ID");  // the case's own domain, whatever the caller's
        // Whatever a test before left (a stored snapshot, another peer name).
        can_service_reset_context();
        mebrik_set_peer_name("Tovrel_Service");
        mebrik_set_bus_port(Mebrik_bus_port());
        can_service_init_with_socket(-1);
    }
    void TearDown() override {
        mt::Capture quiet;
        quiet.begin();
        can_service_destroy();  // releases the bus handle, as the program does
        quiet.end();
        EXPECT_EQ(command(kData, 4), "failed: not on the message bus");
    }
    mt::Capture cap;
};

TEST_P(BridgeGuards, RefusesOrIgnoresWithoutAskingTheBus) {
    const GuardCase& c = GetParam();
    cap.begin();
    if (c.domain != NO_BUS) Mebrik_init(static_cast<uint8_t>(c.domain), "Mebrik_Service");
    std::string got = c.act(cap);
    cap.end();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(own_lines(cap.out_lines()), c.out);
    EXPECT_EQ(cap.err(), "");
    if (c.domain != NO_BUS) {
        EXPECT_EQ(count_containing(cap.out_lines(),
                                   "[trelvo] participant 'Mebrik_Service' joined domain " +
                                       std::to_string(c.domain)),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeGuards, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GuardCase>& info) {
                             return info.param.label;
                         });

// A gateway of one bus among several: named Mebrik_can7, bound (as far as the
// bridge knows) to vcan7. A peer on the bus sees its announcement, gets its
// commands from Mebrik_can7 with the interface in correlation_id and the
// payload untouched, and reaches it with telemetry addressed to that name only.
TEST(BridgeIdentity, NameInterfaceAndHostAsAPeerSeesThem) {
    using namespace std::chrono_literals;
    unsetenv("TRELVO_DOMAIN_ID");
    mebrik_set_bus_port(Mebrik_bus_port());
    can_service_init_with_socket(-1);
    strcpy(g_can_ctx.ifname, "vcan7");
    mebrik_set_peer_name("Body_Controller");
    mt::Capture cap;
    cap.begin();
    Mebrik_init(95, "Mebrik_can7");
    cap.end();
    EXPECT_STREQ(mebrik_bus_name(), "Mebrik_can7");
    EXPECT_EQ(
        count_containing(cap.out_lines(), "[trelvo] participant 'Mebrik_can7' joined domain 95"),
        1);

    Trelvo peer(trelvo_test::node(95, 3000, "Body_Controller", nullptr));
    trelvo_test::Collector commands;
    ASSERT_TRUE(peer.create_sub("Command", commands.callback(), "dest = 'Body_Controller'", {}));
    ASSERT_TRUE(peer.create_pub("Telemetry"));

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::map<std::string, std::string> announced{{"interface", "vcan7"}, {"host", host}};
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        for (const auto& p : peer.bus().peers())
            seen = seen || (p.name == "Mebrik_can7" && p.announcement == announced);
        if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);
    // The role comes and goes as one pair; the others stay.
    ASSERT_TRUE(Mebrik_announce("role", "active"));
    std::map<std::string, std::string> with_role = announced;
    with_role["role"] = "active";
    seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        for (const auto& p : peer.bus().peers())
            seen = seen || (p.name == "Mebrik_can7" && p.announcement == with_role);
        if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);

    // Mebrik's own Command writer has matched the peer's reader.
    for (int i = 0; i < 500; ++i) {
        mebrik_peers_t p;
        Mebrik_matched_peers(&p);
        if (p.command_subscribers > 0 && p.telemetry_publishers > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);  // the reader's side of the match
    // Other participants only: the bridge's own Telemetry writer matches its
    // own Telemetry reader, and neither is counted.
    {
        mebrik_peers_t p;
        Mebrik_matched_peers(&p);
        EXPECT_EQ(p.command_subscribers, 1u);
        EXPECT_EQ(p.telemetry_subscribers, 0u);
        EXPECT_EQ(p.telemetry_publishers, 1u);
        EXPECT_EQ(p.outbox_messages, 0u);
    }
    EXPECT_EQ(outcome(Mebrik_command_Pub(kData, mebrik_peer_name(), 4)), "delivered");
    ASSERT_TRUE(commands.wait_for(1, 10s));
    const trelvo_test::Received c = commands.snapshot().at(0);
    EXPECT_EQ(c.source, "Mebrik_can7");
    EXPECT_EQ(c.dest, "Body_Controller");
    EXPECT_EQ(c.kind, "command");
    EXPECT_EQ(c.correlation_id, "vcan7");
    EXPECT_EQ(c.content_type, "");
    EXPECT_EQ(c.payload, std::vector<uint8_t>(kData, kData + 4));

    // Telemetry for the old fixed name passes this gateway by; its own arrives.
    cap.begin();
    const uint8_t other[] = {0xee};
    const uint8_t own[] = {0x0a, 0x0b};
    ASSERT_TRUE(peer.publish("Telemetry", "Body_Controller", "Mebrik_Service", "telemetry", other,
                             1, "", ""));
    ASSERT_TRUE(
        peer.publish("Telemetry", "Body_Controller", "Mebrik_can7", "telemetry", own, 2, "", ""));
    uint8_t buf[8];
    uint64_t count = 0;
    for (int i = 0; i < 500 && !can_get_telemetry_data(buf, sizeof buf, &count); ++i)
        std::this_thread::sleep_for(20ms);
    cap.end();
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(cap.count_out(
                  "[INFO] Mebrik telemetry received from Body_Controller to Mebrik_can7, size=2"),
              1);
    EXPECT_EQ(count_containing(cap.out_lines(), "to Mebrik_Service"), 0);

    mt::Capture quiet;
    quiet.begin();
    can_service_destroy();
    quiet.end();
    mebrik_set_bus_name("Mebrik_Service");
    mebrik_set_peer_name("Tovrel_Service");
}

}  // namespace
