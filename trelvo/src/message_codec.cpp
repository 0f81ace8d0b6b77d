/*
 * Turns a message into CDR bytes and back, using two cursors that count their position from the
 * start of the body, so padding comes out the same in both directions. Encoding runs through
 * Writer and decoding through Reader; a step that would pass the end of the buffer returns false,
 * and the && chains stop there. encoded_size() does the same arithmetic without writing, so its
 * field order and padding must change together with encode_message() and decode_message(). The
 * functions share no mutable state.
 */
#include "message_codec.h"

#include <cstring>
#include <limits>

namespace trelvo {
namespace {

// CDR aligns each primitive to its size, counted from the start of the body
// (just after the 4-byte encapsulation header).
constexpr std::size_t kHeader = 4;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3u) & ~std::size_t{3}; }

// Keeps kHeader + pos_ <= cap_, which holds at the start only because encode_message() refuses a
// capacity below kHeader.
class Writer {
public:
    Writer(uint8_t* out, std::size_t capacity) : out_(out), cap_(capacity) {}

    bool u32(uint32_t v) {
        std::size_t at = kHeader + align4(pos_);
        if (at + 4 > cap_) return false;
        // Zeroes the padding so that stale buffer bytes are not sent. With pos_ 7, at is 12, the
        // byte at 11 is cleared and pos_ becomes 12.
        std::memset(out_ + kHeader + pos_, 0, at - kHeader - pos_);
        out_[at] = uint8_t(v);
        out_[at + 1] = uint8_t(v >> 8);
        out_[at + 2] = uint8_t(v >> 16);
        out_[at + 3] = uint8_t(v >> 24);
        pos_ = at + 4 - kHeader;
        return true;
    }
    bool bytes(const void* p, std::size_t n) {
        if (kHeader + pos_ + n > cap_) return false;
        // An empty payload's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(out_ + kHeader + pos_, p, n);
        pos_ += n;
        return true;
    }
    bool str(const std::string& s) {
        static const uint8_t nul = 0;
        return u32(uint32_t(s.size() + 1)) && bytes(s.data(), s.size()) && bytes(&nul, 1);
    }
    std::size_t size() const { return kHeader + pos_; }

private:
    uint8_t* out_;
    std::size_t cap_;
    std::size_t pos_ = 0;
};

class Reader {
public:
    Reader(const uint8_t* body, std::size_t size, bool little)
        : p_(body), size_(size), little_(little) {}

    bool u32(uint32_t& v) {
        std::size_t at = align4(pos_);
        // Alignment can step past the end (size_ 5, pos_ 5 gives at 8), so at > size_ is tested
        // first; otherwise the subtraction would wrap.
        if (at > size_ || size_ - at < 4) return false;
        const uint8_t* b = p_ + at;
        v = little_
                ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
                : uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 |
                      uint32_t(b[0]) << 24;
        pos_ = at + 4;
        return true;
    }
    // A CDR string: length including the NUL, the characters, the NUL. A
    // length of 0 (sent by some vendors for an empty string) is accepted.
    bool str_view(const char*& s, std::size_t& n) {
        uint32_t len = 0;
        if (!u32(len)) return false;
        // u32() left pos_ <= size_, so this cannot wrap.
        if (len > size_ - pos_) return false;
        s = reinterpret_cast<const char*>(p_ + pos_);
        // Must come before the NUL check, where len - 1 would wrap. s may then point just past the
        // data, but n is 0.
        if (len == 0) {
            n = 0;
            return true;
        }
        // Only the last byte is checked; a NUL inside the string is kept as a character.
        if (p_[pos_ + len - 1] != 0) return false;
        n = len - 1;
        pos_ += len;
        return true;
    }
    bool str(std::string& out) {
        const char* s = nullptr;
        std::size_t n = 0;
        if (!str_view(s, n)) return false;
        out.assign(s, n);
        return true;
    }
    bool octets(std::vector<uint8_t>& out) {
        uint32_t len = 0;
        if (!u32(len)) return false;
        // Both bounds come before assign(), so a forged length allocates nothing.
        if (len > kMaxPayload || len > size_ - pos_) return false;
        out.assign(p_ + pos_, p_ + pos_ + len);
        pos_ += len;
        return true;
    }

private:
    const uint8_t* p_;
    std::size_t size_;
    bool little_;
    std::size_t pos_ = 0;
};

bool open_body(const uint8_t* data, std::size_t size, bool& little) {
    if (data == nullptr || size < kHeader) return false;
    // Encapsulation: two bytes of representation id (CDR_BE 0x0000 or
    // CDR_LE 0x0001), then two bytes of options that are ignored.
    if (data[0] != 0x00) return false;
    if (data[1] == kCdrLittleEndian) {
        little = true;
    } else if (data[1] == kCdrBigEndian) {
        little = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::size_t encoded_size(const Message& msg) {
    if (msg.payload.size() > kMaxPayload) return 0;
    std::size_t n = 0;
    // Topic "ab" ends at 0 + 4 + 2 + 1 = 7; an empty source then starts at 8 and ends at 13.
    auto str = [&n](const std::string& s) { n = align4(n) + 4 + s.size() + 1; };
    str(msg.topic);
    str(msg.source);
    str(msg.dest);
    str(msg.kind);
    n = align4(n) + 4 + msg.payload.size();
    str(msg.correlation_id);
    str(msg.content_type);
    // Keeps the total, header included, within the uint32_t that MessageType casts it to.
    if (n > std::numeric_limits<uint32_t>::max() - kHeader) return 0;
    return kHeader + n;
}

std::size_t encode_message(const Message& msg, uint8_t* out, std::size_t capacity) {
    if (out == nullptr || capacity < kHeader || msg.payload.size() > kMaxPayload) return 0;
    out[0] = 0x00;
    out[1] = kCdrLittleEndian;
    out[2] = 0x00;
    out[3] = 0x00;
    Writer w(out, capacity);
    bool ok = w.str(msg.topic) && w.str(msg.source) && w.str(msg.dest) && w.str(msg.kind) &&
              w.u32(uint32_t(msg.payload.size())) &&
              w.bytes(msg.payload.data(), msg.payload.size()) && w.str(msg.correlation_id) &&
              w.str(msg.content_type);
    // On failure out may already hold the first fields; only a nonzero result makes it usable.
    return ok ? w.size() : 0;
}

bool decode_message(const uint8_t* data, std::size_t size, Message& msg) {
    bool little = true;
    if (!open_body(data, size, little)) return false;
    Reader r(data + kHeader, size - kHeader, little);
    return r.str(msg.topic) && r.str(msg.source) && r.str(msg.dest) && r.str(msg.kind) &&
           r.octets(msg.payload) && r.str(msg.correlation_id) && r.str(msg.content_type);
}

bool peek_dest(const uint8_t* data, std::size_t size, const char** dest, std::size_t* dest_len) {
    bool little = true;
    if (dest == nullptr || dest_len == nullptr || !open_body(data, size, little)) return false;
    Reader r(data + kHeader, size - kHeader, little);
    const char* s = nullptr;
    std::size_t n = 0;
    // Strings vary in length, so dest is reached only by walking topic and source; each pass
    // overwrites s and n, and the last leaves dest.
    for (int field = 0; field < 3; ++field) {  // topic, source, dest
        if (!r.str_view(s, n)) return false;
    }
    *dest = s;
    *dest_len = n;
    return true;
}

}  // namespace trelvo
