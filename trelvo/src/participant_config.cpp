// Participant configuration: domain, profiles, intraprocess switch, lease.
#include "participant_config.h"

#include "trelvo/escape.h"
#include "trelvo/setting.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

namespace {

// Whether participants may use Fast DDS's built-in shared-memory transport.
std::atomic<bool> g_shared_memory{true};

// Built-in transports without shared memory: UDPv4 alone (what Fast DDS's
// built-in set has besides it).
void udp_only(DomainParticipantQos& qos) {
    if (!qos.transport().use_builtin_transports) return;  // the profile chose its transports
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(
        std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
}

// Participants of one process talk over their transports, not Fast DDS's
// intraprocess shortcut: with it, Fast DDS 2.9 sometimes hands a second
// late-joining reader of a TRANSIENT_LOCAL writer in the same process none
// of the kept messages, ever. The setting is the whole process's and a
// profiles file can set it too, so it is set after the profiles are loaded,
// before every participant.
void disable_intraprocess_delivery() {
    using eprosima::fastrtps::xmlparser::XMLProfileManager;
    eprosima::fastrtps::LibrarySettingsAttributes settings = XMLProfileManager::library_settings();
    if (settings.intraprocess_delivery == eprosima::fastrtps::INTRAPROCESS_OFF) return;
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    XMLProfileManager::library_settings(settings);
}

}  // namespace

DomainChoice choose_domain(uint32_t requested, bool env_overrides, const char* env_domain_id) {
    DomainChoice c;
    if (!env_overrides || env_domain_id == nullptr || *env_domain_id == '\0') {
        c.ok = true;
        c.domain = requested;
        return c;
    }
    uint64_t v = 0;
    if (decimal_parse(env_domain_id, UINT32_MAX, &v) != nullptr) {
        c.error = "TRELVO_DOMAIN_ID='" + escape(env_domain_id) + "' is not a domain number";
        return c;
    }
    c.ok = true;
    c.domain = uint32_t(v);
    return c;
}

PortLayout port_layout(const DomainParticipantQos& qos) {
    const auto& port = qos.wire_protocol().port;
    PortLayout p;
    p.port_base = port.portBase;
    p.domain_id_gain = port.domainIDGain;
    p.offsetd0 = port.offsetd0;
    p.offsetd1 = port.offsetd1;
    p.offsetd2 = port.offsetd2;
    p.offsetd3 = port.offsetd3;
    return p;
}

std::string domain_port_error(uint32_t domain, const PortLayout& ports) {
    const uint64_t base = uint64_t(ports.port_base) + uint64_t(ports.domain_id_gain) * domain;
    const uint64_t highest = base + std::max({uint64_t(ports.offsetd0), uint64_t(ports.offsetd1),
                                              uint64_t(ports.offsetd2), uint64_t(ports.offsetd3)});
    if (highest <= 65535) return {};
    return "domain " + std::to_string(domain) + " is outside the DDS domain range (its port " +
           std::to_string(highest) +
           " exceeds 65535; with the default ports domains go from 0 to 232)";
}

std::string load_participant_qos(const char* profiles_file, DomainParticipantQos& qos) {
    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    // A profiles file is looked at twice, because Fast DDS tells of neither
    // failure: (1) before Fast DDS reads it, whether it can be read at all;
    // (2) after the factory loaded the profiles, whether it parses: loading
    // it again is a no-op for a good file and the only way to learn that a
    // bad one was skipped.
    if (profiles_file != nullptr) {
        std::ifstream probe(profiles_file);
        if (!probe.good()) {
            return std::string("profiles file '") + profiles_file +
                   "' (FASTRTPS_DEFAULT_PROFILES_FILE) cannot be read";
        }
    }
    // The factory reads the profiles only when asked to (or at the first
    // create_participant, too late for the default QoS copied here).
    if (factory->load_profiles() != ReturnCode_t::RETCODE_OK) return "load_profiles failed";
    if (factory->get_default_participant_qos(qos) != ReturnCode_t::RETCODE_OK) {
        return "get_default_participant_qos failed";
    }
    if (profiles_file != nullptr &&
        factory->load_XML_profiles_file(profiles_file) != ReturnCode_t::RETCODE_OK) {
        return std::string("load_XML_profiles_file failed for '") + profiles_file +
               "' (FASTRTPS_DEFAULT_PROFILES_FILE)";
    }
    disable_intraprocess_delivery();
    if (!g_shared_memory.load()) udp_only(qos);
    return {};
}

void set_shared_memory(bool on) { g_shared_memory.store(on); }

namespace {
using eprosima::fastrtps::rtps::GuidPrefix_t;

struct Prefixes {
    std::mutex mutex;
    pid_t first_made_in = 0;  // where the first participant was made (0: none yet)
    GuidPrefix_t first;       // its prefix, as Fast DDS made it
    pid_t own_for = 0;        // the process that own and count are for
    GuidPrefix_t own;         // bytes 0-7: vendor, host, pid, random
    uint32_t count = 0;       // participants given an own prefix in own_for
};
Prefixes g_prefixes;
}  // namespace

void note_participant(const GuidPrefix_t& made) {
    std::lock_guard<std::mutex> lock(g_prefixes.mutex);
    if (g_prefixes.first_made_in != 0) return;
    g_prefixes.first_made_in = getpid();
    g_prefixes.first = made;
}

void own_guid_prefix(DomainParticipantQos& qos) {
    if (qos.wire_protocol().prefix != GuidPrefix_t::unknown()) return;  // the profile's
    const pid_t pid = getpid();
    std::lock_guard<std::mutex> lock(g_prefixes.mutex);
    if (g_prefixes.first_made_in == 0 || g_prefixes.first_made_in == pid)
        return;  // Fast DDS's are right
    if (g_prefixes.own_for != pid) {
        g_prefixes.own_for = pid;
        g_prefixes.count = 0;
        g_prefixes.own = g_prefixes.first;  // vendor and host
        std::random_device random;
        const uint32_t r = random();
        g_prefixes.own.value[4] = uint8_t(pid & 0xFF);
        g_prefixes.own.value[5] = uint8_t((pid >> 8) & 0xFF);
        g_prefixes.own.value[6] = uint8_t(r & 0xFF);
        g_prefixes.own.value[7] = uint8_t((r >> 8) & 0xFF);
    }
    GuidPrefix_t prefix = g_prefixes.own;
    const uint32_t n = g_prefixes.count++;
    for (int i = 0; i < 4; ++i) prefix.value[8 + i] = uint8_t((n >> (8 * i)) & 0xFF);
    qos.wire_protocol().prefix = prefix;
}

void set_lease(DomainParticipantQos& qos, uint16_t lease_ms) {
    if (lease_ms == 0) return;
    auto& disc = qos.wire_protocol().builtin.discovery_config;
    disc.leaseDuration = eprosima::fastrtps::Duration_t(double(lease_ms) / 1000.0);
    disc.leaseDuration_announcementperiod =
        eprosima::fastrtps::Duration_t(double(lease_ms) / 3000.0);
}

}  // namespace trelvo
