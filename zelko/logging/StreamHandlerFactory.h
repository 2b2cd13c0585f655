// The handler factory for type "stream": a standard handler writing to
// standard output or standard error ("stream": "stdout" | "stderr"),
// asynchronously unless "async" is false.
//   {"type": "stream", "options": {"stream": "stderr", "async": "false"}}
#pragma once

#include <string>

#include <zelko/logging/FileWriterFactory.h>
#include <zelko/logging/LogHandlerFactory.h>
#include <zelko/logging/StandardLogHandlerFactory.h>

namespace zelko {

class StreamHandlerFactory : public LogHandlerFactory {
 public:
  class WriterFactory : public StandardLogHandlerFactory::WriterFactory {
   public:
    bool processOption(StringPiece name, StringPiece value) override;
    std::shared_ptr<LogWriter> createWriter() override;

   private:
    std::string stream_;
    FileWriterFactory fileWriterFactory_;
  };

  StringPiece getType() const override { return StringPiece("stream"); }
  std::shared_ptr<LogHandler> createHandler(const Options& options) override;
};

} // namespace zelko
