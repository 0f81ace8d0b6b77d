// The message-bus bridge: the one bus handle, the command and telemetry
// publishers, the telemetry subscription filtered on this service's name,
// and what the participant announces of itself.
#include <fastrtps/config.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bus_port.h"
#include "can_context.h"
#include "log_escape.h"
#include "trelvo/Trelvo.h"
#include "trelvo/escape.h"
#include "trelvo/lease.h"

const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";
const std::string topic_name_red = "Mebrik_Redundancy";  // the gateways' election

namespace {

// The one bus handle: created by Mebrik_init, deleted by Mebrik_close.
Trelvo* Mebrik_part = nullptr;

// How the service's topics behave on the bus. Commands reach every
// subscriber that keeps up and are replayed to none; telemetry keeps the
// latest snapshot per dest for a subscriber that joins late; the gateways'
// election sends heartbeats every 100 ms and hand-overs between them, of
// which only the recent ones matter. The service's subscriptions run
// bounded callbacks of its own (a store, at most one response): on the
// bus's receive thread, without a hand-over.
std::map<std::string, Trelvo::Topic> service_topics() {
    using trelvo::Delivery;
    using trelvo::Preset;
    using trelvo::TopicOptions;
    return {
        {topic_name_cmd, {TopicOptions::preset(Preset::Reliable), Delivery::OwnThread}},
        {topic_name_tlm, {TopicOptions::preset(Preset::Latest), Delivery::BusThread}},
        {topic_name_red, {TopicOptions::preset(Preset::Shallow), Delivery::BusThread}},
    };
}

// Room for a name from the bus in a log line: a log line's own size, so a
// name is cut no sooner than the line would cut it.
constexpr size_t LOG_NAME_ROOM = 1024;

// What the participant announces: set by Mebrik_init, changed by
// Mebrik_announce (one thread at a time).
std::map<std::string, std::string> announcement;

// The namesake warning is written once in the life of the process.
std::atomic<bool> namesake_warned{false};

void write_namesake_warning(const std::string& name) {
    if (namesake_warned.exchange(true)) return;
    LOG_OUT(
        "[WARN] Another participant named %s is on the bus: commands and replies will be doubled",
        name.c_str());
}

// With redundancy, a namesake may be a member of this gateway's group, which
// is no fault: the election judges it once it had time to hear from it.
void warn_namesake(const std::string& name) {
    if (redundancy_enabled()) {
        redundancy_namesake(name.c_str(), write_namesake_warning);
        return;
    }
    write_namesake_warning(name);
}

// A member of the group announces it in its discovery data ("group" = the
// bus name); the sender is the participant that wrote the message.
void redundancy_callback(const trelvo::Message& msg) {
    std::string text(msg.payload.begin(), msg.payload.end());
    bool in_group = false;
    if (Mebrik_part != nullptr) {
        auto pairs = Mebrik_part->bus().announcement_of(msg.sender);
        auto group = pairs.find("group");
        in_group = group != pairs.end() && group->second == mebrik_bus_name();
    }
    redundancy_message(msg.kind.c_str(), msg.correlation_id.c_str(), text.c_str(),
                       msg.sender.c_str(), in_group);
}

mebrik_pub_result_t result(mebrik_pub_status_t status, const std::string& error = "") {
    mebrik_pub_result_t r{status, {}};
    snprintf(r.error, sizeof r.error, "%s", error.c_str());
    return r;
}

// What the library said of one message, in the service's terms.
mebrik_pub_result_t outcome(const trelvo::Result& r) {
    switch (r.status) {
    case trelvo::Result::Status::Delivered:
    case trelvo::Result::Status::Ok:
        return result(MEBRIK_PUB_DELIVERED);
    case trelvo::Result::Status::NoSubscriber:
    case trelvo::Result::Status::Kept:  // (Telemetry only: Command keeps nothing)
        return result(MEBRIK_PUB_NO_SUBSCRIBER);
    case trelvo::Result::Status::Refused:  // its outbox full or closing, a payload over its limit
        return result(MEBRIK_PUB_REFUSED, r.reason);
    case trelvo::Result::Status::Failed:
        break;
    }
    return result(MEBRIK_PUB_FAILED, r.reason);
}

// One message of this service, its fields named.
trelvo::Message message(const std::string& topic, const char* kind, const std::string& dest,
                        const uint8_t* data, size_t len, const std::string& correlation_id) {
    trelvo::Message msg;
    msg.topic = topic;
    msg.source = mebrik_bus_name();
    msg.dest = dest;
    msg.kind = kind;
    msg.correlation_id = correlation_id;
    msg.payload.assign(data, data + len);
    return msg;
}

// correlation_id: the second free string of the message (the interface's
// name on commands).
mebrik_pub_result_t publish_on(const std::string& topic, const char* kind, const uint8_t* data,
                               const std::string& dest, uint16_t len,
                               const std::string& correlation_id) {
    if (Mebrik_part == nullptr) return result(MEBRIK_PUB_FAILED, "not on the message bus");
    if (data == nullptr || len == 0) return result(MEBRIK_PUB_FAILED, "no data to publish");
    return outcome(
        Mebrik_part->bus().publish(message(topic, kind, dest, data, len, correlation_id)));
}

}  // namespace

extern "C" bool Mebrik_check_settings(uint8_t number) {
    const trelvo::Result r = trelvo::Bus::check_settings(static_cast<uint32_t>(number));
    if (r) return true;
    LOG_ERR("[ERROR] Invalid setting: %s", trelvo::escape(r.reason).c_str());
    return false;
}

extern "C" void Mebrik_init(uint8_t number, std::string name) {
    if (Mebrik_part != nullptr) return;
    mebrik_set_bus_name(name.c_str());
    std::string filter = std::string("dest = '") + mebrik_bus_name() + "'";
    // UDP only, never Fast DDS's shared memory: the service is the peer of
    // every local user, and a participant of another user makes its
    // shared-memory port deaf for good (docs/design.md, "Transports").
    trelvo::Bus::use_shared_memory(false);
    announcement.clear();
    if (g_can_ctx.ifname[0] != '\0') announcement["interface"] = g_can_ctx.ifname;
    announcement["host"] = mebrik_host_name();
    Trelvo::Config config;
    config.bus.domain = static_cast<uint32_t>(number);
    config.bus.lease_ms = trelvo::LEASE_MS;
    config.bus.name = mebrik_bus_name();
    config.bus.log = MebrikWriteLog;
    config.topics = service_topics();
    if (redundancy_enabled()) {
        // A member of the redundancy group of this bus name, standby until elected.
        announcement["group"] = mebrik_bus_name();
        announcement["priority"] = std::to_string(redundancy_priority());
        announcement["role"] = "standby";
    }
    config.bus.announcement = announcement;
    // Stored only once the constructor has returned; an exception passes on.
    Mebrik_part = new Trelvo(config);
    // Before the endpoints, so that the warning comes as soon as one is known.
    Mebrik_part->bus().on_namesake(warn_namesake);
    Mebrik_part->create_pub(topic_name_cmd);
    Mebrik_part->create_pub(topic_name_tlm);
    // On the bus's receive thread (service_topics).
    Mebrik_part->create_sub(topic_name_tlm, telemetry_callback, filter, {});
    if (redundancy_enabled()) {
        // The group is the gateways of this bus name.
        Mebrik_part->create_pub(topic_name_red);
        const Trelvo::Topic& red = Mebrik_part->topic(topic_name_red);
        trelvo::Result r = Mebrik_part->bus().subscribe(topic_name_red, redundancy_callback,
                                                        {filter, red.options, red.delivery});
        if (!r) LOG_ERR("[ERROR] %s", r.reason.c_str());
    }
}

extern "C" void Mebrik_close() {
    if (Mebrik_part == nullptr) return;
    delete Mebrik_part;
    Mebrik_part = nullptr;
}

extern "C" bool Mebrik_announce(const std::string& key, const std::string& value) {
    if (Mebrik_part == nullptr) return false;
    std::map<std::string, std::string> next = announcement;
    if (value.empty()) next.erase(key);
    else next[key] = value;
    const trelvo::Result r = Mebrik_part->bus().set_announcement(next);
    if (!r) {
        MebrikWriteLog("[trelvo] " + r.reason);  // the library's own words
        return false;
    }
    announcement = next;
    return true;
}

extern "C" mebrik_pub_result_t Mebrik_command_Pub(const uint8_t* data, std::string dest,
                                                  uint16_t len) {
    return publish_on(topic_name_cmd, "command", data, dest, len, g_can_ctx.ifname);
}

extern "C" mebrik_pub_result_t Mebrik_telemetry_Pub(const uint8_t* data, std::string dest,
                                                    uint16_t len) {
    return publish_on(topic_name_tlm, "telemetry", data, dest, len, "");
}

extern "C" bool Mebrik_namesake_outside_group() {
    if (Mebrik_part == nullptr) return false;
    for (const trelvo::Bus::PeerInfo& p : Mebrik_part->bus().peers()) {
        if (p.name != mebrik_bus_name()) continue;
        auto group = p.announcement.find("group");
        if (group == p.announcement.end() || group->second != mebrik_bus_name()) return true;
    }
    return false;
}

extern "C" mebrik_pub_result_t Mebrik_redundancy_Pub(const char* kind, const char* key,
                                                     const char* text, bool flush) {
    if (Mebrik_part == nullptr) return result(MEBRIK_PUB_FAILED, "not on the message bus");
    trelvo::Result r = Mebrik_part->bus().publish(message(topic_name_red, kind, mebrik_bus_name(),
                                                          reinterpret_cast<const uint8_t*>(text),
                                                          strlen(text), key));
    if (flush && r.status == trelvo::Result::Status::Delivered)
        Mebrik_part->bus().flush(topic_name_red, 200);
    return outcome(r);
}

extern "C" void telemetry_callback(std::string source, std::string dest, std::string, std::string,
                                   std::string, std::vector<uint8_t>& payload) {
    MebrikLogHold hold;  // this message's lines go out after its response
    // The names come from other participants: control characters in them are
    // escaped, so that they can neither end the line nor forge another.
    if (mebrik_log_level >= MEBRIK_LOG_INFO) {
        char from[LOG_NAME_ROOM];
        char to[LOG_NAME_ROOM];
        escape_control_chars(source.data(), source.size(), from, sizeof from);
        escape_control_chars(dest.data(), dest.size(), to, sizeof to);
        LOG_TRAFFIC("[INFO] Mebrik telemetry received from %s to %s, size=%zu", from, to,
                    payload.size());
    }
    if (payload.empty()) {
        LOG_OUT("[WARN] Mebrik: Empty telemetry data received");
        return;
    }
    can_receive_snapshot(payload.data(), payload.size());
}

extern "C" void MebrikWriteLog(const std::string& text) {
    if (mebrik_log_level < MEBRIK_LOG_NOTICE) return;  // the library's lines are notices
    char prefix[LOG_PRIORITY_PREFIX_LEN];
    std::string line(prefix, log_priority_prefix(1, text.c_str(), prefix));
    line += text;
    line.push_back('\n');
    mebrik_log_line(1, line.data(), line.size());
}

extern "C" void Mebrik_matched_peers(mebrik_peers_t* out) {
    *out = mebrik_peers_t{};
    if (Mebrik_part == nullptr) return;
    // Other participants only: the bridge's own Telemetry writer matches its
    // own reader, and is nobody's peer.
    out->command_subscribers = Mebrik_part->bus().peer_subscribers(topic_name_cmd);
    out->telemetry_subscribers = Mebrik_part->bus().peer_subscribers(topic_name_tlm);
    out->telemetry_publishers = Mebrik_part->bus().peer_publishers(topic_name_tlm);
    const trelvo::Bus::OutboxFigures f = Mebrik_part->bus().outbox_figures();
    out->outbox_messages = f.queued;
    out->outbox_refused = f.refused;
}

extern "C" const char* Mebrik_fastdds_version() { return FASTRTPS_VERSION_STR; }

extern "C" size_t Mebrik_redundancy_publishers() {
    if (Mebrik_part == nullptr) return 0;
    return Mebrik_part->bus().matched_publishers(topic_name_red);
}

namespace {

// The core's way to this bridge (bus_port.h): each operation is the bridge's
// own C-linkage one.
class BridgePort final : public BusPort {
public:
    mebrik_pub_result_t publish_command(const uint8_t* data, const std::string& dest,
                                        uint16_t len) override {
        return Mebrik_command_Pub(data, dest, len);
    }
    mebrik_pub_result_t publish_election(const char* kind, const char* key, const char* text,
                                         bool flush) override {
        return Mebrik_redundancy_Pub(kind, key, text, flush);
    }
    size_t election_publishers() override { return Mebrik_redundancy_publishers(); }
    bool announce(const std::string& key, const std::string& value) override {
        return Mebrik_announce(key, value);
    }
    bool namesake_outside_group() override { return Mebrik_namesake_outside_group(); }
    void matched_peers(mebrik_peers_t* out) override { Mebrik_matched_peers(out); }
    void close() override { Mebrik_close(); }
};

BridgePort bridge_port;

}  // namespace

BusPort* Mebrik_bus_port() { return &bridge_port; }
