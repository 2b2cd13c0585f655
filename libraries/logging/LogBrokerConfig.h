// The sink registry's records, for code that walks the registered sinks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <libraries/logging/LogBroker.h>

namespace dovu::logging {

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

} // namespace dovu::logging
