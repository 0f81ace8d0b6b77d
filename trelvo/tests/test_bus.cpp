// Two handles in one process over real Fast DDS participants. Every test runs
// in the private network namespace of its process and on its own domain.
#include "support.h"

#include <trelvo/Trelvo.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using trelvo_test::Collector;
using trelvo_test::LogLines;

namespace {

constexpr uint16_t kLease = 3000;

std::vector<uint8_t> bytes(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

bool send(Trelvo& t, const std::string& topic, const std::string& dest, const std::vector<uint8_t>& p,
          const std::string& kind = "test", const std::string& corr = "", const std::string& ctype = "") {
    return t.publish(topic, "sender", dest, kind, p.data(), p.size(), corr, ctype);
}

struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

}  // namespace

// Both topics, every field intact, both directions of a pair of handles.
TEST(Bus, RoundTripKeepsEveryFieldOnBothTopics) {
    LogLines log_a, log_b;
    Trelvo a(11, kLease, "Node_A", log_a.callback());
    Trelvo b(11, kLease, "Node_B", log_b.callback());
    EXPECT_TRUE(log_a.contains("[trelvo] participant 'Node_A' joined domain 11"));
    for (const std::string topic : {"Command", "Telemetry"}) {
        SCOPED_TRACE(topic);
        Collector got;
        ASSERT_TRUE(a.create_pub(topic));
        ASSERT_TRUE(b.create_sub(topic, got.callback(), "", {}));
        ASSERT_TRUE(a.wait_for_subscribers(topic, 1, 10000));
        auto payload = bytes(300);
        ASSERT_TRUE(a.publish(topic, "Node_A", "Node_B", "kind-" + topic, payload.data(), payload.size(),
                              "corr-17", "application/octet-stream"));
        ASSERT_TRUE(got.wait_for(1, 10s));
        auto r = got.snapshot().at(0);
        EXPECT_EQ(r.source, "Node_A");
        EXPECT_EQ(r.dest, "Node_B");
        EXPECT_EQ(r.kind, "kind-" + topic);
        EXPECT_EQ(r.correlation_id, "corr-17");
        EXPECT_EQ(r.content_type, "application/octet-stream");
        EXPECT_EQ(r.payload, payload);
        EXPECT_TRUE(log_a.contains("[trelvo] " + topic + ": matched subscriber"));
    }
}

// Payload sizes at the edges of the bound, through the filter the service uses.
TEST(Bus, PayloadSizesUpToTheBound) {
    LogLines log;
    Trelvo a(12, kLease, "Node_A", log.callback());
    Trelvo b(12, kLease, "Node_B", nullptr);
    Collector got;
    ASSERT_TRUE(a.create_pub("Telemetry"));
    ASSERT_TRUE(a.create_pub("Command"));
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Node_B'", {}));
    ASSERT_TRUE(a.wait_for_subscribers("Command", 1, 10000));
    const std::vector<std::size_t> sizes = {0, 1, 4, 1024, 65534, 65535};
    for (std::size_t n : sizes) ASSERT_TRUE(send(a, "Command", "Node_B", bytes(n, uint8_t(n))));
    ASSERT_TRUE(got.wait_for(sizes.size(), 20s));
    auto r = got.snapshot();
    ASSERT_EQ(r.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(r[i].payload, bytes(sizes[i], uint8_t(sizes[i])));

    for (const std::string topic : {"Command", "Telemetry"}) {
        auto big = bytes(65536);
        EXPECT_FALSE(send(a, topic, "Node_B", big)) << topic;
    }
    EXPECT_TRUE(log.contains("exceeds the limit of 65535"));
}

// The filter passes the addressee only; the writer of another handle applies
// the same filter. Quoted value and %0 parameter forms.
TEST(Bus, FilterPassesOnlyTheAddressee) {
    struct Case {
        std::string topic, expr;
        std::vector<std::string> params;
    };
    const std::vector<Case> cases = {
        {"Telemetry", "dest = 'Mebrik_Service'", {}},
        {"Command", "dest='Mebrik_Service'", {}},
        {"Command", "dest = %0", {"Mebrik_Service"}},
        {"Telemetry", "  dest   =   %0 ", {"'Mebrik_Service'"}},
    };
    Trelvo a(13, kLease, "Sender", nullptr);
    Trelvo b(13, kLease, "Mebrik_Service", nullptr);
    ASSERT_TRUE(a.create_pub("Command"));
    ASSERT_TRUE(a.create_pub("Telemetry"));
    std::vector<std::unique_ptr<Collector>> collectors;
    for (const auto& c : cases) {
        collectors.push_back(std::make_unique<Collector>());
        ASSERT_TRUE(b.create_sub(c.topic, collectors.back()->callback(), c.expr, c.params)) << c.expr;
    }
    ASSERT_TRUE(a.wait_for_subscribers("Command", 2, 10000));
    ASSERT_TRUE(a.wait_for_subscribers("Telemetry", 2, 10000));
    // Messages of one writer arrive in order: once the last one for the
    // addressee is in, every earlier one has been decided.
    const std::vector<std::string> dests = {"Other", "Mebrik_Service", "Mebrik_Service_2", "mebrik_service",
                                            "", "Mebrik_Service"};
    for (const std::string topic : {"Command", "Telemetry"}) {
        for (std::size_t i = 0; i < dests.size(); ++i) {
            ASSERT_TRUE(send(a, topic, dests[i], {uint8_t(i)}));
            // Telemetry keeps one sample per dest: pace so none is replaced.
            if (topic == "Telemetry") {
                ASSERT_TRUE(a.flush(topic, 5000));
            }
        }
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].expr);
        ASSERT_TRUE(collectors[k]->wait_for(2, 10s));
        std::this_thread::sleep_for(100ms);  // room for a wrongly passed message to show up
        auto r = collectors[k]->snapshot();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].payload, std::vector<uint8_t>{1});
        EXPECT_EQ(r[1].payload, std::vector<uint8_t>{5});
        for (auto& m : r) EXPECT_EQ(m.dest, "Mebrik_Service");
    }
}

// An expression the library cannot apply is refused, never a pass-all.
TEST(Bus, UnusableFilterIsRefused) {
    struct Case {
        std::string expr;
        std::vector<std::string> params;
    };
    const std::vector<Case> cases = {
        {"source = 'A'", {}},         {"dest <> 'A'", {}},          {"dest = 'A' AND kind = 'x'", {}},
        {"dest = 'A", {}},            {"dest = A", {}},             {"dest = %0", {}},
        {"dest = %1", {"A"}},         {"dest LIKE 'A%'", {}},       {"destination = 'A'", {}},
        {"=", {}},                    {"dest = 'A' OR 1=1", {}},    {"   ", {}},
    };
    LogLines log;
    Trelvo b(14, kLease, "Node_B", log.callback());
    Collector got;
    for (const auto& c : cases) {
        EXPECT_FALSE(b.create_sub("Telemetry", got.callback(), c.expr, c.params)) << c.expr;
        EXPECT_TRUE(log.contains("filter \"" + c.expr + "\" cannot be applied")) << c.expr;
    }
    // The handle stays usable.
    EXPECT_TRUE(b.create_sub("Telemetry", got.callback(), "dest = 'Node_B'", {}));
}

// A late joiner on Telemetry gets the latest message per destination, and
// with a filter only the one addressed to it; whichever of its two readers
// it creates first (both share the sender's process).
TEST(Bus, LateJoinerGetsLatestTelemetryForItOnly) {
    Trelvo a(15, kLease, "Sender", nullptr);
    ASSERT_TRUE(a.create_pub("Telemetry"));
    std::vector<std::string> others;
    for (int i = 0; i < 12; ++i) others.push_back("Node_" + std::to_string(i));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {1}));
    for (auto& o : others) ASSERT_TRUE(send(a, "Telemetry", o, {7}));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {2}));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {3}));

    for (bool filtered_first : {true, false}) {
        SCOPED_TRACE(filtered_first ? "filtered reader first" : "unfiltered reader first");
        Trelvo late(15, kLease, "Late", nullptr);
        Collector filtered, all;
        auto create_filtered = [&] { return late.create_sub("Telemetry", filtered.callback(), "dest = 'Late'", {}); };
        auto create_all = [&] { return late.create_sub("Telemetry", all.callback(), "", {}); };
        ASSERT_TRUE(filtered_first ? create_filtered() : create_all());
        ASSERT_TRUE(filtered_first ? create_all() : create_filtered());
        ASSERT_TRUE(filtered.wait_for(1, 10s)) << "filtered late reader got " << filtered.count();
        ASSERT_TRUE(all.wait_for(others.size() + 1, 10s)) << "unfiltered late reader got " << all.count();
        std::this_thread::sleep_for(200ms);
        auto f = filtered.snapshot();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dest, "Late");
        EXPECT_EQ(f[0].payload, std::vector<uint8_t>{3});
        auto r = all.snapshot();
        ASSERT_EQ(r.size(), others.size() + 1);
        std::set<std::string> seen;
        for (auto& m : r) {
            seen.insert(m.dest);
            EXPECT_EQ(m.payload, std::vector<uint8_t>{uint8_t(m.dest == "Late" ? 3 : 7)}) << m.dest;
        }
        EXPECT_EQ(seen.size(), others.size() + 1);
    }
}

// A restarted subscriber gets no command from before its restart.
TEST(Bus, CommandIsNotReplayedToARestartedSubscriber) {
    Trelvo a(16, kLease, "Sender", nullptr);
    ASSERT_TRUE(a.create_pub("Command"));
    {
        Trelvo b(16, kLease, "Peer", nullptr);
        Collector got;
        ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
        ASSERT_TRUE(a.wait_for_subscribers("Command", 1, 10000));
        ASSERT_TRUE(send(a, "Command", "Peer", {1}));
        ASSERT_TRUE(got.wait_for(1, 10s));
        ASSERT_TRUE(a.flush("Command", 5000));
    }
    ASSERT_TRUE(send(a, "Command", "Peer", {2}));  // nobody listens: gone
    Trelvo b(16, kLease, "Peer", nullptr);
    Collector got;
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
    ASSERT_TRUE(a.wait_for_subscribers("Command", 1, 10000));
    ASSERT_TRUE(b.wait_for_publishers("Command", 1, 10000));
    ASSERT_TRUE(send(a, "Command", "Peer", {3}));
    ASSERT_TRUE(got.wait_for(1, 10s));
    std::this_thread::sleep_for(200ms);
    auto r = got.snapshot();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, std::vector<uint8_t>{3});
}

// Unpaced bursts from several threads at once: nothing lost, order kept per thread.
TEST(Bus, BurstFromSeveralThreadsArrivesWhole) {
    constexpr int kThreads = 4, kEach = 2500;
    Trelvo a(17, kLease, "Sender", nullptr);
    Trelvo b(17, kLease, "Peer", nullptr);
    ASSERT_TRUE(a.create_pub("Command"));
    Collector got;
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
    ASSERT_TRUE(a.wait_for_subscribers("Command", 1, 10000));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> p(1024, uint8_t(t));
            for (int i = 0; i < kEach; ++i) {
                p[0] = uint8_t(t);
                p[1] = uint8_t(i >> 8);
                p[2] = uint8_t(i);
                if (!a.publish("Command", "Sender", "Peer", "command", p.data(), p.size(), "", "")) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(got.wait_for(kThreads * kEach, 60s)) << got.count();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("burst: %d messages of 1 KiB in %.3f s (%.0f msg/s)\n", kThreads * kEach, secs,
                kThreads * kEach / secs);
    std::vector<int> next(kThreads, 0);
    for (auto& m : got.snapshot()) {
        int t = m.payload[0], i = m.payload[1] << 8 | m.payload[2];
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

// Once the destructor returned no callback runs, and a callback in flight has
// finished.
TEST(Bus, DestructorWaitsForACallbackInFlight) {
    for (Trelvo::Delivery delivery : {Trelvo::Delivery::OwnThread, Trelvo::Delivery::BusThread}) {
        SCOPED_TRACE(delivery == Trelvo::Delivery::OwnThread ? "own thread" : "bus thread");
        Trelvo a(18, kLease, "Sender", nullptr);
        ASSERT_TRUE(a.create_pub("Command"));
        std::atomic<int> entered{0}, finished{0}, after_destruction{0};
        std::atomic<bool> destroyed{false};
        auto b = std::make_unique<Trelvo>(18, kLease, "Peer", nullptr);
        ASSERT_TRUE(b->create_sub(
            "Command",
            [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
                if (destroyed) ++after_destruction;
                ++entered;
                std::this_thread::sleep_for(300ms);
                ++finished;
            },
            "", {}, delivery));
        ASSERT_TRUE(a.wait_for_subscribers("Command", 1, 10000));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(a, "Command", "Peer", {uint8_t(i)}));
        while (entered == 0) std::this_thread::sleep_for(1ms);
        b.reset();
        destroyed = true;
        EXPECT_EQ(entered.load(), finished.load());
        const int at_destruction = entered.load();
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(a, "Command", "Peer", {uint8_t(i)}));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(entered.load(), at_destruction);
        EXPECT_EQ(after_destruction.load(), 0);
    }
}

TEST(Bus, PublishWithoutWriterFails) {
    LogLines log;
    Trelvo a(19, kLease, "Node_A", log.callback());
    EXPECT_FALSE(send(a, "Command", "X", {1}));
    EXPECT_TRUE(log.contains("no writer for topic 'Command'"));
    ASSERT_TRUE(a.create_pub("Command"));
    EXPECT_TRUE(a.create_pub("Command"));  // a second call keeps the one writer
    EXPECT_FALSE(send(a, "Telemetry", "X", {1}));
    EXPECT_TRUE(send(a, "Command", "X", {1}));
}

TEST(Bus, DomainFromEnvironmentOverridesTheArgument) {
    ScopedEnv env("TRELVO_DOMAIN_ID", "20");
    LogLines log;
    Trelvo a(0, kLease, "Node_A", log.callback());
    EXPECT_EQ(a.domain_id(), 20u);
    EXPECT_TRUE(log.contains("joined domain 20"));
}

// A domain given as explicit (a tool's --domain) wins over the environment,
// which is then not even parsed.
TEST(Bus, ExplicitDomainIgnoresTheEnvironment) {
    for (const char* value : {"20", "abc"}) {
        SCOPED_TRACE(value);
        ScopedEnv env("TRELVO_DOMAIN_ID", value);
        LogLines log;
        Trelvo a(26, kLease, "Node_A", log.callback(), Trelvo::DomainFrom::Argument);
        EXPECT_EQ(a.domain_id(), 26u);
        EXPECT_TRUE(log.contains("joined domain 26"));
    }
}

// A participant that cannot be created throws and leaves nothing in /dev/shm.
TEST(Bus, ConstructorThrowsAndLeavesNoSharedMemory) {
    struct Case {
        const char* var;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"TRELVO_DOMAIN_ID", "300"},
        {"TRELVO_DOMAIN_ID", "abc"},
        {"TRELVO_DOMAIN_ID", "-1"},
        {"FASTRTPS_DEFAULT_PROFILES_FILE", "/nonexistent/trelvo-profiles.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        const auto before = trelvo_test::shm_entries();
        ScopedEnv env(c.var, c.value);
        LogLines log;
        EXPECT_THROW(Trelvo(21, kLease, "Node_A", log.callback()), std::runtime_error);
        EXPECT_FALSE(log.lines().empty());
        EXPECT_EQ(trelvo_test::shm_entries(), before);
    }
}
