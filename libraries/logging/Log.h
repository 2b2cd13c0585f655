// Logging and checking statements.
//
// A source file names its channel once and logs with `{}` format strings; the
// arguments are evaluated and formatted only when the channel's level lets the
// message through, and format strings are checked when the program is built.
//
//   DOVU_LOG_CHANNEL("Component:Class");
//   DOVU_LOGI("opened {} in {} ms", path, elapsed);
//   DOVU_CHECK_EQ(size, expected, "while reading {}", path);
//
// Levels: DOVU_LOGE, DOVU_LOGW, DOVU_LOGI, DOVU_LOGD, DOVU_LOGT, or
// DOVU_LOG(Level, ...) with Error, Warning, Info, Debug or Trace. Also
// DOVU_LOG_TO("Chan", Level, ...) (explicit channel, for headers),
// DOVU_LOG_ONCE, DOVU_LOG_THROTTLED(Level, periodNs, "tag", ...) and
// DOVU_LOG_PRINTF(Level, "%d", ...). Arguments with only an operator<< are
// printed through it.
//
// Checks: DOVU_CHECK(cond, ...), DOVU_CHECK_EQ/NE/LT/LE/GT/GE(a, b, ...),
// DOVU_CHECK_BETWEEN(lo, v, hi, ...), DOVU_CHECK_NOEXCEPT(cond, ...),
// DOVU_FATAL(...) and DOVU_MUST_FIX(cond, ...). They hand the message to every
// sink and then the fatal handler, then abort the process; the message
// arguments are optional.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include <libraries/logging/Channel.h>
#include <libraries/logging/Level.h>
#include <libraries/logging/LogBroker.h>

namespace dovu::logging {

void setMustFixShouldCrash(bool crash) noexcept;
bool mustFixShouldCrash() noexcept;

namespace detail {

// Arguments without a formatter of their own that can be written to a
// std::ostream are formatted through their stream operator.
template <class T>
concept Streamable = requires(std::ostream& os, const T& value) { os << value; };

template <class T>
struct Streamed {
  const T* value;
};

using StreamWriter = void (*)(std::ostream&, const void*);
std::string streamToString(StreamWriter writer, const void* value);

template <class T>
void writeToStream(std::ostream& os, const void* value) {
  os << *static_cast<const T*>(value);
}

template <class T>
struct FormatArg {
  using type = T;
};
template <class T>
  requires(!fmt::is_formattable<std::remove_cvref_t<T>>::value && Streamable<std::remove_cvref_t<T>>)
struct FormatArg<T> {
  using type = Streamed<std::remove_cvref_t<T>>;
};
template <class T>
using FormatArgT = typename FormatArg<T>::type;

template <class T>
decltype(auto) wrapArg(const T& value) {
  if constexpr (std::is_same_v<FormatArgT<T>, T>) {
    return (value);
  } else {
    return Streamed<T>{&value};
  }
}

template <class... Args>
using FormatString = fmt::format_string<FormatArgT<Args>...>;

// Where a failed check or fatal error happened; `text` is the condition's
// source text or "Fatal error".
struct SourceRecord {
  const char* file;
  int line;
  const char* text;
};

void vLog(const Channel& channel, Level level, fmt::string_view format, fmt::format_args args) noexcept;
[[noreturn]] void vLogFatal(bool isCheck, const SourceRecord& source, fmt::string_view format,
                            fmt::format_args args, fmt::string_view operandFormat,
                            fmt::format_args operandArgs);
[[noreturn]] void vLogFatalNoexcept(bool isCheck, const SourceRecord& source, fmt::string_view format,
                                    fmt::format_args args) noexcept;
void vLogThrottled(const Channel& channel, Level level, std::string_view tag, std::uint32_t suppressed,
                   fmt::string_view format, fmt::format_args args) noexcept;

struct LogFormatter {
  template <class... Args>
  static void fmtAndLog(const Channel& channel, Level level, FormatString<Args...> format,
                        const Args&... args) noexcept {
    vLog(channel, level, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...));
  }
};

struct CheckFormatter {
  [[noreturn]] static void fmtAndLogFatal(bool isCheck, const SourceRecord& source) {
    vLogFatal(isCheck, source, "", {}, "", {});
  }
  template <class... Args>
  [[noreturn]] static void fmtAndLogFatal(bool isCheck, const SourceRecord& source,
                                          FormatString<Args...> format, const Args&... args) {
    vLogFatal(isCheck, source, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...), "", {});
  }

  [[noreturn]] static void fmtAndLogFatalNoexcept(bool isCheck, const SourceRecord& source) noexcept {
    vLogFatalNoexcept(isCheck, source, "", {});
  }
  template <class... Args>
  [[noreturn]] static void fmtAndLogFatalNoexcept(bool isCheck, const SourceRecord& source,
                                                  FormatString<Args...> format, const Args&... args) noexcept {
    vLogFatalNoexcept(isCheck, source, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...));
  }

  // A failed two-operand comparison: each operand is printed on its own line.
  template <class L, class R, class... Args>
  [[noreturn]] static void fmtAndLogFatalOp1(const SourceRecord& source, const char* leftText, const L& left,
                                             const char* rightText, const R& right,
                                             FormatString<Args...> format, const Args&... args) {
    vLogFatal(true, source, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...), "\n  {}: {}\n  {}: {}",
              fmt::make_format_args(leftText, wrapArg(left), rightText, wrapArg(right)));
  }
  template <class L, class R>
  [[noreturn]] static void fmtAndLogFatalOp1(const SourceRecord& source, const char* leftText, const L& left,
                                             const char* rightText, const R& right) {
    fmtAndLogFatalOp1(source, leftText, left, rightText, right, "");
  }

  // A failed three-operand comparison.
  template <class A, class B, class C, class... Args>
  [[noreturn]] static void fmtAndLogFatalOp2(const SourceRecord& source, const char* aText, const A& a,
                                             const char* bText, const B& b, const char* cText, const C& c,
                                             FormatString<Args...> format, const Args&... args) {
    vLogFatal(true, source, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...),
              "\n  {}: {}\n  {}: {}\n  {}: {}",
              fmt::make_format_args(aText, wrapArg(a), bText, wrapArg(b), cText, wrapArg(c)));
  }
  template <class A, class B, class C>
  [[noreturn]] static void fmtAndLogFatalOp2(const SourceRecord& source, const char* aText, const A& a,
                                             const char* bText, const B& b, const char* cText, const C& c) {
    fmtAndLogFatalOp2(source, aText, a, bText, b, cText, c, "");
  }
};

// True the first time it is called for its call site (one Tag per site).
template <class Tag>
bool logOnce() noexcept {
  static std::atomic<bool> done{false};
  return !done.load(std::memory_order_relaxed) && !done.exchange(true, std::memory_order_relaxed);
}

// At most one emission per period at one call site; the others are counted
// and the count is reported with the next emission.
class ThrottleState {
 public:
  explicit constexpr ThrottleState(std::int64_t periodNs) noexcept : periodNs_(periodNs) {}
  // True when this call may log; `suppressed` then holds the number of
  // messages dropped since the last emission.
  bool tryEmit(std::uint32_t& suppressed) noexcept;

 private:
  std::atomic<std::int64_t> nextEmissionNs_{INT64_MIN};
  const std::int64_t periodNs_;
  std::atomic<std::uint32_t> suppressedCount_{0};
};

inline void fmtAndLogThrottled(ThrottleState& state, const Channel& channel, Level level,
                               std::string_view tag) noexcept {
  std::uint32_t suppressed = 0;
  if (state.tryEmit(suppressed)) {
    vLogThrottled(channel, level, tag, suppressed, "", {});
  }
}
template <class... Args>
void fmtAndLogThrottled(ThrottleState& state, const Channel& channel, Level level, std::string_view tag,
                        FormatString<Args...> format, const Args&... args) noexcept {
  std::uint32_t suppressed = 0;
  if (state.tryEmit(suppressed)) {
    vLogThrottled(channel, level, tag, suppressed, fmt::string_view(format), fmt::make_format_args(wrapArg(args)...));
  }
}

} // namespace detail

// printf-style formatting: 120 characters on the stack, the heap beyond.
class AllocatingLoggingPrintfBuffer {
 public:
  AllocatingLoggingPrintfBuffer() = default;
  ~AllocatingLoggingPrintfBuffer();
  AllocatingLoggingPrintfBuffer(const AllocatingLoggingPrintfBuffer&) = delete;
  AllocatingLoggingPrintfBuffer& operator=(const AllocatingLoggingPrintfBuffer&) = delete;

  void format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  const char* data() const noexcept { return heap_ != nullptr ? heap_ : local_; }
  std::size_t size() const noexcept { return length_; }
  bool onHeap() const noexcept { return heap_ != nullptr; }

  static constexpr std::size_t kInlineSize = 120;

 private:
  char local_[kInlineSize];
  std::size_t length_ = 0;
  char* heap_ = nullptr;
};

} // namespace dovu::logging

template <class T>
struct fmt::formatter<dovu::logging::detail::Streamed<T>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const dovu::logging::detail::Streamed<T>& arg, format_context& ctx) const {
    std::string text =
        dovu::logging::detail::streamToString(&dovu::logging::detail::writeToStream<T>, arg.value);
    auto out = ctx.out();
    for (char c : text) {
      *out++ = c;
    }
    return out;
  }
};

// --- Logging statements ----------------------------------------------------

#define DOVU_LOGGING_LEVEL_(lvl) ::dovu::logging::Level::lvl

// Logs on the channel object `channelObj` (a dovu::logging::Channel).
#define DOVU_LOG_ON_CHANNEL(channelObj, lvl, ...)                                            \
  do {                                                                                       \
    if ((channelObj).isOn(DOVU_LOGGING_LEVEL_(lvl))) [[unlikely]] {                          \
      ::dovu::logging::detail::LogFormatter::fmtAndLog((channelObj), DOVU_LOGGING_LEVEL_(lvl), \
                                                       __VA_ARGS__);                         \
    }                                                                                        \
  } while (0)

// Logs on the channel declared with DOVU_LOG_CHANNEL in this file.
#define DOVU_LOG(lvl, ...) DOVU_LOG_ON_CHANNEL(DovuLogFileChannel::channel, lvl, __VA_ARGS__)
#define DOVU_LOGE(...) DOVU_LOG(Error, __VA_ARGS__)
#define DOVU_LOGW(...) DOVU_LOG(Warning, __VA_ARGS__)
#define DOVU_LOGI(...) DOVU_LOG(Info, __VA_ARGS__)
#define DOVU_LOGD(...) DOVU_LOG(Debug, __VA_ARGS__)
#define DOVU_LOGT(...) DOVU_LOG(Trace, __VA_ARGS__)

// Logs on the channel with the given literal name, e.g. from a header.
#define DOVU_LOG_TO(name, lvl, ...)                                                          \
  do {                                                                                       \
    (void)::dovu::logging::detail::ChannelStorage<name>::staticInitializationTrigger;        \
    DOVU_LOG_ON_CHANNEL(::dovu::logging::detail::ChannelStorage<name>::channel, lvl, __VA_ARGS__); \
  } while (0)

// Logs only the first time the statement runs with the channel enabled.
#define DOVU_LOG_ONCE(lvl, ...)                                                              \
  do {                                                                                       \
    if (DovuLogFileChannel::channel.isOn(DOVU_LOGGING_LEVEL_(lvl)) &&                        \
        ::dovu::logging::detail::logOnce<decltype([] {})>()) {                               \
      ::dovu::logging::detail::LogFormatter::fmtAndLog(DovuLogFileChannel::channel,          \
                                                       DOVU_LOGGING_LEVEL_(lvl), __VA_ARGS__); \
    }                                                                                        \
  } while (0)

// Logs at most once per `periodNs` nanoseconds at this call site; the line is
// "<tag>: [Throttled count=N] <message>" (the count only when N > 0).
#define DOVU_LOG_THROTTLED_ON_CHANNEL(channelObj, lvl, periodNs, tag, ...)                  \
  do {                                                                                       \
    if ((channelObj).isOn(DOVU_LOGGING_LEVEL_(lvl))) {                                       \
      static ::dovu::logging::detail::ThrottleState dovuThrottle_{(periodNs)};               \
      ::dovu::logging::detail::fmtAndLogThrottled(dovuThrottle_, (channelObj),               \
                                                  DOVU_LOGGING_LEVEL_(lvl),                  \
                                                  (tag) __VA_OPT__(, ) __VA_ARGS__);         \
    }                                                                                        \
  } while (0)
#define DOVU_LOG_THROTTLED(lvl, periodNs, tag, ...) \
  DOVU_LOG_THROTTLED_ON_CHANNEL(DovuLogFileChannel::channel, lvl, periodNs, tag, __VA_ARGS__)

// printf-style logging for code that uses % formats.
#define DOVU_LOG_PRINTF(lvl, ...)                                                            \
  do {                                                                                       \
    if (DovuLogFileChannel::channel.isOn(DOVU_LOGGING_LEVEL_(lvl))) {                        \
      ::dovu::logging::AllocatingLoggingPrintfBuffer dovuPrintfBuffer_;              \
      dovuPrintfBuffer_.format(__VA_ARGS__);                                                 \
      ::dovu::logging::log(static_cast<int>(DOVU_LOGGING_LEVEL_(lvl)),                       \
                           DovuLogFileChannel::channel.name.data(),                          \
                           DovuLogFileChannel::channel.name.size(), dovuPrintfBuffer_.data(), \
                           dovuPrintfBuffer_.size());                                        \
    }                                                                                        \
  } while (0)

// --- Checks and fatal errors -----------------------------------------------

#define DOVU_LOGGING_SOURCE_(text) (::dovu::logging::detail::SourceRecord{__FILE__, __LINE__, (text)})

// Aborts with "<file>:<line> Check '<cond>' failed: <message>" when false.
#define DOVU_CHECK(cond, ...)                                                                \
  do {                                                                                       \
    if (!(cond)) [[unlikely]] {                                                              \
      ::dovu::logging::detail::CheckFormatter::fmtAndLogFatal(                               \
          true, DOVU_LOGGING_SOURCE_(#cond) __VA_OPT__(, ) __VA_ARGS__);                     \
    }                                                                                        \
  } while (0)

// The same, never allocating: the message is cut at 120 characters.
#define DOVU_CHECK_NOEXCEPT(cond, ...)                                                       \
  do {                                                                                       \
    if (!(cond)) [[unlikely]] {                                                              \
      ::dovu::logging::detail::CheckFormatter::fmtAndLogFatalNoexcept(                       \
          true, DOVU_LOGGING_SOURCE_(#cond) __VA_OPT__(, ) __VA_ARGS__);                     \
    }                                                                                        \
  } while (0)

#define DOVU_LOGGING_CHECK_OP_(op, a, b, ...)                                                \
  do {                                                                                       \
    auto&& dovuLeft_ = (a);                                                                  \
    auto&& dovuRight_ = (b);                                                                 \
    if (!(dovuLeft_ op dovuRight_)) [[unlikely]] {                                           \
      ::dovu::logging::detail::CheckFormatter::fmtAndLogFatalOp1(                            \
          DOVU_LOGGING_SOURCE_(#a " " #op " " #b), #a, dovuLeft_, #b,                        \
          dovuRight_ __VA_OPT__(, ) __VA_ARGS__);                                            \
    }                                                                                        \
  } while (0)

#define DOVU_CHECK_EQ(a, b, ...) DOVU_LOGGING_CHECK_OP_(==, a, b __VA_OPT__(, ) __VA_ARGS__)
#define DOVU_CHECK_NE(a, b, ...) DOVU_LOGGING_CHECK_OP_(!=, a, b __VA_OPT__(, ) __VA_ARGS__)
#define DOVU_CHECK_LT(a, b, ...) DOVU_LOGGING_CHECK_OP_(<, a, b __VA_OPT__(, ) __VA_ARGS__)
#define DOVU_CHECK_LE(a, b, ...) DOVU_LOGGING_CHECK_OP_(<=, a, b __VA_OPT__(, ) __VA_ARGS__)
#define DOVU_CHECK_GT(a, b, ...) DOVU_LOGGING_CHECK_OP_(>, a, b __VA_OPT__(, ) __VA_ARGS__)
#define DOVU_CHECK_GE(a, b, ...) DOVU_LOGGING_CHECK_OP_(>=, a, b __VA_OPT__(, ) __VA_ARGS__)

// Aborts unless lo <= value <= hi.
#define DOVU_CHECK_BETWEEN(lo, value, hi, ...)                                               \
  do {                                                                                       \
    auto&& dovuLo_ = (lo);                                                                   \
    auto&& dovuValue_ = (value);                                                             \
    auto&& dovuHi_ = (hi);                                                                   \
    if (!(dovuLo_ <= dovuValue_ && dovuValue_ <= dovuHi_)) [[unlikely]] {                    \
      ::dovu::logging::detail::CheckFormatter::fmtAndLogFatalOp2(                            \
          DOVU_LOGGING_SOURCE_(#lo " <= " #value " <= " #hi), #lo, dovuLo_, #value,          \
          dovuValue_, #hi, dovuHi_ __VA_OPT__(, ) __VA_ARGS__);                              \
    }                                                                                        \
  } while (0)

// Aborts with "<file>:<line> Fatal error: <message>".
#define DOVU_FATAL(...)                                                                      \
  ::dovu::logging::detail::CheckFormatter::fmtAndLogFatal(                                   \
      false, DOVU_LOGGING_SOURCE_("Fatal error") __VA_OPT__(, ) __VA_ARGS__)

// A broken rule that must be fixed: logs the message at Error on the channel
// "MUSTFIX" (at most once a minute per site), then aborts like DOVU_FATAL
// unless setMustFixShouldCrash(false) was called.
#define DOVU_MUST_FIX(cond, ...)                                                             \
  do {                                                                                       \
    if (!(cond)) [[unlikely]] {                                                              \
      DOVU_LOG_THROTTLED_ON_CHANNEL(::dovu::logging::detail::ChannelStorage<"MUSTFIX">::channel, \
                                    Error, 60'000'000'000LL,                                 \
                                    __FILE__ ":" DOVU_LOGGING_STR_(__LINE__) " '" #cond "'"  \
                                    __VA_OPT__(, ) __VA_ARGS__);                             \
      if (::dovu::logging::mustFixShouldCrash()) {                                           \
        DOVU_FATAL(__VA_ARGS__);                                                             \
      }                                                                                      \
    }                                                                                        \
  } while (0)

#define DOVU_LOGGING_STR2_(x) #x
#define DOVU_LOGGING_STR_(x) DOVU_LOGGING_STR2_(x)
