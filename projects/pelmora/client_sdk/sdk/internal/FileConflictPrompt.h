// The question a recording download asks when its target file exists: keep
// both, replace, or stop. It is asked only where someone can answer: without
// a terminal on standard input, or when the input ends, the answer is STOP,
// so nothing is overwritten and nothing waits forever.
//
//   auto action = pelmora::sdk::internal::askFileConflictAction(existingPath);
//   if (action == FileConflictAction::STOP) return cancelled;
#pragma once

#include <iosfwd>
#include <string>

#include <projects/pelmora/client_sdk/sdk/DeviceContentRecords.h>

namespace pelmora::sdk::internal {

// Asks on `out` and reads single characters from `in` (K, R or S in either
// case, leading blanks skipped, anything else asked again). When
// `interactive` is false nothing is written or read. Never UNDEFINED.
FileConflictAction askFileConflictAction(const std::string& existingPath, std::istream& in, std::ostream& out,
                                         bool interactive);

// On standard input and output; interactive only when standard input is a terminal.
FileConflictAction askFileConflictAction(const std::string& existingPath);

} // namespace pelmora::sdk::internal
