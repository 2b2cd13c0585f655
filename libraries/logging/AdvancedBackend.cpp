#include <libraries/logging/AdvancedBackend.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <libraries/logging/Level.h>
#include <libraries/logging/LogBroker.h>
#include <libraries/logging/detail/ProcessState.h>

// Weak: each copy of the library in a process defines it, and the dynamic
// linker picks one for all of them.
extern "C" {
__attribute__((weak)) std::uint8_t IAmATotalHack = 0;
std::uint8_t* IAmATotalHack_func() {
  ++IAmATotalHack;
  return &IAmATotalHack;
}
}

namespace dovu::logging {

namespace {

constexpr std::size_t kPrefixSize = 48;
constexpr int kMaxStackFrames = 50;

int printfLength(std::size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

AdvancedBackendConfiguration& config() { return detail::processState().backend; }

std::atomic<StackTracePrinter>& stackTracePrinter() {
  static std::atomic<StackTracePrinter> printer{nullptr};
  return printer;
}

void printStackTrace() {
  if (StackTracePrinter printer = stackTracePrinter().load(std::memory_order_acquire)) {
    std::fflush(stderr);
    printer();
    return;
  }
  void* frames[kMaxStackFrames];
  int count = backtrace(frames, kMaxStackFrames);
  for (int i = 0; i < count; ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    const char* module = "???";
    const char* symbol = "0x0";
    std::uintptr_t symbolStart = 0;
    char* demangled = nullptr;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        module = info.dli_fname;
      }
      if (info.dli_sname != nullptr) {
        symbol = info.dli_sname;
        if (symbol[0] == '_') {
          int status = 0;
          demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
          if (status == 0 && demangled != nullptr) {
            symbol = demangled;
          }
        }
      }
      symbolStart = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    if (const char* slash = std::strrchr(module, '/')) {
      module = slash;
    }
    std::fprintf(stderr, "%-2d %-36s 0x%016lx %s + %u\n", i, module, static_cast<unsigned long>(address), symbol,
                 static_cast<unsigned>(address - symbolStart));
    std::free(demangled);
  }
  std::fflush(stderr);
}

zediz_LogResult consoleSink(int level, const char* channel, std::size_t channelLength, const char* message,
                            std::size_t messageLength, bool isFatal, std::uint64_t) {
  AdvancedBackendConfiguration& settings = config();
  std::FILE* stream = isFatal ? stderr : stdout;
  zediz_LogResult result = 0;
  bool print = true;
  if (LoggingDelegate* delegate = settings.loggingDelegate.load(std::memory_order_acquire)) {
    result = 1;
    print = delegate->onLogMessage(level, std::string_view(channel, channelLength),
                                   std::string_view(message, messageLength), isFatal);
  }
  if (print) {
    std::string_view name = levelName(level);
    char prefix[kPrefixSize] = {};
    std::size_t n = printLogTimeStamp(prefix, kPrefixSize);
    printLogThreadName(prefix + n, kPrefixSize - n);
    if (static_cast<unsigned>(level) <= 3 && settings.useColoredLogOutput.load(std::memory_order_relaxed)) {
      const char* colour = level <= 1 ? "31" : level == 2 ? "33" : "32";
      std::fprintf(stream, "\033[0;%sm%s[%.*s][%.*s]: %.*s\033[0m\n", colour, prefix, printfLength(channelLength),
                   channel, printfLength(name.size()), name.data(), printfLength(messageLength), message);
    } else {
      std::fprintf(stream, "%s[%.*s][%.*s]: %.*s\n", prefix, printfLength(channelLength), channel,
                   printfLength(name.size()), name.data(), printfLength(messageLength), message);
    }
    std::fflush(stream);
    result = 0;
  }
  if (isFatal && settings.printStackTraceOnFatalError.load(std::memory_order_relaxed)) {
    printStackTrace();
  }
  return result;
}

void backendFatalHandler(const char* message, std::size_t messageLength, std::uint64_t) {
  if (CustomFatalHandler handler = config().customFatalHandler.load(std::memory_order_acquire)) {
    handler(std::string_view(message, messageLength));
  }
}

bool registerConsoleBackend() {
  detail::ProcessState& state = detail::processState();
  // Every copy of the library in the process runs this; the first one wins.
  std::call_once(state.backendOnce, [] {
    addSink(&consoleSink, 0, "AdvancedBackend", 15);
    if (!hasCustomFatalLogHandler()) {
      setFatalLogHandler(&backendFatalHandler, 0);
    }
  });
  return true;
}

} // namespace

namespace detail {
__attribute__((visibility("hidden"))) extern const bool kConsoleBackendRegistered;
const bool kConsoleBackendRegistered = registerConsoleBackend();
} // namespace detail

AdvancedBackendConfiguration& getAdvancedBackendConfiguration() { return config(); }
AdvancedBackendConfiguration& getAdvancedBackendConfigurationForTests() { return config(); }

LoggingDelegate* getLoggingDelegate() { return config().loggingDelegate.load(std::memory_order_acquire); }
void setLoggingDelegate(LoggingDelegate* delegate) {
  config().loggingDelegate.store(delegate, std::memory_order_release);
}
CustomFatalHandler getCustomFatalHandler() { return config().customFatalHandler.load(std::memory_order_acquire); }
void setCustomFatalHandler(CustomFatalHandler handler) {
  config().customFatalHandler.store(handler, std::memory_order_release);
}
bool useColoredLogOutput() { return config().useColoredLogOutput.load(std::memory_order_relaxed); }
void setUseColoredLogOutput(bool on) {
  if (on && !terminalSupportsColor()) {
    return;
  }
  config().useColoredLogOutput.store(on, std::memory_order_relaxed);
}
bool alwaysLogToStdOut() { return config().alwaysLogToStdOut.load(std::memory_order_relaxed); }
void setAlwaysLogToStdOut(bool on) { config().alwaysLogToStdOut.store(on, std::memory_order_relaxed); }
bool useTimeStampLogOutput() { return config().useTimeStampLogOutput.load(std::memory_order_relaxed); }
void setUseTimeStampLogOutput(bool on) { config().useTimeStampLogOutput.store(on, std::memory_order_relaxed); }
bool useLocalTimeZoneForTimeStamp() { return config().useLocalTimeZoneForTimeStamp.load(std::memory_order_relaxed); }
void setUseLocalTimeZoneForTimeStamp(bool on) {
  config().useLocalTimeZoneForTimeStamp.store(on, std::memory_order_relaxed);
}
bool useThreadNameLogOutput() { return config().useThreadNameLogOutput.load(std::memory_order_relaxed); }
void setUseThreadNameLogOutput(bool on) { config().useThreadNameLogOutput.store(on, std::memory_order_relaxed); }
void setPrintLogOriginInDefault(bool on) {
  setUseTimeStampLogOutput(on);
  setUseThreadNameLogOutput(on);
}
void setStackTracePrinter(StackTracePrinter printer) noexcept {
  stackTracePrinter().store(printer, std::memory_order_release);
}

StackTracePrinter getStackTracePrinter() noexcept {
  return stackTracePrinter().load(std::memory_order_acquire);
}

bool getPrintStackTraceOnFatalError() {
  return config().printStackTraceOnFatalError.load(std::memory_order_relaxed);
}
void setPrintStackTraceOnFatalError(bool on) {
  config().printStackTraceOnFatalError.store(on, std::memory_order_relaxed);
}
std::int32_t getLogBuffer() { return config().logBuffer.load(std::memory_order_relaxed); }
void setLogBuffer(std::int32_t value) { config().logBuffer.store(value, std::memory_order_relaxed); }
std::int32_t getFatalLogBuffer() { return config().fatalLogBuffer.load(std::memory_order_relaxed); }
void setFatalLogBuffer(std::int32_t value) { config().fatalLogBuffer.store(value, std::memory_order_relaxed); }
const char* getLogTag() { return config().logTag.c_str(); }
void setLogTag(const char* tag) { config().logTag = tag != nullptr ? tag : ""; }

std::size_t printLogTimeStamp(char* buffer, std::size_t size) {
  if (size < 2 || !useTimeStampLogOutput()) {
    return 0;
  }
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
  std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  long micros = static_cast<long>((ns % 1'000'000'000) / 1000);
  std::tm broken{};
  if (useLocalTimeZoneForTimeStamp()) {
    localtime_r(&seconds, &broken);
  } else {
    gmtime_r(&seconds, &broken);
  }
  auto result = fmt::format_to_n(buffer, size - 1, "[{:%Y-%m-%d %H:%M:%S}.{:06}]", broken, micros);
  std::size_t written = result.size < size - 1 ? result.size : size - 1;
  buffer[written] = '\0';
  return written;
}

std::size_t printLogThreadName(char* buffer, std::size_t size) {
  if (size < 2 || !useThreadNameLogOutput()) {
    return 0;
  }
  const std::string& name = detail::processState().currentThreadNameSlot();
  auto result = fmt::format_to_n(buffer, size - 1, "[{}]", name);
  std::size_t written = result.size < size - 1 ? result.size : size - 1;
  buffer[written] = '\0';
  return written;
}

void setCurrentThreadName(const char* name) {
  detail::processState().currentThreadNameSlot() = name != nullptr ? name : "";
}

} // namespace dovu::logging
