// A subscriber of "Command" as a peer that serves several buses sees it:
// every field of each message addressed to NAME, one line per message, as
// it comes:
//   src=SOURCE dest=DEST kind=KIND corr=CORRELATION_ID type=CONTENT_TYPE size=N data=HEX
//
//   mebrik_command_probe DOMAIN NAME SECONDS [stuck]
//
// Joins DOMAIN as NAME (the domain as given: TRELVO_DOMAIN_ID is not looked
// at), prints "ready" once subscribed and exits 0 after SECONDS.
// With "stuck" it is a subscriber that stops acknowledging: its callback
// runs on the bus's receive thread and never returns from the first message
// on, so its participant takes nothing more in; it prints nothing but
// "ready", and ends only by a signal.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "trelvo/Trelvo.h"

int main(int argc, char** argv) {
    const bool stuck = argc == 5 && strcmp(argv[4], "stuck") == 0;
    if (argc != 4 && !stuck) {
        fprintf(stderr, "usage: mebrik_command_probe DOMAIN NAME SECONDS [stuck]\n");
        return 2;
    }
    const std::string name = argv[2];
    std::mutex out;
    Trelvo::Config config;
    config.bus.domain = static_cast<uint32_t>(atoi(argv[1]));
    config.bus.lease_ms = 3000;
    config.bus.name = name;
    config.bus.from = trelvo::DomainFrom::Argument;
    // Stuck: on the receive thread, so that the participant stops acknowledging.
    if (stuck) config.topics["Command"].delivery = trelvo::Delivery::BusThread;
    Trelvo bus(config);
    if (stuck) {
        // Addressed as the gateway's commands are, to any peer name.
        auto never_returns = [](std::string, std::string, std::string, std::string, std::string,
                                std::vector<uint8_t>&) {
            for (;;) pause();
        };
        if (!bus.create_sub("Command", never_returns, "", {})) return 1;
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();  // the handle cannot be destroyed: its receive thread never returns
    }
    auto print = [&out](std::string src, std::string dest, std::string kind, std::string corr,
                        std::string type, std::vector<uint8_t>& payload) {
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (uint8_t b : payload) {
            hex += digits[b >> 4];
            hex += digits[b & 0xf];
        }
        std::lock_guard<std::mutex> lock(out);
        printf("src=%s dest=%s kind=%s corr=%s type=%s size=%zu data=%s\n", src.c_str(),
               dest.c_str(), kind.c_str(), corr.c_str(), type.c_str(), payload.size(), hex.c_str());
        fflush(stdout);
    };
    if (!bus.create_sub("Command", print, "dest = '" + name + "'", {})) return 1;
    {
        std::lock_guard<std::mutex> lock(out);
        printf("ready\n");
        fflush(stdout);
    }
    sleep(static_cast<unsigned>(atoi(argv[3])));
    return 0;
}
