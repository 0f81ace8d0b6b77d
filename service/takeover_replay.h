// What a standby replays when it takes over: the telemetry requests and the
// control messages it read on the CAN bus in the last KEEP_US that nobody
// answered or forwarded. A pure store: it reads no clock and does no I/O;
// every input carries the monotonic time in microseconds. Not thread-safe:
// the caller serialises the calls (under the election's lock).
//
// Positions. Every member counts the control messages it reads on CAN (its
// positions: 1, 2, ...), whatever its role. The active notes each control
// message it will forward (a "note" on the election topic: its position and
// the digest of its data) before forwarding it. Two members read the same
// bus, so their positions differ by a constant (the one that started later
// counts from a later message): a note whose digest matches a kept message
// gives that offset, and later notes are matched by position and digest
// (digest alone until an offset is known, the oldest kept message first, so
// repeated data are matched in their order).
//
// Rules:
// - A member keeps what it reads while it does not answer (a standby, an
//   active whose gate is shut): requests, and control messages with their
//   data. What it answers or forwards itself it does not keep.
// - A reply of another gateway seen on CAN answers every request kept.
// - Kept messages and notes older than KEEP_US are forgotten; at most
//   MAX_CONTROLS control messages and MAX_BYTES of their data, MAX_NOTES
//   unmatched notes and MAX_REQUESTS requests are kept (the oldest go first).
// - take() at a takeover gives what the takeover's reason allows (replays()):
//   - the CAN bus shows the old active gone (requests it left unanswered, or
//     its heartbeat frames on CAN stopped): one answer for the requests kept,
//     and, where the old active was heard on the message bus until then (so
//     its notes came), every kept control message without a note, in the
//     order read; where it was not (a cut message bus before its end), the
//     requests only, since what it forwarded during the cut has no note here;
//   - the old active handed over, saying the position of the last message
//     it noted (or that it noted none): the kept control messages after that
//     position (they were read after its gate shut), only where the offset
//     is known or it noted none; no request (its last reply may still be on
//     its way on CAN);
//   - the old active stood down (its lease lapsed after a pause, its CAN
//     interface went down): as for the CAN bus's proof, one answer for the
//     requests kept and every kept control message without a note. Its gate
//     shut before it said so, and its heartbeat saying so comes after the
//     notes of everything it forwarded (one writer, in order);
//   - any other reason (a silent message bus, a pause of this member):
//     nothing, since the old active may still be forwarding.
//   Then the store is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "redundancy.h"

namespace replay {

constexpr int64_t KEEP_US = 1000000;     // what was read this long ago is replayed no more
constexpr size_t MAX_CONTROLS = 1024;    // control messages kept
constexpr size_t MAX_BYTES = 256 << 10;  // of their data
constexpr size_t MAX_NOTES = 1024;       // notes not (yet) matched to a kept message
constexpr size_t MAX_REQUESTS = 1024;    // requests kept

// The digest a note carries: 64-bit FNV-1a of the data.
uint64_t digest(const uint8_t* data, size_t len);

// What a takeover's reason lets it replay.
enum class Scope {
    Nothing,   // the old active may still be forwarding
    HandOver,  // control messages after the position the old active handed over
    Requests,  // the CAN bus shows it gone, but its notes may not have come: requests only
    All,       // the CAN bus shows it gone: requests and un-noted control messages
};
// The scope of a takeover for why the old active was lost; notes_heard: the
// old active was heard on the message bus until the CAN bus showed it gone
// (Event::notes_heard), so a message without a note was not forwarded.
Scope replays(redundancy::Loss loss, bool notes_heard);

// One control message to forward again.
struct Control {
    uint64_t position;  // in this member's count
    std::vector<uint8_t> data;
};

// What a takeover replays.
struct Batch {
    uint64_t requests = 0;          // requests kept, to answer with one response
    std::vector<Control> controls;  // in the order read
};

class Store {
public:
    // A control message read on CAN: its position. keep: this member does
    // not forward it (kept for a takeover).
    uint64_t control(const uint8_t* data, size_t len, bool keep, int64_t now);
    // A telemetry request read on CAN that this member does not answer.
    void request(int64_t now);
    // A reply of another gateway seen on CAN.
    void reply() { requests_.clear(); }
    // A note of the active `from`: it will forward (has forwarded) its
    // control message at position with digest.
    void noted(const std::string& from, uint64_t position, uint64_t digest, int64_t now);
    // The hand-over of `from`: the last position it noted (noted_any false:
    // it noted none).
    void handed_over(const std::string& from, bool noted_any, uint64_t last);
    // What a takeover for scope replays; the store is empty after it.
    Batch take(Scope scope, int64_t now);
    // Forgets everything kept (the positions go on).
    void clear();

    size_t controls_kept() const { return controls_.size(); }
    size_t notes_kept() const { return notes_.size(); }
    size_t requests_kept() const { return requests_.size(); }

private:
    struct Kept {
        uint64_t position;
        uint64_t digest;
        int64_t at;
        bool noted = false;
        std::vector<uint8_t> data;
    };
    struct Note {
        uint64_t position;  // the active's
        uint64_t digest;
        int64_t at;
    };
    void forget(int64_t now);
    // Marks the kept message that the note is of; false when none is kept.
    bool match(const Note& n);

    uint64_t position_ = 0;      // control messages read
    std::deque<Kept> controls_;  // oldest first
    size_t bytes_ = 0;           // data kept
    std::deque<Note> notes_;     // unmatched, oldest first
    std::deque<int64_t> requests_;
    std::string active_;    // who the notes are from
    bool aligned_ = false;  // offset_ is known
    int64_t offset_ = 0;    // this member's position - the active's
    bool handed_ = false;   // a hand-over came: handed_any_, handed_last_
    bool handed_any_ = false;
    uint64_t handed_last_ = 0;
};

}  // namespace replay
