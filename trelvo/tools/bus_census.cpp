// The bus census of the tool: a libtrelvo handle that keeps a census.
#include "bus_census.h"

#include "trelvo.h"

#include <stdexcept>

// Puts interface, host and role first whatever the map's order, then appends the rest in key
// order. A part that is absent takes its separator with it: host and role alone give "on host-a,
// active", with no leading comma.
std::string announcement_summary(const std::map<std::string, std::string>& pairs) {
    std::string out;
    // The separator belongs to the part being added and is dropped while out is still empty, so
    // whichever part comes first starts the text.
    auto add = [&out](const std::string& part, const char* separator) {
        if (!out.empty()) out += separator;
        out += part;
    };
    auto it = pairs.find("interface");
    if (it != pairs.end()) add("interface " + tool::escaped(it->second), ", ");
    it = pairs.find("host");
    if (it != pairs.end()) add("on " + tool::escaped(it->second), " ");
    it = pairs.find("role");
    if (it != pairs.end()) add(tool::escaped(it->second), ", ");
    for (const auto& p : pairs) {
        if (p.first == "interface" || p.first == "host" || p.first == "role") continue;
        add(tool::escaped(p.first) + "=" + tool::escaped(p.second), ", ");
    }
    return out;
}

BusCensus::BusCensus(uint32_t domain, trelvo::DomainFrom from, const std::string& name,
                     uint16_t lease_ms) {
    trelvo::Bus::Config config;
    config.domain = domain;
    config.lease_ms = lease_ms;
    config.name = name;
    config.from = from;
    config.census = true;
    try {
        bus_ = std::make_unique<trelvo::Bus>(config);
    } catch (const std::runtime_error& e) {
        // The library's reason, without its "trelvo: ": the tool names itself.
        static const std::string prefix = "trelvo: ";
        const std::string what = e.what();
        throw std::runtime_error(
            what.compare(0, prefix.size(), prefix) == 0 ? what.substr(prefix.size()) : what);
    }
}

std::vector<CensusPeer> BusCensus::peers() const { return bus_->census(); }

// Counts from a single peers() snapshot, so the numbers fit together. If two participants are
// called A with one reader each on the topic, and B has one more, asking for A gives of_name 2 and
// total 3.
TopicReaders BusCensus::readers(const std::string& topic, const std::string& name) const {
    TopicReaders r;
    for (const CensusPeer& p : peers()) {
        const bool named = p.name == name;
        // Set even if the participant has no reader on the topic, which lets a caller tell an
        // absent participant from one that has not subscribed.
        if (named) r.name_present = true;
        for (const CensusEndpoint& e : p.endpoints) {
            if (e.publishes || e.topic != topic) continue;
            ++r.total;
            if (named) ++r.of_name;
        }
    }
    return r;
}
