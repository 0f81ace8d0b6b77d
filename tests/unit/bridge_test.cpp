// The message-bus bridge's guards, with the real bridge over libtrelvo: what
// it refuses before the bus is asked (no handle, no data, no length), an
// empty snapshot from the bus, a second Mebrik_init. The unit tests replace
// the bridge with the bus fake, so its guards are tested here. The process
// runs in a private network namespace (trelvo's test main: loopback only);
// every case that joins the bus does so on a domain of its own.
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can_context.h"
#include "capture.h"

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
    {"commandWithoutHandle", NO_BUS, [](const mt::Capture&) { return command(kData, 4); },
     "failed: not on the message bus", {}},
    {"telemetryWithoutHandle", NO_BUS, [](const mt::Capture&) { return telemetry(kData, 4); },
     "failed: not on the message bus", {}},
    // The check for a handle comes first.
    {"nullDataWithoutHandle", NO_BUS, [](const mt::Capture&) { return command(nullptr, 4); },
     "failed: not on the message bus", {}},
    {"peersWithoutHandle", NO_BUS,
     [](const mt::Capture&) {
         mebrik_peers_t p{7, 7, 7};
         Mebrik_matched_peers(&p);
         return std::to_string(p.command_subscribers) + " " + std::to_string(p.telemetry_subscribers) +
                " " + std::to_string(p.telemetry_publishers);
     },
     "0 0 0", {}},
    {"closeWithoutHandle", NO_BUS,
     [](const mt::Capture&) {
         Mebrik_close();
         Mebrik_close();
         return command(kData, 4);
     },
     "failed: not on the message bus", {}},
    {"commandNullData", 90, [](const mt::Capture&) { return command(nullptr, 4); },
     "failed: no data to publish", {}},
    {"commandLengthZero", 91, [](const mt::Capture&) { return command(kData, 0); },
     "failed: no data to publish", {}},
    {"telemetryNullData", 92, [](const mt::Capture&) { return telemetry(nullptr, 4); },
     "failed: no data to publish", {}},
    {"telemetryLengthZero", 93, [](const mt::Capture&) { return telemetry(kData, 0); },
     "failed: no data to publish", {}},
    // An empty snapshot from the bus is neither stored nor an answer to a
    // waiting request.
    {"emptySnapshot", NO_BUS,
     [](const mt::Capture&) {
         g_can_ctx.telemetry_pending = 1;
         std::vector<uint8_t> payload;
         telemetry_callback("Tovrel_Service", "Mebrik_Service", "telemetry", "", "", payload);
         uint8_t buf[8];
         uint64_t count = 0;
         bool stored = can_get_telemetry_data(buf, sizeof buf, &count);
         bool pending = can_take_telemetry_pending();
         return std::string(stored ? "stored" : "not stored") + (pending ? ", still pending" : ", not pending");
     },
     "not stored, still pending",
     {"[INFO] Mebrik telemetry received from Tovrel_Service to Mebrik_Service, size=0",
      "[WARN] Mebrik: Empty telemetry data received"}},
    // The second call keeps the first handle: one participant, and the bus
    // is still reachable through it.
    {"secondInit", 94,
     [](const mt::Capture& cap) {
         Mebrik_init(94, "Mebrik_Service_Again");
         return std::to_string(count_containing(cap.out_lines(), " joined domain ")) + " joined, " +
                command(kData, 4);
     },
     "1 joined, no subscriber", {}},
};

class BridgeGuards : public ::testing::TestWithParam<GuardCase> {
protected:
    void SetUp() override {
        unsetenv("TRELVO_DOMAIN_ID");  // the case's own domain, whatever the caller's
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
                         [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.label; });

}  // namespace
