// The election's state machine (see redundancy.h for the rules).
#include "redundancy.h"

#include <stdio.h>

#include <functional>

namespace redundancy {

namespace {

std::string ms(int64_t us) { return std::to_string(us / 1000) + " ms"; }

Event event(Event::Kind kind, std::string why = "", std::string active = "") {
    Event e;
    e.kind = kind;
    e.why = std::move(why);
    e.active = std::move(active);
    return e;
}

}  // namespace

bool ranks_before(const Member& a, const Member& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.key < b.key;
}

std::string label(const std::string& key) { return key.substr(0, key.rfind('#')); }

Election::Election(Member self, int64_t now)
    : self_(std::move(self)), listen_until_(now + LISTEN_US) {
    self_.active = false;
}

Member Election::self() const {
    Member m = self_;
    m.active = role_ == Role::Active;
    m.listening = role_ == Role::Standby && rejoining_;
    if (!m.active) m.pending = false;
    return m;
}

bool Election::unanswered(int64_t now) const {
    if (role_ != Role::Standby || unanswered_since_ < 0 || now - unanswered_since_ < SILENCE_US)
        return false;
    if (can_present(now) && can_beat_pending_) return false;  // said on CAN
    auto a = peers_.find(active_);
    return a == peers_.end() || !a->second.m.pending;  // a pending request is no unanswered one
}

void Election::listen_again(int64_t now) {
    if (!active_.empty()) {
        lost_ = "no heartbeat from " + label(active_) + " after a pause";
        loss_ = Loss::Paused;
    }
    listen_until_ = now + LISTEN_US;
    last_tick_ = now;
    peers_.clear();
    active_.clear();
    handed_over_ = false;
    rejoining_ = true;
    unanswered_since_ = -1;
    last_can_beat_ = -1;  // what the CAN heartbeat showed before is stale too
}

Event Election::stand_down(const std::string& why) {
    role_ = Role::Standby;
    lease_until_ = 0;
    rivals_.clear();
    unanswered_since_ = -1;
    return event(Event::StandDown, why);
}

// An active whose lease ran out before it was renewed cannot know whether a
// standby took over meanwhile: it stands down and listens again.
Event Election::expire_lease(int64_t now) {
    if (role_ != Role::Active || now < lease_until_) return {};
    int64_t late = now - (lease_until_ - LEASE_US);
    int64_t lapsed = now - lease_until_;
    listen_again(now);
    Event e = stand_down("lease expired: no heartbeat sent for " + ms(late));
    e.lapse = true;
    e.lapsed_us = lapsed;
    return e;
}

Event Election::decide(int64_t now) {
    if (role_ == Role::Active || left_ || !self_.usable) return {};
    // Requests nobody answers outweigh what the heartbeats say.
    const bool unheard = unanswered(now);
    const int64_t unheard_since = unanswered_since_;
    if (unheard) {
        lost_ = "requests unanswered on the CAN bus for " + ms(now - unanswered_since_);
        loss_ = Loss::Unanswered;
    } else {
        if (now < listen_until_ || !active_.empty()) return {};
        if (!handed_over_ && replies_seen(now)) return {};
        if (!handed_over_ && can_present(now)) return {};  // the active's CAN heartbeat
        if (awaits_can_verdict()) return {};
    }
    for (const auto& [key, p] : peers_) {
        if (key == active_ || p.m.active || p.m.listening) continue;
        if (p.m.usable && ranks_before(p.m, self_)) return {};
    }
    Event stopped;
    unseated_.clear();
    if (unheard) {
        unseated_ = !active_.empty() ? active_ : can_present(now) ? can_beat_key_ : "";
    } else if (!handed_over_) {
        can_heartbeat_stopped(now, &stopped);
    }
    last_can_beat_ = -1;
    role_ = Role::Active;
    lease_until_ = now + LEASE_US;
    handed_over_ = false;
    rejoining_ = false;
    unanswered_since_ = -1;
    if (stopped.kind == Event::TakeOver) {
        lost_.clear();
        loss_ = Loss::None;
        return stopped;
    }
    if (lost_.empty()) return event(Event::Active);
    std::string why = lost_;
    lost_.clear();
    Event e = event(Event::TakeOver, why);
    e.loss = loss_;
    loss_ = Loss::None;
    e.notes_heard =
        unheard && active_heard_ >= 0 && active_heard_ >= unheard_since - NOTES_HEARD_US;
    return e;
}

Event Election::tick(int64_t now) {
    Event e = expire_lease(now);
    // A standby whose own ticks stopped for longer than a lease was paused:
    // what it knew of the others is stale.
    if (e.kind == Event::None && role_ == Role::Standby && last_tick_ >= 0 &&
        now - last_tick_ > LEASE_US) {
        listen_again(now);
    }
    last_tick_ = now;
    if (e.kind != Event::None) return e;

    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.heard <= SILENCE_US) {
            ++it;
            continue;
        }
        if (it->first == active_) {
            lost_ = "no heartbeat from " + label(active_) + " for " + ms(now - it->second.heard);
            loss_ = Loss::Silent;
            active_.clear();
            handed_over_ = false;
        }
        it = peers_.erase(it);
    }
    if (role_ == Role::Active) return {};
    if (now >= listen_until_ && !active_.empty()) rejoining_ = false;
    return decide(now);
}

Event Election::heartbeat_sent(int64_t before, int64_t now) {
    Event e = expire_lease(now);
    if (e.kind != Event::None || role_ != Role::Active) return e;
    if (lease_until_ < before + LEASE_US) lease_until_ = before + LEASE_US;
    return {};
}

Event Election::foreign(const std::string& key, const std::string& sender, bool bind) {
    auto it = owners_.find(key);
    if (it == owners_.end()) {
        if (bind) owners_[key] = sender;
        return {};
    }
    if (it->second == sender) return {};
    Event e = event(Event::Ignored, key);
    e.sender = sender;
    return e;
}

void Election::remember(const std::string& key, int64_t now) {
    heard_[key] = now;
    if (known_.size() <= MAX_KNOWN) return;
    const std::string* oldest = nullptr;
    int64_t at = 0;
    for (const auto& [k, t] : heard_) {
        if (k == key || k == active_ || k == unseated_) continue;
        if (oldest == nullptr || t < at) {
            oldest = &k;
            at = t;
        }
    }
    if (oldest == nullptr) return;
    const std::string gone = *oldest;
    known_.erase(gone);
    owners_.erase(gone);
    peers_.erase(gone);
    rivals_.erase(gone);
    named_.erase(gone);
    heard_.erase(gone);
}

Event Election::heartbeat(const Member& m, int64_t now) {
    if (m.key == self_.key) return {};
    Event ignored = foreign(m.key, m.sender, true);
    if (ignored.kind != Event::None) return ignored;
    Event e = expire_lease(now);
    peers_[m.key] = Peer{m, now};
    known_[m.key] = m;
    remember(m.key, now);
    if (m.active) active_heard_ = now;
    if (e.kind != Event::None) {
        if (m.active) active_ = m.key;
        return e;
    }
    if (m.active) {
        if (role_ == Role::Active) {
            // Two actives: the one later in the order yields, once replies
            // of another gateway on CAN show the two share a bus.
            if (replies_seen(now)) {
                if (!ranks_before(m, self_)) return {};
                active_ = m.key;
                lost_.clear();
                loss_ = Loss::None;
                return stand_down("another active, " + label(m.key) + ", ranks first");
            }
            auto r = rivals_.emplace(m.key, now).first;
            if (!named_[m.key] && last_request_ >= r->second + WITNESS_US) {
                named_[m.key] = true;  // it claims, this one answers, nothing of it on CAN
                return event(Event::OtherBus, "", label(m.key));
            }
            return {};
        }
        if (active_ == m.key) return decide(now);
        active_ = m.key;
        lost_.clear();
        loss_ = Loss::None;
        handed_over_ = false;
        rejoining_ = false;
        return event(Event::Standby, "", label(m.key));
    }
    if (m.key == active_) {
        active_.clear();
        lost_ = label(m.key) + " stood down";
        loss_ = Loss::StoodDown;
        handed_over_ = true;
        return decide(now);
    }
    return {};
}

Event Election::leaving(const std::string& key, const std::string& sender, int64_t now) {
    if (key == self_.key) return {};
    Event ignored = foreign(key, sender, false);
    if (ignored.kind != Event::None) return ignored;
    Event e = expire_lease(now);
    if (e.kind != Event::None) return e;
    peers_.erase(key);
    if (key != active_) return decide(now);
    active_.clear();
    lost_ = label(key) + " handed over";
    loss_ = Loss::HandedOver;
    handed_over_ = true;
    // A hand-over is explicit: the first standby takes over even while it
    // is still listening after its own start.
    listen_until_ = now;
    return decide(now);
}

void Election::listen_at_least(int64_t now, int64_t us) {
    if (role_ == Role::Active || !active_.empty()) return;
    if (listen_until_ < now + us) listen_until_ = now + us;
}

void Election::joined(int64_t now) { listen_at_least(now, JOIN_LISTEN_US); }

void Election::discovered(int64_t now) { listen_at_least(now, LISTEN_US); }

Event Election::request(bool answerable, int64_t now) {
    last_request_ = now;
    Event e = expire_lease(now);
    // An active never sees its own replies: only a standby waits for one.
    if (role_ == Role::Standby && answerable && unanswered_since_ < 0) unanswered_since_ = now;
    return e;
}

Event Election::witness(int64_t now) {
    last_witness_ = now;
    unanswered_since_ = -1;
    rivals_.clear();
    unseated_.clear();  // replies show: rank counts again
    Event e = expire_lease(now);
    if (e.kind != Event::None || role_ != Role::Active) return e;
    // Another gateway answers on the CAN bus while this one is active: the
    // message bus between them is cut, or they have not heard each other
    // yet. The one later in the order of every member ever heard yields; both
    // sides apply the same order.
    for (const auto& [key, m] : known_) {
        if (ranks_before(m, self_)) {
            return stand_down("replies of another gateway on the CAN bus; " + label(key) +
                              " ranks first");
        }
    }
    if (!known_.empty()) return {};  // the other one knows this one ranks first
    // A gateway never heard of (the two came up on either side of a cut
    // message bus): both stand down and listen again, each for a time of its
    // own key; the first to claim is the witness that keeps the other standby.
    listen_again(now);
    listen_until_ += static_cast<int64_t>(std::hash<std::string>{}(self_.key) % 1000) * 1000;
    return stand_down("replies of an unknown gateway on the CAN bus");
}

Event Election::usable(bool ok, int64_t now) {
    if (ok == self_.usable) return {};
    self_.usable = ok;
    if (!ok && role_ == Role::Active) return stand_down("CAN interface down");
    return decide(now);
}

// The CAN heartbeat.

std::string Election::member_of(uint32_t digest) const {
    if (digest == digest_) return "";  // not this one's: it never reads its own frames
    for (const auto& [key, m] : known_) {
        if (can_heartbeat_digest(key) == digest) return key;
    }
    return "";
}

void Election::can_heartbeat_stopped(int64_t now, Event* e) const {
    if (last_can_beat_ < 0 || now - last_can_beat_ >= CAN_PROOF_US) return;
    std::string whose = can_beat_key_.empty() ? "a gateway" : label(can_beat_key_);
    *e = event(Event::TakeOver,
               "CAN heartbeat stopped: none from " + whose + " for " + ms(now - last_can_beat_));
    e->loss = Loss::CanHeartbeat;
    e->notes_heard = active_heard_ >= 0 && active_heard_ >= last_can_beat_ - NOTES_HEARD_US;
}

bool Election::can_heartbeat_out(int64_t now, CanHeartbeat* out) {
    if (!may_transmit(now)) return false;
    out->priority = self_.priority;
    out->pending = self_.pending;
    out->digest = digest_;
    out->seq = can_seq_++;
    return true;
}

Event Election::can_heartbeat(const CanHeartbeat& h, int64_t now) {
    const std::string key = member_of(h.digest);
    if (key.empty() && !known_.empty()) {
        // Not a member's: another node writing on the identifier, or one the
        // message bus has not introduced yet. Named once; it steers nothing.
        if (strays_.size() >= MAX_STRAYS || !strays_.insert(h.digest).second)
            return expire_lease(now);
        char what[64];
        snprintf(what, sizeof what, "digest 0x%x, priority %u", static_cast<unsigned>(h.digest),
                 static_cast<unsigned>(h.priority));
        Event e = expire_lease(now);
        return e.kind != Event::None ? e : event(Event::StrayCanHeartbeat, what);
    }
    last_can_beat_ = now;
    can_beat_key_ = key;
    can_beat_pending_ = h.pending;
    Event e = expire_lease(now);
    if (e.kind != Event::None || role_ != Role::Active || key.empty()) return e;
    // Another active on this CAN bus: the later in the order yields, unless
    // this one took over from it for requests it left unanswered.
    if (key == unseated_) return {};
    Member m = known_.at(key);
    m.priority = h.priority;
    if (!ranks_before(m, self_)) return {};
    if (peers_.count(key) != 0) active_ = key;
    lost_.clear();
    return stand_down("CAN heartbeat of another active, " + label(key) + ", which ranks first");
}

// An active gone silent while requests read on CAN wait for a reply: the
// CAN bus decides within SILENCE_US of the first of them (requests
// unanswered: the old active is gone, and what it left is replayed; a reply:
// it lives behind a cut message bus).
bool Election::awaits_can_verdict() const {
    return loss_ == Loss::Silent && !handed_over_ && unanswered_since_ >= 0;
}

bool Election::bound_to(const std::string& key, const std::string& sender) const {
    auto it = owners_.find(key);
    return it != owners_.end() && it->second == sender;
}

void Election::leave() {
    left_ = true;
    role_ = Role::Standby;
    lease_until_ = 0;
}

}  // namespace redundancy
