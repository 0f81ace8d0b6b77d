// Trelvo: a small publish-subscribe message bus over Fast DDS.
//
// One handle is one DDS participant. Every bus topic carries the same message
// type (trelvo::Message, see trelvo/idl/Trelvo.idl): topic, source, dest, kind,
// a byte payload of at most 65535 bytes and two free strings.
//
// Quality of service (reliability and durability the same on both sides):
//   - everything is RELIABLE;
//   - "Telemetry": TRANSIENT_LOCAL, KEEP_LAST 1 per dest (dest is the key), so
//     a subscriber that joins late still gets the latest message addressed to
//     it, and only that one;
//   - "Mebrik_Redundancy" (the gateways' election): VOLATILE, KEEP_LAST 8
//     per dest on both sides, a delivery queue of 64 messages;
//   - "Command" and every other topic: VOLATILE (nothing is replayed to a
//     peer that restarts). No subscriber can hold a publisher up: a writer
//     keeps a message that some matched subscriber has not acknowledged yet
//     for at most lease_ms + 1 s (see the constructor), and at most the last
//     10,000 such messages per dest (and 1000 dests); it drops the older ones
//     for a subscriber that falls further behind (one that stopped
//     acknowledging), so publish() never waits for room and the cost of a
//     publish grows no further with a stuck subscriber's backlog. A
//     subscriber cut off for less than the lease gets what it missed when it
//     is back. A message acknowledged by every subscriber leaves the writer's
//     history at once. Sent synchronously, on the thread that publishes,
//     while the writer's messages keep being acknowledged. A writer that has
//     gone a second without a moment when every matched subscriber had
//     acknowledged everything (one stopped acknowledging, or the rate is
//     such that acknowledgements never catch up) hands its messages to a
//     thread of the handle instead, which writes them in the order they were
//     published, until such a moment comes again: a publish then costs the
//     caller a queue push, not the write. At most 10,000 messages or 64 MiB
//     wait there; a publish beyond that fails. Meanwhile the writer keeps an
//     unacknowledged message for 500 ms only, so that a stuck subscriber's
//     backlog cannot slow the writes that the others get: a subscriber cut
//     off for longer than that while another one is stuck misses what was
//     written meanwhile.
//     Readers: KEEP_ALL, at most 1000 per dest, moved on at once into the
//     subscription's delivery queue.
//   - a writer with unacknowledged messages announces them every 100 ms, so
//     a subscriber asks again for a lost datagram within about that.
//
// Delivery: the data callbacks of a subscription run on a thread of their own
// (one per create_sub or subscribe), fed by a queue of at most 10,000 messages or 64 MiB,
// so a callback that blocks never stops this participant acknowledging. (A
// subscription may instead run a short, bounded callback on the receive
// thread, without the hand-over: Delivery::BusThread.)
// A subscriber that keeps up gets every message of a burst of up to 10,000,
// whole and in order. One that falls further behind loses the oldest queued
// messages; the library then logs once "<topic>: subscriber does not keep up:
// dropping the oldest queued messages (at most 10000 are kept)" and, once it
// has caught up (its queue ran empty), "<topic>: subscriber caught up; N
// messages lost while it lagged". Loss on the way (a writer that dropped
// messages for this subscriber, e.g. while its process was stopped) starts
// such a lag too ("... N messages lost before they arrived"). The loss is
// told on the subscriber's side, where it is known exactly: Fast DDS 2.9
// gives a writer no per-subscriber acknowledgement state. Telemetry keeps its
// latest-only contract: its queue holds one message per dest and replacing an
// older snapshot is no loss.
//
// Environment:
//   TRELVO_DOMAIN_ID                 overrides the domain number of the constructor
//                                    (unless it is given with DomainFrom::Argument);
//   FASTRTPS_DEFAULT_PROFILES_FILE   Fast DDS XML profiles (transports, discovery,
//                                    security), applied to the default QoS;
//   ROS_DISCOVERY_SERVER             makes the participant a discovery-server client.
//
// Announcement: a handle may tell the other participants who it is, with a
// few key=value pairs carried in its participant's discovery data (the DDS
// USER_DATA of the participant, which every DDS peer keeps and none
// interprets: a plain Fast DDS or Cyclone DDS peer sees no difference).
// Encoding: the bytes "trelvo1\n", then one line "KEY=VALUE\n" per pair in
// key order; no pair, no user data. A key is 1 to 64 printable ASCII bytes
// without '='; a value is printable ASCII, possibly empty; at most 32 pairs
// and 1024 bytes in all. A peer's bytes are decoded with every byte checked:
// user data not of this form, or beyond these limits, counts as no
// announcement. Keys that mebrikd announces: "interface" (its CAN interface),
// "host" (the host name), "role"; a redundancy group adds "group" and
// "priority".
//
// Commands of mebrikd carry its CAN interface's name in correlation_id
// (e.g. "can0"), so that a peer serving several buses knows which bus a
// command came from; the payload is the CAN node's bytes, untouched.
#pragma once

#include <trelvo/message.h>
#include <trelvo/version.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The contract.
//
// Threads. The data callback of a subscription runs on the subscription's
// own delivery thread (Delivery::OwnThread), or on the participant's receive
// thread (Delivery::BusThread); one subscription's messages are delivered one
// at a time, in order; callbacks of different subscriptions may run at the
// same time. The log callback runs on whichever thread has something to say:
// the caller's (inside the constructor, create_pub, create_sub, subscribe,
// publish, the destructor) or a library thread (matching, loss, delivery,
// the send thread's failed write),
// one call at a time; a library call made from inside it that logs calls it
// again, nested, on the same thread. The namesake callback runs on the caller's thread
// inside on_namesake() and later on a discovery thread of the library.
//
// A callback that throws. The library catches what a data, log or namesake
// callback throws; the process does not end, the thread goes on. A data or
// namesake callback's exception is reported as one log line ("<topic>: data
// callback threw: <what>", "namesake callback threw: <what>"), and the
// message counts as delivered: the next one follows, and nothing is replayed.
// A log callback's exception cannot be reported through itself: one line
// "[trelvo] log callback threw: <what>; its line was: <line>" goes to
// standard error.
//
// Deleting the handle from inside one of its own callbacks (data, log or
// namesake) cannot tear it down there: that would wait for the very callback
// that is running. The destructor detects it (it knows which threads are
// inside a callback of this handle), logs one line "handle 'NAME' deleted
// from inside its own <data|log|namesake> callback: it cannot be torn down
// there ...", and returns at once: from then on no callback of this handle
// is called, and a library thread tears the participant down once the
// running callbacks have returned (at process exit, static destruction waits
// for it). It never deadlocks; but the callback must not touch the handle
// after the delete. Deleting it from any other thread is the normal way:
// the destructor waits for a callback in flight, and once it has returned no
// callback runs again.
//
// Lifetimes. The callbacks are copied into the handle and destroyed with
// it (after a delete from inside a callback: when the library thread has
// torn it down); what they capture must outlive the handle. A delivered
// message and the strings passed to a callback are valid during the call
// only. send() and publish() read the payload during the call only. A handle
// must not outlive main() (Fast DDS's own statics).
//
// Thread safety. send(), publish(), the matched_* and wait_for_* calls,
// flush() and domain_id() may be called from any thread at once, also from
// inside a callback. create_pub(), create_sub() and subscribe() may be
// called from any thread at once, also from a data callback of
// Delivery::OwnThread. on_namesake() may be called from any thread; called
// from inside the namesake callback it replaces the callback. Construction
// and destruction are one thread's; nothing else may run on the handle while
// it is destroyed.
class Trelvo {
public:
    // Receives the library's own log lines (participant joined, peer matched
    // or lost, every failure), one line per call, without a trailing newline.
    // A match between this handle's own writer and reader is no peer: it is
    // not logged, and "(N in total)" / "(N left)" count other participants'
    // readers or writers only (matched_subscribers() and matched_publishers()
    // count every match).
    using LogCallback = std::function<void(const std::string&)>;

    // Receives one message: source, dest, kind, the two free strings
    // (correlation id, content type) and the payload. Runs on a thread of the
    // library.
    using DataCallback = std::function<void(std::string, std::string, std::string, std::string,
                                            std::string, std::vector<uint8_t>&)>;

    // domain:   DDS domain id (0 to 232); the environment variable TRELVO_DOMAIN_ID,
    //           when set, overrides it.
    // lease_ms: liveliness lease of this participant in milliseconds (the DDS
    //           participant lease_duration): peers that hear nothing from it for
    //           this long drop it, and it drops peers in the same way. The
    //           participant announces itself every lease_ms / 3. 0 keeps the
    //           Fast DDS default (or the XML profile's value).
    // name:     this service's bus name (the participant's name).
    // log:      receives the library's log lines.
    // Throws std::runtime_error when the participant cannot be created.
    Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log);

    // Where the domain number comes from.
    enum class DomainFrom {
        // TRELVO_DOMAIN_ID when set, else the constructor's argument (what
        // the constructor above does): the deployment chooses the domain.
        Environment,
        // The constructor's argument only; TRELVO_DOMAIN_ID is not looked
        // at. For a domain the user named explicitly, e.g. a tool's
        // --domain option.
        Argument,
    };
    // As above, with the domain taken from where from says.
    Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log, DomainFrom from);

    // Everything a handle starts with, in one record.
    struct Config {
        uint32_t domain = 0;     // as the constructor's domain
        uint16_t lease_ms = 0;   // as the constructor's lease_ms
        std::string name;        // this service's bus name
        LogCallback log;         // the library's log lines (may be empty)
        DomainFrom from = DomainFrom::Environment;
        // Pairs announced from the start (see Announcement above); empty:
        // none. Pairs that cannot be announced make the constructor throw
        // std::runtime_error naming the fault.
        std::map<std::string, std::string> announcement;
    };
    explicit Trelvo(const Config& config);
    ~Trelvo();

    // Checks the settings a constructor with these arguments would take from
    // the environment (TRELVO_DOMAIN_ID, FASTRTPS_DEFAULT_PROFILES_FILE)
    // without joining: empty when they are good, else why not, naming the
    // variable. Loads the profiles as the constructor does (loading them
    // again is harmless).
    static std::string check_settings(uint32_t domain, DomainFrom from = DomainFrom::Environment);

    // Process-wide, for handles created after the call: false makes Fast
    // DDS's built-in transports UDPv4 only, without its shared-memory
    // transport. On by default. Off for a program that meets local
    // participants of other users (Fast DDS's segments are writable by their
    // owner alone, and a participant handed a message in a segment it cannot
    // map takes nothing more through shared memory), or where /dev/shm is
    // too small to back the segments (Fast DDS then dies of SIGBUS). A
    // profile with its own transports is kept.
    static void use_shared_memory(bool on);

    Trelvo(const Trelvo&) = delete;
    Trelvo& operator=(const Trelvo&) = delete;

    // Creates the writer for a topic. Returns false (and logs why) on failure.
    bool create_pub(std::string topic);

    // Subscribes to a topic. filter: empty for every message, or an expression
    // of the form  dest = 'NAME'  (also with %0 and params[0] in place of
    // the quoted value). Returns false (and logs why) on failure, an expression
    // that cannot be applied included.
    bool create_sub(std::string topic, DataCallback callback, std::string filter,
                    std::vector<std::string> params);

    // Where a subscription's data callback runs.
    enum class Delivery {
        // A thread of the subscription's own, behind its delivery queue (see
        // Delivery above): a callback that blocks holds up nobody else. The
        // default.
        OwnThread,
        // The library's receive thread, as soon as the message is taken: no
        // hand-over to another thread (one thread wake-up less per message),
        // but while the callback runs this participant receives nothing more
        // on the topics that arrive there and acknowledges nothing, so a
        // callback that blocks makes its publishers drop the oldest messages
        // for it. Losses are logged per loss ("<topic>: N messages lost before
        // they arrived"). For callbacks that are short and bounded.
        BusThread,
    };
    // As above, with the callback run where delivery says.
    bool create_sub(std::string topic, DataCallback callback, std::string filter,
                    std::vector<std::string> params, Delivery delivery);

    // Subscribes to a topic, as create_sub does (the same subscription), and
    // delivers each message whole to callback, where delivery says. filter:
    // empty for every message, or  dest = 'NAME'. Logs nothing: the result
    // says whether it worked and, if not, why (a filter that cannot be
    // applied, a reader that cannot be created).
    trelvo::SubscribeResult subscribe(std::string topic, std::string filter, trelvo::MessageCallback callback,
                                      Delivery delivery = Delivery::OwnThread);

    // What became of one message handed to send().
    struct PublishResult {
        enum class Status {
            Delivered,     // written, and at least one subscriber is matched on the topic
                           // (a subscriber's dest filter may still pass the message by)
            NoSubscriber,  // written, but no subscriber is matched: it went nowhere
            Failed,        // not written; error says why
            Kept,          // written, no subscriber is matched yet, and the topic keeps
                           // its latest message per dest for late joiners ("Telemetry"):
                           // a subscriber that matches while this handle lives gets it
        };
        Status status = Status::Failed;
        std::string error;  // for Failed: what went wrong, naming the failed call; else empty
    };

    // Publishes one message on a topic that has a writer and says what became
    // of it. The payload is copied during the call. Logs nothing: the caller
    // has the outcome. Fails for a topic without writer, a null payload with a
    // length, a payload above 65535 bytes, a refused write, or a full queue of
    // the handle's send thread. Never waits for a subscriber (see Quality of
    // service). A message handed to the send thread counts as Delivered or
    // NoSubscriber by the subscribers matched when send() took it; should its
    // write fail there, the library logs "write failed on topic '<topic>', ..."
    // and the message is lost. Without a subscriber matched the status is
    // Kept on a topic that keeps its latest message for late joiners, else
    // NoSubscriber. Thread-safe.
    PublishResult send(std::string topic, std::string source, std::string dest, std::string kind,
                       const uint8_t* data, uint64_t len, std::string correlation_id,
                       std::string content_type);

    // send() of one message, its fields named: msg.topic must have a writer.
    PublishResult send(const trelvo::Message& msg);

    // send(), for callers that only need to know whether it failed: false
    // (and a log line saying why) when send() failed; true when the message
    // was written, whether or not a subscriber is matched.
    bool publish(std::string topic, std::string source, std::string dest, std::string kind,
                 const uint8_t* data, uint64_t len, std::string correlation_id,
                 std::string content_type);

    // Calls cb(name) for every other participant on the domain whose name is
    // this handle's name: at once, on the calling thread, for those already
    // discovered, and later, on a thread of the library, for each one that
    // appears (again after it left and came back). One callback per handle; a
    // second call replaces it; an empty function removes it. Once the handle's
    // destructor returned, cb is not called any more.
    using NamesakeCallback = std::function<void(const std::string&)>;
    void on_namesake(NamesakeCallback cb);

    // Replaces the pairs this handle announces (see Announcement above); the
    // participant announces the change to its peers at once. Returns false,
    // logs why and keeps the pairs announced so far when these cannot be
    // announced or Fast DDS refuses the change. Thread-safe; of calls made
    // at the same time, the pairs of one of them stay.
    bool set_announcement(const std::map<std::string, std::string>& pairs);

    // Another participant as discovery knows it now.
    struct PeerInfo {
        std::string name;  // its participant name; empty when it announced none
        // Its pairs, decoded; empty for a participant that announces none.
        std::map<std::string, std::string> announcement;
    };
    // Every other participant on the domain discovered and not gone, its
    // latest announcement included, sorted by name (participants of this
    // process are among them). Thread-safe.
    std::vector<PeerInfo> peers() const;

    // The latest announcement of the participant that wrote a message (its
    // trelvo::Message::sender), decoded; empty when that participant is not
    // discovered (gone, this handle's own) or announces nothing. Thread-safe.
    std::map<std::string, std::string> announcement_of(const std::string& sender) const;

    // Helpers for tools and tests; mebrikd uses matched_subscribers and
    // matched_publishers for its status.

    // The DDS domain this handle joined (after TRELVO_DOMAIN_ID, see DomainFrom).
    uint32_t domain_id() const;

    // Number of subscribers matched by this handle's writer on topic (0 when
    // there is no writer).
    std::size_t matched_subscribers(const std::string& topic) const;

    // Number of publishers matched by this handle's readers on topic, summed.
    std::size_t matched_publishers(const std::string& topic) const;

    // The same counts without this handle's own participant: the subscribers
    // of other participants matched by the writer on topic, and the
    // publishers of other participants matched by the readers on topic.
    std::size_t peer_subscribers(const std::string& topic) const;
    std::size_t peer_publishers(const std::string& topic) const;

    // The outbox of congested writers: messages waiting in it now, and the
    // messages it refused since the handle was made (it was full or closing).
    struct OutboxFigures {
        std::size_t queued = 0;
        uint64_t refused = 0;
    };
    OutboxFigures outbox_figures() const;

    // Wait until the writer on topic has matched at least count subscribers
    // (or the readers on topic at least count publishers); false on time-out.
    bool wait_for_subscribers(const std::string& topic, std::size_t count, uint32_t timeout_ms) const;
    bool wait_for_publishers(const std::string& topic, std::size_t count, uint32_t timeout_ms) const;

    // Wait until every message published on topic has been acknowledged by
    // the matched reliable subscribers; false on time-out or without a writer.
    bool flush(const std::string& topic, uint32_t timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The library's names in its namespace.
namespace trelvo {
using Bus = ::Trelvo;
using Delivery = ::Trelvo::Delivery;
using PublishResult = ::Trelvo::PublishResult;
}  // namespace trelvo
