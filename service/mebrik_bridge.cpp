// The message-bus bridge: the one bus handle, the command and telemetry
// publishers, and the telemetry subscription filtered on this service's name.
#include <fastrtps/config.h>

#include <string>
#include <vector>

#include "can_context.h"
#include "trelvo/Trelvo.h"

Trelvo* Mebrik_part = nullptr;

const std::string servername = "Mebrik_Service";
const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";

namespace {

constexpr uint16_t BUS_LEASE_MS = 3000;

void publish_on(const std::string& topic, const char* kind, const uint8_t* data,
                const std::string& dest, uint16_t len) {
    if (Mebrik_part == nullptr || data == nullptr || len == 0) return;
    Mebrik_part->publish(topic, servername, dest, kind, data, static_cast<uint64_t>(len), "", "");
}

}  // namespace

extern "C" void Mebrik_init(uint8_t number, std::string name) {
    if (Mebrik_part != nullptr) return;
    std::string filter = "dest = '" + servername + "'";
    // Stored only once the constructor has returned; an exception passes on.
    Mebrik_part = new Trelvo(static_cast<uint32_t>(number), BUS_LEASE_MS, name, MebrikWriteLog);
    Mebrik_part->create_pub(topic_name_cmd);
    Mebrik_part->create_pub(topic_name_tlm);
    Mebrik_part->create_sub(topic_name_tlm, telemetry_callback, filter, {});
}

extern "C" void Mebrik_command_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    publish_on(topic_name_cmd, "command", data, dest, len);
}

extern "C" void Mebrik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    publish_on(topic_name_tlm, "telemetry", data, dest, len);
}

extern "C" void telemetry_callback(std::string source, std::string dest, std::string,
                                   std::string, std::string, std::vector<uint8_t>& payload) {
    LOG_OUT("[INFO] Mebrik telemetry received from %s to %s, size=%zu", source.c_str(),
            dest.c_str(), payload.size());
    if (payload.empty()) {
        LOG_OUT("[WARN] Mebrik: Empty telemetry data received");
        return;
    }
    can_set_telemetry_data(payload.data(), payload.size());
    // The snapshot is stored, so no request can set the mark any more: a
    // request that set it before is answered here, exactly once.
    if (can_take_telemetry_pending()) {
        LOG_OUT("[INFO] Mebrik: Sending telemetry response (pending request)");
        send_telemetry_response(payload.data(), payload.size());
    }
}

extern "C" void MebrikWriteLog(const std::string& text) {
    char prefix[LOG_PRIORITY_PREFIX_LEN];
    std::string line(prefix, log_priority_prefix(1, text.c_str(), prefix));
    line += text;
    line.push_back('\n');
    mebrik_write_all(1, line.data(), line.size());
}

extern "C" void Mebrik_matched_peers(mebrik_peers_t* out) {
    *out = mebrik_peers_t{};
    if (Mebrik_part == nullptr) return;
    out->command_subscribers = Mebrik_part->matched_subscribers(topic_name_cmd);
    out->telemetry_subscribers = Mebrik_part->matched_subscribers(topic_name_tlm);
    out->telemetry_publishers = Mebrik_part->matched_publishers(topic_name_tlm);
}

extern "C" const char* Mebrik_fastdds_version() { return FASTRTPS_VERSION_STR; }
