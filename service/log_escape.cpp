// Outside text made safe for a log line (see log_escape.h).
#include "log_escape.h"

#include <stdint.h>

namespace {

const char HEX[] = "0123456789abcdef";

// The code point of the well-formed UTF-8 sequence at text[i] (shortest
// form, no surrogate, at most U+10FFFF) and its length in *n; -1 when the
// bytes there are no such sequence.
int32_t decode_utf8(const unsigned char* text, size_t len, size_t i, size_t* n) {
    unsigned char c = text[i];
    int32_t cp;
    size_t need;
    int32_t min;
    if (c >= 0xc2 && c <= 0xdf) {
        cp = c & 0x1f, need = 1, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        cp = c & 0x0f, need = 2, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        cp = c & 0x07, need = 3, min = 0x10000;
    } else {
        return -1;
    }
    if (len - i <= need) return -1;
    for (size_t k = 1; k <= need; k++) {
        unsigned char b = text[i + k];
        if ((b & 0xc0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    *n = need + 1;
    return cp;
}

// Code points that move the cursor, end a line or turn text around in a
// terminal or a log viewer: C1 controls, the line and paragraph separators,
// the bidirectional embeddings, overrides and isolates.
bool is_hidden_control(int32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

size_t escape_control_chars(const char* text, size_t len, char* out, size_t size) {
    if (size == 0) return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    size_t i = 0;
    while (i < len) {
        unsigned char c = in[i];
        char piece[12];
        size_t piece_len = 0;
        size_t used = 1;
        if (c < 0x20 || c == 0x7f) {
            piece_len = 4;
        } else if (c < 0x80) {
            piece[0] = static_cast<char>(c);
            piece_len = 1;
        } else {
            size_t seq = 0;
            int32_t cp = decode_utf8(in, len, i, &seq);
            if (cp < 0) {
                piece_len = 4;  // not UTF-8: the byte as \xNN
            } else if (is_hidden_control(cp)) {
                const char form[] = {'\\', 'u', '{', HEX[(cp >> 12) & 0xf], HEX[(cp >> 8) & 0xf],
                                     HEX[(cp >> 4) & 0xf], HEX[cp & 0xf], '}'};
                for (char f : form) piece[piece_len++] = f;
                used = seq;
            } else {
                for (size_t k = 0; k < seq; k++) piece[piece_len++] = static_cast<char>(in[i + k]);
                used = seq;
            }
        }
        if (piece_len == 4 && used == 1 && !(c >= 0x20 && c < 0x7f)) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = HEX[c >> 4];
            piece[3] = HEX[c & 0xf];
        }
        if (size - n < piece_len + 1) break;  // the piece and the NUL
        for (size_t k = 0; k < piece_len; k++) out[n++] = piece[k];
        i += used;
    }
    out[n] = '\0';
    return n;
}
