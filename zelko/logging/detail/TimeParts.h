// Time and line helpers shared by the two formatters.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace zelko::logging_detail {

struct TimeParts {
  std::tm tm{};
  int64_t usecs{0};  // may be negative before the epoch
};

// Local broken-down time (all zero when the conversion fails) and microseconds.
TimeParts splitTimestamp(std::chrono::system_clock::time_point tp) noexcept;

} // namespace zelko::logging_detail
