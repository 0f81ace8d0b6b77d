// Text from other participants made safe for a log line: control characters
// and invalid UTF-8 written out as escapes, so that a name cannot end the
// line, forge another or turn text around, in a terminal or in the journal.
#pragma once

#include <cstddef>

// Copies the len bytes at text to out, which has room for size bytes:
//   - each control character (0x00 to 0x1f, and 0x7f) as a four-character
//     escape "\x" and two lower-case hex digits ("\x0a" for a newline);
//   - each byte that is not part of well-formed UTF-8 the same way ("\xff");
//   - the C1 controls (U+0080 to U+009F), U+2028 and U+2029 (line and
//     paragraph separators), the bidirectional controls U+202A to U+202E and
//     U+2066 to U+2069 as "\u{" four lower-case hex digits "}" ("\u{202e}").
// Every other character is copied as it is: backslash, and other UTF-8
// characters whole. The copy stops before the first character or escape that
// would not fit, so output is cut only between whole characters; out is always
// terminated with a NUL (size 0: nothing is written). Returns the bytes
// written, NUL not counted (at most size - 1).
size_t escape_control_chars(const char* text, size_t len, char* out, size_t size);
