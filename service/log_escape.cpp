// Outside text made safe for a log line (see log_escape.h).
#include "log_escape.h"

#include <cstring>
#include <string>

#include <trelvo/escape.h>

size_t escape_control_chars(const char* text, size_t len, char* out, size_t size) {
    if (size == 0) return 0;
    const std::string shown = trelvo::escape(std::string_view(text, len), size - 1);
    std::memcpy(out, shown.data(), shown.size());
    out[shown.size()] = '\0';
    return shown.size();
}
