// The trelvo tool's view of who is on a bus domain: a libtrelvo handle of
// its own that makes no endpoints and keeps a census (trelvo::Bus::census:
// every participant with its name and announcement, every writer and reader
// with its topic and, for a content-filtered reader, its filter
// expression), a super-client where discovery servers are configured.
//
// Participants of this process (the census itself and any libtrelvo handle
// next to it) are left out of every answer.
#pragma once

#include <trelvo/bus.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using CensusEndpoint = trelvo::Bus::Endpoint;
using CensusPeer = trelvo::Bus::CensusEntry;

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
    // Joins domain (taken from where from says) as a participant called
    // name with a lease of lease_ms, as every handle of the library starts
    // (Fast DDS's defaults and XML profiles). Throws std::runtime_error
    // saying why when it cannot.
    BusCensus(uint32_t domain, trelvo::DomainFrom from, const std::string& name, uint16_t lease_ms);

    // The domain joined.
    uint32_t domain() const { return bus_->domain_id(); }

    BusCensus(const BusCensus&) = delete;
    BusCensus& operator=(const BusCensus&) = delete;

    // Every participant discovered so far and still on the bus, sorted by
    // name, then GUID prefix.
    std::vector<CensusPeer> peers() const;

    // The readers on topic, and those of participants called name.
    TopicReaders readers(const std::string& topic, const std::string& name) const;

private:
    std::unique_ptr<trelvo::Bus> bus_;
};
