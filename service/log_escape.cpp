// Control characters in outside text written out as escapes (see log_escape.h).
#include "log_escape.h"

size_t escape_control_chars(const char* text, size_t len, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    if (size == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            if (size - n < 5) break;  // the escape and the NUL
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0xf];
        } else {
            if (size - n < 2) break;  // the byte and the NUL
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
    return n;
}
