// trelvo peers: who is on the domain, with its writers and readers.
#include "trelvo.h"
#include <trelvo/setting.h>

#include "bus_census.h"

#include <algorithm>
#include <cstdio>

namespace tool {

namespace {

// Prints a single listing of the participants seen on a domain. run settles the domain, opens a
// BusCensus, lets it listen for the timeout and hands what it found to print_peers. That goes over
// the peers twice, first to find the column widths and then to print the lines peer_rows builds.
// Both measure text after escaping, so widths and padding agree.
struct PeersOptions {
    Common c;
    double timeout = 2;
};

PeersOptions parse(int argc, char** argv) {
    PeersOptions o;
    parse_options(argc, argv, 2, "peers", o.c,
                  [&](int code, const std::string& name, const char* v) {
                      if (code != kOptTimeout) return false;
                      o.timeout = parse_number(name, v, 0);
                      return true;
                  });
    return o;
}

// The rows of one participant: its own line (name, escaped, padded to
// name_width; what it announces of itself, in words; GUID prefix), then one
// indented line per writer or reader, topics padded to topic_width.
// Everything from the bus is escaped, so no name can end a row, fake another
// or reach the terminal.
std::vector<std::string> peer_rows(const CensusPeer& p, std::size_t name_width,
                                   std::size_t topic_width) {
    std::vector<std::string> rows;
    std::string name = p.name.empty() ? "(unnamed)" : escaped(p.name);
    if (name.size() < name_width) name += std::string(name_width - name.size(), ' ');
    const std::string about = announcement_summary(p.announcement);
    rows.push_back(name + "  " + (about.empty() ? "" : about + "  ") + "guid " +
                   escaped(p.guid_prefix));
    if (p.endpoints.empty()) rows.push_back("  (no writers or readers)");
    for (const auto& e : p.endpoints) {
        std::string topic = escaped(e.topic);
        if (topic.size() < topic_width) topic += std::string(topic_width - topic.size(), ' ');
        std::string line = "  " + topic + "  " + (e.publishes ? "publishes" : "subscribes");
        if (!e.filter.empty()) {
            line += "  filter \"" + escaped(e.filter) + "\"";
            for (std::size_t k = 0; k < e.params.size(); ++k) {
                line +=
                    (k == 0 ? " with %" : ", %") + std::to_string(k) + " = " + escaped(e.params[k]);
            }
        }
        rows.push_back(line);
    }
    return rows;
}

void print_peers(uint32_t domain, const std::vector<CensusPeer>& peers) {
    if (peers.empty()) {
        std::printf("domain %u: no other participant\n", domain);
        std::fflush(stdout);
        return;
    }
    std::size_t name_width = 0, topic_width = 0;
    for (const auto& p : peers) {
        name_width = std::max(name_width, p.name.empty() ? std::size_t(9) : escaped(p.name).size());
        for (const auto& e : p.endpoints)
            topic_width = std::max(topic_width, escaped(e.topic).size());
    }
    std::printf("domain %u: %zu participant%s\n", domain, peers.size(),
                peers.size() == 1 ? "" : "s");
    for (const auto& p : peers) {
        for (const std::string& row : peer_rows(p, name_width, topic_width))
            std::printf("%s\n", row.c_str());
    }
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    const PeersOptions o = parse(argc, argv);
    // The domain as a handle of the tool takes it (--domain, else
    // TRELVO_DOMAIN_ID or 0), refused as a handle refuses it.
    const trelvo::Result settings = trelvo::Bus::check_settings(o.c.domain, domain_from(o.c));
    if (!settings) {
        std::fprintf(stderr, "trelvo peers: %s\n", settings.reason.c_str());
        return kExitFailure;
    }
    return run_command("peers", nullptr, [&]() -> int {
        BusCensus census(o.c.domain, domain_from(o.c), kCensusName, trelvo::LEASE_MS);
        sleep_unless_stopped(o.timeout);
        print_peers(census.domain(), census.peers());
        return kExitOk;
    });
}

}  // namespace

extern const Command kPeers = {
    "peers",
    "  trelvo peers [--timeout SECONDS] [--domain N]\n",
    "peers lists every other participant on the domain: its name, what it\n"
    "  announces of itself (interface, host, role, other KEY=VALUE pairs) and GUID\n"
    "  prefix, then per topic whether it publishes or subscribes, and a\n"
    "  subscriber's filter (names from the bus escaped as by echo):\n"
    "    NAME  [interface IF on HOST, ROLE, KEY=VALUE...  ]guid PREFIX\n"
    "      TOPIC  publishes|subscribes  [filter \"EXPR\" [with %0 = VALUE, ...]]\n"
    "  Behind discovery servers (a profile's client, ROS_DISCOVERY_SERVER) it\n"
    "  joins as a super-client of them and lists everyone they know.\n"
    "  --timeout SECONDS listen to discovery this long first (default 2)\n",
    run,
};

}  // namespace tool
