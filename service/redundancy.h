// Active/standby election of the gateways of one bus name on one CAN bus: a
// pure state machine. It reads no clock and does no I/O: every input carries
// the monotonic time in microseconds, and every input returns what changed,
// for the caller to log. Not thread-safe: the caller serialises the calls.
//
// Members announce themselves by heartbeats (every HEARTBEAT_US) saying key,
// priority, role and whether their CAN interface is usable. The order of
// members is: higher priority first, then the smaller key (a stable rule:
// "<host>/<interface>#<pid>").
//
// Rules:
// - Start, and a resume after the clock jumped (a pause): listen for
//   LISTEN_US before claiming; an active heard meanwhile makes this one a
//   standby. An existing active is never pre-empted, whatever its priority.
//   The first listening lasts JOIN_LISTEN_US from joining the message bus,
//   which covers a discovery that missed its first exchange and waits for
//   the next announcement. A member discovered before its first heartbeat
//   came makes a standby that knows of no active listen LISTEN_US again from
//   then: its heartbeats are on their way.
// - A standby takes over when no live active is known and it is the first
//   of the live, usable members that are not active. An active is live while
//   its heartbeats come (SILENCE_US at most between them). One that went
//   silent is taken over only when the CAN bus shows no replies of another
//   gateway for WITNESS_US either (a cut message bus with a live active
//   behind it), and, while requests read on CAN since the last reply wait
//   for one, only once the CAN bus has judged them (unanswered, below: at
//   most SILENCE_US after the first); one that stood down or left is taken
//   over at once. A takeover says why the last active was lost
//   (Event::loss): what it may replay follows from that (takeover_replay.h).
// - An active may transmit only within its lease: LEASE_US after the clock
//   reading that preceded its last heartbeat, shorter than any standby's
//   SILENCE_US. The lease is renewed once that heartbeat has gone out
//   (heartbeat_sent), never before: a heartbeat held up between the tick and
//   its write renews nothing meanwhile. A lease that ran out before renewal
//   (the process was paused or starved) makes it a standby that listens
//   again, and the event says how long the gate had been shut.
// - The CAN bus is the judge. A telemetry request read on CAN and left
//   without a reply for SILENCE_US makes the first usable standby take over,
//   whatever the heartbeats say ("requests unanswered on the CAN bus"),
//   unless the active says in its heartbeats that a request waits for a
//   snapshot (pending), or this standby holds no snapshot either (no reply
//   is due). An active yields to another active only while replies of
//   another gateway are seen on CAN (within WITNESS_US): proof that the two
//   share one bus. An active whose replies never appear while this one
//   answers requests is on another bus, or no gateway: it is named once
//   (Event::OtherBus) and this one stays active.
// - A member listening again after a pause or a stand-down says so in its
//   heartbeats (listening) and blocks no lower-ranked member from taking over.
// - At most MAX_KNOWN members are remembered: a member that restarts comes
//   back under a new key, and the least recently heard is forgotten first
//   (never the live active), its key free to be bound again.
// - A key belongs to the participant that first sent a heartbeat of it (the
//   sender the message bus gives each message): a heartbeat or hand-over of
//   that key from any other participant is ignored (Event::Ignored), so that
//   no peer can speak for a member by writing its key.
// - Two actives (heard on the message bus, or another gateway's replies seen
//   on the CAN bus by an active): the one later in the order stands down. An
//   active that sees replies on CAN and has never heard of any member stands
//   down and listens again for LISTEN_US plus up to 1 s chosen by its key, so
//   that of two strangers one claims first and the other sees its replies.
//
// The CAN heartbeat (can_heartbeat.h; only where the operator chose an
// identifier for it): the active writes one frame every HEARTBEAT_US while it
// may transmit (can_heartbeat_out), saying its priority, its key's digest and whether a request
// waits in it for a snapshot. It is the active's presence on the CAN bus,
// with no request traffic needed:
// - A frame whose digest is that of a member ever heard counts as that
//   member's presence. So does any frame while no member was ever heard (a
//   gateway started behind a cut message bus); otherwise a digest of no
//   known member (another node writing on the identifier by mistake, or a
//   member the message bus has not introduced) is named once
//   (Event::StrayCanHeartbeat) and changes nothing.
// - A standby takes over from no silent active while a presence is seen
//   (within SILENCE_US): the pair stays single-active through a cut message
//   bus. Once the presence stops, a standby that knows no live active takes
//   over ("CAN heartbeat stopped": CAN proof, Loss::CanHeartbeat). A presence that
//   stopped more than CAN_PROOF_US before the claim proves nothing any more.
// - A presence that says pending counts as the heartbeats' pending: its
//   requests are no unanswered ones.
// - An active that sees another member's presence (the two share one bus)
//   stands down when that member ranks first, unless this one took over from
//   it for requests it left unanswered: that one outranks nobody until its
//   replies are seen (witness). An unknown digest never unseats an active.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "can_heartbeat.h"

namespace redundancy {

constexpr int64_t HEARTBEAT_US = 100000;  // heartbeat period
constexpr int64_t SILENCE_US = 450000;    // an active unheard this long is gone
constexpr int64_t LEASE_US = 400000;      // an active's right to transmit after a heartbeat
constexpr int64_t LISTEN_US = 1000000;    // listening before a claim
// Listening after joining the bus: two of the bus's participant announcement
// periods (a third of its 3 s lease), so that a peer whose first discovery
// exchange was lost is found by its next announcement, with time to match.
constexpr int64_t JOIN_LISTEN_US = 2000000;
constexpr int64_t WITNESS_US =
    450000;  // another gateway's reply seen this recently: its active lives
// A CAN heartbeat that stopped longer ago than this before a claim stopped
// for another reason than the active's end (two join listenings).
constexpr int64_t CAN_PROOF_US = JOIN_LISTEN_US;
constexpr size_t MAX_STRAYS = 64;
// Members remembered (their key, its sender, their rank for the CAN
// witness), at most: a member that restarts comes back under a new key, so
// the least recently heard is forgotten first.
constexpr size_t MAX_KNOWN = 64;
// An active heard on the message bus this shortly before the CAN bus showed
// its end was on the bus until then (two heartbeat periods).
constexpr int64_t NOTES_HEARD_US = 2 * HEARTBEAT_US;  // digests of no member named, at most

enum class Role { Standby, Active };

// Why the last active was lost, for what a takeover may replay
// (takeover_replay.h): only a reason that the CAN bus proves allows it.
enum class Loss {
    None,
    Silent,        // its heartbeats stopped (the message bus may be cut)
    Unanswered,    // requests read on CAN were left unanswered (the CAN bus shows it gone)
    StoodDown,     // it said it stood down
    HandedOver,    // it left with a hand-over
    Paused,        // this member was paused and knows nothing of it
    CanHeartbeat,  // its heartbeat frames on CAN stopped (the CAN bus shows it gone)
};

// What one member says of itself in a heartbeat.
struct Member {
    std::string key;         // "<host>/<interface>#<pid>": unique in the group
    uint8_t priority = 0;    // 1-255, higher first
    bool active = false;     // it holds the active role now
    bool usable = true;      // its CAN interface is up
    std::string sender{};    // the participant that wrote this heartbeat (trelvo::Message::sender)
    bool pending = false;    // a request waits in it for a snapshot (an active's)
    bool listening = false;  // listening again after a pause or a stand-down (a standby's)
};

// True when a comes before b in the order (priority, then key).
bool ranks_before(const Member& a, const Member& b);
// A member's key without its "#<pid>" tail: "<host>/<interface>".
std::string label(const std::string& key);

// What an input changed.
struct Event {
    enum Kind {
        None,
        Active,     // became active with no active known before (first claim)
        Standby,    // a standby that now knows who is active (in `active`)
        TakeOver,   // became active in place of a known active (`why`)
        StandDown,  // was active, is a standby now (`why`)
        Ignored,    // a message for a key that another participant owns (`why`: the key, `sender`)
        OtherBus,  // another active whose replies never appear here (`active`: its label), once per key
        StrayCanHeartbeat,  // a CAN heartbeat of no known member (`why`: its digest and priority), once per digest
    };
    Kind kind = None;
    std::string why;     // TakeOver, StandDown: the reason, for the log
    std::string active;  // Standby: the active's label
    std::string sender;  // Ignored: who sent it
    // StandDown of a lease that ran out (its transmit lease lapsed), and how
    // long the gate had been shut when this input found it.
    bool lapse = false;
    int64_t lapsed_us = 0;
    Loss loss = Loss::None;  // TakeOver: why the last active was lost
    // TakeOver with CAN proof (Unanswered, CanHeartbeat): an active was heard
    // on the message bus within NOTES_HEARD_US of the CAN bus's first sign
    // of its end, so its notes of what it forwarded came (false after a cut).
    bool notes_heard = false;
};

class Election {
public:
    Election(Member self, int64_t now);

    // Every HEARTBEAT_US, just before this member's heartbeat is sent: checks
    // the lease, forgets silent members, claims when it may.
    Event tick(int64_t now);
    // This member's heartbeat went out, after the clock reading `before`: an
    // active's lease runs to before + LEASE_US from now (a later renewal is
    // kept), unless it had already run out by `now` (a lapse).
    Event heartbeat_sent(int64_t before, int64_t now);
    // Another member's heartbeat (one's own is ignored).
    Event heartbeat(const Member& m, int64_t now);
    // Another member's hand-over, written by sender: it has stopped
    // transmitting and leaves.
    Event leaving(const std::string& key, const std::string& sender, int64_t now);
    // This member joined the message bus: it listens JOIN_LISTEN_US from now.
    void joined(int64_t now);
    // Another member's election messages can reach this one from now on (its
    // writer was matched); its first heartbeat is on its way.
    void discovered(int64_t now);
    // A reply of another gateway seen on the CAN bus.
    Event witness(int64_t now);
    // A telemetry request read on the CAN bus; answerable: this member holds
    // a snapshot (else no reply is due from anyone it could replace).
    Event request(bool answerable, int64_t now);
    // Whether a request of this member waits for a snapshot (for its heartbeat).
    void pending(bool waiting) { self_.pending = waiting; }
    // Whether this member's CAN interface is usable; an active whose
    // interface went down stands down.
    Event usable(bool ok, int64_t now);
    // This member stops transmitting and leaves (before its hand-over is sent).
    void leave();
    // Whether key's heartbeats came from sender (the first that sent them):
    // a hand-over or a note of key from it is to be believed.
    bool bound_to(const std::string& key, const std::string& sender) const;
    // Members remembered now (MAX_KNOWN at most).
    size_t known_members() const { return known_.size(); }

    // A CAN heartbeat frame read on the CAN bus (never one's own: the kernel
    // does not hand a socket its own frames).
    Event can_heartbeat(const CanHeartbeat& h, int64_t now);
    // This member's CAN heartbeat to write now, with the next sequence
    // number; false (no frame) unless it may transmit at now.
    bool can_heartbeat_out(int64_t now, CanHeartbeat* out);

    bool may_transmit(int64_t now) const { return role_ == Role::Active && now < lease_until_; }
    Role role() const { return role_; }
    // This member as its heartbeat describes it.
    Member self() const;
    int64_t lease_until() const { return lease_until_; }

private:
    struct Peer {
        Member m;
        int64_t heard = 0;  // when its last heartbeat arrived
    };
    Event expire_lease(int64_t now);
    Event decide(int64_t now);
    Event stand_down(const std::string& why);
    // An Ignored event when key belongs to another participant than sender;
    // binds an unknown key to sender when bind is set.
    Event foreign(const std::string& key, const std::string& sender, bool bind);
    void listen_again(int64_t now);
    // Whether a reply of another gateway was seen within WITNESS_US.
    bool replies_seen(int64_t now) const {
        return last_witness_ >= 0 && now - last_witness_ < WITNESS_US;
    }
    // Requests read on CAN have waited SILENCE_US for a reply that is due.
    bool unanswered(int64_t now) const;
    // A silent active is not taken over yet: requests read on CAN wait for
    // a reply, and their silence time decides.
    bool awaits_can_verdict() const;
    // A standby that knows of no active listens at least us from now.
    void listen_at_least(int64_t now, int64_t us);

    Member self_;
    Role role_ = Role::Standby;
    int64_t lease_until_ = 0;
    int64_t listen_until_;
    int64_t last_tick_ = -1;
    int64_t last_witness_ = -1;
    std::map<std::string, Peer> peers_;  // live members, by key
    std::map<std::string, Member>
        known_;  // every member heard (for the CAN witness), MAX_KNOWN at most
    std::map<std::string, std::string>
        owners_;                            // key: the participant that sent its first heartbeat
    std::map<std::string, int64_t> heard_;  // key of known_: its last heartbeat
    // After a heartbeat of key: forgets the least recently heard member
    // beyond MAX_KNOWN (never key, the live active or one it unseated).
    void remember(const std::string& key, int64_t now);
    int64_t unanswered_since_ = -1;  // the first request read since the last reply seen, -1: none
    int64_t last_request_ = -1;      // the last request read on CAN
    std::map<std::string, int64_t> rivals_;  // another active heard while this one is active, since
    std::map<std::string, bool> named_;      // rivals named as not on this CAN bus
    bool rejoining_ = false;                 // listening again after a pause or a stand-down
    std::string active_;                     // key of the live active, "" when none
    std::string lost_;                       // why the last active was lost, "" if none was
    Loss loss_ = Loss::None;                 // the same, for a takeover's replay
    int64_t active_heard_ = -1;              // the last heartbeat of another member saying active
    bool handed_over_ = false;               // the last active stood down or left itself
    bool left_ = false;

    // The CAN heartbeat (can_heartbeat).
    // A presence seen within SILENCE_US.
    bool can_present(int64_t now) const {
        return last_can_beat_ >= 0 && now - last_can_beat_ < SILENCE_US;
    }
    // The key of a member ever heard whose digest is digest, "" for none.
    std::string member_of(uint32_t digest) const;
    // A claim after a presence stopped: its reason and proof in *e.
    void can_heartbeat_stopped(int64_t now, Event* e) const;
    uint32_t digest_ = can_heartbeat_digest(self_.key);  // this member's key's
    int64_t last_can_beat_ = -1;  // the last presence, -1: none since the last claim or listening
    std::string can_beat_key_;    // whose ("" when no member was ever heard)
    bool can_beat_pending_ = false;  // it said a request waits in it
    std::string unseated_;       // taken over for requests it left unanswered, until replies show
    std::set<uint32_t> strays_;  // digests of no member, named once
    uint16_t can_seq_ = 0;       // the next frame's sequence number
};

}  // namespace redundancy
