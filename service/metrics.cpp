// The metrics' figures gathered at scrape time and rendered in Prometheus's
// text format or OpenMetrics (what and why: metrics.h).
#include "metrics.h"

#include <dirent.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <type_traits>

#include "bus_port.h"
#include "can_context.h"

// Turns the live counters into the text of one scrape, in two steps that share a plain
// mebrik_metrics_t. The gather step loads the atomics, copies the snapshot's state under its
// mutex, asks the bus port and the redundancy code for their figures, and reads /proc/self. The
// caller then fills in the version, Fast DDS and start-time fields, which gathering leaves alone.
// The render step touches only that copy: a Writer appends each family's header and then its
// samples to the caller's string, first from the SCALARS table and then by hand for families with
// labels, buckets or conditions.
const char* const METRICS_TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// The header must name the format that was rendered: answer() picks one of these two from the same
// flag it passes to mebrik_metrics_render.
const char* const METRICS_OPENMETRICS_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

namespace {

// Relaxed order is enough because each counter stands alone. Nothing orders one counter against
// another, so a copy taken in the middle of an event may show a request counted and its reply not
// yet.
uint64_t get(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// The process's figures from /proc/self (the unit's ProcSubset=pid leaves
// only the process's own files); false when they cannot be read. The start
// time is not among them: /proc/stat's boot time is hidden there.
bool read_process(mebrik_metrics_t* m) {
    // The "e" opens the file close-on-exec, so that a child started meanwhile by another thread
    // does not inherit it.
    FILE* f = fopen("/proc/self/stat", "re");
    if (f == nullptr) return false;
    char buf[1024];
    // One byte is held back for the terminator that strrchr and sscanf need.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name is in parentheses and may hold spaces: the fields
    // are counted from the last ')'.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) return false;
    // With "42 (a b) S 1 ...", p + 2 lands on "S", field 3, whatever the name holds. The starred
    // conversions are read but not counted by sscanf, so success is exactly 4; a shorter line
    // gives less and the whole read fails before anything is stored in m.
    unsigned long long utime = 0, stime = 0, vsize = 0;
    long long rss = 0;
    // After the name: fields 3 to 13 skipped, utime (14), stime (15), 16 to
    // 22 skipped, vsize (23), rss (24, pages).
    if (sscanf(p + 2,
               "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %*s %*s %*s "
               "%llu %lld",
               &utime, &stime, &vsize, &rss) != 4) {
        return false;
    }
    // The kernel counts CPU time in clock ticks: at 100 ticks a second, utime 250 and stime 50
    // make 3.0 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    m->cpu_seconds = static_cast<double>(utime + stime) / ticks;
    m->virtual_bytes = vsize;
    // rss is in pages, unlike vsize, which is already in bytes: 1000 pages of 4096 bytes are
    // 4096000.
    m->resident_bytes = static_cast<uint64_t>(rss) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // A directory that cannot be opened leaves the count at 0 and does not fail the read; the
    // other process figures are still exported.
    m->open_fds = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d != nullptr) {
        while (struct dirent* e = readdir(d)) {
            // Skips "." and ".."; the other entries are one per open descriptor. The stat file was
            // closed above, so it is not counted.
            if (e->d_name[0] != '.') m->open_fds++;
        }
        closedir(d);
        // With 0, 1, 2 and the directory's 3 listed, the result is 3. The test keeps the unsigned
        // count from wrapping below 0 when nothing was listed.
        if (m->open_fds > 0) m->open_fds--;  // the directory's own descriptor
    }
    struct rlimit lim;
    // The soft limit, the one that makes open() fail; 0 when it cannot be read.
    m->max_fds = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
    return true;
}

// Text of a label value: backslash, quote and newline escaped.
void append_label_value(std::string* out, const std::string& v) {
    // One pass over the input, appending to the output, so a backslash added here is never escaped
    // a second time: a"b becomes a\"b.
    for (char c : v) {
        if (c == '\\') *out += "\\\\";
        else if (c == '"') *out += "\\\"";
        else if (c == '\n') *out += "\\n";
        else *out += c;
    }
}

enum class Type { Counter, Gauge, Histogram };

// Writes the families of one scrape.
class Writer {
public:
    // Builds the labels common to all samples once, without braces, as in
    // interface="can0",bus="x", so that sample() can add more after them. The string behind out is
    // the caller's and must outlive the Writer.
    Writer(const mebrik_metrics_t& m, bool openmetrics, std::string* out)
        : om_(openmetrics), out_(out) {
        labels_ = "interface=\"";
        append_label_value(&labels_, m.interface);
        labels_ += "\",bus=\"";
        append_label_value(&labels_, m.bus);
        labels_ += "\"";
    }

    // The family's HELP and TYPE lines. name is the sample's name; a
    // counter's family in OpenMetrics is named without "_total".
    void family(const char* name, Type type, const char* help) {
        // help is written unescaped, so it must hold no newline or backslash. A family's samples
        // have to follow its header directly, before the next call of family().
        std::string fam = name;
        // In OpenMetrics "mebrik_can_frames_received_total" is declared as
        // "mebrik_can_frames_received", while its sample lines keep the full name. The length test
        // comes first because size() - 6 would wrap on a shorter name.
        if (type == Type::Counter && om_ && fam.size() > 6 &&
            fam.compare(fam.size() - 6, 6, "_total") == 0) {
            fam.resize(fam.size() - 6);
        }
        const char* t = type == Type::Counter ? "counter"
                        : type == Type::Gauge ? "gauge"
                                              : "histogram";
        *out_ += "# HELP " + fam + " " + help + "\n# TYPE " + fam + " " + t + "\n";
    }

    // One sample; extra is more labels ("kind=\"single\""), or empty.
    void sample(const char* name, const std::string& extra, const char* value) {
        *out_ += name;
        *out_ += "{" + labels_;
        // The comma belongs to the extra labels: with none, the braces must close straight after
        // the bus label. extra is taken as it is, so values from outside need append_label_value
        // first.
        if (!extra.empty()) *out_ += "," + extra;
        *out_ += "} ";
        *out_ += value;
        *out_ += "\n";
    }
    // Next to the const char* overload, a literal 0 as the value would be ambiguous, as it is also
    // a null pointer; an expression such as x ? 1 : 0 is an int and comes here.
    void sample(const char* name, const std::string& extra, uint64_t v) {
        // The largest uint64_t has 20 digits, so it fits with its terminator.
        char text[24];
        snprintf(text, sizeof text, "%" PRIu64, v);
        sample(name, extra, text);
    }
    void sample_double(const char* name, const std::string& extra, double v) {
        char text[40];
        // Six decimals keep whole microseconds: 1234567 us, passed as 1.234567, prints unchanged.
        snprintf(text, sizeof text, "%.6f", v);
        sample(name, extra, text);
    }
    // A family of one sample without labels of its own.
    template <class V>
    void single(const char* name, Type type, const char* help, V v) {
        family(name, type, help);
        // Decided at compile time by V: exactly double prints with decimals, and anything else is
        // converted to uint64_t, so a float would lose its fraction.
        if constexpr (std::is_same<V, double>::value) sample_double(name, "", v);
        else sample(name, "", static_cast<uint64_t>(v));
    }
    // To be called once, after the last family: OpenMetrics allows nothing after the end marker.
    // The plain text format has none.
    void end() {
        if (om_) *out_ += "# EOF\n";
    }

private:
    const bool om_;
    // Not owned; each call appends, and clearing the string is the caller's part.
    std::string* out_;
    std::string labels_;
};

// The plain families: one sample each, from one field.
struct Scalar {
    // The full sample name, with "_total" for a counter; family() shortens it where the format
    // asks.
    const char* name;
    Type type;
    // A pointer to a member, so that one loop can read a different field per row. Only uint64_t
    // fields fit; bools, doubles and arrays are written by hand in mebrik_metrics_render.
    uint64_t mebrik_metrics_t::*field;
    const char* help;
};
// Rows are written in this order. A new plain counter needs its field, a line in
// mebrik_metrics_gather and a row here.
const Scalar SCALARS[] = {
    {"mebrik_telemetry_requests_total", Type::Counter, &mebrik_metrics_t::requests,
     "Telemetry requests accepted from the CAN bus."},
    {"mebrik_telemetry_replies_total", Type::Counter, &mebrik_metrics_t::replies,
     "Telemetry replies written whole to the CAN bus."},
    {"mebrik_telemetry_replies_failed_total", Type::Counter, &mebrik_metrics_t::replies_failed,
     "Telemetry replies not sent: a frame could not be written."},
    {"mebrik_telemetry_requests_waited_total", Type::Counter, &mebrik_metrics_t::requests_waited,
     "Telemetry requests marked pending: no snapshot, or one older than the limit."},
    {"mebrik_telemetry_requests_standby_total", Type::Counter, &mebrik_metrics_t::standby_requests,
     "Telemetry requests not answered because this gateway is the standby."},
    {"mebrik_control_forwarded_total", Type::Counter, &mebrik_metrics_t::control_forwarded,
     "Control messages forwarded on Command with a subscriber matched."},
    {"mebrik_control_not_delivered_total", Type::Counter, &mebrik_metrics_t::control_no_subscriber,
     "Control messages written with no subscriber matched on Command."},
    {"mebrik_control_failed_total", Type::Counter, &mebrik_metrics_t::control_failed,
     "Control messages whose write to the message bus failed."},
    {"mebrik_control_refused_total", Type::Counter, &mebrik_metrics_t::control_refused,
     "Control messages the message-bus library refused (outbox full or closing)."},
    {"mebrik_control_standby_total", Type::Counter, &mebrik_metrics_t::standby_controls,
     "Control messages not forwarded because this gateway is the standby."},
    {"mebrik_can_frames_dropped_total", Type::Counter, &mebrik_metrics_t::frames_dropped,
     "CAN frames the kernel dropped before mebrikd read them."},
    {"mebrik_reassembly_completed_total", Type::Counter, &mebrik_metrics_t::reassembly_completed,
     "Multi-frame messages reassembled whole."},
    {"mebrik_reassembly_failed_total", Type::Counter, &mebrik_metrics_t::reassembly_failed,
     "Frames that reassembly refused."},
    {"mebrik_reassembly_expired_total", Type::Counter, &mebrik_metrics_t::reassembly_expired,
     "Multi-frame messages dropped at the 10 s time limit."},
    {"mebrik_reassembly_replaced_total", Type::Counter, &mebrik_metrics_t::reassembly_replaced,
     "Multi-frame messages replaced by another start frame before their end."},
    {"mebrik_snapshot_updates_total", Type::Counter, &mebrik_metrics_t::snapshot_updates,
     "Telemetry snapshots stored from the message bus."},
    {"mebrik_bus_outbox_messages", Type::Gauge, &mebrik_metrics_t::outbox_messages,
     "Messages waiting in the message-bus library's outbox."},
    {"mebrik_bus_outbox_refused_total", Type::Counter, &mebrik_metrics_t::outbox_refused,
     "Messages the message-bus library's outbox refused."},
};

// Indexed by can_frame_class_t, so the order must follow the enum. A class added there without a
// name here would compile and leave a null pointer, which the renderer would then append to a
// std::string.
const char* const FRAME_CLASS_NAMES[CAN_RX_CLASSES] = {"single", "start",  "middle",
                                                       "end",    "remote", "invalid"};

}  // namespace

bool metrics_accepts_openmetrics(const char* accept) {
    // A substring search, so the type is found anywhere in a list of several. Without a header the
    // answer is false, and the scrape gets the plain text format.
    return accept != nullptr && strstr(accept, "application/openmetrics-text") != nullptr;
}

// Each figure is copied on its own, not all at one instant, so related counters may differ by an
// event in progress. now_us must come from the clock that stamps telemetry_at_us, or the age means
// nothing.
void mebrik_metrics_gather(mebrik_metrics_t* out, int64_t now_us) {
    mebrik_metrics_t& m = *out;
    m.interface = g_can_ctx.ifname;
    m.bus = mebrik_bus_name();
    m.requests = get(g_can_ctx.requests);
    m.replies = get(g_can_ctx.replies);
    m.replies_failed = get(g_can_ctx.replies_failed);
    m.requests_waited = get(g_can_ctx.requests_waited);
    m.standby_requests = get(g_can_ctx.standby_requests);
    m.latency_sum_us = get(g_can_ctx.reply_latency.sum_us);
    // The bound is inclusive because there is one count more than there are limits: index
    // LATENCY_BUCKETS is the +Inf bucket.
    for (size_t i = 0; i <= LATENCY_BUCKETS; i++)
        m.latency_counts[i] = get(g_can_ctx.reply_latency.counts[i]);
    m.control_forwarded = get(g_can_ctx.control_forwarded);
    m.control_no_subscriber = get(g_can_ctx.control_no_subscriber);
    m.control_failed = get(g_can_ctx.control_failed);
    m.control_refused = get(g_can_ctx.control_refused);
    m.standby_controls = get(g_can_ctx.standby_controls);
    for (size_t i = 0; i < CAN_RX_CLASSES; i++) m.frames[i] = get(g_can_ctx.frames[i]);
    m.frames_dropped = get(g_can_ctx.frames_dropped);
    m.reassembly_completed = get(g_can_ctx.reassembly_completed);
    m.reassembly_failed = get(g_can_ctx.reassembly_failed);
    m.reassembly_expired = get(g_can_ctx.reassembly_expired);
    m.reassembly_replaced = get(g_can_ctx.reassembly_replaced);
    m.snapshot_updates = get(g_can_ctx.snapshot_updates);
    // Length, arrival time and pending mark are read under one lock, so that the age belongs to
    // the snapshot whose size is reported. Only copies are made while it is held; the arithmetic
    // waits until after the unlock.
    pthread_mutex_lock(&g_can_ctx.telemetry_mutex);
    m.have_snapshot = g_can_ctx.telemetry_len != 0;
    m.snapshot_bytes = g_can_ctx.telemetry_len;
    const int64_t at_us = g_can_ctx.telemetry_at_us;
    m.pending = g_can_ctx.telemetry_pending != 0;
    pthread_mutex_unlock(&g_can_ctx.telemetry_mutex);
    // Microseconds to seconds: an arrival 2500000 us ago gives 2.5. The 0 without a snapshot is
    // only a filler, as the renderer then leaves the age out.
    m.snapshot_age_s = m.have_snapshot ? static_cast<double>(now_us - at_us) / 1e6 : 0;
    mebrik_peers_t p;
    // Asked after the telemetry mutex is released, so that lock is not held during a call into the
    // bus code.
    mebrik_bus_port().matched_peers(&p);
    m.command_subscribers = p.command_subscribers;
    m.telemetry_subscribers = p.telemetry_subscribers;
    m.telemetry_publishers = p.telemetry_publishers;
    m.outbox_messages = p.outbox_messages;
    m.outbox_refused = p.outbox_refused;
    redundancy_figures_t r;
    redundancy_figures(&r);
    m.redundancy_role = r.role;
    m.takeovers = r.takeovers;
    m.stand_downs = r.stand_downs;
    m.lease_lapses = r.lease_lapses;
    m.ignored_messages = r.ignored_messages;
    m.replayed_requests = r.replayed_requests;
    m.replayed_controls = r.replayed_controls;
    // On false the process fields are not to be used; the renderer leaves their families out.
    m.have_process = read_process(&m);
}

void mebrik_metrics_render(const mebrik_metrics_t& m, bool openmetrics, std::string* out) {
    // The server passes the same string for each scrape, so the previous text has to go first.
    out->clear();
    Writer w(m, openmetrics, out);
    for (const Scalar& s : SCALARS) {
        w.family(s.name, s.type, s.help);
        // Reads from m the member that the row points to.
        w.sample(s.name, "", m.*(s.field));
    }

    w.single("mebrik_telemetry_requests_pending", Type::Gauge,
             "1 while a telemetry request waits for a snapshot, else 0.", m.pending ? 1 : 0);

    w.family("mebrik_telemetry_reply_latency_seconds", Type::Histogram,
             "From reading a telemetry request's frame to writing its reply's last frame.");
    // Stored counts are per bucket, but the exported ones must include all shorter durations:
    // counts 3, 2, 0 are written as 3, 5, 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= LATENCY_BUCKETS; i++) {
        cumulative += m.latency_counts[i];
        char le[32];
        // Bounds are written in seconds and in %g's short form: 50 us is "5e-05", 1000 us "0.001"
        // and 1000000 us "1". The last index has no bound to read and gets +Inf.
        if (i < LATENCY_BUCKETS)
            snprintf(le, sizeof le, "le=\"%g\"", static_cast<double>(LATENCY_BOUNDS_US[i]) / 1e6);
        else snprintf(le, sizeof le, "le=\"+Inf\"");
        w.sample("mebrik_telemetry_reply_latency_seconds_bucket", le, cumulative);
    }
    w.sample_double("mebrik_telemetry_reply_latency_seconds_sum", "",
                    static_cast<double>(m.latency_sum_us) / 1e6);
    // Taken from the running total and not from a counter of its own, so it equals the +Inf bucket
    // even when requests are answered during the copy.
    w.sample("mebrik_telemetry_reply_latency_seconds_count", "", cumulative);

    w.family("mebrik_can_frames_received_total", Type::Counter, "CAN frames read, by kind.");
    // Kinds not seen yet are written too, with 0, so each series exists from the first scrape.
    for (size_t i = 0; i < CAN_RX_CLASSES; i++) {
        w.sample("mebrik_can_frames_received_total",
                 std::string("kind=\"") + FRAME_CLASS_NAMES[i] + "\"", m.frames[i]);
    }

    // Without a snapshot the family is absent, since an age of 0 would read as one that has just
    // arrived.
    if (m.have_snapshot) {
        w.single("mebrik_snapshot_age_seconds", Type::Gauge,
                 "Time since the latest telemetry snapshot arrived (monotonic clock).",
                 m.snapshot_age_s);
    }
    w.single("mebrik_snapshot_size_bytes", Type::Gauge,
             "Size of the latest telemetry snapshot (0: none yet).", m.snapshot_bytes);

    // One header for both topics: a family may be declared only once, and the topic label tells
    // its samples apart.
    w.family("mebrik_bus_matched_subscribers", Type::Gauge,
             "Readers of other participants matched by this gateway's writer, per topic.");
    w.sample("mebrik_bus_matched_subscribers", "topic=\"Command\"", m.command_subscribers);
    w.sample("mebrik_bus_matched_subscribers", "topic=\"Telemetry\"", m.telemetry_subscribers);
    w.family("mebrik_bus_matched_publishers", Type::Gauge,
             "Writers of other participants matched by this gateway's readers, per topic.");
    w.sample("mebrik_bus_matched_publishers", "topic=\"Telemetry\"", m.telemetry_publishers);

    // Role 0 means redundancy is off: the role and its counters are then absent, not 0.
    if (m.redundancy_role != 0) {
        w.family("mebrik_redundancy_role", Type::Gauge,
                 "1 for the role this gateway has now, 0 for the other.");
        // Both series are written whichever role is held, so a change shows as one going to 0 and
        // the other to 1: role 2 gives active 1, standby 0.
        w.sample("mebrik_redundancy_role", "role=\"active\"", m.redundancy_role == 2 ? 1 : 0);
        w.sample("mebrik_redundancy_role", "role=\"standby\"", m.redundancy_role == 1 ? 1 : 0);
        w.single("mebrik_redundancy_takeovers_total", Type::Counter,
                 "Takeovers from a known active.", m.takeovers);
        w.single("mebrik_redundancy_stand_downs_total", Type::Counter,
                 "Stand-downs from active to standby.", m.stand_downs);
        w.single("mebrik_redundancy_lease_lapses_total", Type::Counter,
                 "Transmit leases that ran out before their renewal (the heartbeat late).",
                 m.lease_lapses);
        w.single(
            "mebrik_redundancy_ignored_messages_total", Type::Counter,
            "Election messages ignored: another participant's key, or a sender outside the group.",
            m.ignored_messages);
        w.single("mebrik_redundancy_replayed_requests_total", Type::Counter,
                 "Requests left unanswered by a lost active, answered by this gateway's takeover.",
                 m.replayed_requests);
        w.single("mebrik_redundancy_replayed_controls_total", Type::Counter,
                 "Control messages a lost active had not forwarded, forwarded by this gateway's "
                 "takeover.",
                 m.replayed_controls);
    }

    // These two strings come from the caller, not from gathering, and are escaped here because
    // sample() does not escape its extra labels.
    std::string build = "version=\"";
    append_label_value(&build, m.version);
    build += "\",fastdds=\"";
    append_label_value(&build, m.fastdds);
    build += "\"";
    w.family("mebrik_build_info", Type::Gauge,
             "Always 1: mebrikd's version and Fast DDS's, as labels.");
    w.sample("mebrik_build_info", build, 1);

    // When /proc/self could not be read, the families are left out, so that a failed read is not
    // taken for a process using nothing.
    if (m.have_process) {
        // CPU time and start time are doubles and print with six decimals; the sizes and
        // descriptor counts print as integers.
        w.single("process_cpu_seconds_total", Type::Counter,
                 "User and system CPU time spent in seconds.", m.cpu_seconds);
        w.single("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.",
                 m.resident_bytes);
        w.single("process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.",
                 m.virtual_bytes);
        w.single("process_start_time_seconds", Type::Gauge,
                 "Start time of the process since the epoch in seconds.", m.start_time_seconds);
        w.single("process_open_fds", Type::Gauge, "Number of open file descriptors.", m.open_fds);
        w.single("process_max_fds", Type::Gauge, "Maximum number of open file descriptors.",
                 m.max_fds);
    }
    w.end();
}
