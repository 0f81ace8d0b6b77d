// The receive filter's notation: candump's <id>:<mask> and <id>~<mask> items.
#include "can_filter.h"

#include <string.h>

namespace {

constexpr size_t HEX_DIGITS_MAX = 8;  // a 32-bit word
constexpr size_t EFF_ID_DIGITS = 8;   // candump: an 8-digit id is a 29-bit one

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the hexadecimal number text[0, len) into *value.
bool parse_hex(const char* text, size_t len, canid_t* value) {
    // The length cap keeps the shift below from pushing digits out of the 32-bit word; an empty
    // side, as in ":7FF", is refused here too.
    if (len == 0 || len > HEX_DIGITS_MAX) return false;
    canid_t v = 0;
    for (size_t i = 0; i < len; i++) {
        int d = hex_value(text[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<canid_t>(d);
    }
    *value = v;
    return true;
}

// One item text[0, len): a reason when it is refused, nullptr when it is good.
const char* parse_item(const char* text, size_t len, struct can_filter* out) {
    // Reached for an empty text, a doubled comma and a trailing comma alike.
    if (len == 0) return "empty item";
    if (text[0] == '#') return "error masks ('#') are not supported";
    // Splits at the first separator; a second one falls into the mask part and fails there as a
    // non-hex digit.
    size_t sep = 0;
    while (sep < len && text[sep] != ':' && text[sep] != '~') sep++;
    if (sep == len) return "expected <id>:<mask> or <id>~<mask>";
    canid_t id = 0, mask = 0;
    if (!parse_hex(text, sep, &id)) return "the id is not 1 to 8 hexadecimal digits";
    if (!parse_hex(text + sep + 1, len - sep - 1, &mask))
        return "the mask is not 1 to 8 hexadecimal digits";
    if (text[sep] == '~') id |= CAN_INV_FILTER;
    // The digit count decides, not the value: "123" stays an 11-bit id, "00000123" becomes a
    // 29-bit one. The flag takes part in the comparison only where the mask has that bit as well.
    if (sep == EFF_ID_DIGITS) id |= CAN_EFF_FLAG;
    out->can_id = id;
    out->can_mask = mask & ~CAN_ERR_FLAG;
    return nullptr;
}

}  // namespace

size_t can_filter_parse(const char* text, struct can_filter* out, size_t capacity,
                        std::string* error) {
    size_t count = 0;
    const char* item = text;
    for (;;) {
        const char* comma = strchr(item, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        const char* reason = nullptr;
        // Tested before parsing, so out[count] is never written past the end; a list of exactly
        // capacity items still passes.
        if (count == capacity) {
            reason = "too many items";
        } else {
            reason = parse_item(item, len, &out[count]);
        }
        if (reason != nullptr) {
            *error = "\"" + std::string(item, len) + "\": " + reason;
            if (count == capacity) *error += " (at most " + std::to_string(capacity) + ")";
            // Items before the bad one are already in out, so its contents mean nothing after a 0.
            return 0;
        }
        count++;
        if (comma == nullptr) return count;
        item = comma + 1;
    }
}

bool can_filter_accepts(const struct can_filter* items, size_t count, canid_t id) {
    if (count == 0) return true;
    // One matching item is enough, so inverted items widen each other: with "123~7FF,124~7FF", id
    // 0x123 fails the first but passes the second.
    for (size_t i = 0; i < count; i++) {
        const canid_t mask = items[i].can_mask;
        // The inversion flag shares the word with the id and is only a marker; left in, it would
        // spoil the comparison under a mask that covers its bit.
        const canid_t want = items[i].can_id & ~CAN_INV_FILTER;
        const bool same = (id & mask) == (want & mask);
        if ((items[i].can_id & CAN_INV_FILTER) ? !same : same) return true;
    }
    return false;
}
