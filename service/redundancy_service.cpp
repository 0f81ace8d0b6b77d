// Active/standby redundancy around the election (redundancy.h): the
// MEBRIK_REDUNDANCY setting, the heartbeat thread, the election's bus
// messages, the CAN witness, the transmit gate and the role's log lines.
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

#include "can_context.h"
#include "log_escape.h"
#include "redundancy.h"
#include "trelvo/setting.h"

namespace {

using redundancy::Election;
using redundancy::Event;
using redundancy::Member;

constexpr int64_t NAMESAKE_GRACE_US = 2000000;  // a namesake that sends no heartbeat by then is none of ours
constexpr size_t MAX_WARNED = 64;               // senders of ignored election messages named in a line

struct State {
    std::atomic<bool> enabled{false};   // MEBRIK_REDUNDANCY was given; never cleared
    std::mutex mutex;                   // guards election and the namesake fields
    std::unique_ptr<Election> election; // null: redundancy is off
    uint8_t priority = 0;
    std::string key;                    // this member's key
    // The transmit gate, copied out of the election after every input.
    std::atomic<bool> active{false};
    std::atomic<int64_t> lease_until{0};
    // Atomic counts for the metrics, raised as the role's lines are written.
    std::atomic<uint64_t> takeovers{0};
    std::atomic<uint64_t> stand_downs{0};
    std::atomic<bool> leaving{false};   // redundancy_stop has shut the gate for good
    // The heartbeat step (tick, heartbeat, renewal): taken by the listener
    // every period, and by the heartbeat thread when the listener is late.
    std::atomic<bool> started{false};      // redundancy_start has run: the listener may step too
    std::atomic<int64_t> last_renewal{0};  // the clock reading before the last heartbeat written
    std::atomic<uint64_t> lapses{0};    // leases that ran out before renewal
    std::atomic<uint64_t> ignored{0};   // election messages ignored (another's key, outside the group)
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
    bool announced_active = false;      // the role last announced (heartbeat thread only)
    void (*namesake_warn)(const std::string&) = nullptr;
};
State s;

void copy_gate_locked() {
    s.active.store(s.election->role() == redundancy::Role::Active);
    s.lease_until.store(s.election->lease_until());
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
        LOG_OUT("[WARN] Redundancy: %s claims this group but is not on this CAN bus", e.active.c_str());
        return;
    case Event::TakeOver:
        s.takeovers.fetch_add(1, std::memory_order_relaxed);
        LOG_OUT("[WARN] Redundancy: taking over as active (%s)", e.why.c_str());
        [[fallthrough]];
    case Event::Active:
        LOG_OUT("[INFO] Redundancy: active (priority %u)", s.priority);
        return;
    case Event::Standby:
        LOG_OUT("[INFO] Redundancy: standby (priority %u; active: %s)", s.priority, e.active.c_str());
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
             m.active ? "active" : m.listening ? "listening" : "standby", m.priority, m.usable ? "up" : "down",
             m.pending ? " pending=yes" : "");
    return text;
}

void send(const char* kind, const Member& m, bool flush) {
    std::string text = heartbeat_text(m);
    Mebrik_redundancy_Pub(kind, m.key.c_str(), text.c_str(), flush);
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
        ticked = s.election->tick(now);
        me = s.election->self();
        copy_gate_locked();
    }
    report(changed);
    report(ticked);
    int64_t before = can_monotonic_us();
    send("heartbeat", me, false);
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
    size_t matched = Mebrik_redundancy_publishers();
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
    if (active != s.announced_active && Mebrik_announce("role", active ? "active" : "standby")) {
        s.announced_active = active;
    }
    if (!warn.empty() && warner != nullptr && Mebrik_namesake_outside_group()) warner(warn);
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
    if (sscanf(text.c_str(), "role=%15s priority=%u can=%7s", role, &priority, can) != 3) return false;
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
        char shown[256];
        escape_control_chars(value, strlen(value), shown, sizeof shown);
        LOG_ERR("[ERROR] Invalid MEBRIK_REDUNDANCY \"%s\": not a priority from 1 to 255", shown);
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

extern "C" void redundancy_start() {
    if (!redundancy_enabled() || s.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.election->joined(can_monotonic_us());
        s.last_renewal.store(can_monotonic_us() - 2 * redundancy::HEARTBEAT_US);  // the first at once
    }
    s.thread = std::thread(heartbeat_loop);
    s.started.store(true);
}

extern "C" void redundancy_stop() {
    Member me;
    bool was_active = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.election) return;
        was_active = s.election->role() == redundancy::Role::Active;
        s.election->leave();
        s.leaving.store(true);
        copy_gate_locked();
        me = s.election->self();
        s.stopping = true;
    }
    {
        std::lock_guard<std::mutex> lock(s.sleep_mutex);
        s.stop_sleeping = true;
    }
    s.wake.notify_all();
    if (s.thread.joinable()) s.thread.join();
    // Nothing is transmitted any more: the next standby may take over now.
    send("leaving", me, true);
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
    case MEBRIK_GATE_OPEN: return "open";
    case MEBRIK_GATE_STANDBY: return "standing down";
    case MEBRIK_GATE_LAPSED: return "transmit lease lapsed";
    case MEBRIK_GATE_LEAVING: return "gate shut: leaving";
    }
    return "gate shut";
}

extern "C" void redundancy_listener_pass() {
    if (!s.started.load() || !step_due(1)) return;
    step(true);
}

extern "C" void redundancy_saw_request(bool answerable) {
    if (!s.enabled.load()) return;
    input([answerable](Election& e, int64_t now) { return e.request(answerable, now); });
}

extern "C" void redundancy_saw_reply() {
    if (!s.enabled.load()) return;
    input([](Election& e, int64_t now) { return e.witness(now); });
}

extern "C" void redundancy_message(const char* kind, const char* key, const char* text, const char* sender,
                                   bool in_group) {
    if (!s.enabled.load()) return;
    std::string from = sender;
    if (s.key == key) return;  // its own (the bus gives no announcement of one's own participant)
    if (!in_group) {  // only participants that announce this group take part
        report_ignored(key, from, "a participant outside the group");
        return;
    }
    if (strcmp(kind, "leaving") == 0) {
        std::string k = key;
        input([&](Election& e, int64_t now) { return e.leaving(k, from, now); });
        return;
    }
    Member m;
    if (strcmp(kind, "heartbeat") != 0 || !parse_heartbeat(key, text, &m)) return;
    m.sender = from;
    input([&](Election& e, int64_t now) { return e.heartbeat(m, now); });
}

extern "C" uint64_t redundancy_ignored_messages() { return s.ignored.load(std::memory_order_relaxed); }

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
    int n = snprintf(out, size, "%s (priority %u), ",
                     s.election->role() == redundancy::Role::Active ? "active" : "standby", s.priority);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

extern "C" void redundancy_figures(redundancy_figures_t* out) {
    out->role = !s.enabled.load() ? 0 : s.active.load() ? 2 : 1;
    out->takeovers = s.takeovers.load(std::memory_order_relaxed);
    out->stand_downs = s.stand_downs.load(std::memory_order_relaxed);
    out->lease_lapses = s.lapses.load(std::memory_order_relaxed);
    out->ignored_messages = s.ignored.load(std::memory_order_relaxed);
}
