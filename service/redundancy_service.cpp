// Active/standby redundancy around the election (redundancy.h): the
// MEBRIK_REDUNDANCY setting, the heartbeat thread, the election's bus
// messages, the CAN witness, the transmit gate, the role's log lines and
// the heartbeat on CAN (MEBRIK_REDUNDANCY_CAN_ID).
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bus_port.h"
#include "can_context.h"
#include "can_heartbeat.h"
#include "log_escape.h"
#include "redundancy.h"
#include "setting_values.h"
#include "takeover_replay.h"
#include "trelvo/setting.h"

namespace {

using redundancy::CanHeartbeat;
using redundancy::Election;
using redundancy::Event;
using redundancy::Member;

constexpr int64_t NAMESAKE_GRACE_US =
    2000000;                       // a namesake that sends no heartbeat by then is none of ours
constexpr size_t MAX_WARNED = 64;  // senders of ignored election messages named in a line

struct State {
    std::atomic<bool> enabled{false};    // MEBRIK_REDUNDANCY was given; never cleared
    std::mutex mutex;                    // guards election and the namesake fields
    std::unique_ptr<Election> election;  // null: redundancy is off
    uint8_t priority = 0;
    std::string key;  // this member's key
    // The transmit gate, copied out of the election after every input.
    std::atomic<bool> active{false};
    std::atomic<int64_t> lease_until{0};
    // Atomic counts for the metrics, raised as the role's lines are written.
    std::atomic<uint64_t> takeovers{0};
    std::atomic<uint64_t> stand_downs{0};
    std::atomic<bool> leaving{false};  // redundancy_stop has shut the gate for good
    // The heartbeat step (tick, heartbeat, renewal): taken by the listener
    // every period, and by the heartbeat thread when the listener is late.
    std::atomic<bool> started{false};      // redundancy_start has run: the listener may step too
    std::atomic<int64_t> last_renewal{0};  // the clock reading before the last heartbeat written
    std::atomic<uint64_t> lapses{0};       // leases that ran out before renewal
    std::atomic<uint64_t> ignored{
        0};  // election messages ignored (another's key, outside the group)
    // Senders already warned of (each once); at most MAX_WARNED, then no more
    // lines (the count goes on). Guarded by mutex.
    std::set<std::string> warned;
    // The heartbeat thread.
    std::thread thread;
    // Its sleep has a lock of its own: a thread woken late, which must take
    // the lock again before it runs on, never holds the election's.
    std::mutex sleep_mutex;
    std::condition_variable wake;
    bool stopping = false;       // guarded by mutex
    bool stop_sleeping = false;  // guarded by sleep_mutex
    // A namesake found on the bus, judged once NAMESAKE_GRACE_US has passed.
    std::string namesake;
    int64_t namesake_at = -1;
    bool announced_active = false;  // the role last announced (heartbeat thread only)
    void (*namesake_warn)(const std::string&) = nullptr;
    // The heartbeat on CAN: its identifier, set before the listener starts
    // and never written after (can_heartbeat_on false: none).
    bool can_heartbeat_on = false;
    canid_t can_heartbeat_id = 0;
    std::atomic<bool> can_heartbeat_failing{false};  // the last write failed (said once)
    std::atomic<bool> can_heartbeat_malformed{
        false};  // a frame on it that is no heartbeat was named
};
State s;

// The identifier as candump prints it: 3 digits, or 8 for a 29-bit one.
std::string can_heartbeat_id_text() {
    char text[16];
    if (s.can_heartbeat_id & CAN_EFF_FLAG) {
        snprintf(text, sizeof text, "%08X",
                 static_cast<unsigned>(s.can_heartbeat_id & CAN_EFF_MASK));
    } else {
        snprintf(text, sizeof text, "%03X", static_cast<unsigned>(s.can_heartbeat_id));
    }
    return text;
}

void copy_gate_locked() {
    s.active.store(s.election->role() == redundancy::Role::Active);
    s.lease_until.store(s.election->lease_until());
}

// --- A takeover's replay (takeover_replay.h) ---------------------------------
// The store of what was read and not answered or forwarded, the active's
// notes, and the batch a takeover left for the listener to replay.
struct Replay {
    replay::Store store;              // guarded by s.mutex
    replay::Batch due;                // guarded by s.mutex: for the listener
    std::atomic<bool> is_due{false};  // due holds something
    bool noted_any = false;           // guarded by s.mutex: this member noted a control message,
    uint64_t last_noted = 0;          // the last at this position
    uint64_t said_requests = 0;       // guarded by s.mutex: the last takeover's line
    size_t said_controls = 0;
    std::atomic<uint64_t> requests{0};  // answered by a replay
    std::atomic<uint64_t> controls{0};  // forwarded by a replay
};
Replay rp;

// After every input of the election, under its lock: a takeover takes what
// its reason allows from the store, for the listener; any claim starts
// afresh (what was kept is an earlier term's).
void replay_after_locked(const Event& e) {
    if (e.kind == Event::Active) rp.store.clear();
    if (e.kind != Event::TakeOver) return;
    replay::Batch b = rp.store.take(replay::replays(e.loss, e.notes_heard), can_monotonic_us());
    rp.said_requests = b.requests;
    rp.said_controls = b.controls.size();
    if (b.requests == 0 && b.controls.empty()) return;
    rp.due.requests += b.requests;
    for (auto& c : b.controls) rp.due.controls.push_back(std::move(c));
    rp.is_due.store(true);
}

// "position=<n> digest=<16 hex digits>": the text of a note.
void send_note(uint64_t position, const uint8_t* data, uint16_t len) {
    char text[64];
    snprintf(text, sizeof text, "position=%llu digest=%016llx",
             static_cast<unsigned long long>(position),
             static_cast<unsigned long long>(replay::digest(data, len)));
    mebrik_bus_port().publish_election("note", s.key.c_str(), text, false);
}

bool parse_note(const char* text, uint64_t* position, uint64_t* digest) {
    unsigned long long p = 0, d = 0;
    if (sscanf(text, "position=%llu digest=%llx", &p, &d) != 2) return false;
    *position = p;
    *digest = d;
    return true;
}

// The hand-over's tail: the last position this member noted.
std::string noted_text() {
    return rp.noted_any ? " noted=" + std::to_string(rp.last_noted) : std::string(" noted=none");
}

// Counts an ignored election message; true when its sender is to be named
// in a line (the first time, for at most MAX_WARNED senders).
bool ignored_locked(const std::string& sender) {
    s.ignored.fetch_add(1, std::memory_order_relaxed);
    if (s.warned.size() >= MAX_WARNED) return false;
    return s.warned.insert(sender).second;
}

// An ignored election message's line, once per sender; whom: "another
// participant" (the key is another's) or "a participant outside the group".
void report_ignored(const std::string& key, const std::string& sender, const char* whom) {
    bool say;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        say = ignored_locked(sender);
    }
    if (!say) return;
    char shown[256];
    escape_control_chars(key.c_str(), key.size(), shown, sizeof shown);
    LOG_OUT("[WARN] Redundancy: ignored election message for %s from %s", shown, whom);
}

// The role's log lines, written after the election's lock was let go.
void report(const Event& e) {
    switch (e.kind) {
    case Event::None:
        return;
    case Event::Ignored:
        report_ignored(e.why, e.sender, "another participant");
        return;
    case Event::OtherBus:
        LOG_OUT("[WARN] Redundancy: %s claims this group but is not on this CAN bus",
                e.active.c_str());
        return;
    case Event::StrayCanHeartbeat:
        LOG_OUT("[WARN] Redundancy: CAN heartbeat on %s of no known member (%s); ignored",
                can_heartbeat_id_text().c_str(), e.why.c_str());
        return;
    case Event::TakeOver: {
        s.takeovers.fetch_add(1, std::memory_order_relaxed);
        unsigned long long requests = 0, controls = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            requests = rp.said_requests;
            controls = rp.said_controls;
        }
        LOG_OUT(
            "[WARN] Redundancy: taking over as active (%s); answered %llu waiting request(s), "
            "forwarded %llu control message(s)",
            e.why.c_str(), requests, controls);
    }
        [[fallthrough]];
    case Event::Active:
        LOG_OUT("[INFO] Redundancy: active (priority %u)", s.priority);
        return;
    case Event::Standby:
        LOG_OUT("[INFO] Redundancy: standby (priority %u; active: %s)", s.priority,
                e.active.c_str());
        return;
    case Event::StandDown:
        s.stand_downs.fetch_add(1, std::memory_order_relaxed);
        if (e.lapse) {
            s.lapses.fetch_add(1, std::memory_order_relaxed);
            LOG_OUT("[WARN] Redundancy: transmit lease lapsed for %lld ms (heartbeat thread late)",
                    static_cast<long long>(e.lapsed_us / 1000));
        }
        LOG_OUT("[WARN] Redundancy: standing down (%s)", e.why.c_str());
        // A request that waited for a snapshot is the new active's to answer.
        if (can_take_telemetry_pending()) {
            LOG_OUT("[WARN] Redundancy: telemetry request not answered (standing down)");
        }
        return;
    }
}

// One input of the election, f(election, now). The clock is read under the
// lock, just before the input: an input never acts on a time older than an
// input before it, and a lease renewed by a tick counts from a reading taken
// after any request that found the gate shut (so that lapse is seen).
template <class F>
void input(F&& f) {
    Event e;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.election) return;
        e = f(*s.election, can_monotonic_us());
        copy_gate_locked();
        replay_after_locked(e);
    }
    report(e);
}

// The CAN interface can carry frames: up and running (a vxcan whose peer is
// down is up but not running); a stand-in socket always can.
bool interface_usable() {
    if (g_can_ctx.fd < 0) return false;
    const CanLink link = can_device_link(g_can_ctx.fd, g_can_ctx.ifname);
    return link.known ? link.up && link.running : link.stand_in;
}

// "role=active|standby|listening priority=N can=up|down", then " pending=yes"
// when a request waits for a snapshot (a reader that knows only the first
// three reads "listening" as a standby and passes the rest by).
std::string heartbeat_text(const Member& m) {
    char text[80];
    snprintf(text, sizeof text, "role=%s priority=%u can=%s%s",
             m.active      ? "active"
             : m.listening ? "listening"
                           : "standby",
             m.priority, m.usable ? "up" : "down", m.pending ? " pending=yes" : "");
    return text;
}

void send(const char* kind, const Member& m, bool flush) {
    std::string text = heartbeat_text(m);
    mebrik_bus_port().publish_election(kind, m.key.c_str(), text.c_str(), flush);
}

// The active's heartbeat on CAN, after its heartbeat on the message bus
// (so the frame goes out after the clock reading its lease is renewed
// from), and only while the gate is still open. A failure is said once until
// a write goes out again.
void write_can_heartbeat(const CanHeartbeat& beat) {
    if (!redundancy_may_transmit()) return;
    struct can_frame frame = redundancy::can_heartbeat_encode(beat, s.can_heartbeat_id);
    if (can_write_frame(&frame) == sizeof frame) {
        s.can_heartbeat_failing.store(false, std::memory_order_relaxed);
    } else if (!s.can_heartbeat_failing.exchange(true, std::memory_order_relaxed)) {
        mebrik_log_errno("write (CAN heartbeat)");
    }
}

void judge_namesake_locked(int64_t now, std::string* warn) {
    if (s.namesake_at < 0 || now - s.namesake_at < NAMESAKE_GRACE_US) return;
    *warn = s.namesake;
    s.namesake_at = -1;
}

// The heartbeat step: the interface's state, the tick (which finds a lapsed
// lease), the heartbeat, then the lease's renewal from the clock reading just
// before the heartbeat's write. The listener takes it in its passes, every
// HEARTBEAT_US; the heartbeat thread when the listener has not for two
// periods (a long pass, a quiet bus on a listener that waits longer). So the
// lease holds while either thread runs, and the thread that usually writes
// the heartbeats is the one whose frames the gate guards. Both may be in it
// at once: each renewal counts from a heartbeat that was written. The
// listener only tries the election's lock, never waiting for a starved
// thread that holds it. Returns false once the redundancy is stopping.
bool step(bool listener) {
    bool usable = interface_usable();
    bool stored = false, pending = false;
    can_telemetry_state(&stored, &pending);
    Event changed, ticked, renewed;
    Member me;
    CanHeartbeat beat;
    bool beat_due = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        if (!listener) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return true;  // the next pass tries again
        }
        if (s.stopping) return false;
        int64_t now = can_monotonic_us();
        s.election->pending(pending);
        changed = s.election->usable(usable, now);
        replay_after_locked(changed);
        ticked = s.election->tick(now);
        replay_after_locked(ticked);
        me = s.election->self();
        beat_due = s.can_heartbeat_on && s.election->can_heartbeat_out(now, &beat);
        copy_gate_locked();
    }
    report(changed);
    report(ticked);
    int64_t before = can_monotonic_us();
    send("heartbeat", me, false);
    if (beat_due) write_can_heartbeat(beat);
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        if (!listener) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return true;  // renewed by the next step
        }
        renewed = s.election->heartbeat_sent(before, can_monotonic_us());
        copy_gate_locked();
        if (s.last_renewal.load() < before) s.last_renewal.store(before);
    }
    report(renewed);
    return true;
}

// What only the heartbeat thread does, every period: a newly matched election
// writer, the namesake's judgement, the role announced in discovery.
bool housekeeping(size_t* writers) {
    size_t matched = mebrik_bus_port().election_publishers();
    bool active = false;
    std::string warn;
    void (*warner)(const std::string&) = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) return false;
        int64_t now = can_monotonic_us();
        // A new writer is a member whose first heartbeat may still be on
        // its way (its side of the match can come later than ours).
        if (matched > *writers) s.election->discovered(now);
        *writers = matched;
        active = s.election->role() == redundancy::Role::Active;
        judge_namesake_locked(now, &warn);
        warner = s.namesake_warn;
    }
    if (active != s.announced_active &&
        mebrik_bus_port().announce("role", active ? "active" : "standby")) {
        s.announced_active = active;
    }
    if (!warn.empty() && warner != nullptr && mebrik_bus_port().namesake_outside_group())
        warner(warn);
    return true;
}

bool step_due(int64_t periods) {
    return can_monotonic_us() - s.last_renewal.load() >= periods * redundancy::HEARTBEAT_US;
}

void heartbeat_loop() {
    pthread_setname_np(pthread_self(), "mebrik-redund");
    auto next = std::chrono::steady_clock::now();
    size_t writers = 0;  // election writers matched at the last period
    for (;;) {
        if (step_due(2) && !step(false)) return;
        if (!housekeeping(&writers)) return;
        next += std::chrono::microseconds(redundancy::HEARTBEAT_US);
        auto late = std::chrono::steady_clock::now();
        if (next < late) next = late;  // after a pause: the next at once, then the period again
        std::unique_lock<std::mutex> lock(s.sleep_mutex);
        if (s.wake.wait_until(lock, next, [] { return s.stop_sleeping; })) return;
    }
}

// Reads "role=... priority=N can=up|down".
bool parse_heartbeat(const std::string& key, const std::string& text, Member* m) {
    char role[16], can[8];
    unsigned priority = 0;
    if (sscanf(text.c_str(), "role=%15s priority=%u can=%7s", role, &priority, can) != 3)
        return false;
    if (priority < 1 || priority > 255 || key.empty()) return false;
    m->key = key;
    m->priority = static_cast<uint8_t>(priority);
    m->active = strcmp(role, "active") == 0;
    m->listening = strcmp(role, "listening") == 0;
    m->usable = strcmp(can, "up") == 0;
    m->pending = strstr(text.c_str(), " pending=yes") != nullptr;
    return true;
}

}  // namespace

extern "C" bool redundancy_configure(const char* value, const char* ifname) {
    if (value == nullptr) return true;
    uint64_t priority = 0;
    if (trelvo::decimal_parse(value, 255, &priority) != nullptr || priority < 1) {
        mebrik_log_invalid_setting("MEBRIK_REDUNDANCY", value, "not a priority from 1 to 255");
        return false;
    }
    s.priority = static_cast<uint8_t>(priority);
    s.key = std::string(mebrik_host_name()) + "/" + ifname + "#" + std::to_string(getpid());
    Member me;
    me.key = s.key;
    me.priority = s.priority;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.election.reset(new Election(me, can_monotonic_us()));
    copy_gate_locked();
    s.enabled.store(true);
    return true;
}

extern "C" bool redundancy_enabled() { return s.enabled.load(); }

extern "C" bool redundancy_configure_can_id(const char* value) {
    if (value == nullptr) return true;
    canid_t id = 0;
    const char* why = redundancy_can_id_parse(value, s.enabled.load(), g_can_ctx.node_addr, &id);
    if (why != nullptr) {
        mebrik_log_invalid_setting("MEBRIK_REDUNDANCY_CAN_ID", value, why);
        return false;
    }
    s.can_heartbeat_id = id;
    s.can_heartbeat_on = true;
    LOG_OUT("[CONFIG] Redundancy CAN heartbeat: %s", can_heartbeat_id_text().c_str());
    // The kernel's filter is set before the socket is bound (CAN_FILTER is
    // read first): a filter that keeps the group's heartbeats out leaves
    // this gateway blind to them.
    if (!can_filter_accepts(g_can_ctx.rx_filter, g_can_ctx.rx_filter_count, id)) {
        LOG_OUT(
            "[WARN] CAN_FILTER keeps out the redundancy CAN heartbeat (%s): this gateway "
            "cannot see the other members' heartbeats",
            can_heartbeat_id_text().c_str());
    }
    return true;
}

bool redundancy_can_frame(const struct can_frame* frame) {
    if (!s.can_heartbeat_on || frame->can_id != s.can_heartbeat_id) return false;
    CanHeartbeat beat;
    const char* why = redundancy::can_heartbeat_decode(*frame, &beat);
    if (why != nullptr) {
        if (!s.can_heartbeat_malformed.exchange(true, std::memory_order_relaxed)) {
            LOG_OUT(
                "[WARN] Redundancy: frame on the CAN heartbeat's identifier %s is no heartbeat "
                "(%s); "
                "such frames are dropped",
                can_heartbeat_id_text().c_str(), why);
        }
        return true;
    }
    input([&beat](Election& e, int64_t now) { return e.can_heartbeat(beat, now); });
    return true;
}

extern "C" void redundancy_start() {
    if (!redundancy_enabled() || s.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.election->joined(can_monotonic_us());
        s.last_renewal.store(can_monotonic_us() -
                             2 * redundancy::HEARTBEAT_US);  // the first at once
    }
    s.thread = std::thread(heartbeat_loop);
    s.started.store(true);
}

extern "C" void redundancy_stop() {
    Member me;
    bool was_active = false;
    std::string hand_over;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.election) return;
        was_active = s.election->role() == redundancy::Role::Active;
        s.election->leave();
        s.leaving.store(true);
        copy_gate_locked();
        me = s.election->self();
        s.stopping = true;
        // No control message is noted from here on: the next standby
        // replays what it kept after this position (read after the gate shut).
        hand_over = noted_text();
    }
    {
        std::lock_guard<std::mutex> lock(s.sleep_mutex);
        s.stop_sleeping = true;
    }
    s.wake.notify_all();
    if (s.thread.joinable()) s.thread.join();
    // Nothing is transmitted any more: the next standby may take over now.
    std::string text = heartbeat_text(me) + hand_over;
    mebrik_bus_port().publish_election("leaving", me.key.c_str(), text.c_str(), true);
    if (was_active) LOG_OUT("[INFO] Redundancy: handed over");
}

extern "C" mebrik_gate_t redundancy_gate() {
    if (!s.enabled.load()) return MEBRIK_GATE_OPEN;
    if (s.leaving.load()) return MEBRIK_GATE_LEAVING;
    if (!s.active.load()) return MEBRIK_GATE_STANDBY;
    // The lease is read against a fresh clock: a process resumed after a
    // pause finds it expired before its heartbeat thread has run.
    return can_monotonic_us() < s.lease_until.load() ? MEBRIK_GATE_OPEN : MEBRIK_GATE_LAPSED;
}

extern "C" bool redundancy_may_transmit() { return redundancy_gate() == MEBRIK_GATE_OPEN; }

extern "C" const char* redundancy_gate_reason(mebrik_gate_t gate) {
    switch (gate) {
    case MEBRIK_GATE_OPEN:
        return "open";
    case MEBRIK_GATE_STANDBY:
        return "standing down";
    case MEBRIK_GATE_LAPSED:
        return "transmit lease lapsed";
    case MEBRIK_GATE_LEAVING:
        return "gate shut: leaving";
    }
    return "gate shut";
}

extern "C" void redundancy_listener_pass() {
    if (!s.started.load() || !step_due(1)) return;
    step(true);
}

extern "C" mebrik_gate_t redundancy_saw_request(bool answerable) {
    if (!s.enabled.load()) return MEBRIK_GATE_OPEN;
    mebrik_gate_t gate = MEBRIK_GATE_OPEN;
    input([&](Election& e, int64_t now) {
        Event ev = e.request(answerable, now);
        copy_gate_locked();
        gate = redundancy_gate();
        if (gate == MEBRIK_GATE_STANDBY || gate == MEBRIK_GATE_LAPSED) rp.store.request(now);
        if (gate == MEBRIK_GATE_OPEN && rp.due.requests > 0) {
            // This request's answer is the one the waiting requests get.
            rp.requests.fetch_add(rp.due.requests, std::memory_order_relaxed);
            rp.due.requests = 0;
        }
        return ev;
    });
    return gate;
}

extern "C" mebrik_gate_t redundancy_saw_control(const uint8_t* data, uint16_t len) {
    if (!s.enabled.load()) return MEBRIK_GATE_OPEN;
    redundancy_replay();  // what a takeover left goes first
    mebrik_gate_t gate = MEBRIK_GATE_OPEN;
    uint64_t position = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.election) return MEBRIK_GATE_OPEN;
        gate = redundancy_gate();
        const bool keep = gate == MEBRIK_GATE_STANDBY || gate == MEBRIK_GATE_LAPSED;
        position = rp.store.control(data, len, keep, can_monotonic_us());
        if (gate == MEBRIK_GATE_OPEN) {
            rp.noted_any = true;
            rp.last_noted = position;
        }
    }
    if (gate != MEBRIK_GATE_OPEN) return gate;
    send_note(position, data, len);
    // Looked at again once the note is out: a process paused before it
    // (whose standby may have replayed the message meanwhile) forwards nothing.
    return redundancy_gate();
}

extern "C" void redundancy_replay() {
    if (!rp.is_due.load()) return;
    replay::Batch b;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        std::swap(b, rp.due);
        rp.is_due.store(false);
        // Forwarded as the active's own: noted first, so that a standby
        // behind this one does not forward them again.
        if (redundancy_gate() == MEBRIK_GATE_OPEN) {
            for (const auto& c : b.controls) {
                rp.noted_any = true;
                rp.last_noted = c.position;
            }
        }
    }
    if (redundancy_gate() != MEBRIK_GATE_OPEN) return;  // stood down meanwhile: not this one's
    if (b.requests > 0) {
        can_answer_waiting_requests();
        rp.requests.fetch_add(b.requests, std::memory_order_relaxed);
    }
    for (const auto& c : b.controls) {
        const uint16_t len = static_cast<uint16_t>(c.data.size());
        send_note(c.position, c.data.data(), len);
        can_forward_control(c.data.data(), len);
        rp.controls.fetch_add(1, std::memory_order_relaxed);
    }
}

extern "C" void redundancy_saw_reply() {
    if (!s.enabled.load()) return;
    input([](Election& e, int64_t now) {
        rp.store.reply();
        return e.witness(now);
    });
}

extern "C" void redundancy_message(const char* kind, const char* key, const char* text,
                                   const char* sender, bool in_group) {
    if (!s.enabled.load()) return;
    std::string from = sender;
    if (s.key == key) return;  // its own (the bus gives no announcement of one's own participant)
    if (!in_group) {           // only participants that announce this group take part
        report_ignored(key, from, "a participant outside the group");
        return;
    }
    if (strcmp(kind, "leaving") == 0) {
        std::string k = key;
        // " noted=<position>|none" after the heartbeat's fields: the last
        // control message it noted (none: a member that says nothing of it
        // gets no replay of control messages).
        const char* noted = strstr(text, " noted=");
        unsigned long long last = 0;
        const bool says = noted != nullptr;
        const bool none = says && strncmp(noted, " noted=none", 11) == 0;
        const bool at = says && !none && sscanf(noted, " noted=%llu", &last) == 1;
        input([&](Election& e, int64_t now) {
            if (e.bound_to(k, from) && (none || at)) rp.store.handed_over(k, at, last);
            return e.leaving(k, from, now);
        });
        return;
    }
    if (strcmp(kind, "note") == 0) {
        uint64_t position = 0, digest = 0;
        if (!parse_note(text, &position, &digest)) return;
        std::string k = key;
        bool foreign = false;
        input([&](Election& e, int64_t now) {
            // Only a member's own participant speaks for it; whichever
            // member forwarded a message, it is not to be forwarded again.
            if (e.bound_to(k, from)) rp.store.noted(k, position, digest, now);
            else foreign = true;
            return Event{};
        });
        if (foreign) report_ignored(key, from, "another participant");
        return;
    }
    Member m;
    if (strcmp(kind, "heartbeat") != 0 || !parse_heartbeat(key, text, &m)) return;
    m.sender = from;
    input([&](Election& e, int64_t now) { return e.heartbeat(m, now); });
}

extern "C" uint64_t redundancy_ignored_messages() {
    return s.ignored.load(std::memory_order_relaxed);
}

extern "C" uint64_t redundancy_lease_lapses() { return s.lapses.load(std::memory_order_relaxed); }

extern "C" void redundancy_namesake(const char* name, void (*warn)(const std::string&)) {
    int64_t now = can_monotonic_us();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.namesake = name;
    s.namesake_warn = warn;
    if (s.namesake_at < 0) s.namesake_at = now;
}

extern "C" unsigned redundancy_priority() { return s.enabled.load() ? s.priority : 0; }

extern "C" size_t redundancy_status(char* out, size_t size) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.election || size == 0) return 0;
    int n =
        snprintf(out, size, "%s (priority %u), ",
                 s.election->role() == redundancy::Role::Active ? "active" : "standby", s.priority);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

extern "C" void redundancy_figures(redundancy_figures_t* out) {
    out->role = !s.enabled.load() ? 0 : s.active.load() ? 2 : 1;
    out->takeovers = s.takeovers.load(std::memory_order_relaxed);
    out->stand_downs = s.stand_downs.load(std::memory_order_relaxed);
    out->lease_lapses = s.lapses.load(std::memory_order_relaxed);
    out->ignored_messages = s.ignored.load(std::memory_order_relaxed);
    out->replayed_requests = rp.requests.load(std::memory_order_relaxed);
    out->replayed_controls = rp.controls.load(std::memory_order_relaxed);
}
