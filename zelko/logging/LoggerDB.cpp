#include <zelko/logging/LoggerDB.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/logging/Init.h>
#include <zelko/logging/LogHandler.h>
#include <zelko/logging/LogHandlerFactory.h>

namespace zelko {

std::atomic<LoggerDB::InternalWarningHandler> LoggerDB::warningHandler_{nullptr};

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

} // namespace

LoggerDB& LoggerDB::get() {
  // Built once, never destroyed: log statements may run during static
  // destruction. Handlers are released by an at-exit action instead.
  static LoggerDB* const db = [] {
    auto fresh = std::make_unique<LoggerDB>();
    initializeLoggerDB(*fresh);
    LoggerDB* raw = fresh.release();
    std::atexit([] {
      try {
        LoggerDB::get().cleanupHandlers();
      } catch (...) {
        std::terminate();
      }
    });
    return raw;
  }();
  return *db;
}

LoggerDB::HandlerInfo::HandlerInfo() = default;
LoggerDB::HandlerInfo::~HandlerInfo() = default;

LoggerDB::LoggerDB() {
  auto root = std::make_unique<LogCategory>(this);
  LogCategory* rootPtr = root.get();
  {
    auto categories = categoriesByName_.wlock();
    StringPiece key(rootPtr->getName().data(), rootPtr->getName().size());
    categories->emplace(key, std::move(root));
    rootPtr->setLevelLocked(LogLevel::INFO, false);
  }
}

LoggerDB::LoggerDB(TestConstructorArg) : LoggerDB() {}

LoggerDB::~LoggerDB() = default;

LogCategory* LoggerDB::getCategory(StringPiece name) {
  auto categories = categoriesByName_.wlock();
  return getOrCreateCategoryLocked(*categories, name);
}

LogCategory* LoggerDB::getCategoryOrNull(StringPiece name) {
  auto categories = categoriesByName_.rlock();
  auto it = categories->find(name);
  return it == categories->end() ? nullptr : it->second.get();
}

void LoggerDB::setLevel(StringPiece name, LogLevel level, bool inherit) {
  auto categories = categoriesByName_.wlock();
  getOrCreateCategoryLocked(*categories, name)->setLevelLocked(level, inherit);
}

void LoggerDB::setLevel(LogCategory* category, LogLevel level, bool inherit) {
  auto categories = categoriesByName_.wlock();
  category->setLevelLocked(level, inherit);
}

LogCategory* LoggerDB::getOrCreateCategoryLocked(CategoryMap& map, StringPiece name) {
  auto it = map.find(name);
  if (it != map.end()) {
    return it->second.get();
  }
  StringPiece parentName = LogName::getParent(name);
  LogCategory* parent = getOrCreateCategoryLocked(map, parentName);
  return createCategoryLocked(map, name, parent);
}

LogCategory* LoggerDB::createCategoryLocked(
    CategoryMap& map, StringPiece name, LogCategory* parent) {
  auto category = std::make_unique<LogCategory>(name, parent);
  LogCategory* raw = category.get();
  StringPiece key(raw->getName().data(), raw->getName().size());
  map.emplace(key, std::move(category));
  return raw;
}

LogLevel LoggerDB::xlogInit(
    StringPiece categoryName,
    std::atomic<LogLevel>* xlogCategoryLevel,
    LogCategory** xlogCategory) {
  auto categories = categoriesByName_.wlock();
  if (xlogCategory != nullptr && *xlogCategory != nullptr) {
    return (*xlogCategory)->getEffectiveLevel();
  }
  LogCategory* category = getOrCreateCategoryLocked(*categories, categoryName);
  if (xlogCategory != nullptr) {
    *xlogCategory = category;
  }
  LogLevel level = category->getEffectiveLevel();
  xlogCategoryLevel->store(level, std::memory_order_release);
  category->registerXlogLevel(xlogCategoryLevel);
  return level;
}

LogCategory* LoggerDB::xlogInitCategory(
    StringPiece categoryName, LogCategory** xlogCategory, std::atomic<bool>* isInitialized) {
  auto categories = categoriesByName_.wlock();
  if (isInitialized->load(std::memory_order_acquire)) {
    return *xlogCategory;
  }
  LogCategory* category = getOrCreateCategoryLocked(*categories, categoryName);
  *xlogCategory = category;
  isInitialized->store(true, std::memory_order_release);
  return category;
}

size_t LoggerDB::flushAllHandlers() {
  std::set<std::shared_ptr<LogHandler>> handlers;
  {
    auto categories = categoriesByName_.rlock();
    for (const auto& entry : *categories) {
      for (auto& h : entry.second->getHandlers()) {
        handlers.insert(std::move(h));
      }
    }
  }
  // Every handler gets its flush even when an earlier one fails: on the fatal
  // path this is the last chance for their buffered output.
  std::exception_ptr firstError;
  for (const auto& h : handlers) {
    try {
      h->flush();
    } catch (...) {
      if (!firstError) {
        firstError = std::current_exception();
      }
    }
  }
  if (firstError) {
    std::rethrow_exception(firstError);
  }
  return handlers.size();
}

void LoggerDB::addContextCallback(ContextCallback callback) {
  contextCallbacks_.addCallback(std::move(callback));
}

std::string LoggerDB::getContextString() const {
  return contextCallbacks_.getContextString();
}

LoggerDB::ContextCallbackList::~ContextCallbackList() {
  delete callbackBlock_.load(std::memory_order_acquire);
}

void LoggerDB::ContextCallbackList::addCallback(ContextCallback callback) {
  std::lock_guard lock(appendMutex_);
  Block* block = callbackBlock_.load(std::memory_order_relaxed);
  if (block == nullptr) {
    block = new Block();
    callbackBlock_.store(block, std::memory_order_release);
  }
  ContextCallback local = std::move(callback);
  ContextCallback* end = block->end.load(std::memory_order_relaxed);
  if (end == block->slots + kMaxCallbacks) {
    throw std::length_error("Exceeding limit for the number of pushed context callbacks.");
  }
  *end = std::move(local);
  block->end.store(end + 1, std::memory_order_release);
}

std::string LoggerDB::ContextCallbackList::getContextString() const {
  const Block* block = callbackBlock_.load(std::memory_order_acquire);
  if (block == nullptr) {
    return std::string();
  }
  std::string result;
  const ContextCallback* end = block->end.load(std::memory_order_acquire);
  for (const ContextCallback* slot = block->slots; slot != end; ++slot) {
    try {
      std::string text = (*slot)();
      if (!text.empty()) {
        result.push_back(' ');
        result.append(text);
      }
    } catch (const std::exception& ex) {
      result.append("[error:");
      result.append(exceptionStr(ex));
      result.push_back(']');
    }
  }
  return result;
}

void LoggerDB::internalWarningImpl(StringPiece file, int lineNumber, std::string&& msg) noexcept {
  InternalWarningHandler handler = warningHandler_.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(file, lineNumber, std::move(msg));
  } else {
    defaultInternalWarningImpl(file, lineNumber, std::move(msg));
  }
}

void LoggerDB::defaultInternalWarningImpl(StringPiece, int, std::string&&) noexcept {}

void LoggerDB::setInternalWarningHandler(InternalWarningHandler handler) {
  warningHandler_.exchange(handler, std::memory_order_acq_rel);
}

// ---- configuration ------------------------------------------------------

void LoggerDB::registerHandlerFactory(
    std::unique_ptr<LogHandlerFactory> factory, bool replaceExisting) {
  std::string type(logging_detail::sv(factory->getType()));
  auto handlerInfo = handlerInfo_.wlock();
  if (replaceExisting) {
    handlerInfo->factories[type] = std::move(factory);
    return;
  }
  auto [it, inserted] = handlerInfo->factories.emplace(type, std::move(factory));
  if (!inserted) {
    // The rejected factory was moved into a node that emplace has destroyed.
    throw std::range_error(
        "a LogHandlerFactory for the type " + quoted(type) + " already exists");
  }
}

void LoggerDB::unregisterHandlerFactory(StringPiece type) {
  auto erased = handlerInfo_.wlock()->factories.erase(std::string(logging_detail::sv(type)));
  if (erased == 0) {
    throw std::range_error(
        "no LogHandlerFactory for type " + quoted(logging_detail::sv(type)) + " found");
  }
}

void LoggerDB::startConfigUpdate(
    const LockedHandlerInfo& handlerInfo,
    const LogConfig& config,
    NamedHandlerMap& namedHandlers,
    HandlerReplacements& replacements) {
  for (const auto& [name, weak] : handlerInfo->handlers) {
    if (auto handler = weak.lock()) {
      namedHandlers.emplace(name, std::move(handler));
    }
  }

  for (const auto& [name, entry] : config.getHandlerConfigs()) {
    std::shared_ptr<LogHandler> existing;
    if (auto it = namedHandlers.find(name); it != namedHandlers.end()) {
      existing = it->second;
    }

    const LogHandlerConfig* handlerConfig = &entry;
    LogHandlerConfig merged;
    if (!entry.type) {
      if (!existing) {
        throw std::invalid_argument("cannot update unknown log handler " + quoted(name));
      }
      merged = existing->getConfig();
      if (!merged.type) {
        throw std::invalid_argument(
            "existing log handler " + quoted(name) + " is missing type information");
      }
      merged.update(entry);
      handlerConfig = &merged;
    }

    auto factoryIt = handlerInfo->factories.find(*handlerConfig->type);
    if (factoryIt == handlerInfo->factories.end()) {
      throw std::invalid_argument("unknown log handler type " + quoted(*handlerConfig->type));
    }

    std::shared_ptr<LogHandler> handler;
    try {
      if (existing) {
        handler = factoryIt->second->updateHandler(existing, handlerConfig->options);
        if (handler != existing) {
          replacements[existing] = handler;
        }
      } else {
        handler = factoryIt->second->createHandler(handlerConfig->options);
      }
    } catch (const std::exception& ex) {
      throw std::invalid_argument(
          std::string("error ") + (existing ? "updating" : "creating") + " log handler " +
          quoted(name) + ": " + exceptionStr(ex).toStdString());
    }

    // The name table itself changes only in finishConfigUpdate: a later
    // failure must not leave a name pointing at a replacement that is then
    // released while categories keep using the handler it replaced.
    namedHandlers[name] = std::move(handler);
  }

  for (const auto& [categoryName, categoryConfig] : config.getCategoryConfigs()) {
    if (!categoryConfig.handlers) {
      continue;
    }
    for (const auto& handlerName : *categoryConfig.handlers) {
      if (namedHandlers.find(handlerName) == namedHandlers.end()) {
        throw std::invalid_argument(
            "unknown log handler " + quoted(handlerName) + " configured for log category " +
            quoted(categoryName));
      }
    }
  }
}

void LoggerDB::finishConfigUpdate(
    const LockedHandlerInfo& handlerInfo,
    NamedHandlerMap& namedHandlers,
    HandlerReplacements& replacements) {
  std::unordered_map<std::string, std::weak_ptr<LogHandler>> newHandlers;
  for (const auto& [name, handler] : namedHandlers) {
    newHandlers.emplace(name, handler);
  }
  namedHandlers.clear();
  replacements.clear();

  handlerInfo->handlers.clear();
  for (auto it = newHandlers.begin(); it != newHandlers.end();) {
    if (it->second.expired()) {
      it = newHandlers.erase(it);
    } else {
      ++it;
    }
  }
  handlerInfo->handlers.swap(newHandlers);
}

std::vector<std::shared_ptr<LogHandler>> LoggerDB::buildCategoryHandlerList(
    const NamedHandlerMap& namedHandlers,
    StringPiece categoryName,
    const std::vector<std::string>& handlerNames) {
  std::vector<std::shared_ptr<LogHandler>> result;
  result.reserve(handlerNames.size());
  for (const auto& name : handlerNames) {
    auto it = namedHandlers.find(name);
    if (it == namedHandlers.end()) {
      throw std::invalid_argument(
          "bug: unknown log handler " + quoted(name) + " configured for log category " +
          quoted(logging_detail::sv(categoryName)));
    }
    result.push_back(it->second);
  }
  return result;
}

void LoggerDB::updateConfig(const LogConfig& config) {
  auto handlerInfo = handlerInfo_.wlock();
  NamedHandlerMap namedHandlers;
  HandlerReplacements replacements;
  startConfigUpdate(handlerInfo, config, namedHandlers, replacements);

  if (!replacements.empty()) {
    auto categories = categoriesByName_.rlock();
    for (const auto& entry : *categories) {
      entry.second->updateHandlers(replacements);
    }
  }

  auto categories = categoriesByName_.wlock();
  for (const auto& [name, categoryConfig] : config.getCategoryConfigs()) {
    StringPiece categoryName(name.data(), name.size());
    LogCategory* category = getOrCreateCategoryLocked(*categories, categoryName);
    if (categoryConfig.handlers) {
      category->replaceHandlers(
          buildCategoryHandlerList(namedHandlers, categoryName, *categoryConfig.handlers));
    }
    category->setLevelLocked(categoryConfig.level, categoryConfig.inheritParentLevel);
    category->setPropagateLevelMessagesToParent(categoryConfig.propagateLevelMessagesToParent);
  }
  finishConfigUpdate(handlerInfo, namedHandlers, replacements);
}

void LoggerDB::resetConfig(const LogConfig& config) {
  auto handlerInfo = handlerInfo_.wlock();
  NamedHandlerMap namedHandlers;
  HandlerReplacements replacements;
  startConfigUpdate(handlerInfo, config, namedHandlers, replacements);

  {
    auto categories = categoriesByName_.wlock();
    getOrCreateCategoryLocked(*categories, StringPiece());
    for (const auto& entry : config.getCategoryConfigs()) {
      getOrCreateCategoryLocked(
          *categories, StringPiece(entry.first.data(), entry.first.size()));
    }
  }

  {
    // Shared is enough: every other level setter needs the table
    // exclusively, and configuration changes are serialised by handlerInfo.
    auto categories = categoriesByName_.rlock();
    const auto& categoryConfigs = config.getCategoryConfigs();
    for (const auto& entry : *categories) {
      LogCategory* category = entry.second.get();
      auto it = categoryConfigs.find(category->getName());
      if (it != categoryConfigs.end()) {
        const auto& cc = it->second;
        category->setLevelLocked(cc.level, cc.inheritParentLevel);
        if (cc.handlers) {
          category->replaceHandlers(buildCategoryHandlerList(
              namedHandlers, StringPiece(it->first.data(), it->first.size()), *cc.handlers));
        } else {
          category->replaceHandlers({});
        }
      } else {
        category->clearHandlers();
        if (category->getParent() == nullptr) {
          category->setLevelLocked(LogLevel::INFO, false);
        } else {
          category->setLevelLocked(LogLevel::MAX_LEVEL, true);
        }
      }
    }
  }

  finishConfigUpdate(handlerInfo, namedHandlers, replacements);
}

LogConfig LoggerDB::getConfig() const {
  return getConfigImpl(false);
}

LogConfig LoggerDB::getFullConfig() const {
  return getConfigImpl(true);
}

LogConfig LoggerDB::getConfigImpl(bool includeAllCategories) const {
  LogConfig::HandlerConfigMap handlerConfigs;
  LogConfig::CategoryConfigMap categoryConfigs;
  std::unordered_map<std::shared_ptr<LogHandler>, std::string> handlerNames;
  size_t anonymousCounter = 1;

  auto handlerInfo = handlerInfo_.rlock();
  for (const auto& [name, weak] : handlerInfo->handlers) {
    auto handler = weak.lock();
    if (!handler) {
      continue;
    }
    handlerNames.emplace(handler, name);
    handlerConfigs.emplace(name, handler->getConfig());
  }

  auto categories = categoriesByName_.rlock();
  for (const auto& entry : *categories) {
    const LogCategory* category = entry.second.get();
    uint32_t levelWord = category->getLevelInfo();
    auto handlers = category->getHandlers();
    if (!includeAllCategories && handlers.empty() && levelWord == 0xffffffffu) {
      continue;
    }
    std::vector<std::string> names;
    names.reserve(handlers.size());
    for (const auto& handler : handlers) {
      auto it = handlerNames.find(handler);
      if (it != handlerNames.end()) {
        names.push_back(it->second);
        continue;
      }
      std::string name;
      do {
        name = "anonymousHandler" + std::to_string(anonymousCounter++);
      } while (handlerInfo->handlers.count(name) != 0);
      handlerNames.emplace(handler, name);
      handlerConfigs.emplace(name, handler->getConfig());
      names.push_back(std::move(name));
    }
    LogCategoryConfig cc(
        static_cast<LogLevel>(levelWord & 0x7fffffffu),
        (levelWord & 0x80000000u) != 0,
        std::move(names));
    cc.propagateLevelMessagesToParent = category->getPropagateLevelMessagesToParentRelaxed();
    categoryConfigs.emplace(category->getName(), std::move(cc));
  }
  return LogConfig(std::move(handlerConfigs), std::move(categoryConfigs));
}

void LoggerDB::cleanupHandlers() {
  std::vector<LogCategory*> categories;
  {
    auto locked = categoriesByName_.wlock();
    categories.reserve(locked->size());
    for (const auto& entry : *locked) {
      categories.push_back(entry.second.get());
    }
  }
  std::unordered_map<std::string, std::unique_ptr<LogHandlerFactory>> factories;
  std::unordered_map<std::string, std::weak_ptr<LogHandler>> handlers;
  {
    auto handlerInfo = handlerInfo_.wlock();
    factories.swap(handlerInfo->factories);
    handlers.swap(handlerInfo->handlers);
  }
  for (auto* category : categories) {
    category->clearHandlers();
  }
  handlers.clear();
  factories.clear();
}

} // namespace zelko
