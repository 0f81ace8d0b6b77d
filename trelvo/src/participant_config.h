// Participant configuration: which DDS domain a participant joins and the
// participant QoS it starts from, taken from the caller's arguments, the
// environment (TRELVO_DOMAIN_ID, FASTRTPS_DEFAULT_PROFILES_FILE) and Fast DDS's
// XML profiles. The domain rules are pure functions (no participant, no
// environment access), tested by table. Internal to libtrelvo; the trelvo
// tool's census participant uses it too, so that it joins as a handle would.
#pragma once

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <cstdint>
#include <string>

namespace trelvo {

// The outcome of choose_domain(): the domain, or why there is none.
struct DomainChoice {
    bool ok = false;
    uint32_t domain = 0;
    std::string error;  // when !ok, the text to log and throw
};

// The domain a participant asks for. env_domain_id is TRELVO_DOMAIN_ID's
// value (null: unset). With env_overrides and a value set, the value wins
// over requested; it must then be a decimal number of 32 bits
// (trelvo::decimal_parse: digits only), else the error is
// "TRELVO_DOMAIN_ID='VALUE' is not a domain number", VALUE escaped
// (trelvo::escape). Without
// env_overrides (a domain given explicitly) the value is not looked at.
// Whether the domain fits Fast DDS's ports is domain_port_error()'s check.
DomainChoice choose_domain(uint32_t requested, bool env_overrides, const char* env_domain_id);

// The RTPS port parameters of a participant QoS (wire_protocol().port).
struct PortLayout {
    uint32_t port_base = 0;
    uint32_t domain_id_gain = 0;
    uint32_t offsetd0 = 0, offsetd1 = 0, offsetd2 = 0, offsetd3 = 0;
};
PortLayout port_layout(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// Empty when every port of domain fits in 16 bits; else the text to refuse it
// with ("domain N is outside the DDS domain range (its port P exceeds
// 65535; ...)"). Fast DDS ends the whole process (exit) when creating a
// participant on such a domain, so callers check first.
std::string domain_port_error(uint32_t domain, const PortLayout& ports);

// Fills qos with the participant QoS every participant of the library starts
// from: Fast DDS's default participant QoS once the XML profiles are loaded
// (so profiles and ROS_DISCOVERY_SERVER apply), and turns Fast DDS's
// intraprocess delivery off for the whole process (see the .cpp for why).
// profiles_file: FASTRTPS_DEFAULT_PROFILES_FILE's value, which must then be
// readable and load (Fast DDS itself only warns about a bad one and goes on
// with built-in defaults); null lets Fast DDS handle the profiles as it does.
// Returns empty on success, else the text to refuse the participant with,
// naming the failed call.
std::string load_participant_qos(const char* profiles_file,
                                 eprosima::fastdds::dds::DomainParticipantQos& qos);

// Process-wide: whether load_participant_qos leaves Fast DDS's built-in
// shared-memory transport on (the default) or makes the built-in transports
// UDPv4 only. A profile that names its own transports is left as it is.
void set_shared_memory(bool on);

// Sets the liveliness lease to lease_ms with an announcement every
// lease_ms / 3; 0 leaves the QoS's own.
void set_lease(eprosima::fastdds::dds::DomainParticipantQos& qos, uint16_t lease_ms);

// GUID prefixes after fork(). Fast DDS computes the process part of its
// prefixes (the pid's low 16 bits and 16 random bits) once per address
// space and numbers participants from a counter in memory, so in a process
// forked from one that had made participants, both would give the next
// participant the same prefix, and so would two such children: peers that
// share a prefix ignore each other. note_participant() records the prefix of
// every participant made; own_guid_prefix() gives qos, in a process other
// than the one where the first was made, a prefix of this process's own
// (the host part as Fast DDS's, then the pid, a random value and a count),
// unless a profile set one.
void own_guid_prefix(eprosima::fastdds::dds::DomainParticipantQos& qos);
void note_participant(const eprosima::fastrtps::rtps::GuidPrefix_t& made);

}  // namespace trelvo
