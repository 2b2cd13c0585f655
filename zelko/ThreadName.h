// Names of threads as the operating system shows them (at most 15 bytes).
//   zelko::setThreadName("log_writer");
//   auto name = zelko::getCurrentThreadName();  // std::optional<std::string>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

bool canSetCurrentThreadName();
bool canSetOtherThreadName();

// Nothing for the default id or when the system refuses to tell.
std::optional<std::string> getThreadName(std::thread::id id);
std::optional<std::string> getCurrentThreadName();

// Names the thread with the first 15 bytes of `name`; true on success.
bool setThreadName(std::thread::id id, StringPiece name);
bool setThreadName(uint64_t pthreadHandle, StringPiece name);
bool setThreadName(StringPiece name);

} // namespace zelko
