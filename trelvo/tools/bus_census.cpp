// The bus census: a Fast DDS participant that only listens to discovery.
#include "bus_census.h"

#include "announcement.h"
#include "trelvo.h"
#include "participant_config.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/attributes/ServerAttributes.h>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/builtin/data/WriterProxyData.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::GUID_t;
using eprosima::fastrtps::rtps::GuidPrefix_t;
using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
using eprosima::fastrtps::rtps::DiscoveryProtocol_t;
using eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
using eprosima::fastrtps::rtps::WriterDiscoveryInfo;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

std::string prefix_text(const GuidPrefix_t& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

bool endpoint_less(const CensusEndpoint& a, const CensusEndpoint& b) {
    return std::make_tuple(a.topic, !a.publishes, a.filter, a.params) <
           std::make_tuple(b.topic, !b.publishes, b.filter, b.params);
}

// A discovery server's client learns only the participants it shares a
// topic with; the census, which has no topic, would learn none. Where a
// server is configured (a profile's CLIENT, or ROS_DISCOVERY_SERVER, which
// Fast DDS applies only to a participant left at SIMPLE), the census joins
// as a super-client of the same servers, which the servers tell everything.
// Returns an error for a ROS_DISCOVERY_SERVER that Fast DDS cannot read.
std::string as_super_client(DomainParticipantQos& qos) {
    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    if (discovery.discoveryProtocol == DiscoveryProtocol_t::SIMPLE) {
        const std::string& servers = eprosima::fastdds::rtps::ros_discovery_server_env();
        if (servers.empty()) return "";
        if (!eprosima::fastdds::rtps::load_environment_server_info(servers, discovery.m_DiscoveryServers)) {
            return "ROS_DISCOVERY_SERVER \"" + servers + "\" names no server Fast DDS can use";
        }
        discovery.discoveryProtocol = DiscoveryProtocol_t::CLIENT;
    }
    if (discovery.discoveryProtocol == DiscoveryProtocol_t::CLIENT) {
        discovery.discoveryProtocol = DiscoveryProtocol_t::SUPER_CLIENT;
    }
    return "";
}

}  // namespace

std::string announcement_summary(const std::map<std::string, std::string>& pairs) {
    std::string out;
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

struct BusCensus::Impl : public DomainParticipantListener {
    uint32_t domain = 0;
    DomainParticipant* participant = nullptr;

    struct Participant {
        std::string name;
        std::map<std::string, std::string> announcement;
    };
    // Guards the maps; held only to copy or update them.
    mutable std::mutex mutex;
    std::map<GuidPrefix_t, Participant> names;    // participant -> its name and pairs
    std::map<GUID_t, CensusEndpoint> endpoints;   // writer or reader -> what it does

    void on_participant_discovery(DomainParticipant*, ParticipantDiscoveryInfo&& info) override {
        const GuidPrefix_t& prefix = info.info.m_guid.guidPrefix;
        const auto& user_data = info.info.m_userData.data_vec();
        Participant seen{info.info.m_participantName.to_string(),
                         trelvo::decode_announcement(user_data.data(), user_data.size())};
        std::lock_guard<std::mutex> lock(mutex);
        if (info.status == ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT ||
            info.status == ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT) {
            names[prefix] = std::move(seen);
        } else if (info.status == ParticipantDiscoveryInfo::REMOVED_PARTICIPANT ||
                   info.status == ParticipantDiscoveryInfo::DROPPED_PARTICIPANT) {
            names.erase(prefix);
            for (auto it = endpoints.begin(); it != endpoints.end();) {
                it = it->first.guidPrefix == prefix ? endpoints.erase(it) : std::next(it);
            }
        }
    }

    void on_subscriber_discovery(DomainParticipant*, ReaderDiscoveryInfo&& info) override {
        if (info.status == ReaderDiscoveryInfo::REMOVED_READER) {
            forget(info.info.guid());
            return;
        }
        if (info.status != ReaderDiscoveryInfo::DISCOVERED_READER &&
            info.status != ReaderDiscoveryInfo::CHANGED_QOS_READER) {
            return;
        }
        CensusEndpoint e;
        e.publishes = false;
        e.topic = info.info.topicName().to_string();
        const auto& cf = info.info.content_filter();
        if (!cf.filter_expression.empty()) {
            // A filtered reader announces the topic it filters; its DDS topic
            // is a content-filtered topic of another name.
            if (cf.related_topic_name.size() != 0) e.topic = cf.related_topic_name.to_string();
            e.filter = cf.filter_expression;
            for (const auto& p : cf.expression_parameters) e.params.push_back(p.to_string());
        }
        remember(info.info.guid(), std::move(e));
    }

    void on_publisher_discovery(DomainParticipant*, WriterDiscoveryInfo&& info) override {
        if (info.status == WriterDiscoveryInfo::REMOVED_WRITER) {
            forget(info.info.guid());
            return;
        }
        if (info.status != WriterDiscoveryInfo::DISCOVERED_WRITER &&
            info.status != WriterDiscoveryInfo::CHANGED_QOS_WRITER) {
            return;
        }
        CensusEndpoint e;
        e.publishes = true;
        e.topic = info.info.topicName().to_string();
        remember(info.info.guid(), std::move(e));
    }

    void remember(const GUID_t& guid, CensusEndpoint e) {
        std::lock_guard<std::mutex> lock(mutex);
        endpoints[guid] = std::move(e);
    }

    void forget(const GUID_t& guid) {
        std::lock_guard<std::mutex> lock(mutex);
        endpoints.erase(guid);
    }

    // The GUID prefixes of this process's participants on the domain.
    std::set<GuidPrefix_t> local_prefixes() const {
        std::set<GuidPrefix_t> out;
        for (DomainParticipant* p : DomainParticipantFactory::get_instance()->lookup_participants(DomainId_t(domain))) {
            if (p != nullptr) out.insert(p->guid().guidPrefix);
        }
        return out;
    }
};

BusCensus::BusCensus(uint32_t domain, const std::string& name, uint16_t lease_ms) : impl_(new Impl) {
    Impl& d = *impl_;
    d.domain = domain;
    // As a handle of the library starts (participant_config.h), except that
    // a profiles file Fast DDS cannot use is left to Fast DDS's own handling.
    DomainParticipantQos qos;
    std::string error = trelvo::load_participant_qos(nullptr, qos);
    if (!error.empty()) throw std::runtime_error(error);
    qos.name(name);
    error = as_super_client(qos);
    if (!error.empty()) throw std::runtime_error(error);
    trelvo::set_lease(qos, lease_ms);
    error = trelvo::domain_port_error(domain, trelvo::port_layout(qos));
    if (!error.empty()) throw std::runtime_error(error);
    // The discovery callbacks are called whatever the mask; it only masks
    // the statuses of entities, of which the census has none.
    d.participant =
        DomainParticipantFactory::get_instance()->create_participant(DomainId_t(domain), qos, &d, StatusMask::none());
    if (d.participant == nullptr) {
        throw std::runtime_error("create_participant failed for '" + name + "' on domain " + std::to_string(domain));
    }
}

BusCensus::~BusCensus() {
    Impl& d = *impl_;
    if (d.participant == nullptr) return;
    // No callback may start once the participant goes; deleting it stops its
    // threads (a callback in flight included) before the listener, impl_, goes.
    if (d.participant->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
        std::fprintf(stderr, "trelvo: set_listener(nullptr) failed on the census participant\n");
    }
    if (DomainParticipantFactory::get_instance()->delete_participant(d.participant) != ReturnCode_t::RETCODE_OK) {
        std::fprintf(stderr, "trelvo: delete_participant failed for the census participant\n");
    }
    d.participant = nullptr;
}

std::vector<CensusPeer> BusCensus::peers() const {
    const Impl& d = *impl_;
    const std::set<GuidPrefix_t> local = d.local_prefixes();
    std::map<GuidPrefix_t, Impl::Participant> names;
    std::map<GUID_t, CensusEndpoint> endpoints;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        names = d.names;
        endpoints = d.endpoints;
    }
    std::map<GuidPrefix_t, CensusPeer> by_prefix;
    for (const auto& n : names) {
        if (local.count(n.first) != 0) continue;
        CensusPeer& p = by_prefix[n.first];
        p.guid_prefix = prefix_text(n.first);
        p.name = n.second.name;
        p.announcement = n.second.announcement;
    }
    // An endpoint whose participant is not (yet) known is left out: its
    // participant is announced before it, so it is one that just left.
    for (auto& e : endpoints) {
        auto it = by_prefix.find(e.first.guidPrefix);
        if (it != by_prefix.end()) it->second.endpoints.push_back(std::move(e.second));
    }
    std::vector<CensusPeer> out;
    out.reserve(by_prefix.size());
    for (auto& p : by_prefix) {
        std::sort(p.second.endpoints.begin(), p.second.endpoints.end(), endpoint_less);
        out.push_back(std::move(p.second));
    }
    std::stable_sort(out.begin(), out.end(), [](const CensusPeer& a, const CensusPeer& b) {
        return std::tie(a.name, a.guid_prefix) < std::tie(b.name, b.guid_prefix);
    });
    return out;
}

TopicReaders BusCensus::readers(const std::string& topic, const std::string& name) const {
    TopicReaders r;
    for (const CensusPeer& p : peers()) {
        const bool named = p.name == name;
        if (named) r.name_present = true;
        for (const CensusEndpoint& e : p.endpoints) {
            if (e.publishes || e.topic != topic) continue;
            ++r.total;
            if (named) ++r.of_name;
        }
    }
    return r;
}
