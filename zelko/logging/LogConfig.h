// A whole logging configuration: named handler configurations and category
// configurations. LoggerDB applies it (updateConfig/resetConfig) and reports
// its state as one (getConfig).
//   zelko::LogConfig config;
//   config.getHandlerConfigs()["out"] = zelko::LogHandlerConfig("stream", {{"stream", "stderr"}});
//   config.getCategoryConfigs()["my.lib"] = zelko::LogCategoryConfig(zelko::LogLevel::DBG, false, {"out"});
//   zelko::LoggerDB::get().updateConfig(config);
#pragma once

#include <string>
#include <unordered_map>

#include <zelko/logging/LogCategoryConfig.h>
#include <zelko/logging/LogHandlerConfig.h>

namespace zelko {

class LogConfig {
 public:
  using HandlerConfigMap = std::unordered_map<std::string, LogHandlerConfig>;
  using CategoryConfigMap = std::unordered_map<std::string, LogCategoryConfig>;

  LogConfig() = default;
  LogConfig(HandlerConfigMap handlerConfigs, CategoryConfigMap categoryConfigs)
      : handlerConfigs_(std::move(handlerConfigs)),
        categoryConfigs_(std::move(categoryConfigs)) {}

  const HandlerConfigMap& getHandlerConfigs() const { return handlerConfigs_; }
  HandlerConfigMap& getHandlerConfigs() { return handlerConfigs_; }
  const CategoryConfigMap& getCategoryConfigs() const { return categoryConfigs_; }
  CategoryConfigMap& getCategoryConfigs() { return categoryConfigs_; }

  // Merges `other` over this configuration. Throws std::invalid_argument
  // "cannot update configuration for unknown log handler "<name>"" for a
  // type-less handler entry that names no handler here.
  void update(const LogConfig& other);

  bool operator==(const LogConfig& other) const;
  bool operator!=(const LogConfig& other) const { return !(*this == other); }

 private:
  HandlerConfigMap handlerConfigs_;
  CategoryConfigMap categoryConfigs_;
};

} // namespace zelko
