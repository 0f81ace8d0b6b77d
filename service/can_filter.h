// The receive filter of the CAN socket, written in candump's notation.
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <string>

constexpr size_t CAN_FILTER_MAX = 64;  // items in one filter

// Parses a comma-separated list of items, each <id>:<mask> (accept a frame
// when received_id & mask == id & mask) or <id>~<mask> (accept when they
// differ, CAN_INV_FILTER), id and mask of 1 to 8 hexadecimal digits. As in
// candump, an id of exactly 8 digits sets CAN_EFF_FLAG (29-bit identifiers)
// and CAN_ERR_FLAG is cleared from every mask; candump's '#' (error mask) and
// 'j' (join) items are not accepted. Writes at most capacity items to out.
// Returns the number of items (at least 1), or 0 with *error naming the
// first bad item and what is wrong with it. Pure: no I/O, no allocation but
// the error text.
size_t can_filter_parse(const char* text, struct can_filter* out, size_t capacity,
                        std::string* error);

// Whether the kernel's receive filter of count items lets a data frame with
// identifier word id in (CAN_EFF_FLAG set for a 29-bit one): it matches one
// item, id & mask equal to the item's id & mask (differing, for an inverted
// item). count 0 is no filter: every frame. Pure.
bool can_filter_accepts(const struct can_filter* items, size_t count, canid_t id);
