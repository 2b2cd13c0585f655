// C++ face of the log broker: thin functions that forward to the zediz_* C
// interface one to one, plus the registry's accessors.
//
//   auto handle = dovu::logging::addSink(&mySink, 0, "MySink", 6);
//   dovu::logging::log(3, "App", 3, "hello", 5);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <libraries/logging/CLogging.h>

namespace dovu::logging {

using LogSinkFunc = zediz_LogSinkFunc;
using FatalLogFunc = zediz_FatalLogFunc;

// One registered sink. Nodes are complete before they are published and are
// never removed, so the dispatch path follows `next` without a lock.
struct LogSinkNode {
  std::atomic<LogSinkNode*> next{nullptr};
  LogSinkFunc callback = nullptr;
  std::uint64_t userData = 0;
  std::string name;
  std::uint64_t handle = 0;

  LogSinkNode() = default;
  LogSinkNode(const LogSinkNode&) = delete;
  LogSinkNode& operator=(const LogSinkNode&) = delete;
  ~LogSinkNode() { delete next.load(std::memory_order_relaxed); }
};

// The process's one sink registry; never destroyed.
struct LogBrokerConfig {
  // Serialises registration and the setting of the fatal handler.
  std::mutex mutex;
  std::atomic<LogSinkNode*> firstSink{nullptr};
  std::atomic<FatalLogFunc> fatalHandler{nullptr};
  std::atomic<std::uint64_t> fatalHandlerUserData{0};
  std::uint64_t nextHandle = 1;    // guarded by mutex
  std::uint64_t sinkCount = 0;     // guarded by mutex
  std::once_flag noSinkWarningOnce;
};

zediz_LogResult log(int level, const char* channel, std::size_t channelLength, const char* message,
                    std::size_t messageLength);
void logFatalError(const char* message, std::size_t messageLength);
void logFatalError(std::string_view message);
std::uint64_t addSink(LogSinkFunc callback, std::uint64_t userData, const char* name, std::size_t nameLength);
bool isValidHandle(std::uint64_t handle);
std::uint64_t findSink(const char* name, std::size_t nameLength);
void setFatalLogHandler(FatalLogFunc handler, std::uint64_t userData);
FatalLogFunc getFatalLogHandler();
bool hasCustomFatalLogHandler();

LogBrokerConfig& getLogBrokerConfig();
// The newest sink, or null.
LogSinkNode* getFirstSinkNode();
std::uint64_t getFatalLogFuncUserData();

} // namespace dovu::logging
