// The store of what a takeover replays (see takeover_replay.h for the rules).
#include "takeover_replay.h"

namespace replay {

uint64_t digest(const uint8_t* data, size_t len) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; i++) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

Scope replays(redundancy::Loss loss, bool notes_heard) {
    switch (loss) {
    case redundancy::Loss::Unanswered:
    case redundancy::Loss::CanHeartbeat:
        return notes_heard ? Scope::All : Scope::Requests;
    // Said on the message bus after the notes of all it forwarded (one
    // writer, in order), with its gate shut: nothing it read since goes out.
    case redundancy::Loss::StoodDown:
        return Scope::All;
    case redundancy::Loss::HandedOver:
        return Scope::HandOver;
    default:
        return Scope::Nothing;
    }
}

void Store::forget(int64_t now) {
    while (!controls_.empty() && (now - controls_.front().at >= KEEP_US ||
                                  controls_.size() > MAX_CONTROLS || bytes_ > MAX_BYTES)) {
        bytes_ -= controls_.front().data.size();
        controls_.pop_front();
    }
    while (!notes_.empty() && (now - notes_.front().at >= KEEP_US || notes_.size() > MAX_NOTES))
        notes_.pop_front();
    while (!requests_.empty() &&
           (now - requests_.front() >= KEEP_US || requests_.size() > MAX_REQUESTS)) {
        requests_.pop_front();
    }
}

bool Store::match(const Note& n) {
    if (aligned_) {
        // The kept message at the note's place, when it is the same data.
        const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(n.position) + offset_);
        if (at > position_) return false;  // not read here yet: it waits for the message
        for (Kept& k : controls_) {
            if (k.position != at) continue;
            if (k.digest != n.digest) break;  // another message there: align again
            k.noted = true;
            return true;
        }
    }
    // By digest: the oldest kept message of that data not noted yet.
    for (Kept& k : controls_) {
        if (k.noted || k.digest != n.digest) continue;
        k.noted = true;
        aligned_ = true;
        offset_ = static_cast<int64_t>(k.position) - static_cast<int64_t>(n.position);
        return true;
    }
    return false;
}

uint64_t Store::control(const uint8_t* data, size_t len, bool keep, int64_t now) {
    const uint64_t position = ++position_;
    forget(now);
    if (!keep) return position;
    Kept k{position, digest(data, len), now, false, std::vector<uint8_t>(data, data + len)};
    bytes_ += len;
    controls_.push_back(std::move(k));
    forget(now);
    if (controls_.empty()) return position;  // larger than all the room there is
    // A note that came before the message itself (the active read it first).
    const uint64_t d = controls_.back().digest;
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
        if (it->digest == d && match(*it)) {
            notes_.erase(it);
            break;
        }
    }
    return position;
}

void Store::request(int64_t now) {
    requests_.push_back(now);
    forget(now);
}

void Store::noted(const std::string& from, uint64_t position, uint64_t digest, int64_t now) {
    if (from != active_) {  // another active: its positions count from elsewhere
        active_ = from;
        aligned_ = false;
        notes_.clear();
    }
    forget(now);
    Note n{position, digest, now};
    if (!match(n)) {
        notes_.push_back(n);
        forget(now);
    }
}

void Store::handed_over(const std::string& from, bool noted_any, uint64_t last) {
    handed_ = !noted_any || (from == active_ && aligned_);
    handed_any_ = noted_any;
    handed_last_ = last;
}

Batch Store::take(Scope scope, int64_t now) {
    forget(now);
    Batch b;
    if (scope == Scope::All || scope == Scope::Requests) b.requests = requests_.size();
    for (Kept& k : controls_) {
        if (k.noted) continue;
        if (scope == Scope::Nothing || scope == Scope::Requests) break;
        if (scope == Scope::HandOver) {
            if (!handed_) break;
            if (handed_any_ &&
                static_cast<int64_t>(k.position) <= static_cast<int64_t>(handed_last_) + offset_) {
                continue;  // it may have gone out before the gate shut
            }
        }
        b.controls.push_back(Control{k.position, std::move(k.data)});
    }
    clear();
    return b;
}

void Store::clear() {
    controls_.clear();
    bytes_ = 0;
    notes_.clear();
    requests_.clear();
    handed_ = false;
}

}  // namespace replay
