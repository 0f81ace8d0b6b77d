// The trelvo tool's view of who is on a bus domain: a DDS participant of its
// own, without endpoints, that records what the builtin discovery announces
// (every participant with its name and announcement, every writer and reader
// with its topic and, for a content-filtered reader, its filter expression).
//
// Participants of this process (the census itself and any libtrelvo handle
// next to it) are left out of every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct CensusEndpoint {
    std::string topic;  // the bus topic (a filtered reader's related topic)
    bool publishes = false;
    // Filter of a content-filtered reader as announced; empty when none.
    std::string filter;
    std::vector<std::string> params;
};

struct CensusPeer {
    std::string guid_prefix;  // as Fast DDS prints it: 12 dot-separated hex bytes
    std::string name;         // the participant's name; empty when it announced none
    // Its announcement (Trelvo.h), decoded; empty when it makes none.
    std::map<std::string, std::string> announcement;
    // Sorted by topic, then writers before readers, then filter.
    std::vector<CensusEndpoint> endpoints;
};

// What is known of the readers on one topic.
struct TopicReaders {
    bool name_present = false;  // a participant with the asked name is on the bus
    std::size_t of_name = 0;    // readers on the topic of participants with that name
    std::size_t total = 0;      // readers on the topic of all participants
};

// An announcement in words, for a participant's line: "interface can0 on
// host-a, active" from interface, host and role (each part left out when
// absent), then every other pair as ", KEY=VALUE" in key order, each escaped
// as the tool prints every text from the bus (tool::escaped). Empty for no
// pairs.
std::string announcement_summary(const std::map<std::string, std::string>& pairs);

class BusCensus {
public:
    // Joins the domain as a participant called name, with the participant
    // QoS libtrelvo starts from (Fast DDS's defaults and XML profiles) and a
    // lease of lease_ms (0: the default); where those make it a discovery
    // server's client (or ROS_DISCOVERY_SERVER names servers), a
    // super-client of the same servers, so that it learns every participant
    // they know. Throws std::runtime_error naming the failed call when it
    // cannot.
    BusCensus(uint32_t domain, const std::string& name, uint16_t lease_ms);
    ~BusCensus();

    BusCensus(const BusCensus&) = delete;
    BusCensus& operator=(const BusCensus&) = delete;

    // Every participant discovered so far and still on the bus, sorted by
    // name, then GUID prefix.
    std::vector<CensusPeer> peers() const;

    // The readers on topic, and those of participants called name.
    TopicReaders readers(const std::string& topic, const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
