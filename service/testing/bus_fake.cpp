// The bridge's operations without a bus (see bus_fake.h).
#include "bus_fake.h"

#include "bus_port.h"

#include <stdio.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex fake_mutex;
// Guarded by fake_mutex.
std::vector<bus_fake::Publish> records;
mebrik_pub_result_t outcome{MEBRIK_PUB_DELIVERED, {}};
bool recording = true;
bool handle = false;
int closed = 0;
std::function<void()> close_hook;

// Counted outside fake_mutex, before the record is stored, so publishes() can briefly run ahead of
// the records.
std::atomic<uint64_t> published{0};

mebrik_pub_result_t record(const char* topic, const uint8_t* data, const std::string& dest,
                           uint16_t len) {
    published.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (recording) {
        std::vector<uint8_t> bytes;
        if (data != nullptr) bytes.assign(data, data + len);
        records.push_back(bus_fake::Publish{topic, dest, std::move(bytes), len});
    }
    return outcome;
}

// No bus, so no peer is ever matched and nothing is announced; publishes on
// "Command" are recorded and get the chosen outcome; close releases the
// handle that open_handle raised.
class FakePort final : public BusPort {
public:
    mebrik_pub_result_t publish_command(const uint8_t* data, const std::string& dest,
                                        uint16_t len) override {
        return record("Command", data, dest, len);
    }
    mebrik_pub_result_t publish_election(const char*, const char*, const char*, bool) override {
        return mebrik_pub_result_t{MEBRIK_PUB_NO_SUBSCRIBER, {}};
    }
    size_t election_publishers() override { return 0; }
    bool announce(const std::string&, const std::string&) override { return false; }
    bool namesake_outside_group() override { return false; }
    void matched_peers(mebrik_peers_t* out) override { *out = mebrik_peers_t{}; }
    void close() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(fake_mutex);
            if (!handle) return;
            handle = false;
            closed++;
            hook = close_hook;
        }
        if (hook) hook();
    }
};

FakePort fake_port;

}  // namespace

namespace bus_fake {

void reset() {
    mebrik_set_bus_port(&fake_port);
    std::lock_guard<std::mutex> lock(fake_mutex);
    records.clear();
    outcome = mebrik_pub_result_t{MEBRIK_PUB_DELIVERED, {}};
    recording = true;
    handle = false;
    closed = 0;
    close_hook = nullptr;
    published.store(0);
}

void set_outcome(mebrik_pub_status_t status, const std::string& error) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    outcome = mebrik_pub_result_t{status, {}};
    // Text longer than the error array is cut to fit, final null included.
    snprintf(outcome.error, sizeof outcome.error, "%s", error.c_str());
}

void set_recording(bool on) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    recording = on;
}

std::vector<Publish> take_publishes() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    std::vector<Publish> taken;
    // The swap empties records in the same hold, so a concurrent publish lands in this batch or
    // the next, never in both.
    taken.swap(records);
    return taken;
}

uint64_t publishes() { return published.load(); }

void open_handle() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    handle = true;
}

bool handle_open() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    return handle;
}

int handles_closed() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    return closed;
}

void on_close(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    close_hook = std::move(hook);
}

}  // namespace bus_fake
