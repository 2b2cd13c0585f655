// One node of the tree of log categories owned by a LoggerDB. A category has
// its own level (optionally inheriting its parent's), the effective level log
// statements compare against, a handler list and the level from which its
// messages travel on to its parent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelko/Synchronized.h>
#include <zelko/logging/LogLevel.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogHandler;
class LogMessage;
class LoggerDB;

class LogCategory {
 public:
  // The root: empty name, level ERR until the database sets it.
  explicit LogCategory(LoggerDB* db);
  // A child: canonical name, MAX_LEVEL inheriting, linked into parent's children.
  LogCategory(StringPiece name, LogCategory* parent);

  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory&) = delete;

  const std::string& getName() const { return name_; }
  LogCategory* getParent() const { return parent_; }
  LoggerDB* getDB() const { return db_; }

  LogLevel getLevel() const {
    return static_cast<LogLevel>(level_.load(std::memory_order_acquire) & ~FLAG_INHERIT);
  }
  // The raw level word: own level in bits 0-30, inherit flag in bit 31.
  uint32_t getLevelInfo() const { return level_.load(std::memory_order_acquire); }
  bool getLevelInherit() const {
    return (level_.load(std::memory_order_acquire) & FLAG_INHERIT) != 0;
  }
  LogLevel getEffectiveLevel() const { return effectiveLevel_.load(std::memory_order_acquire); }
  LogLevel getEffectiveLevelRelaxed() const {
    return effectiveLevel_.load(std::memory_order_relaxed);
  }
  bool logCheck(LogLevel level) const { return level >= getEffectiveLevelRelaxed(); }

  // Sets the own level through the owning database, serialised with configuration.
  void setLevel(LogLevel level, bool inherit = true);

  void setPropagateLevelMessagesToParent(LogLevel level) {
    propagateLevelMessagesToParent_.store(level, std::memory_order_relaxed);
  }
  LogLevel getPropagateLevelMessagesToParentRelaxed() const {
    return propagateLevelMessagesToParent_.load(std::memory_order_relaxed);
  }

  // Hands the message to this category's handlers and its ancestors'; a FATAL
  // message then flushes every handler and aborts unless skipAbort is set.
  void admitMessage(const LogMessage& message, bool skipAbort = false) const;
  // Runs this category's handlers only.
  void processMessage(const LogMessage& message) const;
  // The walk of admitMessage without the fatal step: the first category not
  // reached, or null when the root was reached.
  static const LogCategory* processMessageWalker(
      const LogCategory* category, const LogMessage& message);

  void addHandler(std::shared_ptr<LogHandler> handler);
  void clearHandlers();
  std::vector<std::shared_ptr<LogHandler>> getHandlers() const;
  void replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers);
  void updateHandlers(const std::unordered_map<
                      std::shared_ptr<LogHandler>,
                      std::shared_ptr<LogHandler>>& handlerMap);

  // Only while the database holds its category table (see LoggerDB).
  void setLevelLocked(LogLevel level, bool inherit);
  void parentLevelUpdated(LogLevel parentEffectiveLevel);
  void registerXlogLevel(std::atomic<LogLevel>* levelPtr);

 private:
  static constexpr uint32_t FLAG_INHERIT = 0x80000000u;

  void updateEffectiveLevel(LogLevel newEffectiveLevel);

  std::atomic<LogLevel> propagateLevelMessagesToParent_{LogLevel::NONE};
  std::atomic<LogLevel> effectiveLevel_{LogLevel::MAX_LEVEL};
  std::atomic<uint32_t> level_{0};
  LogCategory* const parent_{nullptr};
  const std::string name_;
  // Shared while logging threads copy the list, exclusive while
  // configuration swaps it.
  Synchronized<std::vector<std::shared_ptr<LogHandler>>, SharedMutex> handlers_;
  // The list's size, written under the exclusive lock: lets a category
  // without handlers skip the lock on the message path.
  std::atomic<size_t> numHandlers_{0};
  LoggerDB* const db_{nullptr};
  // Children and xlog slots change only under the database's category table lock.
  LogCategory* firstChild_{nullptr};
  LogCategory* nextSibling_{nullptr};
  std::vector<std::atomic<LogLevel>*> xlogLevels_;
};

} // namespace zelko
