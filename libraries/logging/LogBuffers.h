// Formatting buffers of the logging front end.
//
// Messages up to 120 characters are formatted without touching the heap.
// Neither buffer is terminated: texts go on as pointer and length.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace dovu::logging {

inline constexpr std::size_t kLoggingInlineBufferSize = 120;

// Grows on the heap past 120 characters, by at least half its capacity.
using AllocatingLoggingFmtBuffer = fmt::basic_memory_buffer<char, kLoggingInlineBufferSize>;

// Exactly 120 characters and never the heap: what does not fit is dropped.
class FixedLoggingFmtBuffer {
 public:
  void append(std::string_view text) noexcept {
    std::size_t n = text.size() < room() ? text.size() : room();
    for (std::size_t i = 0; i < n; ++i) {
      data_[size_ + i] = text[i];
    }
    size_ += n;
  }
  void vformat(fmt::string_view format, fmt::format_args args) {
    auto result = fmt::vformat_to_n(data_ + size_, room(), format, args);
    size_ += result.size < room() ? result.size : room();
  }
  std::size_t room() const noexcept { return kLoggingInlineBufferSize - size_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  char data_[kLoggingInlineBufferSize];
  std::size_t size_ = 0;
};

namespace detail {
struct SourceRecord;
// Appends the revision snippet and the check or fatal-error preamble.
void fmtPreambleIntoBuffer(bool isCheck, AllocatingLoggingFmtBuffer& buffer, const SourceRecord& source);
// Hands the text to every sink and the fatal handler, then aborts.
[[noreturn]] void logFatal(std::string_view text) noexcept;
} // namespace detail

} // namespace dovu::logging
