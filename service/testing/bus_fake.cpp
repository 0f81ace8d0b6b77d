// The bridge's operations without a bus (see bus_fake.h).
#include "bus_fake.h"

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

mebrik_pub_result_t record(const char* topic, const uint8_t* data, const std::string& dest, uint16_t len) {
    published.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (recording) {
        std::vector<uint8_t> bytes;
        if (data != nullptr) bytes.assign(data, data + len);
        records.push_back(bus_fake::Publish{topic, dest, std::move(bytes), len});
    }
    // Copied out under the lock, so a concurrent set_outcome() cannot mix one outcome's status
    // with another's error text.
    return outcome;
}

}  // namespace

extern "C" mebrik_pub_result_t Mebrik_command_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    return record("Command", data, dest, len);
}

extern "C" mebrik_pub_result_t Mebrik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t len) {
    return record("Telemetry", data, dest, len);
}

// No bus, so no peer is ever matched.
extern "C" mebrik_pub_result_t Mebrik_redundancy_Pub(const char*, const char*, const char*, bool) {
    return mebrik_pub_result_t{MEBRIK_PUB_NO_SUBSCRIBER, {}};
}

extern "C" size_t Mebrik_redundancy_publishers() { return 0; }

// False leaves the heartbeat loop's announced_active unchanged, so a role that differs from it is
// announced again at the next tick.
extern "C" bool Mebrik_announce(const std::string&, const std::string&) { return false; }

extern "C" bool Mebrik_namesake_outside_group() { return false; }

extern "C" void Mebrik_matched_peers(mebrik_peers_t* out) { *out = mebrik_peers_t{}; }

// The flag is tested and lowered in one hold, so each raised handle is released once: open, close,
// close leaves closed at 1.
extern "C" void Mebrik_close() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(fake_mutex);
        if (!handle) return;
        handle = false;
        closed++;
        hook = close_hook;
    }
    // Run after the lock is released, because fake_mutex is not recursive: a hook that calls
    // handle_open() would otherwise deadlock. The hook finds the handle already lowered and
    // counted.
    if (hook) hook();
}

namespace bus_fake {

void reset() {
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
