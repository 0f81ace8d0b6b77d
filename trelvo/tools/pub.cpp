// trelvo pub: publishes one payload, or copies of it, addressed to a name.
#include "trelvo.h"

#include "bus_census.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

namespace tool {

namespace {

// How long the addressee's subscriber must have been matched before pub
// publishes. Our writer matching the addressee's reader is one side of the
// match; the reader drops what arrives before it matched our writer too, and
// once it has, a VOLATILE reader takes what it missed as old: the other side
// is not observable from here, and it follows within this on loopback.
constexpr auto kAddresseeSettle = std::chrono::milliseconds(500);

// The command line as parse leaves it: msg is complete and is sent unchanged for each copy.
struct PubOptions {
    Common c;
    trelvo::Message msg;  // topic, dest, source, kind, correlation id, content type, payload
    // Flags of their own, since an empty value is allowed: --dest '' or an empty file counts as
    // given.
    bool have_dest = false, have_payload = false;
    unsigned long count = 1;
    // For each of these 0 switches the feature off: no pacing, no wait for a subscriber, no stay
    // after the last message.
    double rate = 0, wait_s = 5, linger = 0;
    bool any_subscriber = false;
};

// Pairs digits across separators, so "de ad", "de:ad" and "d e a d" all give the bytes 222 and
// 173. For "de" high is 13 and v is 14, and 13 << 4 | 14 is 222. An empty string gives an empty
// payload.
std::vector<uint8_t> parse_hex(const std::string& s) {
    std::vector<uint8_t> out;
    // The first digit of an unfinished byte, or -1 for none; 0 would not do, as it is a digit's
    // value.
    int high = -1;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ':') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw UsageError(std::string("--hex: '") + c + "' is not a hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // A digit is still waiting for its partner, as the c in "abc".
    if (high >= 0) throw UsageError("--hex: odd number of hex digits");
    return out;
}

std::vector<uint8_t> read_all(std::istream& in) {
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

PubOptions parse(int argc, char** argv) {
    PubOptions o;
    o.c.topic = take_topic(argc, argv, "pub");
    o.msg.topic = o.c.topic;
    o.msg.source = "trelvo";
    auto set_payload = [&o](std::vector<uint8_t> p) {
        if (o.have_payload) throw UsageError("give only one of --hex, --file and -");
        o.have_payload = true;
        o.msg.payload = std::move(p);
    };
    parse_options(argc, argv, 3, "pub", o.c, [&](int code, const std::string& name, const char* v) {
        switch (code) {
        case kOptDest:
            o.msg.dest = v;
            o.have_dest = true;
            break;
        case kOptSrc:
            o.msg.source = v;
            break;
        case kOptKind:
            o.msg.kind = v;
            break;
        case kOptCorr:
            o.msg.correlation_id = v;
            break;
        case kOptContentType:
            o.msg.content_type = v;
            break;
        case kOptHex:
            set_payload(parse_hex(v));
            break;
        case kOptFile: {
            std::ifstream f(v, std::ios::binary);
            if (!f)
                throw UsageError(std::string("--file: cannot read '") + v +
                                 "': " + std::strerror(errno));
            set_payload(read_all(f));
            break;
        }
        case kOptCount:
            o.count = parse_count(name, v, 1, 100000000);
            break;
        case kOptRate:
            o.rate = parse_number(name, v, 0);
            break;
        case kOptWait:
            o.wait_s = parse_number(name, v, 0);
            break;
        case kOptAnySubscriber:
            o.any_subscriber = true;
            break;
        case kOptLinger:
            o.linger = parse_number(name, v, 0);
            break;
        case kArgument:
            if (std::strcmp(v, "-") != 0) return false;
            set_payload(read_all(std::cin));
            break;
        default:
            return false;
        }
        return true;
    });
    if (!o.have_dest) throw UsageError("pub: --dest NAME is required");
    if (!o.have_payload) throw UsageError("pub: give the payload with --hex, --file or -");
    if (o.msg.payload.size() > kMaxPayload) {
        throw UsageError("pub: payload of " + std::to_string(o.msg.payload.size()) +
                         " bytes exceeds 65535");
    }
    if (o.msg.kind.empty()) {
        o.msg.kind = o.c.topic == "Command"     ? "command"
                     : o.c.topic == "Telemetry" ? "telemetry"
                                                : "data";
    }
    return o;
}

// How the wait ended: the addressee's reader stayed matched, only some subscriber is matched, none
// is, or a signal came. run also uses Addressee for --wait 0, where nothing was checked.
enum class Wait { Addressee, Subscribers, Nobody, Stopped };

// Whether the addressee's subscriber on topic is matched now: a reader of a
// participant called dest that the census has seen, with our writer matching
// at least as many readers as the census sees on the topic (Fast DDS 2.9
// does not say which readers a writer matched: get_matched_subscriptions is
// unsupported).
bool addressee_matched(const trelvo::Bus& bus, const BusCensus& census, const std::string& topic,
                       const std::string& dest, bool* seen) {
    const std::size_t matched = bus.matched_subscribers(topic);
    const TopicReaders r = census.readers(topic, dest);
    if (seen != nullptr && r.name_present) *seen = true;
    return r.of_name > 0 && matched >= r.total;
}

// Waits up to wait_s for the addressee's subscriber on topic, which must stay
// matched for kAddresseeSettle. With census null, the first matched
// subscriber ends the wait. addressee_seen tells whether a participant
// called dest was on the bus at some point.
Wait wait_for_addressee(const trelvo::Bus& bus, const BusCensus* census, const std::string& topic,
                        const std::string& dest, double wait_s, bool& addressee_seen) {
    addressee_seen = false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wait_s));
    bool matched_before = false;
    std::chrono::steady_clock::time_point matched_since;
    for (;;) {
        if (census == nullptr) {
            if (bus.matched_subscribers(topic) > 0) return Wait::Subscribers;
        } else {
            const bool matched = addressee_matched(bus, *census, topic, dest, &addressee_seen);
            const auto now = std::chrono::steady_clock::now();
            if (matched && !matched_before) matched_since = now;
            matched_before = matched;
            if (matched && now - matched_since >= kAddresseeSettle) return Wait::Addressee;
        }
        if (g_stop) return Wait::Stopped;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollPeriod);
    }
    return bus.matched_subscribers(topic) > 0 ? Wait::Subscribers : Wait::Nobody;
}

int run(int argc, char** argv) {
    const PubOptions o = parse(argc, argv);
    const Common& c = o.c;
    const std::string dest = escaped(o.msg.dest);
    const std::string topic = escaped(c.topic);
    Log log;
    log.verbose = c.verbose;
    return run_command("pub", &log, [&]() -> int {
        trelvo::Bus bus(bus_config(c, "trelvo-pub", log));
        const trelvo::Result writer = bus.create_pub(c.topic, topic_options(c.topic));
        if (!writer) {
            log.callback()("[trelvo] " + writer.reason);
            log.dump();
            std::fprintf(stderr, "trelvo pub: cannot create a writer for '%s'\n", topic.c_str());
            return kExitFailure;
        }
        const bool addressed = o.wait_s > 0 && !o.any_subscriber;
        std::unique_ptr<BusCensus> census;
        if (addressed)
            census = std::make_unique<BusCensus>(bus.domain_id(), trelvo::DomainFrom::Argument,
                                                 kCensusName, trelvo::LEASE_MS);
        bool addressee_seen = false;
        const Wait w = o.wait_s > 0 ? wait_for_addressee(bus, census.get(), c.topic, o.msg.dest,
                                                         o.wait_s, addressee_seen)
                                    : Wait::Addressee;
        if (w == Wait::Stopped) return stopped_status();
        const bool telemetry = c.topic == "Telemetry";
        // The census may see fewer readers than the writer matched: behind a
        // discovery server a participant without endpoints learns of no
        // other's. Then the addressee may be among the unseen: not known.
        const std::size_t matched = bus.matched_subscribers(c.topic);
        const bool unseen =
            addressed && census && matched > census->readers(c.topic, o.msg.dest).total;
        // The addressee was looked for and not matched: said at the end,
        // with status 1, unless it matched while pub lingered.
        const bool missed = addressed && w != Wait::Addressee && !unseen;
        if (w == Wait::Subscribers && unseen) {
            std::fprintf(stderr,
                         "trelvo pub: the writer matched %zu subscribers on '%s' that the census "
                         "cannot all see "
                         "(e.g. behind a discovery server): cannot tell whether '%s' is among "
                         "them; publishing to "
                         "them\n",
                         matched, topic.c_str(), dest.c_str());
        } else if (w == Wait::Subscribers && addressed) {
            if (addressee_seen) {
                std::fprintf(stderr,
                             "trelvo pub: '%s' is on the bus but no subscriber of it on '%s' was "
                             "matched within "
                             "%g s; publishing to the subscribers matched (%zu)\n",
                             dest.c_str(), topic.c_str(), o.wait_s, matched);
            } else {
                std::fprintf(stderr,
                             "trelvo pub: no participant named '%s' on the bus within %g s; "
                             "publishing to the "
                             "subscribers matched (%zu)\n",
                             dest.c_str(), o.wait_s, matched);
            }
        } else if (w == Wait::Nobody) {
            if (!telemetry) {
                std::fprintf(stderr, "trelvo pub: no subscriber on '%s' after %g s; nothing sent\n",
                             topic.c_str(), o.wait_s);
                return kExitFailure;
            }
            if (o.linger <= 0) {
                std::fprintf(
                    stderr,
                    "trelvo pub: no subscriber of '%s' on Telemetry after %g s; nothing sent: the "
                    "snapshot would leave the bus with trelvo (give --linger SECONDS to publish "
                    "anyway "
                    "and stay for a subscriber that joins late)\n",
                    dest.c_str(), o.wait_s);
                return kExitFailure;
            }
            std::fprintf(stderr,
                         "trelvo pub: no subscriber on Telemetry after %g s; publishing anyway and "
                         "lingering %g s\n",
                         o.wait_s, o.linger);
        }
        // Kept only while it may still tell that the addressee matched late.
        if (!(missed && telemetry && o.linger > 0)) census.reset();
        const auto period = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate)
                                       : std::chrono::duration<double>(0);
        auto next = std::chrono::steady_clock::now();
        unsigned long sent = 0;
        for (; sent < o.count && !g_stop; ++sent) {
            if (sent > 0 && o.rate > 0) {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                while (!g_stop && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_until(next);
                if (g_stop) break;
            }
            const trelvo::Result r = bus.publish(o.msg);
            if (!r) {
                log.dump();
                std::fprintf(stderr, "trelvo pub: publish %lu of %lu failed: %s\n", sent + 1,
                             o.count, escaped(r.reason).c_str());
                return kExitFailure;
            }
        }
        if (sent < o.count) {
            std::fprintf(stderr, "trelvo pub: stopped by a signal after %lu of %lu messages\n",
                         sent, o.count);
            return stopped_status();
        }
        if (bus.matched_subscribers(c.topic) > 0 && !bus.flush(c.topic, 5000)) {
            std::fprintf(stderr, "trelvo pub: not every subscriber acknowledged within 5 s\n");
        }
        sleep_unless_stopped(o.linger);
        if (missed && !(census && addressee_matched(bus, *census, c.topic, o.msg.dest, nullptr))) {
            std::fprintf(stderr,
                         "trelvo pub: no subscriber of '%s' on '%s' was matched: the addressee did "
                         "not get the "
                         "message (--any-subscriber takes any subscriber)\n",
                         dest.c_str(), topic.c_str());
            return kExitFailure;
        }
        return kExitOk;
    });
}

}  // namespace

extern const Command kPub = {
    "pub",
    "  trelvo pub TOPIC --dest NAME [--src NAME] [--kind KIND] [--corr ID] [--content-type TYPE]\n"
    "                   (--hex HEX | --file PATH | -) [--count N] [--rate HZ]\n"
    "                   [--wait SECONDS] [--any-subscriber] [--linger SECONDS]\n"
    "                   [--domain N] [--verbose]\n",
    "pub publishes one payload (or --count N copies) on TOPIC, addressed to --dest.\n"
    "  The payload is --hex (hex digits, blanks allowed), the bytes of --file, or\n"
    "  standard input (-); at most 65535 bytes.\n"
    "  --src NAME        source bus name (default: trelvo)\n"
    "  --kind KIND       message kind (default: command on Command, telemetry on\n"
    "                    Telemetry, data on other topics)\n"
    "  --corr ID         correlation id (default empty)\n"
    "  --content-type TYPE  content type (default empty)\n"
    "  --count N         publish N messages (default 1)\n"
    "  --rate HZ         messages per second when --count > 1 (default: unpaced)\n"
    "  --wait SECONDS    first wait up to this long (default 5) for a subscriber of\n"
    "                    the addressee: a participant named like --dest with a\n"
    "                    reader on TOPIC, once that reader and every other one seen\n"
    "                    on TOPIC are matched. Without it, publish after the wait to\n"
    "                    the subscribers matched by then, say so and exit with 1.\n"
    "                    Without any subscriber: nothing is sent, status 1; on\n"
    "                    Telemetry with --linger publish anyway, for a subscriber\n"
    "                    that joins while trelvo lingers.\n"
    "                    --wait 0 publishes at once.\n"
    "  --any-subscriber  wait only for the first matched subscriber, whoever it is\n"
    "  --linger SECONDS  stay on the bus this long after the last message\n"
    "                    (default 0), e.g. for late joiners on Telemetry\n",
    run,
};

}  // namespace tool
