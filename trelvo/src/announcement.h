// A participant's announcement: a few key=value pairs carried in its
// discovery data (the DDS participant's USER_DATA), as Trelvo.h describes:
// the text "trelvo1\n", then one "key=value\n" line per pair, in key order.
// Encoding checks the pairs; decoding checks every byte of a peer's data,
// which is outside input. Pure functions. Internal to libtrelvo; the trelvo
// tool's census decodes with it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trelvo {

using Announcement = std::map<std::string, std::string>;

constexpr std::size_t kAnnouncementMaxBytes = 1024;  // the whole encoding
constexpr std::size_t kAnnouncementMaxPairs = 32;
constexpr std::size_t kAnnouncementMaxKey = 64;
extern const char kAnnouncementHead[];  // "trelvo1\n"

// Empty when the pairs can be announced, else why not ("key \"k\" holds
// '='", "announcement of 1100 bytes exceeds 1024", ...). A key is 1 to 64
// printable ASCII bytes without '='; a value is printable ASCII (it may be
// empty); at most 32 pairs and 1024 bytes encoded.
std::string announcement_problem(const Announcement& pairs);

// The USER_DATA bytes for pairs, which announcement_problem() accepted. No
// pair at all encodes as nothing (no user data, as a plain participant).
std::vector<uint8_t> encode_announcement(const Announcement& pairs);

// The pairs in a peer's USER_DATA bytes. Bytes that are not an announcement
// of this form, whole and within the limits above (another vendor's user
// data, a cut or forged one), give no pairs: all or nothing.
Announcement decode_announcement(const uint8_t* data, std::size_t len);

}  // namespace trelvo
