// libFuzzer target: a bus message as it arrives off the wire - the
// serialized sample, encapsulation header included - through the codec of
// libtrelvo (trelvo/src/message_codec.h): decode_message(), used when a sample
// is taken, and peek_dest(), used by the dest filter on every sample a writer
// or reader evaluates.
//
// Input: the serialized bytes, any length, any length fields.
//
// Checks, besides no crash, leak or UB:
//   - nothing decoded is larger than the input (a length field of 4 GiB is
//     refused without allocating it: run with -malloc_limit_mb=128);
//   - a message that decodes has a payload within kMaxPayload, and peek_dest()
//     finds the same dest;
//   - round trip: encode(m) has exactly encoded_size(m) bytes, needs all of
//     them (one byte less is refused), decodes to m again, and encoding that
//     gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "message_codec.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "message_codec_fuzzer: %s\n", what);
    __builtin_trap();
}

bool same(const trelvo::Message& a, const trelvo::Message& b) {
    return a.topic == b.topic && a.source == b.source && a.dest == b.dest && a.kind == b.kind &&
           a.payload == b.payload && a.correlation_id == b.correlation_id &&
           a.content_type == b.content_type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library hands the codec a buffer of exactly the sample's length;
    // a copy of that size lets AddressSanitizer see any read past it.
    std::vector<uint8_t> wire(data, data + size);
    const uint8_t* bytes = wire.empty() ? nullptr : wire.data();

    const char* dest = nullptr;
    size_t dest_len = 0;
    const bool peeked = trelvo::peek_dest(bytes, wire.size(), &dest, &dest_len);
    if (peeked && (dest < reinterpret_cast<const char*>(bytes) ||
                   dest + dest_len > reinterpret_cast<const char*>(bytes) + wire.size()))
        fail("peek_dest points outside the sample");

    trelvo::Message m;
    if (!trelvo::decode_message(bytes, wire.size(), m)) return 0;

    const size_t decoded = m.topic.size() + m.source.size() + m.dest.size() + m.kind.size() +
                           m.payload.size() + m.correlation_id.size() + m.content_type.size();
    if (decoded > size) fail("decoded more bytes than the sample holds");
    if (m.payload.size() > trelvo::kMaxPayload) fail("payload above the bound accepted");
    if (!peeked) fail("decode_message accepts a sample that peek_dest refuses");
    if (dest_len != m.dest.size() || memcmp(dest, m.dest.data(), dest_len) != 0)
        fail("peek_dest and decode_message disagree on dest");

    // Round trip.
    const size_t n = trelvo::encoded_size(m);
    if (n == 0) fail("a decoded message cannot be encoded");
    std::vector<uint8_t> out(n);
    if (trelvo::encode_message(m, out.data(), out.size()) != n)
        fail("encode_message wrote other than encoded_size bytes");
    {
        std::vector<uint8_t> small(n - 1);
        if (trelvo::encode_message(m, small.data(), small.size()) != 0)
            fail("encode_message fit a message into a buffer too small for it");
    }
    trelvo::Message again;
    if (!trelvo::decode_message(out.data(), out.size(), again))
        fail("encoded message does not decode");
    if (!same(m, again)) fail("decode(encode(m)) differs from m");
    std::vector<uint8_t> out2(n);
    if (trelvo::encode_message(again, out2.data(), out2.size()) != n || out2 != out)
        fail("encoding is not stable across a round trip");
    return 0;
}
