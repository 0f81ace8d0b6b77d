// The census of a handle made with Bus::Config::census: every other
// participant with the writers and readers discovery announced, and the
// discovery-server role that lets such a handle learn all of them.
#include "handle.h"

#include "census.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/attributes/ServerAttributes.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::DiscoveryProtocol_t;
using eprosima::fastrtps::rtps::GUID_t;
using eprosima::fastrtps::rtps::GuidPrefix_t;

namespace trelvo {

namespace {

std::string prefix_text(const GuidPrefix_t& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

bool endpoint_less(const Bus::Endpoint& a, const Bus::Endpoint& b) {
    return std::make_tuple(a.topic, !a.publishes, a.filter, a.params) <
           std::make_tuple(b.topic, !b.publishes, b.filter, b.params);
}

// The GUID prefixes of this process's participants on the domain.
std::set<GuidPrefix_t> local_prefixes(uint32_t domain) {
    std::set<GuidPrefix_t> out;
    for (DomainParticipant* p :
         DomainParticipantFactory::get_instance()->lookup_participants(DomainId_t(domain))) {
        if (p != nullptr) out.insert(p->guid().guidPrefix);
    }
    return out;
}

}  // namespace

std::string as_super_client(DomainParticipantQos& qos) {
    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    if (discovery.discoveryProtocol == DiscoveryProtocol_t::SIMPLE) {
        const std::string& servers = eprosima::fastdds::rtps::ros_discovery_server_env();
        if (servers.empty()) return "";
        if (!eprosima::fastdds::rtps::load_environment_server_info(servers,
                                                                   discovery.m_DiscoveryServers)) {
            return "ROS_DISCOVERY_SERVER \"" + servers + "\" names no server Fast DDS can use";
        }
        discovery.discoveryProtocol = DiscoveryProtocol_t::CLIENT;
    }
    if (discovery.discoveryProtocol == DiscoveryProtocol_t::CLIENT) {
        discovery.discoveryProtocol = DiscoveryProtocol_t::SUPER_CLIENT;
    }
    return "";
}

void Handle::endpoint_seen(const GUID_t& guid, const Bus::Endpoint* endpoint) {
    std::lock_guard<std::mutex> lock(peers_mutex);
    if (endpoint == nullptr) endpoints.erase(guid);
    else endpoints[guid] = *endpoint;
}

std::vector<Bus::CensusEntry> Bus::census() const {
    const Handle& d = *handle_;
    const std::set<GuidPrefix_t> local = local_prefixes(d.domain);
    std::map<GuidPrefix_t, CensusEntry> by_prefix;
    {
        std::lock_guard<std::mutex> lock(d.peers_mutex);
        for (const auto& p : d.peers) {
            if (local.count(p.first.guidPrefix) != 0) continue;
            CensusEntry& e = by_prefix[p.first.guidPrefix];
            e.guid_prefix = prefix_text(p.first.guidPrefix);
            e.name = p.second.name;
            e.announcement = p.second.announcement;
        }
        // An endpoint whose participant is not (yet) known is left out: its
        // participant is announced before it, so it is one that just left.
        for (const auto& ep : d.endpoints) {
            auto it = by_prefix.find(ep.first.guidPrefix);
            if (it != by_prefix.end()) it->second.endpoints.push_back(ep.second);
        }
    }
    std::vector<CensusEntry> out;
    out.reserve(by_prefix.size());
    for (auto& p : by_prefix) {
        std::sort(p.second.endpoints.begin(), p.second.endpoints.end(), endpoint_less);
        out.push_back(std::move(p.second));
    }
    std::stable_sort(out.begin(), out.end(), [](const CensusEntry& a, const CensusEntry& b) {
        return std::tie(a.name, a.guid_prefix) < std::tie(b.name, b.guid_prefix);
    });
    return out;
}

}  // namespace trelvo
