#include <zelko/logging/StandardLogHandlerFactory.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include <zelko/Conv.h>

#include <zelko/logging/CustomLogFormatter.h>
#include <zelko/logging/GlogStyleFormatter.h>
#include <zelko/logging/LogLevel.h>
#include <zelko/logging/LogWriter.h>
#include <zelko/logging/StandardLogHandler.h>

namespace zelko {

using namespace std::string_view_literals;

namespace {

class GlogFormatterFactory : public StandardLogHandlerFactory::FormatterFactory {
 public:
  bool processOption(StringPiece name, StringPiece value) override {
    if (logging_detail::sv(name) != "log_thread_name"sv) {
      return false;
    }
    auto parsed = zelko::tryTo<bool>(value);
    if (!parsed.hasValue()) {
      throw std::invalid_argument(
          "unknown log_thread_name type \"" + std::string(logging_detail::sv(value)) +
          "\". Needs to be true/false or 1/0");
    }
    logThreadName_ = *parsed;
    return true;
  }

  std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>&) override {
    return std::make_shared<GlogStyleFormatter>(logThreadName_);
  }

 private:
  bool logThreadName_{false};
};

class CustomLogFormatterFactory : public StandardLogHandlerFactory::FormatterFactory {
 public:
  enum Colored { ALWAYS, AUTO, NEVER };

  bool processOption(StringPiece nameIn, StringPiece valueIn) override {
    std::string_view name = logging_detail::sv(nameIn);
    std::string_view value = logging_detail::sv(valueIn);
    if (name == "colored"sv) {
      if (value == "always"sv) {
        colored_ = ALWAYS;
      } else if (value == "auto"sv) {
        colored_ = AUTO;
      } else if (value == "never"sv) {
        colored_ = NEVER;
      } else {
        throw std::invalid_argument(
            "unknown colored type \"" + std::string(value) +
            "\". Needs to be always/never/auto");
      }
      return true;
    }
    if (name == "log_format"sv) {
      format_ = std::string(value);
      return true;
    }
    return false;
  }

  std::shared_ptr<LogFormatter> createFormatter(
      const std::shared_ptr<LogWriter>& logWriter) override {
    bool colored = colored_ == ALWAYS || (colored_ == AUTO && logWriter->ttyOutput());
    return std::make_shared<CustomLogFormatter>(format_, colored);
  }

 private:
  std::string format_;
  Colored colored_{NEVER};
};

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += errors[i];
  }
  return out;
}

} // namespace

std::shared_ptr<LogHandler> StandardLogHandlerFactory::createHandler(
    StringPiece type, WriterFactory* writerFactory, const Options& options) {
  std::unique_ptr<FormatterFactory> formatterFactory;
  auto it = options.find("formatter");
  if (it == options.end() || it->second == "glog") {
    formatterFactory = std::make_unique<GlogFormatterFactory>();
  } else if (it->second == "custom") {
    formatterFactory = std::make_unique<CustomLogFormatterFactory>();
  } else {
    throw std::invalid_argument("unknown log formatter type \"" + it->second + "\"");
  }
  return createHandler(type, writerFactory, formatterFactory.get(), options);
}

std::shared_ptr<LogHandler> StandardLogHandlerFactory::createHandler(
    StringPiece type,
    WriterFactory* writerFactory,
    FormatterFactory* formatterFactory,
    const Options& options) {
  std::vector<std::string> errors;
  std::optional<LogLevel> level;
  std::optional<LogLevel> syncLevel;

  for (const auto& [name, value] : options) {
    bool handled = false;
    try {
      bool byFormatter = formatterFactory->processOption(name, value);
      bool byWriter = writerFactory->processOption(name, value);
      handled = byFormatter || byWriter || name == "formatter";
    } catch (const std::exception& ex) {
      errors.push_back("error processing option \"" + name + "\": " + ex.what());
      continue;
    }

    if (name == "level" || name == "sync_level") {
      try {
        LogLevel parsed = stringToLogLevel(value);
        (name == "level" ? level : syncLevel) = parsed;
      } catch (const std::exception& ex) {
        errors.push_back("unable to parse value for option \"" + name + "\": " + ex.what());
      }
      continue;
    }
    if (!handled) {
      errors.push_back("unknown option \"" + name + "\"");
    }
  }

  if (!errors.empty()) {
    throw std::invalid_argument(joinErrors(errors));
  }

  std::shared_ptr<LogWriter> writer = writerFactory->createWriter();
  std::shared_ptr<LogFormatter> formatter = formatterFactory->createFormatter(writer);
  LogHandlerConfig config(type, options);
  auto handler = std::make_shared<StandardLogHandler>(
      std::move(config),
      std::move(formatter),
      std::move(writer),
      syncLevel.value_or(LogLevel::MAX_LEVEL));
  if (level) {
    handler->setLevel(*level);
  }
  return handler;
}

} // namespace zelko
