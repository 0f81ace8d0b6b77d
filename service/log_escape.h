// Text from other participants made safe for a log line, into a buffer of
// the caller's: libtrelvo's escaper (<trelvo/escape.h>), whose rule every
// line of the service and of the trelvo tool shares.
#pragma once

#include <cstddef>

// Copies the len bytes at text to out, which has room for size bytes, as
// trelvo::escape writes them, cut to size - 1 bytes between whole characters
// or escapes; out is always terminated with a NUL (size 0: nothing is
// written). Returns the bytes written, NUL not counted (at most size - 1).
size_t escape_control_chars(const char* text, size_t len, char* out, size_t size);
