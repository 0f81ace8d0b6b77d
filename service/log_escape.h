// Text from other participants made safe for a log line: control characters
// written out as escapes, so that a name cannot end the line or forge another.
#pragma once

#include <cstddef>

// Copies the len bytes at text to out, which has room for size bytes, writing each control character (0x00 to 0x1f, and 0x7f) as a
// four-character escape "\x" and two lower-case hex digits ("\x0a" for a
// newline). Every other byte is copied as it is: backslash, and bytes from
// 0x80 up (UTF-8 text is left whole). The copy stops before the first byte or
// escape that would not fit, so output is cut only between whole characters;
// out is always terminated with a NUL (size 0: nothing is written). Returns
// the bytes written, NUL not counted (at most size - 1).
size_t escape_control_chars(const char* text, size_t len, char* out, size_t size);
