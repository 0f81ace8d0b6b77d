// How a topic behaves: what its writers keep, what its readers keep, and
// how much a subscription's delivery queue holds. The caller passes these
// with each writer and subscription (Bus::create_pub, Bus::subscribe); the
// library keeps three named presets and knows no topic by name. Header-only.
//
// Every topic is RELIABLE, and a writer with unacknowledged messages
// announces them every 100 ms, so a subscriber asks again for a lost
// datagram within about that. The history is kept per dest (dest is the
// key, one DDS instance per destination). The writers and readers of one
// topic must use the same durability (a reader that asks for more than the
// writer offers matches no writer), and one handle should pass the same
// options for a topic on every call: the first call creates the topic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelvo {

// The named presets (TopicOptions::preset).
enum class Preset {
    // Every message to every subscriber that keeps up, nothing replayed to a
    // peer that restarts. No subscriber can hold a publisher up: a writer
    // keeps a message that some matched subscriber has not acknowledged yet
    // for at most the lease + 1 s, and at most the last 10,000 such messages
    // per dest (and 1000 dests); it drops the older ones for a subscriber
    // that falls further behind, so a publish never waits for room. While a
    // writer's messages go through the send thread (a subscriber stopped
    // acknowledging, Bus::publish) it keeps an unacknowledged message for
    // 500 ms only. Readers keep everything (at most 1000 per dest) and hand
    // it on at once to the delivery queue of 10,000 messages or 64 MiB.
    Reliable,
    // The latest message per dest, kept for late joiners: TRANSIENT_LOCAL,
    // one message per dest on both sides, no lifespan. A subscriber that
    // joins late gets the latest message addressed to it, and only that one;
    // replacing an older message is no loss.
    Latest,
    // Frequent small messages where only the recent ones matter: VOLATILE,
    // 8 per dest on both sides, at most 16 dests, the lease + 1 s lifespan,
    // a delivery queue of 64 messages or 64 KiB.
    Shallow,
};

struct TopicOptions {
    enum class Durability {
        Volatile,        // nothing is kept for a subscriber that matches later
        TransientLocal,  // the writer's history goes to subscribers that match later (publish says Kept)
    };
    // One side's history (writers or readers), per dest.
    struct History {
        bool keep_all = false;  // KEEP_ALL (bounded by per_dest) rather than KEEP_LAST depth
        int32_t depth = 0;      // KEEP_LAST: messages kept per dest
        int32_t per_dest = 0;   // the limit of messages held per dest
    };

    Durability durability = Durability::Volatile;
    History writer{false, 10000, 10000};
    History reader{true, 0, 1000};
    int32_t max_dests = 1000;  // destinations a writer or reader keeps track of
    // A writer keeps an unacknowledged message no longer than the
    // participant's lease + 1 s (false: until acknowledged or pushed out of
    // its history).
    bool lifespan_of_lease = true;
    // While the writer's messages go through the send thread, it keeps an
    // unacknowledged message 500 ms only, so that a stuck subscriber's
    // backlog cannot slow the writes the others get (takes effect with
    // lifespan_of_lease and a KEEP_LAST writer deeper than 64).
    bool congested_lifespan = true;
    // One message per dest matters: a message that replaces an older one in
    // a reader or in the delivery queue is no loss, and none is reported.
    bool latest_only = false;
    std::size_t queue_messages = 10000;   // a subscription's delivery queue, in messages
    std::size_t queue_bytes = 64u << 20;  // and in payload bytes

    // The options of a named preset. The default TopicOptions{} is
    // Preset::Reliable.
    static constexpr TopicOptions preset(Preset p) {
        TopicOptions o{};
        switch (p) {
        case Preset::Reliable:
            break;
        case Preset::Latest:
            o.durability = Durability::TransientLocal;
            o.writer = History{false, 1, 1};
            o.reader = History{false, 1, 1};
            o.lifespan_of_lease = false;
            o.latest_only = true;
            break;
        case Preset::Shallow:
            o.writer = History{false, 8, 8};
            o.reader = History{false, 8, 8};
            o.max_dests = 16;
            o.queue_messages = 64;
            o.queue_bytes = 64u << 10;
            break;
        }
        return o;
    }
};

}  // namespace trelvo
