// Configuration that Fast DDS takes from the environment keeps working under
// libtrelvo: XML profiles and the discovery-server client mode. The rules
// for the domain and the QoS table per topic, without a participant.
#include "participant_config.h"
#include "support.h"
#include "topic_qos.h"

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

// The process id in the name keeps test processes running at the same time apart. The temporary
// stream is destroyed at the end of its statement, which flushes and closes the file before the
// path is used.
std::string write_file(const std::string& name, const std::string& text) {
    std::string path = "/tmp/trelvo-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

// Sends one message from a to b over Command and reports whether it arrived. The timeout applies
// to each of the two waits, so a call can take up to twice as long; a step that fails returns
// false at once.
bool exchange(Trelvo& a, Trelvo& b, std::chrono::milliseconds timeout) {
    Collector got;
    if (!a.create_pub("Command") || !b.create_sub("Command", got.callback(), "dest = 'B'", {}))
        return false;
    // Command keeps nothing for late joiners, so a message published before b's reader has matched
    // would be lost.
    if (!a.bus().wait_for_subscribers("Command", 1, uint32_t(timeout.count()))) return false;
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
    // Set before the participants are constructed, because that is when the profile file is
    // loaded.
    setenv("FASTRTPS_DEFAULT_PROFILES_FILE", xml.c_str(), 1);
    const auto before = trelvo_test::shm_entries();
    {
        Trelvo a(trelvo_test::node(60, 3000, "A", nullptr));
        Trelvo b(trelvo_test::node(60, 3000, "B", nullptr));
        EXPECT_TRUE(exchange(a, b, 10s));
        // Compared while both participants are alive, when shared-memory segments would exist if
        // that transport were in use.
        EXPECT_EQ(trelvo_test::shm_entries(), before);
    }
    // The environment belongs to the whole process, so a leftover value would reach the tests that
    // run later.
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
    // A constructor that fails must not leave shared-memory files behind.
    EXPECT_EQ(trelvo_test::shm_entries(), before);
    unsetenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    std::remove(xml.c_str());
}

// ROS_DISCOVERY_SERVER turns the participants into clients: without the
// server they never meet (multicast discovery is off), with it they do.
TEST(Config, DiscoveryServerFromEnvironment) {
    // The address and port must match the ones passed to the server process below.
    setenv("ROS_DISCOVERY_SERVER", "127.0.0.1:11811", 1);
    {
        Trelvo a(trelvo_test::node(0, 3000, "A", nullptr));
        Trelvo b(trelvo_test::node(0, 3000, "B", nullptr));
        ASSERT_TRUE(a.create_pub("Command"));
        Collector got;
        ASSERT_TRUE(b.create_sub("Command", got.callback(), "", {}));
        // Waiting out the full two seconds is the passing case here.
        EXPECT_FALSE(a.bus().wait_for_subscribers("Command", 1, 2000));
    }
    {
        // Declared before the participants and so destroyed after them, which keeps the server's
        // handle alive longer than its clients.
        Child server({"fast-discovery-server", "-i", "0", "-l", "127.0.0.1", "-p", "11811"});
        Trelvo a(trelvo_test::node(0, 3000, "A", nullptr));
        Trelvo b(trelvo_test::node(0, 3000, "B", nullptr));
        // The timeout also has to cover the start of the server, which nothing waits for
        // explicitly.
        EXPECT_TRUE(exchange(a, b, 15s));
    }
    unsetenv("ROS_DISCOVERY_SERVER");
}

// The domain a participant asks for, from the argument and TRELVO_DOMAIN_ID.
TEST(Config, DomainChoice) {
    struct Case {
        uint32_t requested;
        // When false, the variable is not even validated: "abc" is ignored and the requested 7
        // stands.
        bool env_overrides;
        const char* env;  // TRELVO_DOMAIN_ID's value; null: unset
        bool ok;
        uint32_t domain;
        const char* error;
    };
    // The value has to fit 32 bits: 4294967295 is taken and 4294967296 refused. A refusal yields
    // domain 0 rather than the requested 7, so a caller must look at ok before using the domain.
    // The raw escape character in one value has to come back as visible text in the error.
    const std::vector<Case> cases = {
        {7, true, nullptr, true, 7, ""},
        {7, true, "", true, 7, ""},
        {7, true, "20", true, 20, ""},
        {7, true, "0", true, 0, ""},
        {7, true, "4294967295", true, 4294967295u, ""},
        {7, true, "300", true, 300, ""},  // a number; whether it fits is the port check's
        {7, true, "4294967296", false, 0, "TRELVO_DOMAIN_ID='4294967296' is not a domain number"},
        {7, true, "abc", false, 0, "TRELVO_DOMAIN_ID='abc' is not a domain number"},
        {7, true, "-1", false, 0, "TRELVO_DOMAIN_ID='-1' is not a domain number"},
        {7, true, "12x", false, 0, "TRELVO_DOMAIN_ID='12x' is not a domain number"},
        // Digits only: no sign, no space.
        {7, true, "+5", false, 0, "TRELVO_DOMAIN_ID='+5' is not a domain number"},
        {7, true, " 5", false, 0, "TRELVO_DOMAIN_ID=' 5' is not a domain number"},
        {7, true, "5 ", false, 0, "TRELVO_DOMAIN_ID='5 ' is not a domain number"},
        {7, true, "0x10", false, 0, "TRELVO_DOMAIN_ID='0x10' is not a domain number"},
        {7, true, "\x1b[31m5", false, 0, "TRELVO_DOMAIN_ID='\\x1b[31m5' is not a domain number"},
        {7, false, "20", true, 7, ""},
        {7, false, "abc", true, 7, ""},
    };
    for (const auto& c : cases) {
        // The null check matters, as a null pointer cannot be appended to a std::string.
        SCOPED_TRACE(std::to_string(c.requested) + (c.env_overrides ? " env " : " explicit ") +
                     (c.env != nullptr ? c.env : "(unset)"));
        const trelvo::DomainChoice got = trelvo::choose_domain(c.requested, c.env_overrides, c.env);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.domain, c.domain);
        EXPECT_EQ(got.error, c.error);
    }
}

// Whether every port of a domain fits in 16 bits, with Fast DDS's default
// ports (as a participant QoS without profiles has them) and others.
TEST(Config, DomainPortCheck) {
    const trelvo::PortLayout defaults =
        trelvo::port_layout(eprosima::fastdds::dds::DomainParticipantQos());
    trelvo::PortLayout high = defaults;
    high.port_base = 60000;
    struct Case {
        trelvo::PortLayout ports;
        uint32_t domain;
        const char* error;  // empty: it fits
    };
    // With these layouts the checked port is port_base + 250 * domain + 11: 7400 + 58250 + 11 =
    // 65661 for domain 233, while 232 gives 65411 and fits. With base 60000 the limit lies between
    // 22 (65511) and 23 (65761). The largest domain needs 64-bit arithmetic; in 32 bits its port
    // would wrap to 7161 and seem to fit.
    const std::vector<Case> cases = {
        {defaults, 0, ""},
        {defaults, 232, ""},
        {defaults, 233,
         "domain 233 is outside the DDS domain range (its port 65661 exceeds 65535; with the "
         "default ports "
         "domains go from 0 to 232)"},
        {defaults, 4294967295u,
         "domain 4294967295 is outside the DDS domain range (its port 1073741831161 exceeds 65535; "
         "with the "
         "default ports domains go from 0 to 232)"},
        {high, 22, ""},
        {high, 23,
         "domain 23 is outside the DDS domain range (its port 65761 exceeds 65535; with the "
         "default "
         "ports domains go from 0 to 232)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ports.port_base) + " domain " + std::to_string(c.domain));
        EXPECT_EQ(trelvo::domain_port_error(c.domain, c.ports), c.error);
    }
}

// The QoS a topic's writers and readers get from its options, and what its
// subscriptions keep: Preset::Latest latest-only and kept for late joiners,
// Preset::Reliable (also the default options) volatile with a deep writer
// history (see trelvo/topic_options.h).
TEST(Config, TopicQosOfThePresets) {
    using namespace eprosima::fastdds::dds;
    using trelvo::Preset;
    using trelvo::TopicOptions;
    // One row of expectations for each set of options. The per_dest numbers are limits per
    // instance, and the writer's is also its history depth.
    struct Case {
        const char* topic;
        TopicOptions options;
        DurabilityQosPolicyKind durability;
        HistoryQosPolicyKind writer_kind, reader_kind;
        int32_t writer_per_dest, reader_per_dest;
        bool latest_only;
        double writer_lifespan_s;  // with a lease of 3 s; 0: infinite
    };
    // The reliable writer keeps the last 10000 samples of an instance, while its reader keeps all
    // up to a limit of 1000. Default options must give the same as Preset::Reliable.
    const std::vector<Case> cases = {
        {"latest", TopicOptions::preset(Preset::Latest), TRANSIENT_LOCAL_DURABILITY_QOS,
         KEEP_LAST_HISTORY_QOS, KEEP_LAST_HISTORY_QOS, 1, 1, true, 0},
        {"reliable", TopicOptions::preset(Preset::Reliable), VOLATILE_DURABILITY_QOS,
         KEEP_LAST_HISTORY_QOS, KEEP_ALL_HISTORY_QOS, 10000, 1000, false, 4.0},
        {"default options", TopicOptions{}, VOLATILE_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS,
         KEEP_ALL_HISTORY_QOS, 10000, 1000, false, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const TopicOptions& p = c.options;
        DataWriterQos w;
        DataReaderQos r;
        TopicQos t;
        // A lease of 3 s has to give the reliable writer a lifespan of 4 s, so its messages
        // outlast the lease by a second.
        trelvo::apply_writer_qos(p, eprosima::fastrtps::Duration_t(3, 0), w);
        trelvo::apply_reader_qos(p, r);
        trelvo::apply_topic_qos(p, t);
        for (auto kind : {w.reliability().kind, r.reliability().kind, t.reliability().kind}) {
            EXPECT_EQ(kind, RELIABLE_RELIABILITY_QOS);
        }
        for (auto kind : {w.durability().kind, r.durability().kind, t.durability().kind}) {
            EXPECT_EQ(kind, c.durability);
        }
        EXPECT_EQ(w.history().kind, c.writer_kind);
        // A KEEP_LAST depth above max_samples_per_instance would be inconsistent QoS, so both are
        // checked against the same number.
        EXPECT_EQ(w.history().depth, c.writer_per_dest);
        EXPECT_EQ(r.history().kind, c.reader_kind);
        // The topic follows the reader's history kind, not the writer's.
        EXPECT_EQ(t.history().kind, c.reader_kind);
        EXPECT_EQ(w.resource_limits().max_samples_per_instance, c.writer_per_dest);
        EXPECT_EQ(r.resource_limits().max_samples_per_instance, c.reader_per_dest);
        EXPECT_EQ(w.resource_limits().max_instances, 1000);
        EXPECT_EQ(r.resource_limits().max_instances, 1000);
        // With 1000 instances the deep writer history reaches 10,000,000 samples, still well
        // within int32_t.
        EXPECT_EQ(w.resource_limits().max_samples, 1000 * c.writer_per_dest);
        // Infinity is compared as the special value it is; converting it to seconds would mean
        // nothing.
        if (c.writer_lifespan_s == 0) {
            EXPECT_EQ(w.lifespan().duration, eprosima::fastrtps::c_TimeInfinite);
        } else {
            EXPECT_DOUBLE_EQ(w.lifespan().duration.to_ns() / 1e9, c.writer_lifespan_s);
        }
        EXPECT_EQ(r.lifespan().duration, eprosima::fastrtps::c_TimeInfinite);
        // While congested, deep histories keep an unacknowledged message 500 ms.
        const auto congested = trelvo::congested_lifespan(p);
        if (c.writer_lifespan_s == 0) {
            EXPECT_EQ(congested, eprosima::fastrtps::c_TimeInfinite);
        } else {
            EXPECT_DOUBLE_EQ(congested.to_ns() / 1e9, 0.5);
        }
        EXPECT_EQ(trelvo::congested_lifespan(TopicOptions::preset(Preset::Shallow)),
                  eprosima::fastrtps::c_TimeInfinite);
        // The flag switches the shortening off for an otherwise unchanged set of options.
        TopicOptions never_shorter = p;
        never_shorter.congested_lifespan = false;
        EXPECT_EQ(trelvo::congested_lifespan(never_shorter), eprosima::fastrtps::c_TimeInfinite);
        EXPECT_LE(w.resource_limits().allocated_samples, w.resource_limits().max_samples);
        EXPECT_LE(r.resource_limits().allocated_samples, r.resource_limits().max_samples);
        EXPECT_EQ(w.publish_mode().kind, SYNCHRONOUS_PUBLISH_MODE);
        // The second argument is in nanoseconds, so the period is 100 ms.
        EXPECT_EQ(w.reliable_writer_qos().times.heartbeatPeriod,
                  eprosima::fastrtps::Duration_t(0, 100000000));
        // The queue's bounds are the same for every row, 10000 messages and 64 MiB (64 << 20 =
        // 67,108,864 bytes); only latest_per_dest follows the options.
        const trelvo::DeliveryQueue::Limits q = trelvo::delivery_limits(p);
        EXPECT_EQ(q.latest_per_dest, c.latest_only);
        EXPECT_EQ(q.max_messages, 10000u);
        EXPECT_EQ(q.max_bytes, std::size_t(64) << 20);
    }
}
