// The discovery role of a census handle (census.cpp). Internal to libtrelvo.
#pragma once

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <string>

namespace trelvo {

// A discovery server's client learns only the participants it shares a
// topic with; a census handle, which has no topic, would learn none. Where
// a server is configured (a profile's CLIENT, or ROS_DISCOVERY_SERVER,
// which Fast DDS applies only to a participant left at SIMPLE), qos becomes
// a super-client of the same servers, which the servers tell everything.
// Returns an error for a ROS_DISCOVERY_SERVER that Fast DDS cannot read;
// empty otherwise.
std::string as_super_client(eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace trelvo
