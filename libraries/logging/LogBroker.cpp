#include <libraries/logging/LogBrokerConfig.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libraries/logging/Level.h>
#include <libraries/logging/detail/ProcessState.h>

namespace dovu::logging {
namespace {

// printf's precision is an int; longer texts are cut rather than misread.
int printfLength(std::size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// A C caller may pass a null pointer with a length; treat it as empty rather
// than reading from address 0.
std::size_t checkedLength(const char*& text, std::size_t length) {
  if (text == nullptr) {
    text = "";
    return 0;
  }
  return length;
}

void printFallback(int level, const char* channel, std::size_t channelLength, const char* message,
                   std::size_t messageLength) {
  LogBrokerConfig& broker = getLogBrokerConfig();
  std::call_once(broker.noSinkWarningOnce, [] {
    const char* debug = std::getenv("ZEDIZ_DEBUG");
    if (debug != nullptr && std::strcmp(debug, "1") == 0) {
      std::fputs("ZEDIZ WARNING: No log sinks configured, using default fallback!\n", stderr);
    }
  });
  std::string_view name = levelName(level);
  std::fprintf(stdout, "[%.*s][%.*s]: %.*s\n", printfLength(channelLength), channel,
               printfLength(name.size()), name.data(), printfLength(messageLength), message);
}

} // namespace

std::string_view levelName(int level) noexcept {
  switch (level) {
    case 0:
    case 1:
      return "ERROR";
    case 2:
      return "WARNING";
    case 3:
      return "INFO";
    case 4:
      return "DEBUG";
    case 5:
      return "TRACE";
    default:
      return "???";
  }
}

LogBrokerConfig& getLogBrokerConfig() { return detail::processState().broker; }

LogSinkNode* getFirstSinkNode() { return getLogBrokerConfig().firstSink.load(std::memory_order_acquire); }

std::uint64_t getFatalLogFuncUserData() {
  return getLogBrokerConfig().fatalHandlerUserData.load(std::memory_order_acquire);
}

zediz_LogResult log(int level, const char* channel, std::size_t channelLength, const char* message,
                    std::size_t messageLength) {
  return zediz_log(level, channel, channelLength, message, messageLength);
}
void logFatalError(const char* message, std::size_t messageLength) { zediz_logFatalError(message, messageLength); }
void logFatalError(std::string_view message) { logFatalError(message.data(), message.size()); }
std::uint64_t addSink(LogSinkFunc callback, std::uint64_t userData, const char* name, std::size_t nameLength) {
  return zediz_addSink(callback, userData, name, nameLength);
}
bool isValidHandle(std::uint64_t handle) { return zediz_isValidHandle(handle); }
std::uint64_t findSink(const char* name, std::size_t nameLength) { return zediz_findSink(name, nameLength); }
void setFatalLogHandler(FatalLogFunc handler, std::uint64_t userData) { zediz_setFatalLogHandler(handler, userData); }
FatalLogFunc getFatalLogHandler() { return zediz_getFatalLogHandler(); }
bool hasCustomFatalLogHandler() { return zediz_hasCustomFatalLogHandler(); }

} // namespace dovu::logging

using namespace dovu::logging;

extern "C" {

zediz_LogResult zediz_log(int level, const char* channel, size_t channelLength, const char* message,
                          size_t messageLength) {
  channelLength = checkedLength(channel, channelLength);
  messageLength = checkedLength(message, messageLength);
  LogSinkNode* node = getFirstSinkNode();
  if (node == nullptr) {
    printFallback(level, channel, channelLength, message, messageLength);
    return 0;
  }
  bool allHandled = true;
  for (; node != nullptr; node = node->next.load(std::memory_order_acquire)) {
    allHandled &= node->callback(level, channel, channelLength, message, messageLength, false, node->userData) == 1;
  }
  return allHandled ? 1 : 0;
}

void zediz_logFatalError(const char* message, size_t messageLength) {
  messageLength = checkedLength(message, messageLength);
  LogBrokerConfig& broker = getLogBrokerConfig();
  LogSinkNode* node = broker.firstSink.load(std::memory_order_acquire);
  if (node == nullptr) {
    std::fprintf(stderr, "[FATAL]: %.*s\n", printfLength(messageLength), message);
  }
  for (; node != nullptr; node = node->next.load(std::memory_order_acquire)) {
    node->callback(1, "FATAL", 5, message, messageLength, true, node->userData);
  }
  if (zediz_FatalLogFunc handler = broker.fatalHandler.load(std::memory_order_acquire)) {
    handler(message, messageLength, broker.fatalHandlerUserData.load(std::memory_order_acquire));
  }
}

uint64_t zediz_addSink(zediz_LogSinkFunc callback, uint64_t userData, const char* name, size_t nameLength) {
  if (callback == nullptr) {
    return 0;
  }
  auto node = std::make_unique<LogSinkNode>();
  node->callback = callback;
  node->userData = userData;
  nameLength = checkedLength(name, nameLength);
  node->name.assign(name, nameLength);
  LogBrokerConfig& broker = getLogBrokerConfig();
  std::lock_guard<std::mutex> lock(broker.mutex);
  node->handle = broker.nextHandle++;
  node->next.store(broker.firstSink.load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::uint64_t handle = node->handle;
  broker.firstSink.store(node.release(), std::memory_order_release);
  ++broker.sinkCount;
  return handle;
}

bool zediz_isValidHandle(uint64_t handle) { return handle != 0; }

uint64_t zediz_findSink(const char* name, size_t nameLength) {
  if (name == nullptr || nameLength == 0) {
    return 0;
  }
  for (LogSinkNode* node = getFirstSinkNode(); node != nullptr; node = node->next.load(std::memory_order_acquire)) {
    // strncmp stops at a zero in either text, so it never reads past the
    // stored name's terminator nor past nameLength of the caller's text.
    if (std::strncmp(node->name.c_str(), name, nameLength) == 0) {
      return node->handle;
    }
  }
  return 0;
}

void zediz_setFatalLogHandler(zediz_FatalLogFunc handler, uint64_t userData) {
  LogBrokerConfig& broker = getLogBrokerConfig();
  std::lock_guard<std::mutex> lock(broker.mutex);
  broker.fatalHandlerUserData.store(userData, std::memory_order_relaxed);
  broker.fatalHandler.store(handler, std::memory_order_release);
}

zediz_FatalLogFunc zediz_getFatalLogHandler(void) {
  return getLogBrokerConfig().fatalHandler.load(std::memory_order_acquire);
}

bool zediz_hasCustomFatalLogHandler(void) { return zediz_getFatalLogHandler() != nullptr; }

} // extern "C"
