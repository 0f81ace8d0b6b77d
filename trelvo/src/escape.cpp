// Outside text made safe for one line (see <trelvo/escape.h>).
#include "trelvo/escape.h"

#include <cstdint>

namespace trelvo {

namespace {

const char HEX[] = "0123456789abcdef";

// The code point of the well-formed UTF-8 sequence at text[i] (shortest
// form, no surrogate, at most U+10FFFF) and its length in n; -1 when the
// bytes there are no such sequence.
int32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int32_t cp;
    std::size_t need;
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
    if (text.size() - i <= need) return -1;
    for (std::size_t k = 1; k <= need; k++) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    n = need + 1;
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

std::string escape(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[8];
        std::size_t piece_len = 0;
        std::size_t used = 1;
        std::size_t seq = 0;
        const int32_t cp = c < 0x80 ? c : decode_utf8(text, i, seq);
        if (c < 0x20 || c == 0x7f || cp < 0) {  // a control character, or a byte that is not UTF-8
            const char form[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xf]};
            for (char f : form) piece[piece_len++] = f;
        } else if (c < 0x80) {
            piece[piece_len++] = static_cast<char>(c);
        } else if (is_hidden_control(cp)) {
            const char form[] = {'\\',
                                 'u',
                                 '{',
                                 HEX[(cp >> 12) & 0xf],
                                 HEX[(cp >> 8) & 0xf],
                                 HEX[(cp >> 4) & 0xf],
                                 HEX[cp & 0xf],
                                 '}'};
            for (char f : form) piece[piece_len++] = f;
            used = seq;
        } else {
            for (std::size_t k = 0; k < seq; k++) piece[piece_len++] = text[i + k];
            used = seq;
        }
        if (limit - out.size() < piece_len) break;
        out.append(piece, piece_len);
        i += used;
    }
    return out;
}

}  // namespace trelvo
