#include <libraries/logging/Log.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include <libraries/logging/LogBuffers.h>
#include <libraries/logging/SourceCodeVersion.h>
#include <libraries/logging/detail/ProcessState.h>

namespace dovu::logging {

void setMustFixShouldCrash(bool crash) noexcept {
  detail::processState().mustFixShouldCrash.store(crash, std::memory_order_relaxed);
}

bool mustFixShouldCrash() noexcept {
  return detail::processState().mustFixShouldCrash.load(std::memory_order_relaxed);
}

namespace detail {

// The must-fix statements log on this channel; register it in every program.
[[maybe_unused]] const bool kMustFixChannelRegistered = ChannelStorage<"MUSTFIX">::staticInitializationTrigger;

std::string streamToString(StreamWriter writer, const void* value) {
  std::ostringstream out;
  writer(out, value);
  return std::move(out).str();
}

// The suppressed-message count of a throttled line.
struct GroupNSecCount {
  std::uint32_t count;
};

} // namespace detail
} // namespace dovu::logging

template <>
struct fmt::formatter<dovu::logging::detail::GroupNSecCount> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(dovu::logging::detail::GroupNSecCount c, format_context& ctx) const {
    if (c.count == 0) {
      return ctx.out();
    }
    return fmt::format_to(ctx.out(), "[Throttled count={}] ", c.count);
  }
};

namespace dovu::logging::detail {
namespace {

void logBuffer(const Channel& channel, Level level, const AllocatingLoggingFmtBuffer& buffer) noexcept {
  log(static_cast<int>(level), channel.name.data(), channel.name.size(), buffer.data(), buffer.size());
}

// A format string given at run time (fmt::runtime) can be malformed, and a
// user type's formatter can throw; a log statement must not take the process
// down for that, so the line says what went wrong instead.
void logFormatFailure(const Channel& channel, Level level, fmt::string_view format, const char* what) noexcept {
  try {
    AllocatingLoggingFmtBuffer buffer;
    fmt::format_to(std::back_inserter(buffer), "[log format error: {}] {}", what, format);
    logBuffer(channel, level, buffer);
  } catch (...) {
    static constexpr std::string_view kText = "[log format error]";
    log(static_cast<int>(level), channel.name.data(), channel.name.size(), kText.data(), kText.size());
  }
}

template <class Buffer>
void appendPreamble(bool isCheck, Buffer& buffer, const SourceRecord& source) {
  buffer.append(std::string_view(ShortRevisionSnippet::getSnippet(), ShortRevisionSnippet::kSize));
  if (isCheck) {
    buffer.vformat("{}:{} Check '{}' failed: ", fmt::make_format_args(source.file, source.line, source.text));
  } else {
    buffer.vformat("{}:{} {}: ", fmt::make_format_args(source.file, source.line, source.text));
  }
}

// AllocatingLoggingFmtBuffer with the same two operations as the fixed one.
struct GrowingBuffer {
  AllocatingLoggingFmtBuffer buffer;
  void append(std::string_view text) { buffer.append(text.data(), text.data() + text.size()); }
  void vformat(fmt::string_view format, fmt::format_args args) {
    fmt::vformat_to(std::back_inserter(buffer), format, args);
  }
};

} // namespace

void fmtPreambleIntoBuffer(bool isCheck, AllocatingLoggingFmtBuffer& buffer, const SourceRecord& source) {
  GrowingBuffer growing;
  appendPreamble(isCheck, growing, source);
  buffer.append(growing.buffer.data(), growing.buffer.data() + growing.buffer.size());
}

[[noreturn]] void logFatal(std::string_view text) noexcept {
  logFatalError(text);
  std::abort();
}

void vLog(const Channel& channel, Level level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    AllocatingLoggingFmtBuffer buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    logBuffer(channel, level, buffer);
  } catch (const std::exception& e) {
    logFormatFailure(channel, level, format, e.what());
  } catch (...) {
    logFormatFailure(channel, level, format, "unknown exception");
  }
}

void vLogThrottled(const Channel& channel, Level level, std::string_view tag, std::uint32_t suppressed,
                   fmt::string_view format, fmt::format_args args) noexcept {
  try {
    AllocatingLoggingFmtBuffer buffer;
    fmt::format_to(std::back_inserter(buffer), "{}: {}", tag, GroupNSecCount{suppressed});
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    logBuffer(channel, level, buffer);
  } catch (const std::exception& e) {
    logFormatFailure(channel, level, format, e.what());
  } catch (...) {
    logFormatFailure(channel, level, format, "unknown exception");
  }
}

void vLogFatal(bool isCheck, const SourceRecord& source, fmt::string_view format, fmt::format_args args,
               fmt::string_view operandFormat, fmt::format_args operandArgs) {
  GrowingBuffer buffer;
  try {
    appendPreamble(isCheck, buffer, source);
    buffer.vformat(format, args);
    if (operandFormat.size() != 0) {
      buffer.vformat(operandFormat, operandArgs);
    }
  } catch (const std::exception& e) {
    // The fatal message still goes out, with what could be formatted.
    buffer.append("[log format error: ");
    buffer.append(e.what());
    buffer.append("]");
  }
  logFatal(std::string_view(buffer.buffer.data(), buffer.buffer.size()));
}

void vLogFatalNoexcept(bool isCheck, const SourceRecord& source, fmt::string_view format,
                       fmt::format_args args) noexcept {
  FixedLoggingFmtBuffer buffer;
  try {
    appendPreamble(isCheck, buffer, source);
    buffer.vformat(format, args);
  } catch (...) {
  }
  logFatal(std::string_view(buffer.data(), buffer.size()));
}

bool ThrottleState::tryEmit(std::uint32_t& suppressed) noexcept {
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  std::int64_t next = nextEmissionNs_.load(std::memory_order_relaxed);
  if (next > now || !nextEmissionNs_.compare_exchange_strong(next, now + periodNs_, std::memory_order_relaxed)) {
    suppressedCount_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = suppressedCount_.exchange(0, std::memory_order_relaxed);
  return true;
}

} // namespace dovu::logging::detail

namespace dovu::logging {

AllocatingLoggingPrintfBuffer::~AllocatingLoggingPrintfBuffer() { std::free(heap_); }

void AllocatingLoggingPrintfBuffer::format(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(local_, kInlineSize, format, args);
  va_end(args);
  length_ = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (length_ >= kInlineSize) {
    std::free(heap_);
    heap_ = static_cast<char*>(std::calloc(length_ + 1, 1));
    if (heap_ == nullptr) {
      // Out of memory: keep what the local array holds.
      length_ = kInlineSize - 1;
    } else {
      n = std::vsnprintf(heap_, length_ + 1, format, again);
      length_ = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  }
  va_end(again);
}

} // namespace dovu::logging
