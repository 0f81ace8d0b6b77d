// Links the installed libtrelvo and calls into it without joining a bus: a
// domain out of range is refused before any participant exists.
#include <trelvo/Trelvo.h>

#include <cstdio>
#include <stdexcept>

int main() {
    try {
        Trelvo bus(300, 0, "Consumer", [](const std::string&) {});
    } catch (const std::runtime_error& e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
    std::printf("domain 300 was accepted\n");
    return 1;
}
