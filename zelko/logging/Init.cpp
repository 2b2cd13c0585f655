#include <zelko/logging/Init.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <zelko/logging/LogConfig.h>
#include <zelko/logging/LogConfigParser.h>
#include <zelko/logging/LoggerDB.h>
#include <zelko/logging/StreamHandlerFactory.h>

namespace zelko {

__attribute__((weak)) void initializeLoggerDB(LoggerDB& db) {
  db.registerHandlerFactory(std::make_unique<StreamHandlerFactory>(), false);

  LogHandlerConfig handlerConfig(
      StringPiece("stream"), LogHandlerConfig::Options{{"stream", "stderr"}, {"async", "false"}});
  LogCategoryConfig rootConfig(LogLevel::INFO, false, {"default"});
  LogConfig config(
      LogConfig::HandlerConfigMap{{"default", std::move(handlerConfig)}},
      LogConfig::CategoryConfigMap{{"", std::move(rootConfig)}});
  db.updateConfig(config);
}

__attribute__((weak)) const char* getBaseLoggingConfig() {
  return nullptr;
}

void initLogging(std::vector<std::string> const& configTexts) {
  char const* base = getBaseLoggingConfig();
  std::optional<LogConfig> config;
  if (base != nullptr) {
    config = parseLogConfig(base);
  }
  for (auto const& text : configTexts) {
    if (text.empty()) {
      continue;
    }
    if (config) {
      config->update(parseLogConfig(text));
    } else {
      config = parseLogConfig(text);
    }
  }
  if (!config) {
    return;
  }
  LoggerDB::get().updateConfig(*config);
}

void initLogging(StringPiece configText) {
  initLogging(std::vector<std::string>{std::string(configText.data(), configText.size())});
}

void initLoggingOrDie(std::vector<std::string> const& configTexts) {
  try {
    initLogging(configTexts);
  } catch (std::exception const& ex) {
    std::fprintf(stderr, "error parsing logging configuration: %s\n", ex.what());
    std::exit(1);
  }
}

void initLoggingOrDie(StringPiece configText) {
  initLoggingOrDie(std::vector<std::string>{std::string(configText.data(), configText.size())});
}

} // namespace zelko
