// Trelvo: the bus handle in the form of its first callers, a thin layer over
// trelvo::Bus (bus.h), which is the library's API and says what each call
// does. It adds the positional form of publishing and receiving (five
// strings and the payload) and a table of the caller's topics, so that
// create_pub and create_sub take only a topic name; failures of those and
// of publish are logged through the log callback, as the bool results say.
#pragma once

#include <trelvo/bus.h>
#include <trelvo/export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class TRELVO_EXPORT Trelvo {
public:
    using LogCallback = trelvo::Bus::LogCallback;

    // Receives one message: source, dest, kind, the two free strings
    // (correlation id, content type) and the payload, which the callback
    // may take (it is the library's). Runs where the topic's Topic::delivery
    // says, on a thread of the library.
    using DataCallback = std::function<void(std::string, std::string, std::string, std::string,
                                            std::string, std::vector<uint8_t>&)>;

    // How the handle treats one topic of its table.
    struct Topic {
        trelvo::TopicOptions options;  // its writers' and readers' behaviour
        trelvo::Delivery delivery =
            trelvo::Delivery::OwnThread;  // where create_sub's callback runs
    };

    // The bus handle's settings (bus.h) and the caller's topics: a topic
    // not in the table gets Topic{} (trelvo::Preset::Reliable, OwnThread).
    struct Config {
        trelvo::Bus::Config bus;
        std::map<std::string, Topic> topics;
    };

    // Joins domain as name, with a lease of lease_ms and the library's log
    // lines to log (trelvo::Bus::Config; TRELVO_DOMAIN_ID, when set,
    // overrides domain), and an empty topic table. Throws
    // std::runtime_error when the participant cannot be created.
    Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log);

    // Joins as config.bus says, with config.topics. Throws as above.
    explicit Trelvo(const Config& config);

    // Leaves the bus (trelvo::Bus::~Bus): once it has returned, no callback
    // is called again.
    ~Trelvo();

    Trelvo(const Trelvo&) = delete;
    Trelvo& operator=(const Trelvo&) = delete;

    // Creates the writer for topic, with its options from the table. Result:
    // true when it exists; false, and one log line saying why, when it
    // cannot be created. Any thread.
    bool create_pub(std::string topic);

    // Subscribes to topic with its options and delivery from the table.
    // filter: empty for every message, or  dest = 'NAME'  (also with %0 and
    // params[0] in place of the quoted value). Result: true when subscribed;
    // false, and one log line saying why, when the filter cannot be applied
    // or the reader cannot be created. Any thread.
    bool create_sub(std::string topic, DataCallback callback, std::string filter,
                    std::vector<std::string> params);

    // Publishes one message on a topic that has a writer; the payload (len
    // bytes at data) is read during the call only. Result: true when it was
    // written, whether or not a subscriber is matched; false, and one log
    // line saying why, when the bus refused it or the write failed
    // (trelvo::Bus::publish). Any thread at once.
    bool publish(std::string topic, std::string source, std::string dest, std::string kind,
                 const uint8_t* data, uint64_t len, std::string correlation_id,
                 std::string content_type);

    // The handle itself, for every other call (trelvo::Bus).
    trelvo::Bus& bus() { return bus_; }
    const trelvo::Bus& bus() const { return bus_; }

    // The options of topic in the table (Topic{} when it has no row).
    const Topic& topic(const std::string& name) const;

private:
    std::map<std::string, Topic> topics_;  // fixed at construction
    LogCallback log_;                      // the bus's log callback, for the failures above
    trelvo::Bus bus_;                      // last: destroyed first
};
