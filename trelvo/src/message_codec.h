// Plain CDR (XCDR1) encoding of trelvo::Message, written by hand so that every
// length read from the wire is bounded before anything is allocated. Internal
// to libtrelvo; a fuzzer may call decode_message() and peek_dest() on raw bytes.
#pragma once

#include <trelvo/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelvo {

// The largest payload a message may carry (the IDL bound).
constexpr std::size_t kMaxPayload = 65535;

// Encapsulation identifiers that lead every serialized sample.
constexpr uint8_t kCdrBigEndian = 0x00;
constexpr uint8_t kCdrLittleEndian = 0x01;

// The message encoded: trelvo::Message of <trelvo/message.h>.

// Bytes that encode_message() writes for msg: the 4-byte encapsulation header
// and the CDR body. Returns 0 when msg cannot be encoded (payload too long or a
// size beyond 32 bits).
std::size_t encoded_size(const Message& msg);

// Writes msg, little-endian CDR with its encapsulation header, into out
// (capacity bytes). Returns the number of bytes written, or 0 when msg's
// payload exceeds kMaxPayload or the buffer is too small.
std::size_t encode_message(const Message& msg, uint8_t* out, std::size_t capacity);

// Decodes a serialized sample (encapsulation header included). Returns false,
// leaving msg in an unspecified but valid state, for anything that is not a
// well-formed message: truncated data, an unknown encapsulation, a string
// without its terminating NUL, a length beyond the remaining bytes, or a
// payload longer than kMaxPayload. Never allocates more than size bytes.
bool decode_message(const uint8_t* data, std::size_t size, Message& msg);

// Finds the dest field of a serialized sample without copying it. On success,
// *dest points into data and *dest_len is its length without the NUL.
bool peek_dest(const uint8_t* data, std::size_t size, const char** dest, std::size_t* dest_len);

}  // namespace trelvo
