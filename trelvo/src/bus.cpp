// A trelvo::Bus and its lifetime: joining the domain (the participant, its
// type, filter factory, publisher and subscriber), the log, and leaving,
// also from inside one of the handle's own callbacks.
#include "handle.h"
#include "log_line.h"
#include "trelvo/escape.h"
#include "trelvo/setting.h"

#include "announcement.h"
#include "census.h"
#include "participant_config.h"
#include "start_thread.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

namespace {

// How long the destructor lets queued messages reach their subscribers.
constexpr auto kDestructorFlush = std::chrono::milliseconds(500);

}  // namespace

std::string rc_text(const ReturnCode_t& rc) { return "return code " + std::to_string(rc()); }

Handle::Handle(const Bus::Config& config) : log_cb(config.log), name(config.name) {
    const std::string refused = announcement_problem(config.announcement);
    if (!refused.empty()) fail("announcement refused for '" + name + "': " + refused);

    // The domain asked for first, the participant QoS (profiles) next, then
    // whether that domain fits the QoS's ports (participant_config.h).
    const DomainChoice choice = choose_domain(config.domain, config.from == DomainFrom::Environment,
                                              setting_value("TRELVO_DOMAIN_ID"));
    if (!choice.ok) fail(choice.error);
    domain = choice.domain;
    DomainParticipantQos qos;
    std::string error = load_participant_qos(setting_value("FASTRTPS_DEFAULT_PROFILES_FILE"), qos);
    if (!error.empty()) fail(error);
    qos.name(name);
    qos.user_data().data_vec(encode_announcement(config.announcement));
    if (config.census) {
        error = as_super_client(qos);
        if (!error.empty()) fail(error);
        participant_listener.census = true;
    }
    set_lease(qos, config.lease_ms);
    own_guid_prefix(qos);  // in a forked child (participant_config.h)
    error = domain_port_error(domain, port_layout(qos));
    if (!error.empty()) fail(error);

    // The listener from the start, so that no participant discovered while
    // this one is created escapes on_namesake(); it only hears of participants
    // (no entity status: StatusMask::none()). The threads Fast DDS starts for
    // it are named "fastdds", not after the caller's thread.
    NameScope fastdds_threads("fastdds");
    participant = DomainParticipantFactory::get_instance()->create_participant(
        DomainId_t(domain), qos, &participant_listener, StatusMask::none());
    if (participant == nullptr) {
        fail("create_participant failed for '" + name + "' on domain " + std::to_string(domain));
    }
    note_participant(participant->guid().guidPrefix);
    ReturnCode_t rc = type.register_type(participant);
    if (rc != ReturnCode_t::RETCODE_OK) fail("register_type failed, " + rc_text(rc));
    rc = participant->register_content_filter_factory(kDestFilterClass, &filter_factory);
    if (rc != ReturnCode_t::RETCODE_OK)
        fail("register_content_filter_factory failed, " + rc_text(rc));
    publisher = participant->create_publisher(participant->get_default_publisher_qos());
    if (publisher == nullptr) fail("create_publisher failed");
    subscriber = participant->create_subscriber(participant->get_default_subscriber_qos());
    if (subscriber == nullptr) fail("create_subscriber failed");
    log("participant '" + name + "' joined domain " + std::to_string(domain));
}

void Handle::log(const std::string& text) {
    // A library call made from inside the log callback logs on this
    // thread, which already holds log_mutex.
    const bool nested = CallbackScope::inside(callback_gate, "log");
    // The scope before the lock, so that it ends after the lock is released.
    CallbackScope scope(callback_gate, "log");
    if (!scope.open()) return;
    if (nested) {
        call_log_locked(text);
        return;
    }
    std::lock_guard<std::mutex> lock(log_mutex);
    call_log_locked(text);
}

void Handle::call_log_locked(const std::string& text) { log_line(log_cb, text); }

void Handle::fail(const std::string& text) {
    log(text);
    teardown();
    throw std::runtime_error("trelvo: " + text);
}

void Handle::teardown() {
    if (participant == nullptr) return;
    // No callback may start once the entities begin to go: remove every
    // listener first. Deleting then waits for a callback in flight.
    std::map<std::string, WriterEntry> ws;
    std::vector<std::unique_ptr<ReaderEntry>> rs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ws.swap(writers);
        rs.swap(readers);
        topics.clear();
    }
    for (auto& r : rs) {
        if (r->reader->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
            log("set_listener(nullptr) failed on a reader of topic '" + r->topic + "'");
        }
    }
    // Then the delivery threads, each after its callback in flight; a
    // sample that still arrives goes nowhere. The queues themselves go
    // with rs, after the readers.
    for (auto& r : rs) {
        if (r->queue) r->queue->stop();
    }
    for (auto& w : ws) {
        if (w.second.writer->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
            log("set_listener(nullptr) failed on the writer of topic '" + w.first + "'");
        }
    }
    // No write of the outbox may outlive its writer.
    outbox.stop();
    if (participant->set_listener(nullptr) != ReturnCode_t::RETCODE_OK) {
        log("set_listener(nullptr) failed on participant '" + name + "'");
    }
    {
        std::lock_guard<std::mutex> lock(namesake_mutex);
        namesake_cb.reset();
    }
    ReturnCode_t rc = participant->delete_contained_entities();
    if (rc != ReturnCode_t::RETCODE_OK) log("delete_contained_entities failed, " + rc_text(rc));
    rc = DomainParticipantFactory::get_instance()->delete_participant(participant);
    if (rc != ReturnCode_t::RETCODE_OK) log("delete_participant failed, " + rc_text(rc));
    participant = nullptr;
    publisher = nullptr;
    subscriber = nullptr;
    // The listeners (in ws and rs) are destroyed here, after their entities.
}

void Handle::close() {
    // Give queued messages a short chance to reach their subscribers.
    std::vector<DataWriter*> ws;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& w : writers) ws.push_back(w.second.writer);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDestructorFlush;
    (void)outbox.drain(kDestructorFlush);
    for (DataWriter* w : ws) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        (void)w->wait_for_acknowledgments(Duration_t(double(left.count()) / 1000.0));
    }
    teardown();
}

void Handle::defer_teardown(std::unique_ptr<Handle> self, const CallbackScope& scope) {
    Handle& d = *self;
    const std::string line =
        "handle '" + d.name + "' deleted from inside its own " + scope.what() +
        " callback: it cannot be torn down there (that would wait for this very callback); "
        "no callback of it runs any more, and a library thread tears it down once the "
        "running callbacks have returned";
    d.log(line);  // also from inside the log callback (see log())
    d.callback_gate.closed.store(true, std::memory_order_release);
    Handle* raw = self.release();
    const bool started = DeferredTeardowns::instance().start([raw] {
        raw->teardown();
        // Calls still running on other threads (not the library's, which the
        // teardown has waited for) may still touch the handle's members.
        while (raw->callback_gate.running.load(std::memory_order_acquire) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        delete raw;
    });
    if (!started) {
        // No thread: the handle stays closed (no callback is called) and is
        // never freed, which is still safe.
        std::fprintf(
            stderr,
            "[trelvo] handle '%s': no thread for its deferred teardown; it is left closed\n",
            raw->name.c_str());
    }
}

Bus::Bus(const Config& config) : handle_(new Handle(config)) {}

Bus::~Bus() {
    Handle& d = *handle_;
    if (d.participant == nullptr) return;
    if (const CallbackScope* inside = CallbackScope::find(d.callback_gate)) {
        Handle::defer_teardown(std::move(handle_), *inside);
        return;
    }
    d.close();
}

Result Bus::check_settings(uint32_t domain, DomainFrom from) {
    const char* env_domain = setting_value("TRELVO_DOMAIN_ID");
    const DomainChoice choice = choose_domain(domain, from == DomainFrom::Environment, env_domain);
    if (!choice.ok) return Result::refused(choice.error);
    DomainParticipantQos qos;
    std::string error = load_participant_qos(setting_value("FASTRTPS_DEFAULT_PROFILES_FILE"), qos);
    if (!error.empty()) return Result::refused(error);
    error = domain_port_error(choice.domain, port_layout(qos));
    if (error.empty()) return Result::ok();
    if (from == DomainFrom::Environment && env_domain != nullptr) {
        return Result::refused("TRELVO_DOMAIN_ID=" + escape(env_domain) + ": " + error);
    }
    return Result::refused(error);
}

void Bus::use_shared_memory(bool on) { set_shared_memory(on); }

uint32_t Bus::domain_id() const { return handle_->domain; }

}  // namespace trelvo
