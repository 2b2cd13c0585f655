// The kernel's CPU-list text ("0-3,5,8-11", as in /sys/devices/system/cpu/online).
#pragma once

#include <iosfwd>
#include <vector>

namespace kelbo::analyzer::detail {

// Entry i is true for every CPU i the list names; the vector ends one past the
// highest listed number. Parsing stops quietly at the first text that does not
// fit the format, keeping what was read before it. A range end beyond what a
// vector of bool can hold throws std::length_error.
std::vector<bool> parseBitMaskFromRanges(std::istream& in);

} // namespace kelbo::analyzer::detail
