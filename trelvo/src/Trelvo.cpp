// The Trelvo layer over trelvo::Bus: the positional calls of its first
// callers, each topic's options from the caller's table, and a log line for
// each failure those calls report as false.
#include "trelvo/Trelvo.h"
#include "trelvo/escape.h"
#include "trelvo/setting.h"

#include "log_line.h"
#include "message_codec.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// The caller's log callback, called one line at a time whether the line is
// the library's or this layer's (a recursive lock: a line may be logged
// from inside the callback), with what it throws reported on standard
// error as the library reports it.
Trelvo::LogCallback serialised(Trelvo::LogCallback log) {
    if (!log) return {};
    auto lock = std::make_shared<std::recursive_mutex>();
    return [lock, log = std::move(log)](const std::string& line) {
        std::lock_guard<std::recursive_mutex> hold(*lock);
        log(line);
    };
}

// The options of a topic without a row of its own.
const Trelvo::Topic kNoRow{};

trelvo::Bus::Config with_log(trelvo::Bus::Config config, const Trelvo::LogCallback& log) {
    config.log = log;
    return config;
}

}  // namespace

Trelvo::Trelvo(uint32_t domain, uint16_t lease_ms, std::string name, LogCallback log)
    : Trelvo(Config{trelvo::Bus::Config{domain, lease_ms, std::move(name), std::move(log), {}, {}},
                    {}}) {}

Trelvo::Trelvo(const Config& config)
    : topics_(config.topics), log_(serialised(config.bus.log)), bus_(with_log(config.bus, log_)) {}

Trelvo::~Trelvo() = default;

const Trelvo::Topic& Trelvo::topic(const std::string& name) const {
    auto it = topics_.find(name);
    return it == topics_.end() ? kNoRow : it->second;
}

bool Trelvo::create_pub(std::string topic) {
    const trelvo::Result r = bus_.create_pub(topic, this->topic(topic).options);
    if (!r) trelvo::log_line(log_, r.reason);
    return bool(r);
}

bool Trelvo::create_sub(std::string topic, DataCallback callback, std::string filter,
                        std::vector<std::string> params) {
    const Topic& row = this->topic(topic);
    trelvo::MessageCallback deliver;
    if (callback) {
        // The delivered message is the library's own, handed over: its
        // strings and payload are moved into the callback, not copied.
        deliver = [cb = std::move(callback)](const trelvo::Message& delivered) {
            trelvo::Message& msg = const_cast<trelvo::Message&>(delivered);
            cb(std::move(msg.source), std::move(msg.dest), std::move(msg.kind),
               std::move(msg.correlation_id), std::move(msg.content_type), msg.payload);
        };
    }
    const trelvo::Result r = bus_.subscribe(
        topic, std::move(deliver),
        trelvo::SubscribeOptions{std::move(filter), row.options, row.delivery, std::move(params)});
    if (!r) trelvo::log_line(log_, r.reason);
    return bool(r);
}

bool Trelvo::publish(std::string topic, std::string source, std::string dest, std::string kind,
                     const uint8_t* data, uint64_t len, std::string correlation_id,
                     std::string content_type) {
    if (len > trelvo::kMaxPayload) {
        trelvo::log_line(log_, "publish refused on topic '" + topic + "': payload of " +
                                   std::to_string(len) + " bytes exceeds the limit of 65535");
        return false;
    }
    if (data == nullptr && len != 0) {
        trelvo::log_line(log_, "publish refused on topic '" + topic + "': null payload pointer");
        return false;
    }
    trelvo::Message msg;
    msg.topic = std::move(topic);
    msg.source = std::move(source);
    msg.dest = std::move(dest);
    msg.kind = std::move(kind);
    if (len != 0) msg.payload.assign(data, data + len);
    msg.correlation_id = std::move(correlation_id);
    msg.content_type = std::move(content_type);
    const trelvo::Result r = bus_.publish(msg);
    if (!r) trelvo::log_line(log_, r.reason);
    return bool(r);
}
