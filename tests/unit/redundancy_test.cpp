// The election's state machine (service/redundancy.h) over a table of
// scenarios: each step gives an input at a time and what must follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redundancy.h"

using redundancy::Election;
using redundancy::Event;
using redundancy::Member;

namespace {

// "me" is host-a/can0 with priority 100 unless a case says otherwise.
const char* const ME = "host-a/can0#10";
const char* const B = "host-b/can0#20";  // ranks after ME at the same priority
const char* const C = "host-0/can0#30";  // ranks before ME at the same priority

// ForgedBeat, ForgedLeave: as Beat and Leave, for the key given, but written
// by another participant than the one that first sent that key's heartbeats.
// BeatPending: a heartbeat that says a request waits for a snapshot;
// BeatListening: one of a member listening again after a pause. Req: a
// telemetry request read on CAN while a snapshot is stored; ReqNoSnapshot:
// one while none is.
// CanBeat: a CAN heartbeat frame of the key given (its digest) at the
// priority given; CanBeatPending: one that says a request waits in it;
// CanBeatStray: one whose digest is no key's. CanOut: the heartbeat thread
// asks for this member's CAN heartbeat at that time (`transmit`: one given).
enum Input {
    Tick, Beat, Leave, Witness, CanDown, CanUp, Discover, Join, Sent, ForgedBeat, ForgedLeave,
    BeatPending, BeatListening, Req, ReqNoSnapshot,
    CanBeat, CanBeatPending, CanBeatStray, CanOut
};

struct Step {
    int ms;            // time of the input
    Input input;
    const char* key;   // Beat, Leave: the sender
    int priority;      // Beat
    bool active;       // Beat
    Event::Kind want;  // what the input must change
    bool transmit;     // may_transmit just after it
};

struct Case {
    const char* name;
    int my_priority;
    std::vector<Step> steps;
};

// Ticks every 100 ms from `from` to `to` inclusive, expecting no change and
// the given gate; a helper for the steady stretches of a scenario.
std::vector<Step> ticks(int from, int to, bool transmit, const char* beat_key = nullptr,
                        int beat_priority = 0, bool beat_active = false, Input beat = Beat) {
    std::vector<Step> out;
    for (int t = from; t <= to; t += 100) {
        if (beat_key != nullptr) out.push_back({t, beat, beat_key, beat_priority, beat_active, Event::None, transmit});
        out.push_back({t, Tick, nullptr, 0, false, Event::None, transmit});
    }
    return out;
}

// Every 100 ms from `from` to `to`: the active key's heartbeat on the
// message bus and its CAN heartbeat, then a tick; no change, gate shut.
std::vector<Step> both(int from, int to, const char* key, int priority) {
    std::vector<Step> out;
    for (int t = from; t <= to; t += 100) {
        out.push_back({t, Beat, key, priority, true, Event::None, false});
        out.push_back({t, CanBeat, key, priority, false, Event::None, false});
        out.push_back({t, Tick, nullptr, 0, false, Event::None, false});
    }
    return out;
}

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<Case> kCases = {
    {"AloneClaimsAfterListening", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           ticks(1100, 1500, true)})},
    {"StartsAsStandbyWhenAnActiveExists", 200,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 2000, false, B, 100, true)})},
    {"LowerRankWaitsForTheFirstStandby", 100,
     join({ticks(0, 900, false, C, 100, false), ticks(1000, 1500, false, C, 100, false)})},
    {"KilledActiveIsTakenOverAfterSilence", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           // B's last heartbeat at 1000; silence counts from there.
           ticks(1100, 1400, false),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    {"HandOverIsTakenAtOnce", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1020, Leave, B, 0, false, Event::TakeOver, true}}})},
    {"HandOverDuringOwnListeningIsTaken", 100,
     {{50, Beat, B, 100, true, Event::Standby, false},
      {120, Leave, B, 0, false, Event::TakeOver, true}}},
    {"HandOverGoesToTheFirstStandbyOnly", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, C, 100, false),
           {{1020, Leave, B, 0, false, Event::None, false}}})},
    {"RepliesOnTheCanBusKeepASilentActive", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           // The message bus is cut: no heartbeats, but B's replies on CAN.
           {{1050, Witness, nullptr, 0, false, Event::None, false}},
           ticks(1100, 1300, false),
           {{1350, Witness, nullptr, 0, false, Event::None, false}},
           ticks(1400, 1600, false),
           {{1700, Witness, nullptr, 0, false, Event::None, false}},
           ticks(1700, 2100, false),
           // The replies stop too: B is gone.
           {{2200, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    {"PausedActiveStandsDownAndRejoinsAsStandby", 200,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           ticks(1100, 1200, true),
           // Paused from 1200 to 4200: the gate is shut before any tick runs.
           {{4200, Witness, nullptr, 0, false, Event::StandDown, false},
            {4210, Beat, B, 100, true, Event::Standby, false}},
           ticks(4300, 6000, false, B, 100, true)})},
    {"PausedActiveAloneReclaimsAfterListening", 200,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{4000, Tick, nullptr, 0, false, Event::StandDown, false}},
           ticks(4100, 4900, false), {{5000, Tick, nullptr, 0, false, Event::Active, true}}})},
    {"PausedStandbyListensBeforeClaiming", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           // Paused 1000-4000; B went on and left meanwhile (nothing heard).
           ticks(4000, 4900, false), {{5000, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // Two actives yield by rank once replies on CAN show they share a bus.
    {"TwoActivesTheLaterInOrderYields", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, Beat, B, 100, true, Event::None, true},
            {1060, Beat, C, 100, true, Event::None, true},
            {1070, Witness, nullptr, 0, false, Event::StandDown, false}}})},
    {"ActiveSeeingAFirstRankedGatewaysRepliesYields", 100,
     join({ticks(0, 900, false, C, 50, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1100, Witness, nullptr, 0, false, Event::None, true}},
           ticks(1200, 1200, true, B, 100, false),
           {{1300, Witness, nullptr, 0, false, Event::None, true},
            {1310, Beat, C, 200, false, Event::None, true},
            {1400, Witness, nullptr, 0, false, Event::StandDown, false}}})},
    {"ActiveSeeingAStrangersRepliesBacksOff", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, Witness, nullptr, 0, false, Event::StandDown, false}},
           // Listening again, and no claim while the other one's replies come.
           ticks(1100, 2000, false),
           {{2050, Witness, nullptr, 0, false, Event::None, false}},
           ticks(2100, 2400, false)})},
    {"NoPreemptionByAHigherPriority", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           ticks(1100, 3000, true, C, 255, false)})},
    {"InterfaceDownHandsTheRoleOn", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1100, CanDown, nullptr, 0, false, Event::StandDown, false}},
           ticks(1200, 1500, false),
           {{1550, Beat, B, 100, true, Event::Standby, false},
            {1600, CanUp, nullptr, 0, false, Event::None, false}},
           ticks(1700, 2500, false, B, 100, true)})},
    {"StandbyStoodDownActiveIsTakenAtOnce", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1050, Witness, nullptr, 0, false, Event::None, false},
            {1060, Beat, B, 100, false, Event::TakeOver, true}}})},
    // Joining the bus took a while: listening counts from the join, and for
    // long enough to find a peer whose first discovery exchange was lost.
    {"ListensTwoSecondsFromJoiningTheBus", 100,
     join({{{300, Join, nullptr, 0, false, Event::None, false}}, ticks(400, 2200, false),
           {{2300, Tick, nullptr, 0, false, Event::Active, true}}})},
    // Discovery came late: the active's heartbeats are on their way when the
    // first listening ends.
    {"ADiscoveredMemberIsAwaitedBeforeClaiming", 100,
     join({ticks(0, 800, false), {{850, Discover, nullptr, 0, false, Event::None, false}},
           ticks(900, 1700, false), {{1750, Beat, B, 100, true, Event::Standby, false}},
           ticks(1800, 3000, false, B, 100, true)})},
    {"ADiscoveredMemberThatStaysSilentDelaysTheClaimOnce", 100,
     join({ticks(0, 800, false), {{850, Discover, nullptr, 0, false, Event::None, false}},
           ticks(900, 1800, false), {{1900, Tick, nullptr, 0, false, Event::Active, true}},
           {{1950, Discover, nullptr, 0, false, Event::None, true}}, ticks(2000, 2500, true)})},
    {"DiscoveryDoesNotDelayATakeOverOfAKnownActive", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1050, Discover, nullptr, 0, false, Event::None, false}},
           ticks(1100, 1400, false),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // Election messages bound to their sender: a peer that writes a
    // member's key is ignored, whatever it says.
    {"ForgedActiveOfAMembersKeyIsIgnored", 100,
     join({ticks(0, 900, false, B, 100, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1010, ForgedBeat, B, 255, true, Event::Ignored, true},
            {1020, ForgedBeat, B, 1, true, Event::Ignored, true}},
           ticks(1100, 2000, true, B, 100, false)})},
    {"ForgedLeavingOfTheActiveIsIgnored", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 600, false, B, 100, true),
           {{620, ForgedLeave, B, 0, false, Event::Ignored, false}},
           ticks(700, 1500, false, B, 100, true),
           {{1520, Leave, B, 0, false, Event::TakeOver, true}}})},
    {"ForgedStandDownOfTheActiveIsIgnored", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 600, false, B, 100, true),
           {{620, ForgedBeat, B, 100, false, Event::Ignored, false}},
           ticks(700, 1500, false, B, 100, true)})},
    // The CAN bus is the judge: a request left without a reply for the
    // silence time is taken over whatever the heartbeats say.
    {"UnansweredRequestsAreTakenOverWhateverTheHeartbeats", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 900, false, B, 100, true),
           {{1000, Req, nullptr, 0, false, Event::None, false}},
           ticks(1000, 1400, false, B, 100, true),
           {{1500, Beat, B, 100, true, Event::TakeOver, true}},
           // B goes on saying "active", but nothing of it shows on CAN: it
           // unseats nobody, and is named once.
           ticks(1600, 1600, true, B, 100, true),
           {{1700, Req, nullptr, 0, false, Event::None, true}},
           ticks(1800, 2000, true, B, 100, true),
           {{2100, Req, nullptr, 0, false, Event::None, true},
            {2100, Beat, B, 100, true, Event::OtherBus, true}},
           ticks(2200, 2600, true, B, 100, true)})},
    // Requests an active took (and answered: it never sees its own replies)
    // do not count once it is a standby.
    {"AnActivesOwnRequestsAreNotUnansweredOnceItStandsDown", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1100, Req, nullptr, 0, false, Event::None, true},
            {1200, CanDown, nullptr, 0, false, Event::StandDown, false},
            {1250, Beat, B, 100, true, Event::Standby, false},
            {1300, CanUp, nullptr, 0, false, Event::None, false}},
           ticks(1400, 2500, false, B, 100, true)})},
    {"AnsweredRequestsKeepTheActive", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           {{1000, Req, nullptr, 0, false, Event::None, false},
            {1010, Witness, nullptr, 0, false, Event::None, false}},
           ticks(1000, 2000, false, B, 100, true)})},
    {"APendingRequestIsNoUnansweredOne", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           {{1000, Req, nullptr, 0, false, Event::None, false}},
           ticks(1000, 2000, false, B, 100, true, BeatPending)})},
    {"NoReplyIsDueWithoutASnapshot", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           {{1000, ReqNoSnapshot, nullptr, 0, false, Event::None, false}},
           ticks(1000, 2000, false, B, 100, true)})},
    // The active paused 0.45 s stood down and listens again: it ranks first
    // but blocks nobody; the standby takes over at once.
    {"AMemberListeningAfterAPauseBlocksNoOne", 100,
     join({{{50, Beat, B, 200, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 200, true),
           {{1050, BeatListening, B, 200, false, Event::TakeOver, true}},
           ticks(1100, 2500, true, B, 200, false, BeatListening)})},
    {"AListeningMemberThatRanksFirstDoesNotBlockTheTakeOver", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1010, BeatListening, C, 100, false, Event::None, false},
            {1050, Beat, B, 100, false, Event::TakeOver, true}}})},
    // A participant of the group claiming "active" at 255 with a key of its
    // own: without its replies on CAN it unseats nobody.
    {"AClaimedActiveWithoutRepliesUnseatsNobody", 100,
     join({ticks(0, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, Beat, C, 255, true, Event::None, true},
            {1100, Req, nullptr, 0, false, Event::None, true}},
           ticks(1150, 1450, true, C, 255, true),
           {{1500, Req, nullptr, 0, false, Event::None, true},
            {1550, Beat, C, 255, true, Event::OtherBus, true}},
           ticks(1600, 2500, true, C, 255, true)})},
    {"UnusableStandbyNeverClaims", 100,
     join({{{0, CanDown, nullptr, 0, false, Event::None, false}}, ticks(100, 3000, false)})},
    // The CAN heartbeat: the active's presence on CAN, no requests needed.
    // The message bus is cut at 1000 ms; only control messages on CAN.
    {"CanHeartbeatKeepsAStandbyThroughACutMessageBusUntilItStops", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           ticks(1100, 3000, false, B, 100, false, CanBeat),
           // B killed: its last frame at 3000 ms.
           ticks(3100, 3400, false),
           {{3500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    {"CanHeartbeatStoppedWithTheMessageBusUpIsTakenOver", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           both(100, 1000, B, 100),
           ticks(1100, 1400, false),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    {"TwoActivesOnCanHeartbeatsTheFirstInOrderStays", 100,
     join({ticks(0, 900, false, B, 100, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           // Cut: B took over on its side; its frames, and ours, on one bus.
           ticks(1100, 2000, true, B, 100, false, CanBeat)})},
    {"TwoActivesOnCanHeartbeatsTheLaterInOrderYields", 100,
     join({{{50, Beat, C, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, C, 100, true),
           ticks(1100, 1500, false, C, 100, false, CanBeat),
           // C's frames lost for a while: this one takes over.
           ticks(1600, 1900, false),
           {{2000, Tick, nullptr, 0, false, Event::TakeOver, true},
            {2100, CanBeat, C, 100, false, Event::StandDown, false}},
           ticks(2200, 3000, false, C, 100, false, CanBeat)})},
    // A frame says the priority to rank by.
    {"ACanHeartbeatRanksByThePriorityItSays", 100,
     join({ticks(0, 900, false, B, 100, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1100, CanBeat, B, 200, false, Event::StandDown, false}}})},
    {"APendingCanHeartbeatLeavesNoRequestUnanswered", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1000, Req, nullptr, 0, false, Event::None, false}},
           ticks(1100, 2500, false, B, 100, false, CanBeatPending)})},
    // Requests unanswered outweigh a CAN heartbeat; the member taken over
    // outranks nobody until its replies show.
    {"UnansweredRequestsOutweighTheCanHeartbeat", 100,
     join({{{50, Beat, C, 100, true, Event::Standby, false}},
           both(100, 1000, C, 100),
           {{1000, Req, nullptr, 0, false, Event::None, false}},
           ticks(1000, 1400, false, C, 100, false, CanBeat),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}},
           ticks(1600, 2000, true, C, 100, false, CanBeat),
           {{2050, Witness, nullptr, 0, false, Event::StandDown, false}}})},
    {"AStrayCanHeartbeatIsNamedOnceAndSteersNothing", 100,
     join({ticks(0, 900, false, B, 100, false), {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, CanBeatStray, nullptr, 255, false, Event::StrayCanHeartbeat, true}},
           ticks(1100, 2000, true, "stray", 255, false, CanBeatStray)})},
    {"AStrayCanHeartbeatKeepsNoKnownActiveAlive", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false},
            {60, CanBeatStray, nullptr, 200, false, Event::StrayCanHeartbeat, false}},
           ticks(100, 1000, false, B, 100, true),
           ticks(1100, 1400, false, "stray", 200, false, CanBeatStray),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // No member ever heard (started behind a cut message bus): any frame is
    // a presence.
    {"AnyCanHeartbeatKeepsAGatewayThatKnowsNoOneFromClaiming", 100,
     join({ticks(0, 3000, false, "stray", 200, false, CanBeatStray),
           ticks(3100, 3400, false),
           {{3500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // The lease gates the CAN heartbeat: none before the claim, none from a
    // heartbeat thread that woke after the lease ran out, none once stood down.
    {"NoCanHeartbeatOutsideTheLease", 100,
     join({ticks(0, 400, false), {{500, CanOut, nullptr, 0, false, Event::None, false}},
           ticks(500, 900, false), {{1000, Tick, nullptr, 0, false, Event::Active, true},
                                  {1000, CanOut, nullptr, 0, false, Event::None, true}},
           ticks(1100, 1200, true),
           {{1550, CanOut, nullptr, 0, false, Event::None, true},
            {1600, CanOut, nullptr, 0, false, Event::None, false},
            {1700, Tick, nullptr, 0, false, Event::StandDown, false},
            {1700, CanOut, nullptr, 0, false, Event::None, false}}})},
};

class Scenario : public ::testing::TestWithParam<Case> {};

TEST_P(Scenario, Steps) {
    const Case& c = GetParam();
    Member me;
    me.key = ME;
    me.priority = static_cast<uint8_t>(c.my_priority);
    Election e(me, 0);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step& s = c.steps[i];
        int64_t now = s.ms * 1000LL;
        Event got;
        switch (s.input) {
        case Tick:  // the heartbeat follows at once, as the service sends it
            got = e.tick(now);
            if (e.role() == redundancy::Role::Active) {
                Event sent = e.heartbeat_sent(now, now);
                if (sent.kind != Event::None) got = sent;
            }
            break;
        case Beat:
        case ForgedBeat:
        case BeatPending:
        case BeatListening: {
            Member m;
            m.pending = s.input == BeatPending;
            m.listening = s.input == BeatListening;
            m.key = s.key;
            m.priority = static_cast<uint8_t>(s.priority);
            m.active = s.active;
            m.sender = s.input == ForgedBeat ? "rogue" : std::string("participant of ") + s.key;
            got = e.heartbeat(m, now);
            break;
        }
        case Leave: got = e.leaving(s.key, std::string("participant of ") + s.key, now); break;
        case ForgedLeave: got = e.leaving(s.key, "rogue", now); break;
        case Req: got = e.request(true, now); break;
        case ReqNoSnapshot: got = e.request(false, now); break;
        case Witness: got = e.witness(now); break;
        case CanDown: got = e.usable(false, now); break;
        case CanUp: got = e.usable(true, now); break;
        case Discover: e.discovered(now); break;
        case Join: e.joined(now); break;
        case Sent: got = e.heartbeat_sent(now, now); break;
        case CanBeat:
        case CanBeatPending:
        case CanBeatStray: {
            redundancy::CanHeartbeat h;
            h.priority = static_cast<uint8_t>(s.priority);
            h.pending = s.input == CanBeatPending;
            h.digest = s.input == CanBeatStray ? 0xABCD0123u : redundancy::can_heartbeat_digest(s.key);
            got = e.can_heartbeat(h, now);
            break;
        }
        case CanOut: {
            redundancy::CanHeartbeat h;
            EXPECT_EQ(e.can_heartbeat_out(now, &h), s.transmit) << "step " << i << " at " << s.ms << " ms";
            break;
        }
        }
        EXPECT_EQ(got.kind, s.want) << "step " << i << " at " << s.ms << " ms (" << got.why << ")";
        EXPECT_EQ(e.may_transmit(now), s.transmit) << "step " << i << " at " << s.ms << " ms";
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Election, OrderIsPriorityThenKey) {
    Member a{"host-a/can0#1", 100, false, true};
    Member b{"host-b/can0#1", 100, false, true};
    Member high{"host-z/can0#1", 200, false, true};
    EXPECT_TRUE(redundancy::ranks_before(a, b));
    EXPECT_FALSE(redundancy::ranks_before(b, a));
    EXPECT_TRUE(redundancy::ranks_before(high, a));
    EXPECT_EQ(redundancy::label("host-a/can0#1"), "host-a/can0");
}

TEST(Election, LeavingShutsTheGateForGood) {
    Member me{ME, 100, false, true};
    Election e(me, 0);
    e.tick(1000000);
    ASSERT_TRUE(e.may_transmit(1000000));
    e.leave();
    EXPECT_FALSE(e.may_transmit(1000001));
    EXPECT_EQ(e.tick(5000000).kind, Event::None);
    EXPECT_FALSE(e.self().active);
}

}  // namespace

// A lease that ran out is one event, whichever input finds it first, with how
// long the gate had been shut by then; a renewal in time is no lapse.
TEST(Election, ALapsedLeaseIsReportedOnceWithItsLength) {
    struct {
        const char* name;
        int found_ms;  // when the first input after the last tick (at 1200 ms) comes
        Input input;
        bool lapse;
        int lapsed_ms;
    } cases[] = {
        {"tick in time", 1500, Tick, false, 0},
        {"tick late", 1750, Tick, true, 150},
        {"tick at the lease's end", 1600, Tick, true, 0},
        {"witness late", 1900, Witness, true, 300},
        {"heartbeat late", 2000, Beat, true, 400},
        // A heartbeat read at 1250 ms went out only at 1700 ms: too late to
        // renew, the gate was shut from 1600 ms.
        {"own heartbeat out late", 1700, Sent, true, 100},
        {"own heartbeat out in time", 1550, Sent, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Member me{ME, 100, false, true};
        Election e(me, 0);
        ASSERT_EQ(e.tick(1000000).kind, Event::Active);
        for (int64_t t : {1000000, 1100000, 1200000}) {
            e.tick(t);
            e.heartbeat_sent(t, t);
        }  // the lease runs to 1600 ms
        int64_t at = c.found_ms * 1000LL;
        Event got = c.input == Tick      ? e.tick(at)
                    : c.input == Sent    ? e.heartbeat_sent(1250000, at)
                    : c.input == Witness ? e.witness(at)
                                         : e.heartbeat(Member{B, 100, false, true}, at);
        EXPECT_EQ(got.lapse, c.lapse);
        EXPECT_EQ(got.lapsed_us, c.lapsed_ms * 1000LL);
        EXPECT_EQ(got.kind, c.lapse ? Event::StandDown : Event::None);
        if (!c.lapse) e.heartbeat_sent(at, at);  // renewed in time
        EXPECT_FALSE(e.tick(at + 100000).lapse);  // a lapse is said once
    }
}

// A takeover says what on the CAN bus showed the active gone (the replay at
// a takeover is for those only); the message bus's silence alone shows nothing.
TEST(Election, ATakeOverNamesItsProofOnCan) {
    struct {
        const char* name;
        bool can_beats;  // B's CAN heartbeats came until its end
        bool request;    // a request left unanswered
        Event::Proof proof;
        const char* why;
    } cases[] = {
        {"CAN heartbeat stopped", true, false, Event::CanHeartbeatStopped,
         "CAN heartbeat stopped: none from host-b/can0 for 500 ms"},
        {"requests unanswered", false, true, Event::RequestsUnanswered,
         "requests unanswered on the CAN bus for 500 ms"},
        {"message bus silent", false, false, Event::NoProof, "no heartbeat from host-b/can0 for 500 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Member me{ME, 100, false, true};
        Election e(me, 0);
        Member b{B, 100, true, true};
        b.sender = "participant of B";
        redundancy::CanHeartbeat h;
        h.priority = 100;
        h.digest = redundancy::can_heartbeat_digest(B);
        for (int64_t t = 0; t <= 1000000; t += 100000) {
            e.heartbeat(b, t);
            if (c.can_beats) e.can_heartbeat(h, t);
            e.tick(t);
        }
        if (c.request) e.request(true, 1000000);
        for (int64_t t = 1100000; t < 1500000; t += 100000) ASSERT_EQ(e.tick(t).kind, Event::None);
        Event got = e.tick(1500000);
        EXPECT_EQ(got.kind, Event::TakeOver);
        EXPECT_EQ(got.proof, c.proof);
        EXPECT_EQ(got.why, c.why);
    }
}
