// Configuration that Fast DDS takes from the environment keeps working under
// libtrelvo: XML profiles and the discovery-server client mode.
#include "support.h"

#include <trelvo/Trelvo.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using trelvo_test::Child;
using trelvo_test::Collector;

namespace {

std::string write_file(const std::string& name, const std::string& text) {
    std::string path = "/tmp/trelvo-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

bool exchange(Trelvo& a, Trelvo& b, std::chrono::milliseconds timeout) {
    Collector got;
    if (!a.create_pub("Command") || !b.create_sub("Command", got.callback(), "dest = 'B'", {})) return false;
    if (!a.wait_for_subscribers("Command", 1, uint32_t(timeout.count()))) return false;
    const uint8_t byte = 42;
    if (!a.publish("Command", "A", "B", "command", &byte, 1, "", "")) return false;
    return got.wait_for(1, timeout);
}

}  // namespace

// A default participant profile with UDP on 127.0.0.1 only (no shared
// memory) is applied: the pair talks, and nothing appears in /dev/shm.
TEST(Config, XmlProfileFromEnvironmentIsApplied) {
    const std::string xml = write_file("udp-only.xml", R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>loopback_udp</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="loopback_only" is_default_profile="true">
    <rtps>
      <userTransports><transport_id>loopback_udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
    </rtps>
  </participant>
</profiles>
)");
    setenv("FASTRTPS_DEFAULT_PROFILES_FILE", xml.c_str(), 1);
    const auto before = trelvo_test::shm_entries();
    {
        Trelvo a(60, 3000, "A", nullptr);
        Trelvo b(60, 3000, "B", nullptr);
        EXPECT_TRUE(exchange(a, b, 10s));
        EXPECT_EQ(trelvo_test::shm_entries(), before);
    }
    unsetenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    std::remove(xml.c_str());
}

TEST(Config, BrokenXmlProfileMakesTheConstructorThrow) {
    const std::string xml = write_file("broken.xml", "<profiles><participant profile_name=\"x\"");
    setenv("FASTRTPS_DEFAULT_PROFILES_FILE", xml.c_str(), 1);
    const auto before = trelvo_test::shm_entries();
    trelvo_test::LogLines log;
    EXPECT_THROW(Trelvo(61, 3000, "A", log.callback()), std::runtime_error);
    EXPECT_TRUE(log.contains("load_XML_profiles_file failed"));
    EXPECT_EQ(trelvo_test::shm_entries(), before);
    unsetenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    std::remove(xml.c_str());
}

// ROS_DISCOVERY_SERVER turns the participants into clients: without the
// server they never meet (multicast discovery is off), with it they do.
TEST(Config, DiscoveryServerFromEnvironment) {
    setenv("ROS_DISCOVERY_SERVER", "127.0.0.1:11811", 1);
    {
        Trelvo a(0, 3000, "A", nullptr);
        Trelvo b(0, 3000, "B", nullptr);
        ASSERT_TRUE(a.create_pub("Command"));
        Collector got;
        ASSERT_TRUE(b.create_sub("Command", got.callback(), "", {}));
        EXPECT_FALSE(a.wait_for_subscribers("Command", 1, 2000));
    }
    {
        Child server({"fast-discovery-server", "-i", "0", "-l", "127.0.0.1", "-p", "11811"});
        Trelvo a(0, 3000, "A", nullptr);
        Trelvo b(0, 3000, "B", nullptr);
        EXPECT_TRUE(exchange(a, b, 15s));
    }
    unsetenv("ROS_DISCOVERY_SERVER");
}
