#include <zelko/logging/LogConfig.h>

#include <stdexcept>

namespace zelko {

LogHandlerConfig::LogHandlerConfig() = default;

LogHandlerConfig::LogHandlerConfig(StringPiece t) : type(std::string(logging_detail::sv(t))) {}

LogHandlerConfig::LogHandlerConfig(std::optional<StringPiece> t) {
  if (t) {
    type = std::string(logging_detail::sv(*t));
  }
}

LogHandlerConfig::LogHandlerConfig(StringPiece t, Options opts)
    : type(std::string(logging_detail::sv(t))), options(std::move(opts)) {}

LogHandlerConfig::LogHandlerConfig(std::optional<StringPiece> t, Options opts)
    : options(std::move(opts)) {
  if (t) {
    type = std::string(logging_detail::sv(*t));
  }
}

void LogHandlerConfig::update(const LogHandlerConfig& other) {
  for (const auto& [name, value] : other.options) {
    options[name] = value;
  }
}

bool LogHandlerConfig::operator==(const LogHandlerConfig& other) const {
  return type == other.type && options == other.options;
}

LogCategoryConfig::LogCategoryConfig(LogLevel l, bool inherit)
    : level(l), inheritParentLevel(inherit) {}

LogCategoryConfig::LogCategoryConfig(LogLevel l, bool inherit, std::vector<std::string> h)
    : level(l), inheritParentLevel(inherit), handlers(std::move(h)) {}

bool LogCategoryConfig::operator==(const LogCategoryConfig& other) const {
  return level == other.level && inheritParentLevel == other.inheritParentLevel &&
      propagateLevelMessagesToParent == other.propagateLevelMessagesToParent &&
      handlers == other.handlers;
}

void LogConfig::update(const LogConfig& other) {
  for (const auto& [name, handlerConfig] : other.handlerConfigs_) {
    if (handlerConfig.type) {
      auto [it, inserted] = handlerConfigs_.emplace(name, handlerConfig);
      if (!inserted) {
        it->second.type = handlerConfig.type;
        it->second.options = handlerConfig.options;
      }
      continue;
    }
    auto it = handlerConfigs_.find(name);
    if (it == handlerConfigs_.end()) {
      throw std::invalid_argument(
          "cannot update configuration for unknown log handler \"" + name + "\"");
    }
    it->second.update(handlerConfig);
  }
  for (const auto& [name, categoryConfig] : other.categoryConfigs_) {
    auto [it, inserted] = categoryConfigs_.emplace(name, categoryConfig);
    if (!inserted) {
      it->second.level = categoryConfig.level;
      it->second.inheritParentLevel = categoryConfig.inheritParentLevel;
      it->second.propagateLevelMessagesToParent =
          categoryConfig.propagateLevelMessagesToParent;
      if (categoryConfig.handlers) {
        it->second.handlers = categoryConfig.handlers;
      }
    }
  }
}

bool LogConfig::operator==(const LogConfig& other) const {
  return handlerConfigs_ == other.handlerConfigs_ && categoryConfigs_ == other.categoryConfigs_;
}

} // namespace zelko
