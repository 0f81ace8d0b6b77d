// Which of libtrelvo's symbols other programs may link to. The library is
// built with -fvisibility=hidden: only what is marked TRELVO_EXPORT leaves
// it, and that is its public API (bus.h, Trelvo.h), the one list the
// package's symbols file keeps.
#pragma once

#define TRELVO_EXPORT __attribute__((visibility("default")))
