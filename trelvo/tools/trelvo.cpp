// trelvo: the operator's tool for the Trelvo message bus.
//   trelvo pub TOPIC --dest NAME ... (--hex HEX | --file PATH | -)
//   trelvo echo TOPIC [--filter EXPR] ...
//   trelvo peers [--timeout SECONDS]
//   trelvo hz TOPIC [--window N]
// Each command is a file of its own (pub.cpp, echo.cpp, peers.cpp, hz.cpp).
#include "trelvo.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const tool::Command* const kCommands[] = {&tool::kPub, &tool::kEcho, &tool::kPeers, &tool::kHz};

const char* kCommon = R"(All:
  --domain N        DDS domain (default 0; wins over TRELVO_DOMAIN_ID)
  --verbose         print the library's log lines on standard error

Exit status: 0 success, 1 failure on the bus (pub: also when the addressee's
subscriber was not matched), 2 bad usage, 128 + the signal (130 for SIGINT,
143 for SIGTERM) when pub was stopped before it published everything.

Examples:
  trelvo echo Telemetry --filter "dest = 'Mebrik_Service'"
  trelvo echo Command --format all
  trelvo pub Telemetry --dest Mebrik_Service --src Tovrel_Service --hex 0102030405 --linger 2
  trelvo pub Command --dest Tovrel_Service --hex 'de ad be ef' --count 10 --rate 5
  head -c 100 /dev/urandom | trelvo pub Command --dest Tovrel_Service -
  trelvo hz Command --window 100
  trelvo peers --timeout 3
)";

void print_help() {
    std::string text = "Usage:\n";
    for (const tool::Command* c : kCommands) text += c->usage;
    text += "  trelvo --help\n\n";
    for (const tool::Command* c : kCommands) text += c->help;
    text += kCommon;
    std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "trelvo: missing command (pub, echo, peers or hz); see trelvo --help\n");
        return tool::kExitUsage;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help();
            return tool::kExitOk;
        }
    }
    const std::string command = argv[1];
    if (command == "help") {
        print_help();
        return tool::kExitOk;
    }
    tool::install_stop_handlers();
    // UDP only, as mebrikd: a participant with Fast DDS's shared memory makes
    // the shared-memory ports of other users' participants deaf for good
    // (docs/design.md, "Transports"), and the tool is run by any user, root
    // included.
    trelvo::Bus::use_shared_memory(false);
    try {
        for (const tool::Command* c : kCommands) {
            if (command == c->name) return c->run(argc, argv);
        }
        throw tool::UsageError("unknown command '" + command + "' (pub, echo, peers or hz)");
    } catch (const tool::UsageError& e) {
        std::fprintf(stderr, "trelvo: %s\ntry trelvo --help\n", e.what());
        return tool::kExitUsage;
    }
}
