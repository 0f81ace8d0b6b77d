// The liveliness lease of the bus's participants.
#pragma once

#include <cstdint>

namespace trelvo {

// The liveliness lease, in milliseconds, that every participant of the bus
// passes to its handle (mebrikd, the trelvo tool, the Python module and the
// example peers): a peer that crashed is forgotten within 3 s, and each
// participant announces itself every second (a third of it).
constexpr uint16_t LEASE_MS = 3000;

}  // namespace trelvo
