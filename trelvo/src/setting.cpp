// The settings' rules (see <trelvo/setting.h>).
#include "trelvo/setting.h"

#include <cstdlib>

namespace trelvo {

const char* setting_value(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

const char* decimal_parse(std::string_view text, uint64_t max, uint64_t* out) {
    if (text.empty()) return "not a decimal number (digits only)";
    uint64_t v = 0;
    bool over = false;
    for (char c : text) {
        if (c < '0' || c > '9') return "not a decimal number (digits only)";
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps: 1844674407370955161 can still take a 5 but
        // not a 6. The loop goes on after an overflow, so a letter further along still gets the
        // digits-only message.
        if (v > (UINT64_MAX - digit) / 10) over = true;
        else v = v * 10 + digit;
    }
    if (over || v > max) return "greater than the largest allowed";
    *out = v;
    return nullptr;
}

}  // namespace trelvo
