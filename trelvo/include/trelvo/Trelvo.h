// Trelvo: a small publish-subscribe message bus over Fast DDS.
//
// One handle is one DDS participant. Every bus topic carries the same message
// type (trelvo::Message, see trelvo/idl/Trelvo.idl): topic, source, dest, kind,
// a byte payload of at most 65535 bytes and two free strings.
//
// Quality of service (the same on both sides of every topic):
//   - everything is RELIABLE;
//   - "Telemetry": TRANSIENT_LOCAL, KEEP_LAST 1 per dest (dest is the key), so
//     a subscriber that joins late still gets the latest message addressed to
//     it, and only that one;
//   - "Command" and every other topic: VOLATILE (nothing is replayed to a
//     peer that restarts), KEEP_ALL bounded to 1000 unacknowledged messages
//     per dest (and 1000 dests), sent synchronously, so a burst is never
//     dropped silently; publish() waits at most 1 s for room in the history
//     and fails after that.
//
// Environment:
//   TRELVO_DOMAIN_ID                 overrides the domain number of the constructor;
//   FASTRTPS_DEFAULT_PROFILES_FILE   Fast DDS XML profiles (transports, discovery,
//                                    security), applied to the default QoS;
//   ROS_DISCOVERY_SERVER             makes the participant a discovery-server client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Trelvo {
public:
    // Receives the library's own log lines (participant joined, peer matched
    // or lost, every failure), one line per call, without a trailing newline.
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
    ~Trelvo();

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

    // Publishes one message on a topic that has a writer. The payload is copied
    // during the call. Returns false (and logs why) on failure, a payload above
    // 65535 bytes included.
    bool publish(std::string topic, std::string source, std::string dest, std::string kind,
                 const uint8_t* data, uint64_t len, std::string correlation_id,
                 std::string content_type);

    // Helpers for tools and tests; the service needs none of them.

    // The DDS domain this handle joined (after TRELVO_DOMAIN_ID).
    uint32_t domain_id() const;

    // Number of subscribers matched by this handle's writer on topic (0 when
    // there is no writer).
    std::size_t matched_subscribers(const std::string& topic) const;

    // Number of publishers matched by this handle's readers on topic, summed.
    std::size_t matched_publishers(const std::string& topic) const;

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
