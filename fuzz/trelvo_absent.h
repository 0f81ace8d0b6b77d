// What the bus-less Trelvo handle of the fuzzers saw last (see trelvo_absent.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fuzz_publication {
    uint64_t count = 0;
    std::string topic, source, dest, kind;
    std::vector<uint8_t> payload;
};

extern fuzz_publication g_fuzz_last_publication;
