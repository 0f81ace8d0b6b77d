// Subscribing: a subscription's filtered topic, its reader and its delivery
// (the subscription's own thread behind a delivery queue, or the receive
// thread), and what the readers have matched.
#include "handle.h"

#include "filter_expression.h"
#include "poll_until.h"
#include "topic_qos.h"

#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

Result Bus::subscribe(const std::string& topic, MessageCallback callback,
                      const SubscribeOptions& options) {
    Handle& d = *handle_;
    const std::string& filter = options.filter;
    DestFilter parsed;
    std::string error;
    // Checked before the mutex is taken and before anything is created, so a refused filter leaves
    // nothing to undo.
    if (!filter.empty() && !parse_dest_filter(filter, options.filter_params, parsed, error)) {
        return Result::refused("subscription refused for topic '" + topic + "': filter \"" +
                               filter + "\" cannot be applied: " + error +
                               " (supported: dest = 'NAME' or dest = %0)");
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    Topic* t = d.topic_for(topic, options.topic, error);
    if (t == nullptr) return Result::refused(error);
    TopicDescription* description = t;
    ContentFilteredTopic* cft = nullptr;
    if (!filter.empty()) {
        // The number keeps the names apart within the participant: the first two filtered
        // subscriptions, if both are to Command, get Command_trelvo_filter_1 and
        // Command_trelvo_filter_2. The count is shared by all topics of the handle and is used up
        // even when the creation fails.
        std::string cft_name = topic + "_trelvo_filter_" + std::to_string(++d.filtered_count);
        cft = d.participant->create_contentfilteredtopic(cft_name, t, filter, options.filter_params,
                                                         kDestFilterClass);
        if (cft == nullptr) {
            return Result::refused("create_contentfilteredtopic failed for topic '" + topic +
                                   "' with filter \"" + filter + "\"");
        }
        description = cft;
    }
    DataReaderQos qos = d.subscriber->get_default_datareader_qos();
    apply_reader_qos(options.topic, qos);
    auto entry = std::make_unique<Handle::ReaderEntry>();
    entry->topic = topic;
    const bool latest_only = options.topic.latest_only;
    // The listener gets either the callback or the queue, with null for the other; callback is
    // moved from in whichever branch runs.
    if (options.delivery == Delivery::BusThread) {
        entry->listener =
            std::make_unique<ReaderListener>(d, topic, latest_only, nullptr, std::move(callback));
    } else {
        // The queue's callbacks use this pointer after subscribe has returned, so the Handle must
        // outlive the queue.
        Handle* handle = &d;
        entry->queue = std::make_unique<DeliveryQueue>(
            topic, delivery_limits(options.topic),
            [handle, topic, cb = std::move(callback)](Message& msg) {
                run_data_callback(*handle, topic, cb, msg);
            },
            [handle](const std::string& line) { handle->log(line); });
        std::string why;
        // Started before the reader exists, because samples may reach the listener from the moment
        // the reader is created.
        if (!entry->queue->start(why)) {
            if (cft != nullptr) (void)d.participant->delete_contentfilteredtopic(cft);
            return Result::failed("subscription to topic '" + topic +
                                  "' failed: cannot start its delivery thread: " + why);
        }
        entry->listener =
            std::make_unique<ReaderListener>(d, topic, latest_only, entry->queue.get(), nullptr);
    }
    // The reader gets a plain pointer to the listener. The listener is a heap object owned by
    // entry, so moving entry into readers below does not change its address.
    entry->reader =
        d.subscriber->create_datareader(description, qos, entry->listener.get(), StatusMask::all());
    if (entry->reader == nullptr) {
        if (entry->queue) entry->queue->stop();
        if (cft != nullptr) (void)d.participant->delete_contentfilteredtopic(cft);
        return Result::refused("create_datareader failed for topic '" + topic + "'");
    }
    d.readers.push_back(std::move(entry));
    return Result::ok();
}

// Sums over the topic's readers, so a writer matched by two subscriptions to the same topic counts
// twice. A reader whose status cannot be read adds nothing.
std::size_t Handle::publishers(const std::string& topic, bool others_only) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t total = 0;
    for (auto& r : readers) {
        if (r->topic != topic) continue;
        SubscriptionMatchedStatus s;
        if (r->reader->get_subscription_matched_status(s) != ReturnCode_t::RETCODE_OK) continue;
        // With others_only, a current_count of 3 and an own() of 1 add 2. A difference of zero or
        // less is skipped, so it cannot wrap in the unsigned total.
        const int32_t n = s.current_count - (others_only ? r->listener->own() : 0);
        if (n > 0) total += std::size_t(n);
    }
    return total;
}

std::size_t Bus::matched_publishers(const std::string& topic) const {
    return handle_->publishers(topic, false);
}
std::size_t Bus::peer_publishers(const std::string& topic) const {
    return handle_->publishers(topic, true);
}

bool Bus::wait_for_publishers(const std::string& topic, std::size_t count,
                              uint32_t timeout_ms) const {
    return poll_until([&] { return matched_publishers(topic) >= count; }, timeout_ms);
}

}  // namespace trelvo
