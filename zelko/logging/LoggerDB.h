// The registry of the logging framework: owns the tree of log categories, the
// handler factories, the table of named handlers and the context callbacks.
// The process-wide instance starts with a glog-style handler on standard
// error attached to the root at INFO:
//   auto* cat = zelko::LoggerDB::get().getCategory("my.component");
//   zelko::LoggerDB::get().setLevel("my.component", zelko::LogLevel::DBG);
//   zelko::LoggerDB::get().updateConfig(config);   // see LogConfig.h
//
// Emitting a message by hand (log-statement macros wrap exactly this):
//   zelko::LogCategory* cat = zelko::LoggerDB::get().getCategory("my.component");
//   if (cat->logCheck(zelko::LogLevel::WARN)) {
//     zelko::LogMessage msg(cat, zelko::LogLevel::WARN, __FILE__, __LINE__, __func__, text);
//     cat->admitMessage(msg);
//   }
#pragma once

#include <atomic>
#include <zelko/Function.h>
#include <zelko/Synchronized.h>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LogConfig.h>
#include <zelko/logging/LogLevel.h>
#include <zelko/logging/LogName.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogHandler;
class LogHandlerFactory;

class LoggerDB {
 public:
  enum TestConstructorArg { TESTING };

  // The process-wide database, created and set up on first use; never destroyed.
  static LoggerDB& get();

  LoggerDB();
  explicit LoggerDB(TestConstructorArg);
  ~LoggerDB();
  LoggerDB(const LoggerDB&) = delete;
  LoggerDB& operator=(const LoggerDB&) = delete;

  // The named category, created with its missing ancestors; never null.
  LogCategory* getCategory(StringPiece name);
  // The named category or null; creates nothing.
  LogCategory* getCategoryOrNull(StringPiece name);

  void setLevel(StringPiece name, LogLevel level, bool inherit = true);
  void setLevel(LogCategory* category, LogLevel level, bool inherit = true);

  // Merges the configuration into the current state; std::invalid_argument
  // on configuration errors, before any category changes.
  void updateConfig(const LogConfig& config);
  // Makes the configuration the whole state: unmentioned categories go back
  // to their defaults and lose their handlers.
  void resetConfig(const LogConfig& config);
  // Handlers with a live name or in use, and categories not at their defaults.
  LogConfig getConfig() const;
  // The same with every category.
  LogConfig getFullConfig() const;

  // std::range_error when the type is taken and replaceExisting is false.
  void registerHandlerFactory(
      std::unique_ptr<LogHandlerFactory> factory, bool replaceExisting = false);
  // std::range_error when no factory serves the type.
  void unregisterHandlerFactory(StringPiece type);
  // Detaches every handler and destroys all factories (process exit).
  void cleanupHandlers();

  // Flushes every distinct handler attached to any category; returns how many.
  // A handler whose flush throws does not keep the others from being flushed;
  // the first exception is rethrown once all have been tried.
  size_t flushAllHandlers();

  // First-use registration of a log statement's cached level slot.
  LogLevel xlogInit(
      StringPiece categoryName,
      std::atomic<LogLevel>* xlogCategoryLevel,
      LogCategory** xlogCategory);
  LogCategory* xlogInitCategory(
      StringPiece categoryName, LogCategory** xlogCategory, std::atomic<bool>* isInitialized);

  using ContextCallback = Function<std::string()>;
  // At most 16 callbacks; the 17th throws std::length_error.
  void addContextCallback(ContextCallback callback);
  // " text1 text2" from the callbacks, or empty.
  std::string getContextString() const;

  using InternalWarningHandler = void (*)(StringPiece file, int lineNumber, std::string&&);
  // Reports a problem met while logging; discarded unless a handler is installed.
  template <typename... Args>
  static void internalWarning(StringPiece file, int lineNumber, const Args&... args) noexcept {
    try {
      internalWarningImpl(file, lineNumber, logging_detail::concat(args...));
    } catch (...) {
      // A warning that cannot even be built is dropped: logging must not fail.
    }
  }
  static void internalWarningImpl(StringPiece file, int lineNumber, std::string&& msg) noexcept;
  static void defaultInternalWarningImpl(
      StringPiece file, int lineNumber, std::string&& msg) noexcept;
  // Null restores the default (discarding) handler.
  static void setInternalWarningHandler(InternalWarningHandler handler);

  class ContextCallbackList {
   public:
    ContextCallbackList() = default;
    ~ContextCallbackList();
    ContextCallbackList(const ContextCallbackList&) = delete;
    ContextCallbackList& operator=(const ContextCallbackList&) = delete;

    void addCallback(ContextCallback callback);
    std::string getContextString() const;

   private:
    static constexpr size_t kMaxCallbacks = 16;
    struct Block {
      ContextCallback slots[kMaxCallbacks];
      std::atomic<ContextCallback*> end{slots};
    };
    std::atomic<Block*> callbackBlock_{nullptr};
    std::mutex appendMutex_;
  };

 private:
  using CategoryMap = std::unordered_map<
      StringPiece,
      std::unique_ptr<LogCategory>,
      LogName::Hash,
      LogName::Equals>;
  using NamedHandlerMap = std::unordered_map<std::string, std::shared_ptr<LogHandler>>;
  using HandlerReplacements =
      std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>;

  struct HandlerInfo {
    HandlerInfo();
    ~HandlerInfo();
    std::unordered_map<std::string, std::unique_ptr<LogHandlerFactory>> factories;
    std::unordered_map<std::string, std::weak_ptr<LogHandler>> handlers;
  };

  LogCategory* getOrCreateCategoryLocked(CategoryMap& map, StringPiece name);
  LogCategory* createCategoryLocked(CategoryMap& map, StringPiece name, LogCategory* parent);

  using LockedHandlerInfo = Synchronized<HandlerInfo, SharedMutex>::WLockedPtr;

  void startConfigUpdate(
      const LockedHandlerInfo& handlerInfo,
      const LogConfig& config,
      NamedHandlerMap& namedHandlers,
      HandlerReplacements& replacements);
  void finishConfigUpdate(
      const LockedHandlerInfo& handlerInfo,
      NamedHandlerMap& namedHandlers,
      HandlerReplacements& replacements);
  std::vector<std::shared_ptr<LogHandler>> buildCategoryHandlerList(
      const NamedHandlerMap& namedHandlers,
      StringPiece categoryName,
      const std::vector<std::string>& handlerNames);
  LogConfig getConfigImpl(bool includeAllCategories) const;

  // Lock order: handlerInfo_ before categoriesByName_.
  // The category table's lock also guards every category's level, effective
  // level, children and xlog slots.
  Synchronized<CategoryMap, SharedMutex> categoriesByName_;
  // Held exclusively for the whole of a configuration change.
  Synchronized<HandlerInfo, SharedMutex> handlerInfo_;
  ContextCallbackList contextCallbacks_;

  static std::atomic<InternalWarningHandler> warningHandler_;
};

} // namespace zelko
