// The link seam for the message bus: the unit tests link the service without
// its bus bridge and define here what the service calls on the bus side. The
// publishes are recorded for the tests to read and answered with the outcome
// a test chose; the bus handle is a stand-in whose deletion is counted.
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "can_context.h"
#include "test_support.h"
#include "trelvo/Trelvo.h"

Trelvo* Mebrik_part = nullptr;

struct Trelvo::Impl {};
Trelvo::Trelvo(uint32_t, uint16_t, std::string, LogCallback) {}

namespace {
std::mutex records_mutex;
std::vector<mt::Publish> records;
int deleted_handles = 0;
mebrik_pub_result_t outcome{MEBRIK_PUB_DELIVERED, {}};  // guarded by records_mutex

mebrik_pub_result_t record(const char* topic, const uint8_t* data, const std::string& dest, uint16_t len) {
    std::lock_guard<std::mutex> lock(records_mutex);
    std::vector<uint8_t> bytes;
    if (data != nullptr) bytes.assign(data, data + len);
    records.push_back(mt::Publish{topic, dest, bytes, len});
    return outcome;
}
}  // namespace

Trelvo::~Trelvo() {
    std::lock_guard<std::mutex> lock(records_mutex);
    deleted_handles++;
}

extern "C" mebrik_pub_result_t Mebrik_command_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    return record("Command", data, dest, len);
}

extern "C" mebrik_pub_result_t Mebrik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    return record("Telemetry", data, dest, len);
}

// No bus, so no peer is ever matched.
extern "C" void Mebrik_matched_peers(mebrik_peers_t* out) { *out = mebrik_peers_t{}; }

namespace mt {

std::vector<Publish> take_publishes() {
    std::lock_guard<std::mutex> lock(records_mutex);
    std::vector<Publish> taken;
    taken.swap(records);
    return taken;
}

void set_publish_outcome(mebrik_pub_status_t status, const std::string& error) {
    std::lock_guard<std::mutex> lock(records_mutex);
    outcome = mebrik_pub_result_t{status, {}};
    snprintf(outcome.error, sizeof outcome.error, "%s", error.c_str());
}

int trelvo_handles_deleted() {
    std::lock_guard<std::mutex> lock(records_mutex);
    return deleted_handles;
}

}  // namespace mt
