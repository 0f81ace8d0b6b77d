// Outside text made safe for one line of a log or of a program's output.
#pragma once

#include "trelvo/export.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvo {

// Returns text with every character that could end the line, forge another
// or turn text around, in a terminal or in the journal, written as an escape:
//   - each control character (0x00 to 0x1f, and 0x7f) as "\x" and two
//     lower-case hex digits ("\x0a" for a newline, "\x1b" for ESC);
//   - each byte that is not part of well-formed UTF-8 (shortest form, no
//     surrogate, at most U+10FFFF) the same way ("\xff");
//   - the C1 controls (U+0080 to U+009F), U+2028 and U+2029 (line and
//     paragraph separators), and the bidirectional controls U+202A to U+202E
//     and U+2066 to U+2069 as "\u{" four lower-case hex digits "}"
//     ("\u{202e}").
// Every other character is copied as it is: a backslash too, and other
// UTF-8 characters whole.
// limit: the most bytes the result may have. The result is cut only between
// whole characters or escapes, before the first one that would pass the
// limit; the default is no limit.
// Throws only what allocating the result throws (std::bad_alloc).
TRELVO_EXPORT std::string escape(std::string_view text, std::size_t limit = std::string::npos);

}  // namespace trelvo
