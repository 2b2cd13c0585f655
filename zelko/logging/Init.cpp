#include <zelko/logging/Init.h>

#include <zelko/logging/LogConfig.h>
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

} // namespace zelko
