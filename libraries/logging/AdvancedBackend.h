// Console back end: the sink "AdvancedBackend" that every program has.
//
// It registers itself before main and writes each line to standard output
// (fatal lines to standard error, followed by a stack trace), optionally with
// colours, a time stamp and the thread name. A logging delegate sees every line
// first and may keep it off the console:
//
//   dovu::logging::setUseTimeStampLogOutput(true);
//   dovu::logging::FileLogger file("/tmp/app.log", "w");
//   if (file.isValid()) dovu::logging::setLoggingDelegate(&file);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dovu::logging {

// Sees every line before the console does. Owned by whoever installs it; it
// must outlive its installation and be safe to call from many threads.
class LoggingDelegate {
 public:
  virtual ~LoggingDelegate() = default;
  // Returns true when the console should print the line as well, false when
  // the delegate consumed it.
  virtual bool onLogMessage(int level, std::string_view channel, std::string_view message, bool isFatal) = 0;
};

using CustomFatalHandler = void (*)(std::string_view message);

// The back end's settings, one record per process, never destroyed. Settings
// are read without locks; set them before logging gets busy.
struct AdvancedBackendConfiguration {
  std::atomic<LoggingDelegate*> loggingDelegate{nullptr};
  std::atomic<CustomFatalHandler> customFatalHandler{nullptr};
  std::atomic<bool> useColoredLogOutput{false};
  std::atomic<bool> alwaysLogToStdOut{false};
  std::atomic<bool> useTimeStampLogOutput{false};
  std::atomic<bool> useLocalTimeZoneForTimeStamp{false};
  std::atomic<bool> useThreadNameLogOutput{false};
  std::atomic<bool> printStackTraceOnFatalError{true};
  std::atomic<std::int32_t> logBuffer{0};
  std::atomic<std::int32_t> fatalLogBuffer{0};
  std::string logTag{"[CT]"}; // setLogTag and getLogTag must not race
};

AdvancedBackendConfiguration& getAdvancedBackendConfiguration();
AdvancedBackendConfiguration& getAdvancedBackendConfigurationForTests();

LoggingDelegate* getLoggingDelegate();
void setLoggingDelegate(LoggingDelegate* delegate);
CustomFatalHandler getCustomFatalHandler();
void setCustomFatalHandler(CustomFatalHandler handler);
bool useColoredLogOutput();
// Turning colours on is ignored when terminalSupportsColor() is false.
void setUseColoredLogOutput(bool on);
// Stored only: ordinary lines always go to standard output.
bool alwaysLogToStdOut();
void setAlwaysLogToStdOut(bool on);
bool useTimeStampLogOutput();
void setUseTimeStampLogOutput(bool on);
bool useLocalTimeZoneForTimeStamp();
void setUseLocalTimeZoneForTimeStamp(bool on);
bool useThreadNameLogOutput();
void setUseThreadNameLogOutput(bool on);
// Sets the time-stamp and the thread-name settings together.
void setPrintLogOriginInDefault(bool on);
bool getPrintStackTraceOnFatalError();
void setPrintStackTraceOnFatalError(bool on);
// Prints the calling thread's stack trace to standard error after a fatal
// message. A library with a symbolizer installs one that names every frame
// from the debugging information; without one (null), glibc's backtrace with
// the exported names is printed.
using StackTracePrinter = void (*)();
void setStackTracePrinter(StackTracePrinter printer) noexcept;
StackTracePrinter getStackTracePrinter() noexcept;
std::int32_t getLogBuffer();
void setLogBuffer(std::int32_t value);
std::int32_t getFatalLogBuffer();
void setFatalLogBuffer(std::int32_t value);
const char* getLogTag();
void setLogTag(const char* tag);

// True when TERM names one of the terminals known to show ANSI colours.
bool terminalSupportsColor();

// Writes "[YYYY-mm-dd HH:MM:SS.uuuuuu]" when time stamps are on, at most
// size - 1 characters plus a terminating zero; returns the characters written
// (0 when off or size < 2).
std::size_t printLogTimeStamp(char* buffer, std::size_t size);
// Writes "[<thread name>]" the same way when thread names are on.
std::size_t printLogThreadName(char* buffer, std::size_t size);
// Names the calling thread in log lines (a copy of the text is kept).
void setCurrentThreadName(const char* name);

} // namespace dovu::logging

extern "C" {
__attribute__((visibility("default"))) extern std::uint8_t IAmATotalHack;
__attribute__((visibility("default"))) std::uint8_t* IAmATotalHack_func();
}
