// The common code that turns an options map into a StandardLogHandler: each
// option goes to a writer factory and a formatter factory ("glog" or
// "custom", chosen by "formatter"); "level" and "sync_level" are read here.
// All option errors of one map are reported together in one exception.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogFormatter;
class LogHandler;
class LogWriter;

class StandardLogHandlerFactory {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  class OptionProcessor {
   public:
    virtual ~OptionProcessor() = default;
    // True when the option was recognised and consumed; throws when the name
    // is recognised but the value is not acceptable.
    virtual bool processOption(StringPiece name, StringPiece value) = 0;
  };

  class WriterFactory : public OptionProcessor {
   public:
    virtual std::shared_ptr<LogWriter> createWriter() = 0;
  };

  class FormatterFactory : public OptionProcessor {
   public:
    virtual std::shared_ptr<LogFormatter> createFormatter(
        const std::shared_ptr<LogWriter>& logWriter) = 0;
  };

  // Picks the formatter factory from "formatter" ("glog" by default, or
  // "custom"); std::invalid_argument "unknown log formatter type "<v>"".
  static std::shared_ptr<LogHandler> createHandler(
      StringPiece type, WriterFactory* writerFactory, const Options& options);
  // std::invalid_argument listing every option error, joined with ", ".
  static std::shared_ptr<LogHandler> createHandler(
      StringPiece type,
      WriterFactory* writerFactory,
      FormatterFactory* formatterFactory,
      const Options& options);

  StandardLogHandlerFactory() = delete;
};

} // namespace zelko
