// The metrics address, the time span and the heartbeat's identifier: pure
// parsers with a reason for each refusal (the rules are in setting_values.h).
#include "setting_values.h"

#include <arpa/inet.h>
#include <string.h>

#include "can_id.h"
#include <trelvo/setting.h>

namespace {

constexpr size_t ADDRESS_TEXT_MAX = 64;  // longer than any numeric address

// Plain comparisons, so the locale plays no part and a negative char is just not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal port from 1 to 65535, the whole of text (the settings' rule for
// numbers: digits only).
bool parse_port(const char* text, uint16_t* port) {
    uint64_t v = 0;
    // decimal_parse gives nullptr when it accepts the text. Zero passes its upper bound, so it is
    // refused here: binding to port 0 would let the kernel pick a port.
    if (trelvo::decimal_parse(text, 65535, &v) != nullptr || v == 0) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

struct Unit {
    const char* name;
    int64_t us;
};

// systemd's spellings of each unit (systemd.time(7)), the ones mebrikd's
// limits can use.
const Unit UNITS[] = {
    {"us", 1},
    {"usec", 1},
    {"ms", 1000},
    {"msec", 1000},
    {"s", 1000000},
    {"sec", 1000000},
    {"second", 1000000},
    {"seconds", 1000000},
    {"m", 60000000},
    {"min", 60000000},
    {"minute", 60000000},
    {"minutes", 60000000},
    {"h", 3600000000LL},
    {"hr", 3600000000LL},
    {"hour", 3600000000LL},
    {"hours", 3600000000LL},
    {"d", 86400000000LL},
    {"day", 86400000000LL},
    {"days", 86400000000LL},
};

// The unit text[0, len) names, or nullptr.
const Unit* find_unit(const char* text, size_t len) {
    for (const Unit& u : UNITS) {
        // The text is not terminated at len, so the lengths must match before the bytes are
        // compared; this also keeps "m" from matching "ms" or "min". Case counts: "S" is no unit.
        if (strlen(u.name) == len && memcmp(u.name, text, len) == 0) return &u;
    }
    return nullptr;
}

// The number of digits alone picks the kind of identifier, so leading zeros matter: "12A" is an
// 11-bit one, "0000012A" a 29-bit one of the same value.
constexpr size_t SFF_ID_DIGITS = 3;  // cansend: 3 digits, an 11-bit identifier
constexpr size_t EFF_ID_DIGITS = 8;  // 8 digits, a 29-bit one

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const char* metrics_address_parse(const char* text, struct sockaddr_storage* out) {
    if (text == nullptr || *text == '\0') return "empty (expected <address>:<port>)";
    // The last colon, because an IPv6 address has colons of its own. Without brackets, "::1:9100"
    // splits into "::1" and 9100, and the IPv4 branch then refuses the host.
    const char* colon = strrchr(text, ':');
    if (colon == nullptr) return "no port (expected <address>:<port>)";
    uint16_t port = 0;
    if (!parse_port(colon + 1, &port)) return "the port is not a number from 1 to 65535";
    size_t host_len = static_cast<size_t>(colon - text);
    // Equality is refused too: the copy below needs one byte for its terminator.
    if (host_len >= ADDRESS_TEXT_MAX)
        return "the address is not an IPv4 address or a bracketed IPv6 address";
    char host[ADDRESS_TEXT_MAX];
    memcpy(host, text, host_len);
    host[host_len] = '\0';

    struct sockaddr_storage result;
    memset(&result, 0, sizeof result);
    if (host_len == 0) {
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&result);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (host[0] == '[') {
        // Three characters is the least that leaves something between the brackets; "[]" stops
        // here. The closing bracket then becomes the terminator, so inet_pton sees only the
        // address.
        if (host_len < 3 || host[host_len - 1] != ']')
            return "the address is not an IPv4 address or a bracketed IPv6 address";
        host[host_len - 1] = '\0';
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&result);
        if (inet_pton(AF_INET6, host + 1, &v6->sin6_addr) != 1) {
            return "the address is not an IPv4 address or a bracketed IPv6 address";
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    } else {
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&result);
        if (inet_pton(AF_INET, host, &v4->sin_addr) != 1) {
            return "the address is not an IPv4 address or a bracketed IPv6 address";
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    }
    *out = result;
    return nullptr;
}

// Adds up number and unit pairs, with or without spaces between them: "1min 30s" and "1min30s"
// both give 90000000. On a refusal us is left as it was.
const char* time_span_parse(const char* text, int64_t* us) {
    if (text == nullptr) return "empty";
    const char* p = text;
    while (*p == ' ') p++;
    if (*p == '\0') return "empty";
    int64_t total = 0;
    while (*p != '\0') {
        // The number: whole part, then at most six digits of fraction.
        if (!is_digit(*p)) return "expected a number";
        int64_t whole = 0;
        while (is_digit(*p)) {
            whole = whole * 10 + (*p - '0');
            // Checked at each digit, so whole cannot overflow however long the number is. No unit
            // is known yet, but the smallest is 1 us, so such a number is too long in any of them.
            if (whole > TIME_SPAN_MAX_US) return "longer than a day";
            p++;
        }
        int64_t fraction = 0;  // millionths
        if (*p == '.') {
            p++;
            if (!is_digit(*p)) return "expected digits after the point";
            // The first digit is worth 100000 millionths, so "0.25" gives 200000 + 50000. After
            // six digits the division leaves 0, and a seventh digit is refused even if it is a
            // zero.
            int64_t scale = 100000;
            for (; is_digit(*p); p++) {
                if (scale == 0) return "more than six digits after the point";
                fraction += (*p - '0') * scale;
                scale /= 10;
            }
        }
        while (*p == ' ') p++;
        const char* name = p;
        while (is_letter(*p)) p++;
        int64_t unit_us = 1000000;  // a bare number is seconds
        if (p != name) {
            const Unit* u = find_unit(name, static_cast<size_t>(p - name));
            if (u == nullptr) return "unknown unit (us, ms, s, min, h or d)";
            unit_us = u->us;
        }
        // whole <= TIME_SPAN_MAX_US and unit_us <= a day: checked before the product.
        if (whole > TIME_SPAN_MAX_US / unit_us) return "longer than a day";
        // Multiplied before dividing, to keep the fraction: "1.5ms" is 1000 + 500000 * 1000 /
        // 1000000 = 1500. At most 999999 times a day's microseconds, about 8.6e16, it fits in
        // int64_t. Anything below a microsecond is cut off.
        total += whole * unit_us + fraction * unit_us / 1000000;
        if (total > TIME_SPAN_MAX_US) return "longer than a day";
        while (*p == ' ') p++;
    }
    // Refuses a plain "0" as well.
    if (total < 1000) return "shorter than 1 ms";
    *us = total;
    return nullptr;
}

// On success id carries CAN_EFF_FLAG for a 29-bit identifier, the form in which
// redundancy_can_frame compares it with a received frame's can_id.
const char* redundancy_can_id_parse(const char* text, bool in_group, uint8_t node, canid_t* id) {
    if (!in_group) return "set without MEBRIK_REDUNDANCY (the heartbeat is a redundancy group's)";
    if (text == nullptr || *text == '\0')
        return "empty (expected 3 hexadecimal digits, or 8 for a 29-bit identifier)";
    size_t n = strlen(text);
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing.
    if (n != SFF_ID_DIGITS && n != EFF_ID_DIGITS) {
        return "not 3 hexadecimal digits (11-bit) or 8 (29-bit)";
    }
    canid_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_hex_digit(text[i])) return "not 3 hexadecimal digits (11-bit) or 8 (29-bit)";
        char c = text[i];
        // Setting bit 0x20 turns an upper-case letter into lower case: 'B' becomes 'b', which
        // gives 11.
        int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        v = (v << 4) | static_cast<canid_t>(d);
    }
    const bool eff = n == EFF_ID_DIGITS;
    if (!eff && v > CAN_SFF_MASK) return "above 7FF, the largest 11-bit identifier";
    // Tested before the flag is added: the bits above the mask are the kernel's frame flags, which
    // the text must not set.
    if (eff && v > CAN_EFF_MASK) return "above 1FFFFFFF, the largest 29-bit identifier";
    // "12A" has 2 in bits 2-4 and is refused as telemetry; "120" has 0 there and goes on to the
    // node check, where its upper bits give node 9.
    const uint8_t type = can_id_type(v);
    if (type == SVC_TELEMETRY)
        return "one of this node's telemetry identifiers (service type 2 in bits 2-4)";
    if (type == SVC_TELEMETRY_CONTROL)
        return "one of this node's control identifiers (service type 4 in bits 2-4)";
    if ((v >> CAN_ID_NODE_SHIFT) == node) return "in this node's own address (bits 5 and up)";
    *id = eff ? (v | CAN_EFF_FLAG) : v;
    return nullptr;
}
