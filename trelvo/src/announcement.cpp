// A participant's announcement in its USER_DATA: encoding and bounded
// decoding.
#include "announcement.h"

#include <cstring>

namespace trelvo {

const char kAnnouncementHead[] = "trelvo1\n";

namespace {

// sizeof also counts the terminating NUL, so 9 - 1 gives the 8 bytes that go on the wire.
constexpr std::size_t kHeadLen = sizeof kAnnouncementHead - 1;

// Newline falls outside this range, so no accepted key or value can break the one-line-per-pair
// form.
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Empty when text (a key or a value) is fit; else why not, naming it.
std::string text_problem(const std::string& what, const std::string& text, bool is_key) {
    if (is_key && text.empty()) return "empty key";
    if (is_key && text.size() > kAnnouncementMaxKey) {
        return "key of " + std::to_string(text.size()) + " bytes exceeds " +
               std::to_string(kAnnouncementMaxKey);
    }
    // A value may hold '=', because decoding splits a line at its first one.
    for (unsigned char c : text) {
        if (!printable(c)) return what + " holds a byte that is not printable ASCII";
        if (is_key && c == '=') return what + " holds '='";
    }
    return "";
}

std::size_t encoded_size(const Announcement& pairs) {
    std::size_t n = kHeadLen;
    // The two added bytes are '=' and the newline: the single pair a=1 makes 8 + 4 = 12 bytes.
    for (const auto& p : pairs) n += p.first.size() + 1 + p.second.size() + 1;
    return n;
}

}  // namespace

std::string announcement_problem(const Announcement& pairs) {
    if (pairs.size() > kAnnouncementMaxPairs) {
        return std::to_string(pairs.size()) + " pairs exceed " +
               std::to_string(kAnnouncementMaxPairs);
    }
    for (const auto& p : pairs) {
        std::string why = text_problem("key", p.first, true);
        // The key has passed its own check by now, so the message quotes printable text only.
        if (why.empty()) why = text_problem("value of " + p.first, p.second, false);
        if (!why.empty()) return why;
    }
    const std::size_t n = encoded_size(pairs);
    if (n > kAnnouncementMaxBytes) {
        return "announcement of " + std::to_string(n) + " bytes exceeds " +
               std::to_string(kAnnouncementMaxBytes);
    }
    return "";
}

std::vector<uint8_t> encode_announcement(const Announcement& pairs) {
    if (pairs.empty()) return {};
    std::string text(kAnnouncementHead, kHeadLen);
    text.reserve(encoded_size(pairs));
    for (const auto& p : pairs) text += p.first + "=" + p.second + "\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

Announcement decode_announcement(const uint8_t* data, std::size_t len) {
    Announcement pairs;
    // The length test comes before memcmp, which would otherwise read past a short buffer.
    if (data == nullptr || len < kHeadLen || len > kAnnouncementMaxBytes) return {};
    if (std::memcmp(data, kAnnouncementHead, kHeadLen) != 0) return {};
    std::size_t pos = kHeadLen;
    while (pos < len) {
        // One line: key, '=', value, '\n', every byte checked before use.
        std::size_t eq = pos;
        while (eq < len && data[eq] != '=' && data[eq] != '\n') ++eq;
        // The search also stops at a newline, so a line without '=' is refused instead of running
        // into the next one. Testing eq == len first keeps data[eq] in bounds.
        if (eq == len || data[eq] != '=') return {};
        std::size_t end = eq + 1;
        while (end < len && data[end] != '\n') ++end;
        if (end == len) return {};  // the last line is cut
        std::string key(reinterpret_cast<const char*>(data + pos), eq - pos);
        // For "trelvo1\nk=v\n", pos is 8, eq 9 and end 11: the key is byte 8, the value byte 10,
        // and pos becomes 12, which ends the loop.
        std::string value(reinterpret_cast<const char*>(data + eq + 1), end - eq - 1);
        if (!text_problem("key", key, true).empty() || !text_problem("value", value, false).empty())
            return {};
        if (!pairs.emplace(std::move(key), std::move(value)).second) return {};  // a key twice
        // Checked after each insertion, so the map never grows beyond one pair over the limit.
        if (pairs.size() > kAnnouncementMaxPairs) return {};
        pos = end + 1;
    }
    return pairs;
}

}  // namespace trelvo
