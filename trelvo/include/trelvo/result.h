// The one result of libtrelvo's fallible calls: a status and, when the call
// did not do what was asked, the reason in words. Header-only.
#pragma once

#include <string>
#include <utility>

namespace trelvo {

struct Result {
    enum class Status {
        Ok,            // done (a call that does not publish)
        Delivered,     // publish: written, and at least one subscriber is matched on the topic
                       // (a subscriber's dest filter may still pass the message by)
        NoSubscriber,  // publish: written, but no subscriber is matched: it went nowhere
        Kept,          // publish: written, no subscriber is matched yet, and the topic keeps its
                       // latest message per dest for late joiners (TopicOptions::durability):
                       // a subscriber that matches while the handle lives gets it
        Refused,       // not done: the bus would not take it (a payload over the limit, a topic
                       // without writer, a full or closing send queue, a filter or an
                       // announcement that cannot be applied, an entity the domain's
                       // security refuses); reason says why
        Failed,        // not done: a call into Fast DDS failed; reason says which and how
    };
    Status status = Status::Failed;
    // For Refused and Failed: what went wrong, in the words of the library's
    // log lines, naming the topic and the refused value or the failed call.
    // Empty otherwise.
    std::string reason;

    // True unless the call was refused or failed.
    explicit operator bool() const noexcept {
        return status != Status::Refused && status != Status::Failed;
    }

    static Result ok(Status s = Status::Ok) { return Result{s, {}}; }
    static Result refused(std::string why) { return Result{Status::Refused, std::move(why)}; }
    static Result failed(std::string why) { return Result{Status::Failed, std::move(why)}; }
};

}  // namespace trelvo
