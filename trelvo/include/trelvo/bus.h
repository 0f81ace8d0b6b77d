// trelvo::Bus: a small publish-subscribe message bus over Fast DDS.
//
// One Bus is one DDS participant. Every bus topic carries the same message
// type (trelvo::Message, trelvo/idl/Trelvo.idl); how a topic behaves is the
// TopicOptions its caller passes (topic_options.h). Each call below states
// its own contract: parameters, result, errors and the threads it may run on.
//
// Every callback of a handle (data, log, namesake) runs inside the library,
// which catches what it throws: the process does not end and the thread goes
// on. A data or namesake callback's exception is one log line ("<topic>:
// data callback threw: <what>", "namesake callback threw: <what>") and the
// message counts as delivered; a log callback's goes to standard error as
// "[trelvo] log callback threw: <what>; its line was: <line>". The callbacks
// are copied into the handle and destroyed with it: what they capture must
// outlive the handle. A handle must not outlive main() (Fast DDS's statics).
#pragma once

#include <trelvo/export.h>
#include <trelvo/message.h>
#include <trelvo/result.h>
#include <trelvo/topic_options.h>
#include <trelvo/version.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trelvo {

class Handle;  // the library's own state of a Bus

// Where a subscription's data callback runs.
enum class Delivery {
    // A thread of the subscription's own, behind its delivery queue
    // (TopicOptions::queue_messages, queue_bytes): a callback that blocks
    // holds up nobody else. A subscriber that keeps up gets every message of
    // a burst that fits the queue, whole and in order. One that falls
    // further behind loses the oldest queued messages; the library logs once
    // "<topic>: subscriber does not keep up: dropping the oldest queued
    // messages (at most N are kept)" and, once its queue ran empty,
    // "<topic>: subscriber caught up; N messages lost while it lagged". Loss
    // on the way (a writer that dropped messages for this subscriber) starts
    // such a lag too ("... N messages lost before they arrived"). The
    // default.
    OwnThread,
    // The library's receive thread, as soon as the message is taken: one
    // thread wake-up less per message, but while the callback runs this
    // participant receives nothing more on the topics that arrive there and
    // acknowledges nothing, so a callback that blocks makes its publishers
    // drop the oldest messages for it. Losses are logged per loss ("<topic>:
    // N messages lost before they arrived"). For short, bounded callbacks.
    BusThread,
};

// Where the domain number comes from.
enum class DomainFrom {
    // TRELVO_DOMAIN_ID when set, else Bus::Config::domain: the deployment
    // chooses the domain.
    Environment,
    // Bus::Config::domain only; TRELVO_DOMAIN_ID is not looked at. For a
    // domain the user named explicitly, e.g. a tool's --domain option.
    Argument,
};

// What a subscription takes besides its topic and callback.
struct SubscribeOptions {
    SubscribeOptions() = default;
    SubscribeOptions(std::string filter_, TopicOptions topic_ = TopicOptions{},
                     Delivery delivery_ = Delivery::OwnThread,
                     std::vector<std::string> filter_params_ = {})
        : filter(std::move(filter_)),
          topic(topic_),
          delivery(delivery_),
          filter_params(std::move(filter_params_)) {}

    // Empty for every message, or an expression of the form  dest = 'NAME'
    // (also with %0 in place of the quoted value, taken from filter_params).
    std::string filter;
    TopicOptions topic;  // how the topic behaves (the writers' options)
    Delivery delivery = Delivery::OwnThread;
    std::vector<std::string> filter_params;
};

class TRELVO_EXPORT Bus {
public:
    // Receives the library's own log lines (participant joined, peer matched
    // or lost, a failed write of the send thread, a callback that threw),
    // one line per call, "[trelvo] " first, without a trailing newline. A
    // match between this handle's own writer and reader is no peer: it is
    // not logged, and "(N in total)" / "(N left)" count other participants'
    // readers or writers only. Runs on whichever thread has something to
    // say: the caller's (inside a call of this handle) or a library thread,
    // one call at a time; a call of the handle made from inside it that logs
    // calls it again, nested, on the same thread.
    using LogCallback = std::function<void(const std::string&)>;

    // Told the name of another participant on the domain with this
    // handle's name.
    using NamesakeCallback = std::function<void(const std::string&)>;

    // Everything a handle starts with.
    struct Config {
        // DDS domain id, 0 to 232 (see from).
        uint32_t domain = 0;
        // Liveliness lease of this participant in milliseconds (the DDS
        // participant lease_duration): peers that hear nothing from it for
        // this long drop it, and it drops peers in the same way. The
        // participant announces itself every lease_ms / 3. 0 keeps the Fast
        // DDS default (or the XML profile's value).
        uint16_t lease_ms = 0;
        // This service's bus name (the participant's name).
        std::string name;
        // Receives the library's log lines; empty: none are told.
        LogCallback log;
        DomainFrom from = DomainFrom::Environment;
        // Pairs announced from the start (see set_announcement); empty: none.
        std::map<std::string, std::string> announcement;
        // Also learn every writer and reader on the domain, for census();
        // where discovery servers are configured (a profile's client, or
        // ROS_DISCOVERY_SERVER), join as a super-client of the same servers,
        // which tell it every participant they know (a client learns only
        // those it shares a topic with). For a monitoring handle that makes
        // no endpoints of its own.
        bool census = false;
    };

    // Joins the domain: creates the participant, with the QoS of Fast DDS's
    // defaults and of the XML profiles of FASTRTPS_DEFAULT_PROFILES_FILE
    // (transports, discovery, security); ROS_DISCOVERY_SERVER makes it a
    // discovery-server client. Logs "participant 'NAME' joined domain N".
    // Errors: throws std::runtime_error ("trelvo: " and the reason, which is
    // also logged) when the settings are bad (as check_settings says), the
    // announcement cannot be announced, or Fast DDS refuses the participant.
    // Threads: one thread constructs; nothing else runs on the handle then.
    explicit Bus(const Config& config);

    // Leaves the domain. Gives queued messages up to 500 ms to reach their
    // subscribers, then waits for a callback in flight; once it has
    // returned, no callback of this handle runs again. Called from inside
    // one of the handle's own callbacks (data, log or namesake), where it
    // cannot wait for that very callback, it logs "handle 'NAME' deleted
    // from inside its own <data|log|namesake> callback: it cannot be torn
    // down there ...", stops every callback at once and leaves the teardown
    // to a library thread (static destruction waits for it); the callback
    // must not touch the handle after that. Nothing else may run on the
    // handle while it is destroyed.
    ~Bus();

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Checks the settings a handle with this domain would take from the
    // environment (TRELVO_DOMAIN_ID, FASTRTPS_DEFAULT_PROFILES_FILE) without
    // joining. Result: Ok, or Refused with the reason, naming the variable.
    // Loads the profiles as the constructor does (loading them again is
    // harmless). Any thread.
    static Result check_settings(uint32_t domain, DomainFrom from = DomainFrom::Environment);

    // Process-wide, for handles created after the call: false makes Fast
    // DDS's built-in transports UDPv4 only, without its shared-memory
    // transport. On by default. Off for a program that meets local
    // participants of other users (Fast DDS's segments are writable by their
    // owner alone), or where /dev/shm is too small to back the segments. A
    // profile with its own transports is kept. Any thread, before the
    // handles it is meant for.
    static void use_shared_memory(bool on);

    // Creates this handle's writer on topic, with options (the same for
    // every writer and subscription of the topic). A second call for the
    // topic does nothing and says Ok. Result: Ok; Refused when Fast DDS will
    // not create the topic or the writer (e.g. the domain's security refuses
    // it), the reason saying "create_topic failed for topic 'T'" or
    // "create_datawriter failed for topic 'T'". Logs nothing. Any thread,
    // also from a data callback of Delivery::OwnThread.
    Result create_pub(const std::string& topic, const TopicOptions& options = TopicOptions{});

    // Publishes msg on its topic (msg.topic must have a writer of this
    // handle; msg.sender is ignored) and says what became of it. The
    // payload is read during the call only. Never waits for a subscriber.
    // Sent on the caller's thread while the writer's messages keep being
    // acknowledged; once a writer has gone a second without a moment when
    // every matched subscriber had acknowledged everything, its messages go
    // to a thread of the handle that writes them in order (at most 10,000
    // messages or 64 MiB wait there); such a message counts as Delivered or
    // NoSubscriber by the subscribers matched when publish() took it, and
    // should its write fail there, the library logs "write failed on topic
    // '<topic>', ..." and the message is lost.
    // Result: Delivered, NoSubscriber, or Kept (no subscriber yet, on a
    // topic that keeps its latest message, TopicOptions::durability);
    // Refused ("publish refused ...") for a topic without writer, a payload
    // above 65535 bytes or a full or closing send queue; Failed ("write
    // failed on topic 'T', return code N") when Fast DDS refused the write.
    // Logs nothing. Any thread at once, also from inside a callback.
    Result publish(const Message& msg);

    // Subscribes to topic and delivers each message that passes
    // options.filter whole to callback, where options.delivery says, one
    // message at a time and in order (callbacks of different subscriptions
    // may run at the same time). The message passed is the library's, valid
    // during the call only. Result: Ok; Refused for a filter that cannot be
    // applied ("subscription refused for topic 'T': filter ...") or a reader
    // Fast DDS will not create ("create_datareader failed for topic 'T'");
    // Failed when the delivery thread cannot start. Logs nothing. Any
    // thread, also from a data callback of Delivery::OwnThread.
    Result subscribe(const std::string& topic, MessageCallback callback,
                     const SubscribeOptions& options = SubscribeOptions{});

    // Calls cb(name) for every other participant on the domain whose name is
    // this handle's name: at once, on the calling thread, for those already
    // discovered, and later, on a discovery thread of the library, for each
    // one that appears (again after it left and came back). One callback per
    // handle; a second call replaces it (also from inside the callback); an
    // empty function removes it. Any thread.
    void on_namesake(NamesakeCallback cb);

    // Replaces the key=value pairs this handle announces in its
    // participant's discovery data (the DDS USER_DATA, which every DDS peer
    // keeps and none interprets); the participant announces the change at
    // once. Encoding: the bytes "trelvo1\n", then one line "KEY=VALUE\n" per
    // pair in key order; no pair, no user data. A key is 1 to 64 printable
    // ASCII bytes without '='; a value is printable ASCII, possibly empty;
    // at most 32 pairs and 1024 bytes in all. Result: Ok; Refused ("set_
    // announcement refused: ...") for pairs that cannot be announced; Failed
    // when Fast DDS refuses the change. The pairs announced so far stay on
    // failure. Logs nothing. Any thread; of calls made at the same time, the
    // pairs of one of them stay.
    Result set_announcement(const std::map<std::string, std::string>& pairs);

    // Another participant as discovery knows it now.
    struct PeerInfo {
        std::string name;  // its participant name; empty when it announced none
        // Its pairs, decoded with every byte checked; empty for a
        // participant that announces none or not in the form above.
        std::map<std::string, std::string> announcement;
    };
    // Every other participant on the domain discovered and not gone, its
    // latest announcement included, sorted by name (participants of this
    // process are among them). Any thread.
    std::vector<PeerInfo> peers() const;

    // A writer or reader of another participant, as discovery announced it.
    struct Endpoint {
        std::string topic;  // the bus topic (a filtered reader's related topic)
        bool publishes = false;
        // A content-filtered reader's filter expression and parameters as
        // announced; empty for none.
        std::string filter;
        std::vector<std::string> params;
    };
    // A participant with its endpoints.
    struct CensusEntry {
        std::string guid_prefix;  // as Fast DDS prints it: 12 dot-separated hex bytes
        std::string name;         // its participant name; empty when it announced none
        std::map<std::string, std::string> announcement;  // decoded, as in PeerInfo
        // Sorted by topic, then writers before readers, then filter.
        std::vector<Endpoint> endpoints;
    };
    // Every participant on the domain discovered and not gone, except those
    // of this process, with their writers and readers; sorted by name, then
    // GUID prefix. Empty unless the handle was made with Config::census.
    // Any thread.
    std::vector<CensusEntry> census() const;

    // The latest announcement of the participant that wrote a message (its
    // Message::sender), decoded; empty when that participant is not
    // discovered (gone, this handle's own) or announces nothing. Any thread.
    std::map<std::string, std::string> announcement_of(const std::string& sender) const;

    // The DDS domain this handle joined (after TRELVO_DOMAIN_ID, see
    // DomainFrom). Any thread.
    uint32_t domain_id() const;

    // Subscribers matched by this handle's writer on topic, its own
    // participant's included (0 without a writer). Any thread.
    std::size_t matched_subscribers(const std::string& topic) const;
    // Publishers matched by this handle's readers on topic, summed, its own
    // participant's included. Any thread.
    std::size_t matched_publishers(const std::string& topic) const;
    // As matched_subscribers and matched_publishers, without this handle's
    // own participant. Any thread.
    std::size_t peer_subscribers(const std::string& topic) const;
    std::size_t peer_publishers(const std::string& topic) const;

    // The send thread's queue (see publish): messages waiting in it now, and
    // the messages it refused since the handle was made.
    struct OutboxFigures {
        std::size_t queued = 0;
        uint64_t refused = 0;
    };
    // Any thread.
    OutboxFigures outbox_figures() const;

    // Waits until the writer on topic has matched at least count subscribers
    // (wait_for_subscribers) or the readers on topic at least count
    // publishers (wait_for_publishers). Result: true when they did, false
    // on time-out. Any thread.
    bool wait_for_subscribers(const std::string& topic, std::size_t count,
                              uint32_t timeout_ms) const;
    bool wait_for_publishers(const std::string& topic, std::size_t count,
                             uint32_t timeout_ms) const;

    // Waits until every message published on topic (the send thread's
    // queue first) has been acknowledged by the matched reliable
    // subscribers. Result: Ok; Refused without a writer on topic; Failed on
    // time-out ("flush timed out on topic 'T'"). Any thread.
    Result flush(const std::string& topic, uint32_t timeout_ms);

private:
    std::unique_ptr<Handle> handle_;
};

}  // namespace trelvo
