// The mebrikd service unit's operations: those the entry unit calls to start,
// run and stop the service, those the bridge (mebrik_bridge.cpp) offers and
// registers with the message-bus library (telemetry_callback and
// MebrikWriteLog are called on the library's threads), and those the core
// offers the bridge (can_receive_snapshot, redundancy_message). The
// operations declared inside the extern "C" block below have C linkage; the
// structs and enums beside them are plain data. The core itself reaches the
// bus only through the port of bus_port.h, never through the Mebrik_*
// operations declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Five 8-bit counters, wrapping from 255 to 0, never reset.
struct can_stats_t {
    uint8_t telemetry_req_count;   // telemetry requests accepted
    uint8_t telemetry_ctrl_count;  // control messages received (4 bytes or more), forwarded or not
    uint8_t tlm_single_sent;       // telemetry single frames written
    uint8_t tlm_multi_sent;        // telemetry multi-frame messages written whole
    uint8_t device_init_count;     // successful openings of the CAN device
};

// Full counts since start, for the service manager's status (64 bits: they
// do not wrap in the life of a process).
struct can_counters_t {
    uint64_t requests;           // telemetry requests accepted
    uint64_t replies;            // telemetry responses written whole
    uint64_t control_forwarded;  // control messages written with a subscriber matched on "Command"
    uint64_t control_undelivered;  // control messages with no subscriber matched, or not written
    uint64_t frames_dropped;       // frames the kernel dropped before they were read
    uint64_t standby_requests;     // requests accepted but not answered: not the active gateway
    uint64_t standby_controls;     // control messages not forwarded: not the active gateway
};

extern "C" {

// Lifecycle.
bool can_service_init(const char* device);
// True after a can_service_init that failed because the interface exists and
// is not a CAN interface: a setting that is wrong, which no restart mends
// (the process exits EX_CONFIG). A missing interface is no such setting: it
// may yet appear.
bool can_service_wrong_interface();
void can_service_start();
void can_service_stop();
void can_service_destroy();
can_stats_t* can_service_get_stats();
// Copies the full counts; may be called from any thread.
void can_service_get_counters(can_counters_t* out);
// Passes of the listener thread's loop completed so far; may be called from
// any thread. A listener that is alive completes one at least every longest
// wait (below), and after every batch of frames.
uint64_t can_service_listener_passes();
// The longest the listener waits for a frame before it completes a pass
// anyway (default 1 s; at least 1 ms). May be called from any thread; the
// listener's next wait has it.
void can_service_set_longest_wait(uint64_t us);
// Sets the CAN socket's receive filter from text in candump's notation (see
// can_filter.h), for the next can_service_init. Logs
// "[CONFIG] CAN receive filter: <text>" and returns true, or logs an [ERROR]
// line naming the bad item and returns false, leaving no filter set.
bool can_service_set_filter(const char* text);
// True while the listener thread runs.
bool can_service_is_running();
// True once the CAN interface has gone away under the socket (ENODEV); the
// listener has then stopped handling frames and the process should end.
bool can_service_device_lost();

// Frame protocol.
int can_send_single(uint8_t type, const uint8_t* data, uint8_t len);
int can_send_multi(uint8_t type, const uint8_t* data, uint16_t len);

// Telemetry exchange.
void can_set_telemetry_data(const uint8_t* data, uint64_t len);
bool can_get_telemetry_data(uint8_t* buffer, uint64_t capacity, uint64_t* count);
void send_telemetry_response(const uint8_t* data, uint64_t len);
// Takes MEBRIK_TELEMETRY_MAX_AGE's value (nullptr or empty: off, any age
// answers) before the listener starts: a time span (setting_values.h). With
// it, a request whose snapshot arrived longer ago than that is not answered
// with it: it is marked pending, as when none has arrived, with
// "[INFO] Telemetry request waits: snapshot is <n> ms old (limit <m> ms)",
// and the next snapshot answers it. Logs "[CONFIG] Telemetry max age: <m> ms";
// false after "[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE \"<value>\": <why>".
bool telemetry_configure_max_age(const char* value);
// Reads and clears the pending-request mark under the telemetry lock.
bool can_take_telemetry_pending();
// A takeover's replay (redundancy_replay), on the listener thread: one
// answer for the requests that waited (from the snapshot, else marked
// pending), and a control message forwarded as though it had just been read.
void can_answer_waiting_requests();
void can_forward_control(const uint8_t* data, uint16_t len);
// Whether a snapshot is stored and whether a request waits for one, read
// together under the telemetry lock (for the election).
void can_telemetry_state(bool* stored, bool* pending);
// A snapshot received from the bus: stores it (can_set_telemetry_data), then
// takes the pending mark, then, when a request was waiting, logs
// "[INFO] Mebrik: Sending telemetry response (pending request)" and answers it
// with this snapshot. In that order no request is left waiting and none is
// answered twice: a request that comes after the store finds the snapshot,
// one that came before set the mark. Returns true when it answered a request.
// len 0 (or no data) stores nothing and answers nobody.
bool can_receive_snapshot(const uint8_t* data, uint64_t len);

// The service's names on the message bus, one definition for the process:
// its bus name (default "Mebrik_Service": the participant's name, the dest
// its Telemetry subscription requires, the source of everything it sends)
// and the addressee of its commands (default "Tovrel_Service"). Set on the
// main thread before any other thread starts; read from any thread.
//
// Why text of len bytes cannot be a bus name, or null when it can: "empty",
// "longer than 64 bytes", "holds a non-ASCII byte", "holds a control
// character" or "holds a quote" (' or ", which would end the filter's value
// or a log line's quoted text). Pure.
const char* mebrik_name_problem(const char* text, size_t len);
// Takes the names from MEBRIK_NAME and MEBRIK_PEER, each when set. When
// either is set, logs "[CONFIG] Bus name: <name>, commands to <peer>". A
// value that is not a name is refused with
// "[ERROR] Invalid <VARIABLE> \"<escaped value>\": <reason>" on standard
// error, nothing is set and the result is false (the process then exits with
// EX_CONFIG before opening anything).
bool mebrik_names_from_env();
void mebrik_set_bus_name(const char* name);
void mebrik_set_peer_name(const char* name);
const char* mebrik_bus_name();
const char* mebrik_peer_name();
// The host's label, the same wherever the service names its host (the
// participant's announcement, the redundancy member's key): the host name
// (gethostname), or "localhost" when it cannot be read (logged once, as
// perror does) or is not printable ASCII. Read at the first call.
const char* mebrik_host_name();

// Message-bus bridge.
// Checks the bus settings that Mebrik_init(number, ...) would use
// (TRELVO_DOMAIN_ID, FASTRTPS_DEFAULT_PROFILES_FILE) without joining. Returns
// true when they are good; else logs "[ERROR] Invalid setting: <why>", naming
// the variable, and returns false.
bool Mebrik_check_settings(uint8_t number);
// Joins the bus on domain number (TRELVO_DOMAIN_ID overrides it) under name,
// which becomes the service's bus name (mebrik_set_bus_name): the
// participant, the Telemetry filter "dest = '<name>'" and the source of every
// message sent all take it from there. The process entry passes
// mebrik_bus_name(). The participant announces (trelvo/bus.h) "interface" (the
// CAN interface the socket is bound to) and "host" (gethostname). Commands
// carry the interface's name in correlation_id. Writes, once in the life of
// the process, "[WARN] Another participant named <name> is on the bus:
// commands and replies will be doubled" when another participant of that
// name is found, at start or later (from a bus thread). An exception of the
// bus library passes on.
void Mebrik_init(uint8_t number, std::string name);
// Sets (or, with an empty value, removes) one pair of the bus announcement
// and announces the change at once; false (the library logs why) when it
// cannot be announced or there is no bus handle. From one thread at a
// time, between Mebrik_init and Mebrik_close.
bool Mebrik_announce(const std::string& key, const std::string& value);
// Leaves the bus: deletes the bus handle that Mebrik_init created, if any.
// Until it returns the bus may still call telemetry_callback; after it, no
// bus thread runs service code. Nothing without a handle.
void Mebrik_close();

// What became of one message handed to the bus (plain data, for C linkage).
enum mebrik_pub_status_t {
    MEBRIK_PUB_DELIVERED = 0,      // written, and at least one subscriber is matched on the topic
    MEBRIK_PUB_NO_SUBSCRIBER = 1,  // written, but no subscriber is matched: on "Command" it went
    // nowhere; "Telemetry" keeps it for a subscriber that joins later
    MEBRIK_PUB_FAILED = 2,  // not written (error says why)
    MEBRIK_PUB_REFUSED =
        3,  // not written: the library refused it (its outbox full, the handle closing)
};
struct mebrik_pub_result_t {
    mebrik_pub_status_t status;
    // For MEBRIK_PUB_FAILED: why, e.g. "not on the message bus", cut to fit;
    // else empty. Always NUL-terminated.
    char error[192];
};
// Publish len bytes of data to dest on "Command" (kind "command") or on
// "Telemetry" (kind "telemetry") and say what became of them. They log
// nothing: the caller reports the outcome. MEBRIK_PUB_FAILED without a bus
// handle ("not on the message bus"), for no data, or when the library
// refused or failed the write.
mebrik_pub_result_t Mebrik_command_Pub(const uint8_t* data, std::string dest, uint16_t len);
mebrik_pub_result_t Mebrik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t len);
void telemetry_callback(std::string source, std::string dest, std::string kind,
                        std::string correlation_id, std::string content_type,
                        std::vector<uint8_t>& payload);
void MebrikWriteLog(const std::string& text);
// Peers currently matched on the bus, per topic and direction, and the outbox.
struct mebrik_peers_t {
    uint64_t command_subscribers;    // readers of the Command messages sent
    uint64_t telemetry_subscribers;  // readers of the Telemetry messages sent
    uint64_t telemetry_publishers;   // writers of the Telemetry snapshots received
    uint64_t outbox_messages;        // messages waiting in the library's outbox now
    uint64_t outbox_refused;         // messages the outbox refused (full, closing)
};
// Fills *out (all zero before Mebrik_init), counting other participants'
// readers and writers only; may be called from any thread.
void Mebrik_matched_peers(mebrik_peers_t* out);
// The Fast DDS version the bridge was built with, "2.9.1" for instance (its
// major and minor number are those of the library loaded: they name the
// shared library).
const char* Mebrik_fastdds_version();

// Active/standby redundancy (redundancy_service.cpp; the rules are in
// redundancy.h). Off unless redundancy_configure was given a value.
// Takes MEBRIK_REDUNDANCY's value (nullptr: off) and the interface name
// before anything is opened; false after one [ERROR] line for a value that is
// not a priority from 1 to 255.
bool redundancy_configure(const char* value, const char* ifname);
bool redundancy_enabled();
// Takes MEBRIK_REDUNDANCY_CAN_ID's value (nullptr: no heartbeat on CAN)
// after redundancy_configure and the receive filter; false after one
// [ERROR] line for a value that redundancy_can_id_parse refuses. Warns when
// the receive filter keeps the identifier out.
bool redundancy_configure_can_id(const char* value);
// After Mebrik_init: the first listening counts from now (the bus is
// joined); starts the heartbeat thread (nothing when off).
void redundancy_start();
// First at shut-down: stops transmitting, stops the heartbeat thread, then
// sends the hand-over, so the next standby takes over at once.
void redundancy_stop();
// The transmit gate, for every CAN write and Command publish: open when off;
// else open only for the active within its lease. Any thread. The gate is
// shut for a standby, for an active whose lease ran out before it was
// renewed (lapsed), and for good once redundancy_stop has begun (leaving).
typedef enum {
    MEBRIK_GATE_OPEN,
    MEBRIK_GATE_STANDBY,
    MEBRIK_GATE_LAPSED,
    MEBRIK_GATE_LEAVING
} mebrik_gate_t;
mebrik_gate_t redundancy_gate();
// redundancy_gate() == MEBRIK_GATE_OPEN.
bool redundancy_may_transmit();
// Why a gate is shut, for a line of what was not sent: "standing down" (a
// standby: said only of what an active had already taken), "transmit lease
// lapsed", "gate shut: leaving".
const char* redundancy_gate_reason(mebrik_gate_t gate);
// Once per listener pass: the heartbeat step (tick, heartbeat, the lease's
// renewal) when a heartbeat period has passed since the last; the heartbeat
// thread takes it when the listener has not for two periods. Nothing when off.
void redundancy_listener_pass();
// Leases that ran out before they were renewed (each once, with its line).
uint64_t redundancy_lease_lapses();
// The listener saw another gateway's reply on the CAN bus (the witness).
void redundancy_saw_reply();
// The listener read a telemetry request; answerable: a snapshot is stored.
// Returns the gate as it stood for it: a request found shut is kept for a
// takeover's replay; one found open (answered now) answers the requests a
// takeover's replay has yet to answer as well.
mebrik_gate_t redundancy_saw_request(bool answerable);
// The listener read a control message of at least 4 bytes: first forwards
// what a takeover left to replay, then returns the gate as it stood for this
// one. Open: the active has noted it on the election topic (its position
// among the control messages read, a digest of its data) and forwards it
// now (the gate looked at again after the note); shut: it is kept for a
// takeover's replay.
mebrik_gate_t redundancy_saw_control(const uint8_t* data, uint16_t len);
// Once per listener pass, after its frames: what a takeover left to replay
// (one answer for the requests that waited, the control messages without a
// note, in order). Nothing when off or when nothing is due.
void redundancy_replay();
// One message of the election topic (kind "heartbeat" or "leaving", key the
// sender's key, text its heartbeat), from a bus thread: sender is the
// participant that wrote it (trelvo::Message::sender), in_group whether that
// participant announces this gateway's group. A message from outside the
// group, or for a key that another participant owns, is ignored and counted,
// with one line per sender.
void redundancy_message(const char* kind, const char* key, const char* text, const char* sender,
                        bool in_group);
// Election messages ignored so far.
uint64_t redundancy_ignored_messages();
// Another participant of this name appeared: 2 s later (its announcement has
// come by then), warn(name) is called when a participant of this name that
// is no member of the group is on the bus (Mebrik_namesake_outside_group).
void redundancy_namesake(const char* name, void (*warn)(const std::string&));
// This gateway's priority (0 when off).
unsigned redundancy_priority();
// True when a participant of this bus name is on the bus that does not
// announce itself as a member of this name's redundancy group.
bool Mebrik_namesake_outside_group();
// The role now (0 off, 1 standby, 2 active) and the role changes counted
// since start, for the metrics. Any thread.
struct redundancy_figures_t {
    int role;
    uint64_t takeovers;          // took over from a known active ("taking over as active")
    uint64_t stand_downs;        // stood down from active
    uint64_t lease_lapses;       // transmit leases that ran out before their renewal
    uint64_t ignored_messages;   // election messages ignored (another's key, outside the group)
    uint64_t replayed_requests;  // requests answered by a takeover's replay
    uint64_t replayed_controls;  // control messages forwarded by a takeover's replay
};
void redundancy_figures(redundancy_figures_t* out);
// "<role> (priority P), " for the status line into out; its length (0 when off).
size_t redundancy_status(char* out, size_t size);
// The role a gateway announces ("role": "active" or "standby") follows the
// election within a heartbeat period (Mebrik_announce, from the heartbeat
// thread only).
// The bridge's election messages on "Mebrik_Redundancy", addressed to this
// gateway's own bus name; flush waits (up to 200 ms) until they were
// acknowledged. Logs nothing.
mebrik_pub_result_t Mebrik_redundancy_Pub(const char* kind, const char* key, const char* text,
                                          bool flush);
// The election writers matched by this gateway's election reader (its own
// included); 0 off the bus.
size_t Mebrik_redundancy_publishers();

// How much is logged (MEBRIK_LOG_LEVEL), the syslog numbers: info writes
// every line; notice leaves out the lines of each frame and each snapshot
// (LOG_TRAFFIC); warning writes only [WARN], [ERROR] and the system's error
// lines. Set once at start, before any other thread; read by every line.
enum mebrik_log_level_t {
    MEBRIK_LOG_WARNING = 4,
    MEBRIK_LOG_NOTICE = 5,
    MEBRIK_LOG_INFO = 6,
};
extern int mebrik_log_level;  // a mebrik_log_level_t; MEBRIK_LOG_INFO at load
// Sets the level from its name ("info", "notice", "warning"); false (and the
// level unchanged) for any other text.
bool mebrik_log_set_level(const char* name);

// Log lines: each is formatted whole and written with one write(2), a newline
// appended, so that lines of different threads never mix. At the warning
// level, a line whose format does not begin with "[WARN] " or "[ERROR] " is
// neither formatted nor written.
void mebrik_log(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The perror form: "<what>: <system message for errno>" on standard error.
void mebrik_log_errno(const char* what);
// A setting refused: "[ERROR] Invalid <variable> \"<value, escaped>\": <why>"
// on standard error (the value cut to fit a line).
void mebrik_log_invalid_setting(const char* variable, const char* value, const char* why);

// Notes once, first thing in main and before any thread or signal handler,
// whether standard output and standard error are the journal (JOURNAL_STREAM
// names the device and inode of that stream, sd-daemon(3)). Unset or naming
// another file: no prefixes.
void mebrik_log_init();
// The journal's priority prefix for a line about to be written to fd: "<3>"
// for [ERROR] and untagged (perror-form) lines, "<4>" [WARN], "<5>" [OK],
// [STATS], [CONFIG], "<6>" [INFO], [SUCCESS] and the bus library's [trelvo]
// lines. Writes the prefix to out (room for LOG_PRIORITY_PREFIX_LEN bytes) and
// returns its length, or returns 0 and writes nothing when fd is not the
// journal. Async-signal-safe; a writer of several lines calls it per line.
size_t log_priority_prefix(int fd, const char* line, char* out);

}  // extern "C"

constexpr size_t LOG_PRIORITY_PREFIX_LEN = 3;  // "<N>"

#define LOG_OUT(...) mebrik_log(1, __VA_ARGS__)
#define LOG_ERR(...) mebrik_log(2, __VA_ARGS__)
// A line of one frame or one snapshot ([INFO] or [SUCCESS], standard output):
// below the info level neither its arguments are evaluated nor the line formatted.
#define LOG_TRAFFIC(...)                                                                          \
    do {                                                                                          \
        if (__builtin_expect(mebrik_log_level >= MEBRIK_LOG_INFO, 1)) mebrik_log(1, __VA_ARGS__); \
    } while (0)
