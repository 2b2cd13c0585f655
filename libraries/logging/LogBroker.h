// C++ face of the log broker: thin functions that forward to the zediz_* C
// interface one to one, plus the registry's accessors.
//
//   auto handle = dovu::logging::addSink(&mySink, 0, "MySink", 6);
//   dovu::logging::log(3, "App", 3, "hello", 5);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <libraries/logging/CLogging.h>

namespace dovu::logging {

using LogSinkFunc = zediz_LogSinkFunc;
using FatalLogFunc = zediz_FatalLogFunc;

struct LogSinkNode;
struct LogBrokerConfig;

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

// The registry (see LogBrokerConfig.h), created on first use.
LogBrokerConfig& getLogBrokerConfig();
// The newest sink, or null.
LogSinkNode* getFirstSinkNode();
std::uint64_t getFatalLogFuncUserData();

} // namespace dovu::logging
