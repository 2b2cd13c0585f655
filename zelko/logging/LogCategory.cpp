#include <zelko/logging/LogCategory.h>

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/FileUtil.h>
#include <zelko/logging/LogHandler.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {

LogCategory::LogCategory(LoggerDB* db)
    : effectiveLevel_{LogLevel::ERR},
      level_{toUnderlying(LogLevel::ERR)},
      parent_{nullptr},
      name_{},
      db_{db} {}

LogCategory::LogCategory(StringPiece name, LogCategory* parent)
    : effectiveLevel_{parent->getEffectiveLevel()},
      level_{toUnderlying(LogLevel::MAX_LEVEL) | FLAG_INHERIT},
      parent_{parent},
      name_{LogName::canonicalize(name)},
      db_{parent->getDB()},
      nextSibling_{parent->firstChild_} {
  parent_->firstChild_ = this;
}

void LogCategory::admitMessage(const LogMessage& message, bool skipAbort) const {
  processMessageWalker(this, message);

  if (!isLogLevelFatal(message.getLevel())) {
    return;
  }
  // The process ends here whatever the handlers do: a failing flush is
  // reported, never allowed to turn a fatal message into an exception.
  size_t numHandlers = 0;
  try {
    numHandlers = db_->flushAllHandlers();
  } catch (const std::exception& ex) {
    numHandlers = 1;
    LoggerDB::internalWarning(
        "zelko/logging/LogCategory",
        __LINE__,
        "flushing log handlers for a fatal message failed: ",
        exceptionStr(ex));
  } catch (...) {
    numHandlers = 1;
  }
  if (numHandlers == 0) {
    std::string_view file = logging_detail::sv(message.getFileName());
    std::string line = logging_detail::concat(
        "FATAL:", file, ":", message.getLineNumber(), ": ", message.getMessage(), "\n");
    (void)writeFull(STDERR_FILENO, line.data(), line.size());
  }
  if (!skipAbort) {
    std::abort();
  }
}

const LogCategory* LogCategory::processMessageWalker(
    const LogCategory* category, const LogMessage& message) {
  while (category != nullptr) {
    category->processMessage(message);
    if (category->parent_ == nullptr) {
      return nullptr;
    }
    if (message.getLevel() < category->getPropagateLevelMessagesToParentRelaxed()) {
      return category->parent_;
    }
    category = category->parent_;
  }
  return nullptr;
}

void LogCategory::processMessage(const LogMessage& message) const {
  // Copy the list so handlers run without the lock: they may log, change the
  // configuration, or be dropped by a concurrent update while running.
  constexpr size_t kInline = 5;
  std::array<std::shared_ptr<LogHandler>, kInline> inlineHandlers;
  std::vector<std::shared_ptr<LogHandler>> heapHandlers;
  if (numHandlers_.load(std::memory_order_acquire) == 0) {
    return;
  }
  size_t count = 0;
  {
    auto locked = handlers_.rlock();
    count = locked->size();
    if (count <= kInline) {
      std::copy(locked->begin(), locked->end(), inlineHandlers.begin());
    } else {
      heapHandlers = *locked;
    }
  }
  auto* handlers = count <= kInline ? inlineHandlers.data() : heapHandlers.data();
  for (size_t i = 0; i < count; ++i) {
    try {
      handlers[i]->handleMessage(message, this);
    } catch (const std::exception& ex) {
      LoggerDB::internalWarning(
          "zelko/logging/LogCategory",
          129,
          "log handler for category \"",
          name_,
          "\" threw an error: ",
          exceptionStr(ex));
    }
  }
}

void LogCategory::addHandler(std::shared_ptr<LogHandler> handler) {
  auto locked = handlers_.wlock();
  locked->push_back(std::move(handler));
  numHandlers_.store(locked->size(), std::memory_order_release);
}

void LogCategory::clearHandlers() {
  std::vector<std::shared_ptr<LogHandler>> old;
  {
    auto locked = handlers_.wlock();
    old.swap(*locked);
    numHandlers_.store(0, std::memory_order_release);
  }
  // `old` dies here, outside the lock: handler destructors may block.
}

std::vector<std::shared_ptr<LogHandler>> LogCategory::getHandlers() const {
  return handlers_.copy();
}

void LogCategory::replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers) {
  {
    auto locked = handlers_.wlock();
    locked->swap(handlers);
    numHandlers_.store(locked->size(), std::memory_order_release);
  }
}

void LogCategory::updateHandlers(
    const std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>&
        handlerMap) {
  auto locked = handlers_.wlock();
  for (auto& h : *locked) {
    auto it = handlerMap.find(h);
    if (it != handlerMap.end()) {
      h = it->second;
    }
  }
}

void LogCategory::setLevel(LogLevel level, bool inherit) {
  db_->setLevel(this, level, inherit);
}

void LogCategory::setLevelLocked(LogLevel level, bool inherit) {
  if (level == LogLevel::UNINITIALIZED) {
    level = LogLevel::NONE;
  } else if (toUnderlying(level) > toUnderlying(LogLevel::MAX_LEVEL)) {
    level = LogLevel::MAX_LEVEL;
  }
  bool applyInherit = inherit && parent_ != nullptr;
  uint32_t word = toUnderlying(level) | (applyInherit ? FLAG_INHERIT : 0);
  uint32_t old = level_.exchange(word, std::memory_order_acq_rel);
  if (old == word) {
    return;
  }
  LogLevel newEffective = level;
  if (applyInherit) {
    newEffective = std::min(level, parent_->getEffectiveLevel());
  }
  updateEffectiveLevel(newEffective);
}

void LogCategory::updateEffectiveLevel(LogLevel newEffectiveLevel) {
  LogLevel old = effectiveLevel_.exchange(newEffectiveLevel, std::memory_order_acq_rel);
  if (old == newEffectiveLevel) {
    return;
  }
  for (auto* slot : xlogLevels_) {
    slot->store(newEffectiveLevel, std::memory_order_release);
  }
  for (LogCategory* child = firstChild_; child != nullptr; child = child->nextSibling_) {
    child->parentLevelUpdated(newEffectiveLevel);
  }
}

void LogCategory::parentLevelUpdated(LogLevel parentEffectiveLevel) {
  uint32_t word = level_.load(std::memory_order_acquire);
  if ((word & FLAG_INHERIT) == 0) {
    return;
  }
  auto own = static_cast<LogLevel>(word & ~FLAG_INHERIT);
  updateEffectiveLevel(std::min(own, parentEffectiveLevel));
}

void LogCategory::registerXlogLevel(std::atomic<LogLevel>* levelPtr) {
  xlogLevels_.push_back(levelPtr);
}

} // namespace zelko
