// Trelvo: a small publish-subscribe message bus over Fast DDS.
//
// One handle is one DDS participant. Every bus topic carries the same message
// type (trelvo::Message, see trelvo/idl/Trelvo.idl): topic, source, dest, kind,
// a byte payload of at most 65535 bytes and two free strings.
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

    // domain:   DDS domain id; the environment variable TRELVO_DOMAIN_ID, when set,
    //           overrides it.
    // lease_ms: liveliness lease of this participant in milliseconds: peers that
    //           hear nothing from it for this long drop it, and it drops peers in
    //           the same way.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
