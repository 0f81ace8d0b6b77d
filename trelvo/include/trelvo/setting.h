// The rules by which libtrelvo reads its settings from the environment
// (TRELVO_DOMAIN_ID, FASTRTPS_DEFAULT_PROFILES_FILE), exported so that a
// program built on it reads its own settings by the same rules.
#pragma once

#include "trelvo/export.h"

#include <cstdint>
#include <string_view>

namespace trelvo {

// The value of the environment variable name, or null when it is unset or
// empty: an empty value means the same as no value, the setting's default,
// for every setting. Reads the environment only (getenv): not safe against
// a concurrent setenv.
TRELVO_EXPORT const char* setting_value(const char* name);

// A setting's whole number: text is one to twenty decimal digits and nothing
// else (no sign, no space, no point, no prefix), at most max. On success sets
// *out and returns null; else returns the reason, a static text that fits
// after "Invalid <SETTING> \"<value>\": " ("not a decimal number (digits
// only)", "greater than the largest allowed"), and leaves *out as it was.
// An empty text is refused like any other that holds no digit. Pure.
TRELVO_EXPORT const char* decimal_parse(std::string_view text, uint64_t max, uint64_t* out);

}  // namespace trelvo
