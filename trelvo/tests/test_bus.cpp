// Two handles in one process over real Fast DDS participants. Every test runs
// in the private network namespace of its process and on its own domain.
#include "support.h"
#include "trelvo/lease.h"

#include <trelvo/Trelvo.h>
#include <trelvo/version.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using trelvo_test::Collector;
using trelvo_test::LogLines;

namespace {

// The tests take the library's own lease value, so the timing of discovery and loss is the one the
// library's constant gives.
constexpr uint16_t kLease = trelvo::LEASE_MS;

// Builds a payload whose bytes step by 7 modulo 256: bytes(4) is 1, 8, 15, 22. As 7 and 256 share
// no factor, the pattern repeats only after 256 bytes, so a shifted, cut or swapped payload shows
// up in a plain comparison. n = 0 gives an empty vector.
std::vector<uint8_t> bytes(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    // The sum is taken in size_t and then cut to its low eight bits, so a long payload wraps
    // instead of overflowing: with seed 1, index 37 gives 260, stored as 4.
    for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// Publishes through the handle with the source fixed to "sender" and returns what publish()
// returned, so tests can assert success as well as refusal. The vector parameter lets callers
// write a payload as {1}.
bool send(Trelvo& t, const std::string& topic, const std::string& dest,
          const std::vector<uint8_t>& p, const std::string& kind = "test",
          const std::string& corr = "", const std::string& ctype = "") {
    return t.publish(topic, "sender", dest, kind, p.data(), p.size(), corr, ctype);
}

// Sets a process-wide variable for the length of a scope. It has to be declared before the handle
// that is to read it. At the end the variable is unset, not put back to an earlier value. The name
// is kept as a pointer, so it must outlive the object; the tests pass string literals.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

}  // namespace

// Both topics, every field intact, both directions of a pair of handles.
TEST(Bus, RoundTripKeepsEveryFieldOnBothTopics) {
    // Declared before the handles and therefore destroyed after them, so a line logged while a
    // handle is torn down still has somewhere to go.
    LogLines log_a, log_b;
    Trelvo a(trelvo_test::node(11, kLease, "Node_A", log_a.callback()));
    Trelvo b(trelvo_test::node(11, kLease, "Node_B", log_b.callback()));
    EXPECT_TRUE(log_a.contains("[trelvo] participant 'Node_A' joined domain 11"));
    for (const std::string topic : {"Command", "Telemetry"}) {
        SCOPED_TRACE(topic);
        Collector got;
        ASSERT_TRUE(a.create_pub(topic));
        ASSERT_TRUE(b.create_sub(topic, got.callback(), "", {}));
        // Discovery runs in the background, so creating the reader is not enough. Without this
        // wait the message could be published before the two sides have matched, and on Command it
        // would then be lost for this reader.
        ASSERT_TRUE(a.bus().wait_for_subscribers(topic, 1, 10000));
        auto payload = bytes(300);
        ASSERT_TRUE(a.publish(topic, "Node_A", "Node_B", "kind-" + topic, payload.data(),
                              payload.size(), "corr-17", "application/octet-stream"));
        ASSERT_TRUE(got.wait_for(1, 10s));
        auto r = got.snapshot().at(0);
        EXPECT_EQ(r.source, "Node_A");
        EXPECT_EQ(r.dest, "Node_B");
        EXPECT_EQ(r.kind, "kind-" + topic);
        EXPECT_EQ(r.correlation_id, "corr-17");
        EXPECT_EQ(r.content_type, "application/octet-stream");
        EXPECT_EQ(r.payload, payload);
        // The match line carries the topic name, so this holds separately for the Command and the
        // Telemetry pass even though both write to one log.
        EXPECT_TRUE(log_a.contains("[trelvo] " + topic + ": matched subscriber"));
    }
}

// Payload sizes at the edges of the bound, through the filter the service uses.
TEST(Bus, PayloadSizesUpToTheBound) {
    LogLines log;
    Trelvo a(trelvo_test::node(12, kLease, "Node_A", log.callback()));
    Trelvo b(trelvo_test::node(12, kLease, "Node_B", nullptr));
    Collector got;
    // Nothing subscribes to Telemetry here. The writer exists so that the oversized publish
    // further down is turned away for its size and not for want of a writer.
    ASSERT_TRUE(a.create_pub("Telemetry"));
    ASSERT_TRUE(a.create_pub("Command"));
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Node_B'", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
    // Covers the empty payload, a single byte, and the largest allowed size together with the one
    // just below it.
    const std::vector<std::size_t> sizes = {0, 1, 4, 1024, 65534, 65535};
    // The size also serves as the seed, cut to eight bits: 1024 gives 0, 65534 gives 254 and 65535
    // gives 255. The two largest payloads therefore differ from their first byte on, and a mix-up
    // between them cannot pass the comparison.
    for (std::size_t n : sizes) ASSERT_TRUE(send(a, "Command", "Node_B", bytes(n, uint8_t(n))));
    ASSERT_TRUE(got.wait_for(sizes.size(), 20s));
    auto r = got.snapshot();
    // wait_for() is given a minimum, so the exact count is checked separately before the results
    // are compared by index. The index comparison relies on messages of one writer arriving in
    // order.
    ASSERT_EQ(r.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(r[i].payload, bytes(sizes[i], uint8_t(sizes[i])));

    for (const std::string topic : {"Command", "Telemetry"}) {
        // One byte over the bound. The publish has to fail as a whole, without sending a shortened
        // payload.
        auto big = bytes(65536);
        EXPECT_FALSE(send(a, topic, "Node_B", big)) << topic;
    }
    EXPECT_TRUE(log.contains("exceeds the limit of 65535"));
}

// The filter passes the addressee only; the writer of another handle applies
// the same filter. Quoted value and %0 parameter forms.
TEST(Bus, FilterPassesOnlyTheAddressee) {
    // One reader per case. The parameters fill the %0 placeholder and stay empty where the value
    // is quoted in the expression itself.
    struct Case {
        std::string topic, expr;
        std::vector<std::string> params;
    };
    // Besides the two value forms, the cases vary the spacing around the equals sign and at the
    // ends, and give a parameter both bare and in its own quotes. All of them must select the same
    // addressee.
    const std::vector<Case> cases = {
        {"Telemetry", "dest = 'Mebrik_Service'", {}},
        {"Command", "dest='Mebrik_Service'", {}},
        {"Command", "dest = %0", {"Mebrik_Service"}},
        {"Telemetry", "  dest   =   %0 ", {"'Mebrik_Service'"}},
    };
    Trelvo a(trelvo_test::node(13, kLease, "Sender", nullptr));
    Trelvo b(trelvo_test::node(13, kLease, "Mebrik_Service", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    ASSERT_TRUE(a.create_pub("Telemetry"));
    // Held through pointers so that a collector keeps its address when the vector grows; its
    // callback is already registered with a reader by then.
    std::vector<std::unique_ptr<Collector>> collectors;
    for (const auto& c : cases) {
        collectors.push_back(std::make_unique<Collector>());
        ASSERT_TRUE(b.create_sub(c.topic, collectors.back()->callback(), c.expr, c.params))
            << c.expr;
    }
    // Two of the four cases subscribe to each topic, so two matches per topic mean that all
    // readers are in place before the first message goes out.
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 2, 10000));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Telemetry", 2, 10000));
    // Messages of one writer arrive in order: once the last one for the
    // addressee is in, every earlier one has been decided.
    const std::vector<std::string> dests = {
        "Other", "Mebrik_Service", "Mebrik_Service_2", "mebrik_service", "", "Mebrik_Service"};
    // The payload is the index into dests, so a received byte tells which message came through.
    // Indexes 1 and 5 are the addressee. The others try a different name, a longer name with the
    // same beginning, another letter case and an empty destination.
    for (const std::string topic : {"Command", "Telemetry"}) {
        for (std::size_t i = 0; i < dests.size(); ++i) {
            ASSERT_TRUE(send(a, topic, dests[i], {uint8_t(i)}));
            // Telemetry keeps one sample per dest: pace so none is replaced.
            if (topic == "Telemetry") {
                ASSERT_TRUE(a.bus().flush(topic, 5000));
            }
        }
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].expr);
        // The second match is also the last message sent on the topic. When it is in, a wrongly
        // passed index 0, 2, 3 or 4 would normally be in as well and would break the count below.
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
    // The cases try another field, other operators, compound conditions, an unclosed or unquoted
    // value, and placeholders without a parameter: %1 needs a second one, but only one is given.
    // The blank expression matters too, because an empty string means no filter, while one made of
    // spaces must be refused.
    const std::vector<Case> cases = {
        {"source = 'A'", {}},
        {"dest <> 'A'", {}},
        {"dest = 'A' AND kind = 'x'", {}},
        {"dest = 'A", {}},
        {"dest = A", {}},
        {"dest = %0", {}},
        {"dest = %1", {"A"}},
        {"dest LIKE 'A%'", {}},
        {"destination = 'A'", {}},
        {"=", {}},
        {"dest = 'A' OR 1=1", {}},
        {"   ", {}},
    };
    LogLines log;
    Trelvo b(trelvo_test::node(14, kLease, "Node_B", log.callback()));
    Collector got;
    for (const auto& c : cases) {
        EXPECT_FALSE(b.create_sub("Telemetry", got.callback(), c.expr, c.params)) << c.expr;
        // The expression is looked for inside its quotes, so a short one such as "=" cannot be
        // satisfied by the log line of another case.
        EXPECT_TRUE(log.contains("filter \"" + c.expr + "\" cannot be applied")) << c.expr;
    }
    // The handle stays usable.
    EXPECT_TRUE(b.create_sub("Telemetry", got.callback(), "dest = 'Node_B'", {}));
}

// A late joiner on Telemetry gets the latest message per destination, and
// with a filter only the one addressed to it; whichever of its two readers
// it creates first (both share the sender's process).
TEST(Bus, LateJoinerGetsLatestTelemetryForItOnly) {
    // This writer outlives both passes of the loop below, so each late handle is served from the
    // same stored history.
    Trelvo a(trelvo_test::node(15, kLease, "Sender", nullptr));
    ASSERT_TRUE(a.create_pub("Telemetry"));
    std::vector<std::string> others;
    // Twelve other destinations plus "Late" make 13. Three messages go to "Late" and one to each
    // of the others, so 15 sends must shrink to 13 stored messages, with payload 3 as the one left
    // for "Late".
    for (int i = 0; i < 12; ++i) others.push_back("Node_" + std::to_string(i));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {1}));
    for (auto& o : others) ASSERT_TRUE(send(a, "Telemetry", o, {7}));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {2}));
    ASSERT_TRUE(send(a, "Telemetry", "Late", {3}));

    // Each pass builds a new handle with two readers on the same topic and swaps the order in
    // which they are created. What one reader receives must not depend on whether the other was
    // there first.
    for (bool filtered_first : {true, false}) {
        SCOPED_TRACE(filtered_first ? "filtered reader first" : "unfiltered reader first");
        Trelvo late(trelvo_test::node(15, kLease, "Late", nullptr));
        Collector filtered, all;
        auto create_filtered = [&] {
            return late.create_sub("Telemetry", filtered.callback(), "dest = 'Late'", {});
        };
        auto create_all = [&] { return late.create_sub("Telemetry", all.callback(), "", {}); };
        ASSERT_TRUE(filtered_first ? create_filtered() : create_all());
        ASSERT_TRUE(filtered_first ? create_all() : create_filtered());
        ASSERT_TRUE(filtered.wait_for(1, 10s)) << "filtered late reader got " << filtered.count();
        ASSERT_TRUE(all.wait_for(others.size() + 1, 10s))
            << "unfiltered late reader got " << all.count();
        // The waits above end as soon as enough messages are in. This pause gives surplus ones,
        // such as the replaced payloads 1 and 2, time to arrive and break the exact counts.
        std::this_thread::sleep_for(200ms);
        auto f = filtered.snapshot();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dest, "Late");
        EXPECT_EQ(f[0].payload, std::vector<uint8_t>{3});
        auto r = all.snapshot();
        ASSERT_EQ(r.size(), others.size() + 1);
        // A set of 13 destinations from 13 messages means one message per destination. The count
        // alone would also accept a duplicate that hides a missing one.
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
    Trelvo a(trelvo_test::node(16, kLease, "Sender", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    {
        // Lives in an inner scope so that this handle is completely gone before payload 2 is
        // published.
        Trelvo b(trelvo_test::node(16, kLease, "Peer", nullptr));
        Collector got;
        ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
        ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
        ASSERT_TRUE(send(a, "Command", "Peer", {1}));
        ASSERT_TRUE(got.wait_for(1, 10s));
        ASSERT_TRUE(a.bus().flush("Command", 5000));
    }
    // The publish still reports success: having a writer is enough, a listener is not required.
    ASSERT_TRUE(send(a, "Command", "Peer", {2}));  // nobody listens: gone
    Trelvo b(trelvo_test::node(16, kLease, "Peer", nullptr));
    Collector got;
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
    // Matching is seen by each side on its own. Waiting on both ends makes sure that the new
    // reader also knows the writer, so an old message would have had its chance to be replayed
    // before payload 3 is sent.
    ASSERT_TRUE(b.bus().wait_for_publishers("Command", 1, 10000));
    ASSERT_TRUE(send(a, "Command", "Peer", {3}));
    ASSERT_TRUE(got.wait_for(1, 10s));
    // A single arrival satisfies the wait above, and a replayed payload 2 would do so too. The
    // pause and the exact count of one tell the two apart.
    std::this_thread::sleep_for(200ms);
    auto r = got.snapshot();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, std::vector<uint8_t>{3});
}

// Unpaced bursts from several threads at once: nothing lost, order kept per thread.
TEST(Bus, BurstFromSeveralThreadsArrivesWhole) {
    // Comes to 10000 messages. The per-thread count must stay below 65536, because the sequence
    // number travels in two bytes.
    constexpr int kThreads = 4, kEach = 2500;
    Trelvo a(trelvo_test::node(17, kLease, "Sender", nullptr));
    Trelvo b(trelvo_test::node(17, kLease, "Peer", nullptr));
    ASSERT_TRUE(a.create_pub("Command"));
    Collector got;
    ASSERT_TRUE(b.create_sub("Command", got.callback(), "dest = 'Peer'", {}));
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The first three bytes are a header: thread number, then the high and the low byte of
            // the sequence number. For i = 2499 these are 9 and 195, since 9 * 256 + 195 = 2499.
            std::vector<uint8_t> p(1024, uint8_t(t));
            for (int i = 0; i < kEach; ++i) {
                p[0] = uint8_t(t);
                p[1] = uint8_t(i >> 8);
                p[2] = uint8_t(i);
                // Four threads publish through one handle without a lock of their own. Failures
                // are counted and checked after the join, because a fatal assertion in here would
                // leave just this lambda and not the test.
                if (!a.publish("Command", "Sender", "Peer", "command", p.data(), p.size(), "", ""))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(got.wait_for(kThreads * kEach, 60s)) << got.count();
    // The clock started before the threads did and is read once the last message is in, so the
    // figure covers delivery and not just publishing.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("burst: %d messages of 1 KiB in %.3f s (%.0f msg/s)\n", kThreads * kEach, secs,
                kThreads * kEach / secs);
    // Holds the next sequence number expected from each thread. Messages of different threads may
    // interleave freely, but a gap, a duplicate or a swap within one thread makes the comparison
    // below fail at that message.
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
    for (trelvo::Delivery delivery : {trelvo::Delivery::OwnThread, trelvo::Delivery::BusThread}) {
        SCOPED_TRACE(delivery == trelvo::Delivery::OwnThread ? "own thread" : "bus thread");
        Trelvo a(trelvo_test::node(18, kLease, "Sender", nullptr));
        ASSERT_TRUE(a.create_pub("Command"));
        // Shared between the test thread and the thread that runs the callback, hence atomic.
        std::atomic<int> entered{0}, finished{0}, after_destruction{0};
        std::atomic<bool> destroyed{false};
        auto b = std::make_unique<Trelvo>(trelvo_test::node(
            18, kLease, "Peer", nullptr, trelvo::DomainFrom::Environment, {}, delivery));
        ASSERT_TRUE(b->create_sub("Command",
                                  [&](std::string, std::string, std::string, std::string,
                                      std::string, std::vector<uint8_t>&) {
                                      // Can be true only for a callback that starts after reset()
                                      // has returned, since the flag is set after that.
                                      if (destroyed) ++after_destruction;
                                      ++entered;
                                      std::this_thread::sleep_for(300ms);
                                      ++finished;
                                  },
                                  "", {}));
        ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
        // At 300 ms per callback, 50 messages would keep the reader busy for about 15 seconds, so
        // the destructor meets a running callback with more messages waiting behind it.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(a, "Command", "Peer", {uint8_t(i)}));
        while (entered == 0) std::this_thread::sleep_for(1ms);
        b.reset();
        destroyed = true;
        // Equal counters mean that no callback was cut off or is still running. They need not
        // reach 50: the test does not ask for the waiting messages to be delivered.
        EXPECT_EQ(entered.load(), finished.load());
        const int at_destruction = entered.load();
        // Sent with the subscriber gone. These must reach no callback, and the pause that follows
        // is longer than one callback takes.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(a, "Command", "Peer", {uint8_t(i)}));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(entered.load(), at_destruction);
        EXPECT_EQ(after_destruction.load(), 0);
    }
}

// Writers belong to a topic, so having one on Command does not allow publishing on Telemetry. The
// last send succeeds although nobody subscribes, which shows that it is the writer that counts.
TEST(Bus, PublishWithoutWriterFails) {
    LogLines log;
    Trelvo a(trelvo_test::node(19, kLease, "Node_A", log.callback()));
    EXPECT_FALSE(send(a, "Command", "X", {1}));
    EXPECT_TRUE(log.contains("no writer for topic 'Command'"));
    ASSERT_TRUE(a.create_pub("Command"));
    EXPECT_TRUE(a.create_pub("Command"));  // a second call keeps the one writer
    EXPECT_FALSE(send(a, "Telemetry", "X", {1}));
    EXPECT_TRUE(send(a, "Command", "X", {1}));
}

TEST(Bus, DomainFromEnvironmentOverridesTheArgument) {
    // Must be set before the handle is constructed, as that is when the domain is chosen. The
    // argument 0 differs from 20, so the result shows which of the two was used.
    ScopedEnv env("TRELVO_DOMAIN_ID", "20");
    LogLines log;
    Trelvo a(trelvo_test::node(0, kLease, "Node_A", log.callback()));
    EXPECT_EQ(a.bus().domain_id(), 20u);
    EXPECT_TRUE(log.contains("joined domain 20"));
}

// A domain given as explicit (a tool's --domain) wins over the environment,
// which is then not even parsed.
TEST(Bus, ExplicitDomainIgnoresTheEnvironment) {
    // The value "20" shows that a usable setting is passed over. "abc" makes the constructor throw
    // when the environment is consulted, so getting through with domain 26 shows that it was not
    // read as a number.
    for (const char* value : {"20", "abc"}) {
        SCOPED_TRACE(value);
        ScopedEnv env("TRELVO_DOMAIN_ID", value);
        LogLines log;
        Trelvo a(
            trelvo_test::node(26, kLease, "Node_A", log.callback(), trelvo::DomainFrom::Argument));
        EXPECT_EQ(a.bus().domain_id(), 26u);
        EXPECT_TRUE(log.contains("joined domain 26"));
    }
}

// A participant that cannot be created throws and leaves nothing in /dev/shm.
TEST(Bus, ConstructorThrowsAndLeavesNoSharedMemory) {
    struct Case {
        const char* var;
        const char* value;
    };
    // Three domain values that cannot be used (too large, not a number, negative) and a profiles
    // file that does not exist. The last one leaves the domain argument in force and makes
    // creation fail for another reason.
    const std::vector<Case> cases = {
        {"TRELVO_DOMAIN_ID", "300"},
        {"TRELVO_DOMAIN_ID", "abc"},
        {"TRELVO_DOMAIN_ID", "-1"},
        {"FASTRTPS_DEFAULT_PROFILES_FILE", "/nonexistent/trelvo-profiles.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // Taken before the attempt and compared for equality afterwards, so entries that were
        // there already do not matter and a new one is noticed.
        const auto before = trelvo_test::shm_entries();
        ScopedEnv env(c.var, c.value);
        LogLines log;
        // The object is a temporary that never comes into being, so no destructor runs for it.
        // Whatever the constructor had set up by then, it must release itself.
        EXPECT_THROW(Trelvo(21, kLease, "Node_A", log.callback()), std::runtime_error);
        EXPECT_FALSE(log.lines().empty());
        EXPECT_EQ(trelvo_test::shm_entries(), before);
    }
}

namespace {

// Collects the messages of subscribe(), whole.
struct MessageCollector {
    // Guards got, which is filled on a delivery thread and read by the test thread.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<trelvo::Message> got;
    // The returned callback refers to this collector, so the collector must not move or go away
    // while messages can still arrive.
    trelvo::MessageCallback callback() {
        return [this](const trelvo::Message& m) {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(m);
            cv.notify_all();
        };
    }
    // True as soon as at least n messages are in, at once if they already were, and false on
    // timeout. More than n also counts, so tests that need an exact number check the size of
    // snapshot().
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can go through it while further messages
    // come in.
    std::vector<trelvo::Message> snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
};

// Polls until the writer on topic has no matched subscriber left.
bool wait_unmatched(const Trelvo& t, const std::string& topic, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (t.bus().matched_subscribers(topic) != 0) {
        // The deadline is looked at only after a check has found subscribers, so a writer that is
        // already unmatched gives true even with a zero timeout.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

const char* delivery_name(trelvo::Delivery d) {
    return d == trelvo::Delivery::OwnThread ? "own thread" : "bus thread";
}

}  // namespace

// send(Message) and subscribe(): every field through, with and without a
// filter, on both deliveries; a filter that cannot be applied says why in the
// result and logs nothing.
TEST(Bus, MessageCallsRoundTripAndSubscribeSaysWhy) {
    struct Case {
        std::string what, filter;
        trelvo::Delivery delivery;
        bool ok;            // subscribe() succeeds
        std::string error;  // else part of its error
    };
    const std::vector<Case> cases = {
        {"no filter", "", trelvo::Delivery::OwnThread, true, ""},
        {"filter on the addressee", "dest = 'Node_B'", trelvo::Delivery::OwnThread, true, ""},
        {"filter, bus thread", "dest = 'Node_B'", trelvo::Delivery::BusThread, true, ""},
        {"filter on someone else", "dest = 'Other'", trelvo::Delivery::OwnThread, true, ""},
        {"bad filter", "kind = 'command'", trelvo::Delivery::OwnThread, false,
         "filter \"kind = 'command'\" cannot be applied"},
        {"filter with a parameter", "dest = %0", trelvo::Delivery::OwnThread, false,
         "cannot be applied"},
    };
    LogLines log_b;
    Trelvo a(trelvo_test::node(27, kLease, "Node_A", nullptr));
    Trelvo b(trelvo_test::node(27, kLease, "Node_B", log_b.callback()));
    ASSERT_TRUE(a.create_pub("Command"));
    std::vector<std::unique_ptr<MessageCollector>> got;
    // Counts the accepted subscriptions, four of the six cases. The filter for "Other" is among
    // them: its reader matches the writer although it will receive nothing.
    std::size_t subscribed = 0;
    for (const auto& c : cases) {
        got.push_back(std::make_unique<MessageCollector>());
        // Measured just before the call so that a refusal can be shown to add no line. Here the
        // reason travels in the result, whereas create_sub() writes it to the log.
        const std::size_t lines_before = log_b.lines().size();
        trelvo::Result r = b.bus().subscribe("Command", got.back()->callback(),
                                             {c.filter, trelvo::TopicOptions{}, c.delivery});
        EXPECT_EQ(bool(r), c.ok) << c.what << ": " << r.reason;
        if (c.ok) {
            ++subscribed;
            EXPECT_EQ(r.reason, "") << c.what;
        } else {
            EXPECT_EQ(r.status, trelvo::Result::Status::Refused) << c.what;
            EXPECT_NE(r.reason.find(c.error), std::string::npos) << c.what << ": " << r.reason;
            EXPECT_EQ(log_b.lines().size(), lines_before) << c.what << ": subscribe() logged";
        }
    }
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", subscribed, 10000));
    trelvo::Message m;
    m.topic = "Command";
    m.source = "Node_A";
    m.dest = "Node_B";
    m.kind = "command";
    m.correlation_id = "req-42";
    m.content_type = "application/cbor";
    m.payload = bytes(1000);
    trelvo::Result sent = a.bus().publish(m);
    ASSERT_EQ(sent.status, trelvo::Result::Status::Delivered) << sent.reason;
    trelvo::Message nowhere = m;
    nowhere.topic = "Telemetry";  // no writer
    EXPECT_EQ(a.bus().publish(nowhere).status, trelvo::Result::Status::Refused);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        // The message goes to Node_B, so an accepted case receives it if it has no filter or one
        // that names Node_B. That makes the first three cases true; "dest = 'Other'" is accepted
        // but stays empty.
        const bool passes =
            c.ok && (c.filter.empty() || c.filter.find("Node_B") != std::string::npos);
        if (!passes) continue;
        ASSERT_TRUE(got[k]->wait_for(1, 10s));
        const trelvo::Message r = got[k]->snapshot().at(0);
        EXPECT_EQ(r.topic, m.topic);
        EXPECT_EQ(r.source, m.source);
        EXPECT_EQ(r.dest, m.dest);
        EXPECT_EQ(r.kind, m.kind);
        EXPECT_EQ(r.correlation_id, m.correlation_id);
        EXPECT_EQ(r.content_type, m.content_type);
        EXPECT_EQ(r.payload, m.payload);
    }
    std::this_thread::sleep_for(200ms);  // room for a wrongly passed message
    // A second round after one shared pause. It checks exact counts for every case, so a duplicate
    // is caught as well as a message reaching a refused or non-matching subscription.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const bool passes = cases[k].ok && (cases[k].filter.empty() ||
                                            cases[k].filter.find("Node_B") != std::string::npos);
        EXPECT_EQ(got[k]->snapshot().size(), passes ? 1u : 0u) << cases[k].what;
    }
}

// A callback that throws: caught, one log line (standard error for the log
// callback itself), the message counts as delivered and the next one follows.
TEST(Bus, ThrowingCallbackIsCaughtAndTheNextMessageFollows) {
    for (trelvo::Delivery delivery : {trelvo::Delivery::OwnThread, trelvo::Delivery::BusThread}) {
        SCOPED_TRACE(delivery_name(delivery));
        LogLines log;
        Trelvo a(trelvo_test::node(28, kLease, "Node_A", nullptr));
        Trelvo b(trelvo_test::node(28, kLease, "Node_B", log.callback()));
        ASSERT_TRUE(a.create_pub("Command"));
        MessageCollector got;
        auto keep = got.callback();
        ASSERT_TRUE(b.bus().subscribe("Command",
                                      [&](const trelvo::Message& m) {
                                          // Throws before keep() is reached, so payload 1 is never
                                          // stored and the first stored message has to be payload
                                          // 2.
                                          if (m.payload.at(0) == 1)
                                              throw std::runtime_error("boom");
                                          keep(m);
                                      },
                                      {"", trelvo::TopicOptions{}, delivery}));
        ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
        ASSERT_TRUE(send(a, "Command", "Node_B", {1}));
        ASSERT_TRUE(send(a, "Command", "Node_B", {2}));
        ASSERT_TRUE(got.wait_for(1, 10s));
        EXPECT_EQ(got.snapshot().at(0).payload, std::vector<uint8_t>{2});
        // Needs no wait of its own: messages are handled in order, so the failure on payload 1 was
        // dealt with before payload 2 was stored.
        EXPECT_TRUE(log.contains("[trelvo] Command: data callback threw: boom"));
    }
    // The log callback: its line and what it threw on standard error.
    testing::internal::CaptureStderr();
    {
        // The log callback throws on every line, beginning with the join line written during
        // construction. Neither the constructor nor create_pub() may let that escape. The inner
        // scope ends the handle before standard error is read back.
        Trelvo c(28, kLease, "Node_C",
                 [](const std::string&) { throw std::runtime_error("log boom"); });
        EXPECT_TRUE(c.create_pub("Command"));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[trelvo] log callback threw: log boom; its line was: [trelvo] participant "
                       "'Node_C' joined"),
              std::string::npos)
        << err;
}

// Deleting a handle from inside its own data (both deliveries), log or
// namesake callback: said in one line, no deadlock, no callback afterwards,
// and the participant is torn down once the callback returned.
TEST(Bus, DeleteFromInsideOwnCallbackIsDeferredNotDeadlocked) {
    enum class From { DataOwnThread, DataBusThread, Log, Namesake };
    struct Case {
        const char* what;
        From from;
        const char* named;  // the callback the line names
    };
    const std::vector<Case> cases = {
        {"data, own thread", From::DataOwnThread, "data"},
        {"data, bus thread", From::DataBusThread, "data"},
        {"log, library thread", From::Log, "log"},
        {"namesake, discovery thread", From::Namesake, "namesake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Trelvo a(trelvo_test::node(29, kLease, "Node_A", nullptr));
        ASSERT_TRUE(a.create_pub("Command"));
        LogLines log;
        auto keep_log = log.callback();
        // Holds the handle until one caller takes it. The exchange in delete_victim hands the
        // pointer out once and leaves null, so several messages or lines cannot delete it twice.
        std::atomic<Trelvo*> victim{nullptr};
        std::atomic<bool> deleted{false}, returned{false};
        std::atomic<int> calls_after{0};
        auto delete_victim = [&] {
            // Runs on entry, so it counts calls that begin after the delete has returned. The call
            // that performs the delete is not counted.
            if (deleted) ++calls_after;
            Trelvo* v = victim.exchange(nullptr);
            if (v == nullptr) return;
            delete v;
            deleted = true;
            returned = true;
        };
        // A raw pointer on purpose: the callback under test deletes the object, so no other owner
        // may do so.
        auto* v = new Trelvo(trelvo_test::node(29, kLease, "Victim", [&](const std::string& line) {
            keep_log(line);
            if (c.from == From::Log && line.find("Command: matched publisher") != std::string::npos)
                delete_victim();
        }));
        // Set before subscribe(), because the line the log case waits for, a matched publisher on
        // Command, can come only once a reader exists.
        victim = v;
        const auto delivery = c.from == From::DataBusThread ? trelvo::Delivery::BusThread
                                                            : trelvo::Delivery::OwnThread;
        ASSERT_TRUE(v->bus().subscribe("Command",
                                       [&](const trelvo::Message&) {
                                           if (c.from == From::DataOwnThread ||
                                               c.from == From::DataBusThread)
                                               delete_victim();
                                       },
                                       {"", trelvo::TopicOptions{}, delivery}));
        std::unique_ptr<Trelvo> twin;
        if (c.from == From::Namesake) {
            // Registered before the twin is created, so its appearance cannot be missed. The twin
            // has the same name and domain but no reader, so it does not count as a subscriber of
            // the writer in a.
            v->bus().on_namesake([&](const std::string&) { delete_victim(); });
            twin = std::make_unique<Trelvo>(trelvo_test::node(29, kLease, "Victim", nullptr));
        }
        // The log and namesake cases are set off by discovery alone, and their handle may be gone
        // already, so waiting for a subscriber here could fail. In the data cases the first
        // message triggers the delete and the other 19 would expose a later callback.
        if (c.from == From::DataOwnThread || c.from == From::DataBusThread) {
            ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 1, 10000));
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(a, "Command", "Victim", {uint8_t(i)}));
        }
        const auto end = std::chrono::steady_clock::now() + 20s;
        // Polls with a limit so that a deadlock inside the delete ends in a failed assertion
        // instead of a test that hangs.
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(returned) << "the delete did not return";
        EXPECT_TRUE(
            log.contains(std::string("[trelvo] handle 'Victim' deleted from inside its own ") +
                         c.named + " callback: it cannot be torn down there"));
        // Seen from the other handle: the writer loses its match when the victim's reader is
        // really gone, which may happen some time after the delete returned.
        EXPECT_TRUE(wait_unmatched(a, "Command", 20s)) << "the participant was not torn down";
        // The outcome of these sends does not matter. They offer further messages to a callback
        // that must stay silent.
        for (int i = 0; i < 5; ++i) (void)send(a, "Command", "Victim", {uint8_t(i)});
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(calls_after.load(), 0);
    }
}

// <trelvo/version.h>: the string is the three numbers.
TEST(Bus, VersionMacrosAgree) {
    EXPECT_EQ(std::string(TRELVO_VERSION_STRING), std::to_string(TRELVO_VERSION_MAJOR) + "." +
                                                      std::to_string(TRELVO_VERSION_MINOR) + "." +
                                                      std::to_string(TRELVO_VERSION_PATCH));
}

// A library call from inside the log callback that logs in turn: the line
// comes nested, on the same thread, instead of a deadlock on the log.
TEST(Bus, LogCallbackMayCallTheLibrary) {
    LogLines log;
    auto keep = log.callback();
    std::atomic<Trelvo*> self{nullptr};
    Trelvo b(30, kLease, "Node_B", [&](const std::string& line) {
        keep(line);
        Trelvo* t = self.load();
        // The pointer is null for lines logged during construction, when the handle cannot be used
        // yet. The nested send names another topic, so its own line does not match here and the
        // recursion stops after one level.
        if (t != nullptr && line.find("no writer for topic 'Nowhere'") != std::string::npos) {
            EXPECT_FALSE(send(*t, "Elsewhere", "X", {1}));
        }
    });
    self = &b;
    EXPECT_FALSE(send(b, "Nowhere", "X", {1}));
    EXPECT_TRUE(log.contains("no writer for topic 'Nowhere'"));
    EXPECT_TRUE(log.contains("no writer for topic 'Elsewhere'"));
}

// A topic behaves as the options its caller passes say, whatever its name:
// the library keeps no topic names. Before any subscriber, a topic kept for
// late joiners says Kept (and a late subscriber gets the message), any
// other NoSubscriber; a second create_pub of the topic is Ok.
TEST(Bus, TopicBehavesAsItsOptionsSayWhateverItsName) {
    using trelvo::Preset;
    using trelvo::Result;
    using trelvo::TopicOptions;
    struct Case {
        const char* topic;
        TopicOptions options;
        // What publish() must report while the topic has no subscriber yet.
        Result::Status before_match;
    };
    // Telemetry gets the default options and Command the Latest preset, the reverse of how the two
    // behave in the tests above. Behaviour tied to the names would make these rows fail.
    const std::vector<Case> cases = {
        {"Telemetry", TopicOptions{}, Result::Status::NoSubscriber},
        {"Mebrik_Redundancy", TopicOptions::preset(Preset::Reliable), Result::Status::NoSubscriber},
        {"Command", TopicOptions::preset(Preset::Latest), Result::Status::Kept},
        {"Snapshots", TopicOptions::preset(Preset::Latest), Result::Status::Kept},
        {"Heartbeats", TopicOptions::preset(Preset::Shallow), Result::Status::NoSubscriber},
    };
    trelvo::Bus::Config config;
    config.domain = 33;
    config.lease_ms = kLease;
    config.name = "Writer";
    trelvo::Bus writer(config);
    // A different name for the second bus, so that the two do not count as namesakes in their
    // common domain.
    config.name = "Reader";
    trelvo::Bus reader(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        ASSERT_EQ(writer.create_pub(c.topic, c.options).status, Result::Status::Ok);
        ASSERT_EQ(writer.create_pub(c.topic, c.options).status, Result::Status::Ok);
        const Result sent =
            writer.publish(trelvo::Message{c.topic, "Writer", "Reader", "test", "", "", {1, 2}});
        EXPECT_EQ(int(sent.status), int(c.before_match)) << sent.reason;
        // Kept and NoSubscriber are both normal outcomes, so neither carries a reason.
        EXPECT_EQ(sent.reason, "");
        std::mutex mu;
        std::condition_variable cv;
        // A plain counter is enough, as the callback and the wait below both touch it under mu.
        std::size_t got = 0;
        ASSERT_TRUE(reader.subscribe(c.topic,
                                     [&](const trelvo::Message& m) {
                                         std::lock_guard<std::mutex> lock(mu);
                                         EXPECT_EQ(m.topic, c.topic);
                                         ++got;
                                         cv.notify_all();
                                     },
                                     {"", c.options}));
        ASSERT_TRUE(writer.wait_for_subscribers(c.topic, 1, 10000));
        std::unique_lock<std::mutex> lock(mu);
        const bool kept = c.before_match == Result::Status::Kept;
        // The result must equal kept. A kept message has up to 10 s to arrive and ends the wait
        // early. Otherwise the full 500 ms must pass without one, and the wait returns false. A
        // message that came before the wait began is still seen, because the condition is checked
        // first.
        EXPECT_EQ(cv.wait_for(lock, kept ? 10s : 500ms, [&] { return got > 0; }), kept);
    }
}
