// The election's state machine (service/redundancy.h) over a table of
// scenarios: each step gives an input at a time and what must follow; then
// the election with the store of what a takeover replays
// (service/takeover_replay.h), over a table of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "redundancy.h"
#include "takeover_replay.h"

using redundancy::Election;
using redundancy::Event;
using redundancy::Member;

namespace {

// "me" is host-a/can0 with priority 100 unless a case says otherwise.
const char* const ME = "host-a/can0#10";
// At equal priority the key strings decide, and "host-0" sorts before "host-a", which sorts before
// "host-b". A case turns the order round through the priority alone: C beating with 50 ranks after
// ME at 100.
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
    Tick,
    Beat,
    Leave,
    Witness,
    CanDown,
    CanUp,
    Discover,
    Join,
    Sent,
    ForgedBeat,
    ForgedLeave,
    BeatPending,
    BeatListening,
    Req,
    ReqNoSnapshot,
    CanBeat,
    CanBeatPending,
    CanBeatStray,
    CanOut
};

struct Step {
    int ms;  // time of the input
    Input input;
    const char* key;   // Beat, Leave: the sender
    int priority;      // Beat
    bool active;       // Beat
    // None for an input that changes nothing. Discover and Join return no event, so their steps
    // can only expect None.
    Event::Kind want;  // what the input must change
    bool transmit;     // may_transmit just after it
};

// The name becomes part of the gtest name, so it must be unique in the table and hold only
// letters, digits and underscores.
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
        if (beat_key != nullptr)
            out.push_back({t, beat, beat_key, beat_priority, beat_active, Event::None, transmit});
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
    // Parts are appended in argument order and not merged by time, so each part must begin no
    // earlier than the one before it ends.
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<Case> kCases = {
    {"AloneClaimsAfterListening", 100,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
    {"HandOverDuringOwnListeningIsTaken",
     100,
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
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           ticks(1100, 1200, true),
           // Paused from 1200 to 4200: the gate is shut before any tick runs.
           {{4200, Witness, nullptr, 0, false, Event::StandDown, false},
            {4210, Beat, B, 100, true, Event::Standby, false}},
           ticks(4300, 6000, false, B, 100, true)})},
    {"PausedActiveAloneReclaimsAfterListening", 200,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{4000, Tick, nullptr, 0, false, Event::StandDown, false}},
           ticks(4100, 4900, false),
           {{5000, Tick, nullptr, 0, false, Event::Active, true}}})},
    {"PausedStandbyListensBeforeClaiming", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           // Paused 1000-4000; B went on and left meanwhile (nothing heard).
           ticks(4000, 4900, false),
           {{5000, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // Two actives yield by rank once replies on CAN show they share a bus.
    {"TwoActivesTheLaterInOrderYields", 100,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, Beat, B, 100, true, Event::None, true},
            {1060, Beat, C, 100, true, Event::None, true},
            {1070, Witness, nullptr, 0, false, Event::StandDown, false}}})},
    {"ActiveSeeingAFirstRankedGatewaysRepliesYields", 100,
     join({ticks(0, 900, false, C, 50, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1100, Witness, nullptr, 0, false, Event::None, true}},
           ticks(1200, 1200, true, B, 100, false),
           {{1300, Witness, nullptr, 0, false, Event::None, true},
            {1310, Beat, C, 200, false, Event::None, true},
            {1400, Witness, nullptr, 0, false, Event::StandDown, false}}})},
    {"ActiveSeeingAStrangersRepliesBacksOff", 100,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           {{1050, Witness, nullptr, 0, false, Event::StandDown, false}},
           // Listening again, and no claim while the other one's replies come.
           ticks(1100, 2000, false),
           {{2050, Witness, nullptr, 0, false, Event::None, false}},
           ticks(2100, 2400, false)})},
    {"NoPreemptionByAHigherPriority", 100,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
           ticks(1100, 3000, true, C, 255, false)})},
    {"InterfaceDownHandsTheRoleOn", 100,
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({{{300, Join, nullptr, 0, false, Event::None, false}},
           ticks(400, 2200, false),
           {{2300, Tick, nullptr, 0, false, Event::Active, true}}})},
    // Discovery came late: the active's heartbeats are on their way when the
    // first listening ends.
    {"ADiscoveredMemberIsAwaitedBeforeClaiming", 100,
     join({ticks(0, 800, false),
           {{850, Discover, nullptr, 0, false, Event::None, false}},
           ticks(900, 1700, false),
           {{1750, Beat, B, 100, true, Event::Standby, false}},
           ticks(1800, 3000, false, B, 100, true)})},
    {"ADiscoveredMemberThatStaysSilentDelaysTheClaimOnce", 100,
     join({ticks(0, 800, false),
           {{850, Discover, nullptr, 0, false, Event::None, false}},
           ticks(900, 1800, false),
           {{1900, Tick, nullptr, 0, false, Event::Active, true}},
           {{1950, Discover, nullptr, 0, false, Event::None, true}},
           ticks(2000, 2500, true)})},
    {"DiscoveryDoesNotDelayATakeOverOfAKnownActive", 100,
     join({{{50, Beat, B, 100, true, Event::Standby, false}},
           ticks(100, 1000, false, B, 100, true),
           {{1050, Discover, nullptr, 0, false, Event::None, false}},
           ticks(1100, 1400, false),
           {{1500, Tick, nullptr, 0, false, Event::TakeOver, true}}})},
    // Election messages bound to their sender: a peer that writes a
    // member's key is ignored, whatever it says.
    {"ForgedActiveOfAMembersKeyIsIgnored", 100,
     join({ticks(0, 900, false, B, 100, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 900, false, B, 100, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 900, false, B, 100, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 900, false, B, 100, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true}},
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
     join({ticks(0, 400, false),
           {{500, CanOut, nullptr, 0, false, Event::None, false}},
           ticks(500, 900, false),
           {{1000, Tick, nullptr, 0, false, Event::Active, true},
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
        case Leave:
            got = e.leaving(s.key, std::string("participant of ") + s.key, now);
            break;
        case ForgedLeave:
            got = e.leaving(s.key, "rogue", now);
            break;
        case Req:
            got = e.request(true, now);
            break;
        case ReqNoSnapshot:
            got = e.request(false, now);
            break;
        case Witness:
            got = e.witness(now);
            break;
        case CanDown:
            got = e.usable(false, now);
            break;
        case CanUp:
            got = e.usable(true, now);
            break;
        case Discover:
            e.discovered(now);
            break;
        case Join:
            e.joined(now);
            break;
        case Sent:
            got = e.heartbeat_sent(now, now);
            break;
        case CanBeat:
        case CanBeatPending:
        case CanBeatStray: {
            redundancy::CanHeartbeat h;
            h.priority = static_cast<uint8_t>(s.priority);
            h.pending = s.input == CanBeatPending;
            h.digest =
                s.input == CanBeatStray ? 0xABCD0123u : redundancy::can_heartbeat_digest(s.key);
            got = e.can_heartbeat(h, now);
            break;
        }
        case CanOut: {
            redundancy::CanHeartbeat h;
            EXPECT_EQ(e.can_heartbeat_out(now, &h), s.transmit)
                << "step " << i << " at " << s.ms << " ms";
            break;
        }
        }
        EXPECT_EQ(got.kind, s.want) << "step " << i << " at " << s.ms << " ms (" << got.why << ")";
        EXPECT_EQ(e.may_transmit(now), s.transmit) << "step " << i << " at " << s.ms << " ms";
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

TEST(Election, OrderIsPriorityThenKey) {
    Member a{"host-a/can0#1", 100, false, true};
    Member b{"host-b/can0#1", 100, false, true};
    // This key sorts last of the three, so only the priority can put it first.
    Member high{"host-z/can0#1", 200, false, true};
    EXPECT_TRUE(redundancy::ranks_before(a, b));
    // The reverse must be false too, or two members could each count themselves first.
    EXPECT_FALSE(redundancy::ranks_before(b, a));
    EXPECT_TRUE(redundancy::ranks_before(high, a));
    // The label is the key without the part from the # on.
    EXPECT_EQ(redundancy::label("host-a/can0#1"), "host-a/can0");
}

TEST(Election, LeavingShutsTheGateForGood) {
    Member me{ME, 100, false, true};
    Election e(me, 0);
    // 1000000 us is the 1000 ms of listening, so this tick claims the role. Without the claim the
    // gate would be shut anyway and the check after leave() would prove nothing.
    e.tick(1000000);
    ASSERT_TRUE(e.may_transmit(1000000));
    e.leave();
    // Only 1 us later, so elapsed time cannot be what shut the gate.
    EXPECT_FALSE(e.may_transmit(1000001));
    // Four seconds on, a member that had merely stood down would have listened and claimed again,
    // as in PausedActiveAloneReclaimsAfterListening; one that left does not.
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
        if (!c.lapse) e.heartbeat_sent(at, at);   // renewed in time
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
        redundancy::Loss loss;
        const char* why;
    } cases[] = {
        {"CAN heartbeat stopped", true, false, redundancy::Loss::CanHeartbeat,
         "CAN heartbeat stopped: none from host-b/can0 for 500 ms"},
        {"requests unanswered", false, true, redundancy::Loss::Unanswered,
         "requests unanswered on the CAN bus for 500 ms"},
        {"message bus silent", false, false, redundancy::Loss::Silent,
         "no heartbeat from host-b/can0 for 500 ms"},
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
        EXPECT_EQ(got.loss, c.loss);
        EXPECT_EQ(got.why, c.why);
    }
}

// Members that restart come back under new keys: the election remembers
// MAX_KNOWN of them, forgetting the least recently heard, but never the live
// active, whose key stays bound to its participant.
TEST(Election, RemembersABoundedNumberOfMembers) {
    Member me{ME, 100, false, true};
    Election e(me, 0);
    Member active{B, 200, true, true};
    active.sender = "participant of B";
    int64_t t = 0;
    e.heartbeat(active, t);
    for (int i = 0; i < 200; i++) {
        t += 1000;
        Member gone{"host-c/can0#" + std::to_string(1000 + i), 50, false, true};
        gone.sender = "participant " + std::to_string(i);
        e.heartbeat(gone, t);
        if (i % 10 == 0) e.heartbeat(active, t);  // the active is heard all along
        ASSERT_LE(e.known_members(), redundancy::MAX_KNOWN);
    }
    EXPECT_EQ(e.known_members(), redundancy::MAX_KNOWN);
    Member forged = active;
    forged.sender = "another participant";
    EXPECT_EQ(e.heartbeat(forged, t + 1000).kind, Event::Ignored);  // still bound
    EXPECT_TRUE(e.bound_to(B, "participant of B"));
    // The first of the restarted members is forgotten, its key free again.
    EXPECT_FALSE(e.bound_to("host-c/can0#1000", "participant 0"));
    EXPECT_TRUE(e.bound_to("host-c/can0#1199", "participant 199"));
}

// --- A takeover's replay (service/takeover_replay.h) --------------------------
// The election and the store together, as the service drives them: "me" is
// a standby beside the active B. Each case ends with what the takeover (the
// first one) replays: why the active was lost, how many requests get the one
// answer, and the control messages (their data's first byte) in order.

namespace {

enum RInput {
    RBeat,         // B's heartbeat, "active"
    RBeatPending,  // the same, saying a request waits for a snapshot
    RTick,         // this member's heartbeat step
    RReq,          // a telemetry request read on CAN (a snapshot is stored)
    RReply,        // B's reply seen on CAN
    RCtrl,         // a control message (4 bytes of n) read on CAN
    RNote,         // B's note of control message n at its position pos
    RForgedNote,   // the same written by another participant than B's
    RLeave,        // B's hand-over; pos: the last position it noted (-1: none)
    RCanBeat,      // B's heartbeat frame on CAN
    RStoodDown,    // B's heartbeat, "standby": it stood down
};

struct RStep {
    int ms;
    RInput input;
    int n = 0;
    int pos = 0;
};

struct RCase {
    const char* name;
    std::vector<RStep> steps;
    redundancy::Loss loss;      // why the takeover came
    uint64_t requests;          // requests answered by its one answer
    std::vector<int> controls;  // control messages forwarded, in order
};

// B's heartbeats every 100 ms from `from` to `to`, with this member's ticks.
std::vector<RStep> beats(int from, int to, RInput beat = RBeat) {
    std::vector<RStep> out;
    for (int t = from; t <= to; t += 100) {
        out.push_back({t, beat});
        out.push_back({t, RTick});
    }
    return out;
}

// This member's ticks alone (B silent).
std::vector<RStep> alone(int from, int to) {
    std::vector<RStep> out;
    for (int t = from; t <= to; t += 100) out.push_back({t, RTick});
    return out;
}

// B's heartbeat frames on CAN every 100 ms from `from` to `to`.
std::vector<RStep> can_beats(int from, int to) {
    std::vector<RStep> out;
    for (int t = from; t <= to; t += 100) out.push_back({t, RCanBeat});
    return out;
}

// B's replies on CAN every 50 ms from `from` to `to`.
std::vector<RStep> replies(int from, int to) {
    std::vector<RStep> out;
    for (int t = from; t <= to; t += 50) out.push_back({t, RReply});
    return out;
}

// A request every 50 ms from `from` to `to`.
std::vector<RStep> requests(int from, int to) {
    std::vector<RStep> out;
    for (int t = from; t <= to; t += 50) out.push_back({t, RReq});
    return out;
}

std::vector<RStep> rjoin(std::vector<std::vector<RStep>> parts) {
    std::vector<RStep> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const RStep& a, const RStep& b) { return a.ms < b.ms; });
    return out;
}

using redundancy::Loss;

const std::vector<RCase> kReplayCases = {
    // Killed at 1000 with requests flowing: its silence is not taken over
    // until the CAN bus has judged the requests (unanswered 450 ms), and the
    // takeover answers those that waited once.
    {"KilledActiveLeavesRequestsThatAreAnsweredOnce",
     rjoin({beats(0, 1000), alone(1100, 1600), requests(1000, 1600), {{1001, RReply}}}),
     Loss::Unanswered,
     9,
     {}},
    // A request the active holds pending is no unanswered one while it says
    // so; once it has answered, nothing is left to answer again.
    {"APendingRequestAnsweredByTheActiveIsNotAnsweredAgain",
     rjoin(
         {beats(0, 1900, RBeatPending), requests(1000, 1300), alone(2000, 2600), {{1950, RReply}}}),
     Loss::Silent,
     0,
     {}},
    // Pending when it was killed: the requests are answered once, by the
    // takeover.
    {"APendingRequestOfAKilledActiveIsAnsweredOnce",
     rjoin({beats(0, 1100, RBeatPending), requests(1000, 1050), alone(1200, 1700)}),
     Loss::Unanswered,
     2,
     {}},
    {"NotedControlMessagesAreNotReplayed",
     rjoin({beats(0, 1000),
            alone(1100, 1600),
            requests(1050, 1600),
            {{900, RCtrl, 1},
             {901, RNote, 1, 1},
             {950, RNote, 2, 2},
             {951, RCtrl, 2},
             {1000, RReply}}}),
     Loss::Unanswered,
     9,
     {}},
    // Control messages without a note, in the order read; of two with the
    // same data, the one noted is the first (the notes come in order).
    {"ControlMessagesWithoutANoteAreReplayedInOrder",
     rjoin({beats(0, 1000),
            alone(1100, 1600),
            requests(1050, 1600),
            {{800, RCtrl, 1},
             {801, RNote, 1, 1},
             {850, RCtrl, 5},
             {851, RNote, 5, 2},
             {900, RCtrl, 5},
             {950, RCtrl, 3},
             {1000, RReply},
             {1100, RCtrl, 2},
             {1200, RCtrl, 4}}}),
     Loss::Unanswered,
     9,
     {5, 3, 2, 4}},
    // The active's positions count from another start: the first note with
    // matching data aligns them, and later notes are matched by position,
    // also one that comes before its message.
    {"PositionsOfTheActiveAreAlignedByTheFirstNote",
     rjoin({beats(0, 1000),
            alone(1100, 1600),
            requests(1050, 1600),
            {{800, RCtrl, 7},
             {801, RNote, 7, 36},
             {850, RCtrl, 7},
             {899, RNote, 8, 38},
             {900, RCtrl, 8},
             {1000, RReply}}}),
     Loss::Unanswered,
     9,
     {7}},
    // Only B's own participant speaks for it.
    {"AForgedNoteSuppressesNothing",
     rjoin({beats(0, 1000),
            alone(1100, 1600),
            requests(1050, 1600),
            {{900, RCtrl, 1}, {901, RForgedNote, 1, 1}, {1000, RReply}}}),
     Loss::Unanswered,
     9,
     {1}},
    // A cut message bus (or a kill with no requests on CAN): nothing proves
    // the active gone, and nothing is replayed; the notes that the cut held
    // back may be of messages it forwarded.
    {"ASilentMessageBusReplaysNothing",
     rjoin({beats(0, 1000), alone(1100, 1600), {{1050, RCtrl, 1}, {1150, RCtrl, 2}}}),
     Loss::Silent,
     0,
     {}},
    // A hand-over says the last position noted: what came after it was read
    // after the gate shut; what came before it without a note (its note
    // still on its way) is not replayed. No request: its last reply may still
    // be on its way on CAN.
    {"AHandOverReplaysWhatCameAfterTheLastNoted",
     rjoin({beats(0, 1000),
            requests(900, 1000),
            {{900, RCtrl, 1},
             {901, RNote, 1, 1},
             {950, RCtrl, 2},
             {1010, RCtrl, 3},
             {1020, RLeave, 0, 2}}}),
     Loss::HandedOver,
     0,
     {3}},
    // Killed behind a message bus cut since 500 (its replies kept this one
    // standby): the requests it left are answered, but what it forwarded
    // during the cut has no note here, so no control message is replayed.
    {"AnActiveKilledBehindACutMessageBusLeavesRequestsOnly",
     rjoin({beats(0, 500),
            alone(600, 1600),
            requests(550, 1600),
            replies(551, 1001),
            {{700, RCtrl, 1}, {1100, RCtrl, 2}}}),
     Loss::Unanswered,
     9,
     {}},
    // Its heartbeat frames on CAN stop with its heartbeats on the message
    // bus (killed, no requests on CAN): what it did not note is replayed.
    {"ACanHeartbeatThatStopsWithTheBusHeartbeatsReplaysWhatWasNotNoted",
     rjoin({beats(0, 1000),
            can_beats(0, 1000),
            alone(1100, 1700),
            {{900, RCtrl, 1}, {901, RNote, 1, 1}, {1050, RCtrl, 2}}}),
     Loss::CanHeartbeat,
     0,
     {2}},
    // The same behind a cut message bus: nothing of what it forwarded during
    // the cut was noted here, so nothing is replayed.
    {"ACanHeartbeatThatStopsBehindACutMessageBusReplaysNoControl",
     rjoin({beats(0, 500),
            can_beats(0, 1000),
            alone(600, 1700),
            {{900, RCtrl, 1}, {1050, RCtrl, 2}}}),
     Loss::CanHeartbeat,
     0,
     {}},
    // Paused past its lease, it stands down when it runs again, and says
    // so: its gate was shut from the lapse on, so the requests read since
    // its last reply and what it did not note are replayed.
    {"AStandDownReplaysWhatTheStoodDownActiveLeft",
     rjoin({beats(0, 1000),
            alone(1100, 1300),
            requests(1050, 1350),
            {{900, RCtrl, 1},
             {901, RNote, 1, 1},
             {1100, RCtrl, 2},
             {1000, RReply},
             {1360, RStoodDown}}}),
     Loss::StoodDown,
     7,
     {2}},
    {"AHandOverOfAnActiveThatNotedNothingReplaysAll",
     rjoin({beats(0, 1000), {{900, RCtrl, 1}, {950, RCtrl, 2}, {1020, RLeave, 0, -1}}}),
     Loss::HandedOver,
     0,
     {1, 2}},
};

class ReplayScenario : public ::testing::TestWithParam<RCase> {};

TEST_P(ReplayScenario, Steps) {
    const RCase& c = GetParam();
    Member me;
    me.key = ME;
    me.priority = 100;
    Election e(me, 0);
    replay::Store store;
    const std::string b_sender = std::string("participant of ") + B;
    bool took = false;
    Loss loss = Loss::None;
    replay::Batch batch;
    auto taken = [&](const Event& ev, int64_t now) {
        if (took || ev.kind != Event::TakeOver) return;
        took = true;
        loss = ev.loss;
        batch = store.take(replay::replays(ev.loss, ev.notes_heard), now);
    };
    for (const RStep& s : c.steps) {
        const int64_t now = s.ms * 1000LL;
        uint8_t data[4] = {uint8_t(s.n), uint8_t(s.n), uint8_t(s.n), uint8_t(s.n)};
        switch (s.input) {
        case RBeat:
        case RBeatPending: {
            Member m{B, 100, true, true, b_sender, s.input == RBeatPending};
            taken(e.heartbeat(m, now), now);
            break;
        }
        case RTick: {
            Event ev = e.tick(now);
            if (e.role() == redundancy::Role::Active) e.heartbeat_sent(now, now);
            taken(ev, now);
            break;
        }
        case RReq:
            e.request(true, now);
            if (!e.may_transmit(now)) store.request(now);
            break;
        case RReply:
            store.reply();
            e.witness(now);
            break;
        case RCtrl:
            store.control(data, sizeof data, !e.may_transmit(now), now);
            break;
        case RNote:
        case RForgedNote: {
            const std::string sender = s.input == RNote ? b_sender : "rogue";
            if (e.bound_to(B, sender))
                store.noted(B, s.pos, replay::digest(data, sizeof data), now);
            break;
        }
        case RStoodDown: {
            Member m{B, 100, false, true, b_sender};
            taken(e.heartbeat(m, now), now);
            break;
        }
        case RCanBeat: {
            redundancy::CanHeartbeat h;
            h.priority = 100;
            h.digest = redundancy::can_heartbeat_digest(B);
            taken(e.can_heartbeat(h, now), now);
            break;
        }
        case RLeave:
            if (e.bound_to(B, b_sender)) store.handed_over(B, s.pos >= 0, s.pos < 0 ? 0 : s.pos);
            taken(e.leaving(B, b_sender, now), now);
            break;
        }
    }
    ASSERT_TRUE(took);
    EXPECT_EQ(static_cast<int>(loss), static_cast<int>(c.loss));
    EXPECT_EQ(batch.requests, c.requests);
    std::vector<int> got;
    for (const auto& ctl : batch.controls) got.push_back(ctl.data.empty() ? -1 : ctl.data[0]);
    EXPECT_EQ(got, c.controls);
    EXPECT_EQ(store.controls_kept() + store.notes_kept() + store.requests_kept(),
              0u);  // empty after
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayScenario, ::testing::ValuesIn(kReplayCases),
                         [](const ::testing::TestParamInfo<RCase>& info) {
                             return info.param.name;
                         });

// The store keeps a second at most, and never more than its bounds, however
// fast the bus: the oldest go first.
TEST(ReplayStore, KeepsASecondWithinItsBounds) {
    replay::Store st;
    uint8_t big[1024] = {};
    int64_t now = 0;
    for (int i = 0; i < 5000; i++, now += 100) {  // 10,000 a second
        big[0] = uint8_t(i);
        st.control(big, (i % 2) ? sizeof big : 4, true, now);
        st.request(now);
        st.noted("k", 100000 + i, uint64_t(i), now);  // notes of messages never read
        EXPECT_LE(st.controls_kept(), replay::MAX_CONTROLS);
        EXPECT_LE(st.notes_kept(), replay::MAX_NOTES);
        EXPECT_LE(st.requests_kept(), replay::MAX_REQUESTS);
    }
    // The data bound: of messages of 1 KiB, at most MAX_BYTES of them.
    EXPECT_LE(st.controls_kept(), replay::MAX_BYTES / 1024 * 2 + 1);
    // A second later nothing is left to replay.
    now += replay::KEEP_US;
    replay::Batch b = st.take(replay::Scope::All, now);
    EXPECT_EQ(b.requests, 0u);
    EXPECT_TRUE(b.controls.empty());
    // What this member forwards itself it does not keep; the positions go on.
    EXPECT_EQ(st.control(big, 4, false, now), 5001u);
    EXPECT_EQ(st.controls_kept(), 0u);
}

}  // namespace
