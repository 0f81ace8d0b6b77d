// A participant that writes on the election topic of a redundant pair
// without being one of its members, built on libtrelvo's public interface
// only: what any program on the domain could do.
//
//   mebrik_election_rogue DOMAIN GROUP KIND KEY TEXT PERIOD_MS SECONDS
//
// Joins DOMAIN as "Rogue" (the domain as given), announcing group=GROUP in
// its discovery data unless GROUP is "-", and writes a message of KIND
// ("heartbeat" or "leaving") with KEY and TEXT (a heartbeat's
// "role=... priority=... can=...") to "Mebrik_Service" on
// "Mebrik_Redundancy" every PERIOD_MS for SECONDS. KEY "@active" is the
// key of the pair's active, read from its heartbeats on the topic. Prints
// "ready" before the first message and "sent N" at the end; exits 0, or 1
// when it could not join, write or find the active.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "trelvo/Trelvo.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr,
                "usage: mebrik_election_rogue DOMAIN GROUP KIND KEY TEXT PERIOD_MS SECONDS\n");
        return 2;
    }
    const std::string topic = "Mebrik_Redundancy", dest = "Mebrik_Service";
    const std::string group = argv[2], kind = argv[3], text = argv[5];
    std::string key = argv[4];
    const int period_ms = atoi(argv[6]), seconds = atoi(argv[7]);
    trelvo::Bus::Config config;
    config.domain = static_cast<uint32_t>(atoi(argv[1]));
    config.lease_ms = 3000;
    config.name = "Rogue";
    config.from = trelvo::DomainFrom::Argument;
    config.log = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
    if (group != "-") config.announcement["group"] = group;
    trelvo::Bus bus(config);
    // The gateways' election topic, as mebrikd has it.
    const trelvo::TopicOptions election = trelvo::TopicOptions::preset(trelvo::Preset::Shallow);
    std::mutex mu;
    std::condition_variable seen;
    std::string active;
    if (!bus.subscribe(topic,
                       [&](const trelvo::Message& m) {
                           std::string said(m.payload.begin(), m.payload.end());
                           if (m.kind != "heartbeat" || said.rfind("role=active ", 0) != 0) return;
                           std::lock_guard<std::mutex> lock(mu);
                           active = m.correlation_id;
                           seen.notify_all();
                       },
                       {"dest = '" + dest + "'", election})) {
        return 1;
    }
    if (!bus.create_pub(topic, election) || !bus.wait_for_subscribers(topic, 1, 10000)) return 1;
    if (key == "@active") {
        std::unique_lock<std::mutex> lock(mu);
        if (!seen.wait_for(lock, std::chrono::seconds(10), [&] { return !active.empty(); }))
            return 1;
        key = active;
    }
    printf("ready %s\n", key.c_str());
    fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto next = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        if (!bus.publish(trelvo::Message{topic, "Rogue", dest, kind, key, "",
                                         std::vector<uint8_t>(data, data + text.size())})) {
            return 1;
        }
        sent++;
        next += std::chrono::milliseconds(period_ms);
        std::this_thread::sleep_until(next);
    }
    printf("sent %d\n", sent);
    return 0;
}
