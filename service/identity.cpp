// The service's names on the message bus: its own bus name and the
// addressee of its commands, set once at start (MEBRIK_NAME, MEBRIK_PEER, or
// the defaults) and read wherever a name is needed.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "mebrik.h"
#include "trelvo/setting.h"

namespace {

const char* const DEFAULT_BUS_NAME = "Mebrik_Service";
const char* const DEFAULT_PEER_NAME = "Tovrel_Service";
constexpr size_t NAME_MAX_BYTES = 64;

// Written only on the main thread before any other thread exists (start-up),
// read from any thread afterwards.
std::string bus_name = DEFAULT_BUS_NAME;
std::string peer_name = DEFAULT_PEER_NAME;

// Checks the variable var: false (after the error line) when it is set and
// not a name; true otherwise, with *value its value or null when unset or
// empty (the default).
bool read_name(const char* var, const char** value) {
    *value = trelvo::setting_value(var);
    if (*value == nullptr) return true;
    const char* why = mebrik_name_problem(*value, strlen(*value));
    if (why == nullptr) return true;
    mebrik_log_invalid_setting(var, *value, why);
    return false;
}

}  // namespace

extern "C" const char* mebrik_name_problem(const char* text, size_t len) {
    if (len == 0) return "empty";
    if (len > NAME_MAX_BYTES) return "longer than 64 bytes";
    if (text[0] == ' ' || text[len - 1] == ' ') return "begins or ends with a space";
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return "holds a non-ASCII byte";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
        if (c == '\'' || c == '"') return "holds a quote";
    }
    return nullptr;
}

extern "C" bool mebrik_names_from_env() {
    const char* name = nullptr;
    const char* peer = nullptr;
    if (!read_name("MEBRIK_NAME", &name) || !read_name("MEBRIK_PEER", &peer)) return false;
    if (name != nullptr) bus_name = name;
    if (peer != nullptr) peer_name = peer;
    if (name != nullptr || peer != nullptr) {
        LOG_OUT("[CONFIG] Bus name: %s, commands to %s", bus_name.c_str(), peer_name.c_str());
    }
    return true;
}

extern "C" const char* mebrik_host_name() {
    static const std::string label = [] {
        char host[HOST_NAME_MAX + 1] = {};
        if (gethostname(host, sizeof host - 1) != 0) {
            mebrik_log_errno("gethostname");
            return std::string("localhost");
        }
        for (const char* c = host; *c != '\0'; c++) {
            if (*c < 0x20 || *c > 0x7e) return std::string("localhost");
        }
        return std::string(host);
    }();
    return label.c_str();
}

extern "C" void mebrik_set_bus_name(const char* name) { bus_name = name; }
extern "C" void mebrik_set_peer_name(const char* name) { peer_name = name; }
extern "C" const char* mebrik_bus_name() { return bus_name.c_str(); }
extern "C" const char* mebrik_peer_name() { return peer_name.c_str(); }
