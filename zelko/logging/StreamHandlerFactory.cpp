#include <zelko/logging/StreamHandlerFactory.h>

#include <stdexcept>

#include <zelko/Conv.h>

#include <zelko/logging/AsyncFileWriter.h>
#include <zelko/logging/ImmediateFileWriter.h>
#include <zelko/logging/LogHandler.h>

namespace zelko {

using namespace std::string_view_literals;

bool FileWriterFactory::processOption(StringPiece nameIn, StringPiece valueIn) {
  std::string_view name = logging_detail::sv(nameIn);
  if (name == "async"sv) {
    async_ = zelko::to<bool>(valueIn);
    return true;
  }
  if (name == "max_buffer_size"sv) {
    auto size = zelko::to<uint64_t>(valueIn);
    if (size == 0) {
      throw std::invalid_argument("must be a positive integer");
    }
    maxBufferSize_ = size;
    return true;
  }
  return false;
}

std::shared_ptr<LogWriter> FileWriterFactory::createWriter(File file) {
  if (async_) {
    auto writer = std::make_shared<AsyncFileWriter>(std::move(file));
    if (maxBufferSize_) {
      writer->setMaxBufferSize(*maxBufferSize_);
    }
    return writer;
  }
  if (maxBufferSize_) {
    throw std::invalid_argument(
        "the \"max_buffer_size\" option is only valid for async file handlers");
  }
  return std::make_shared<ImmediateFileWriter>(std::move(file));
}

bool StreamHandlerFactory::WriterFactory::processOption(StringPiece name, StringPiece value) {
  if (logging_detail::sv(name) == "stream"sv) {
    stream_ = std::string(logging_detail::sv(value));
    return true;
  }
  return fileWriterFactory_.processOption(name, value);
}

std::shared_ptr<LogWriter> StreamHandlerFactory::WriterFactory::createWriter() {
  if (stream_.empty()) {
    throw std::invalid_argument("no stream name specified for stream handler");
  }
  // The standard streams are never owned: the writer must not close them.
  if (stream_ == "stderr") {
    return fileWriterFactory_.createWriter(File(2, false));
  }
  if (stream_ == "stdout") {
    return fileWriterFactory_.createWriter(File(1, false));
  }
  throw std::invalid_argument(
      "unknown stream \"" + stream_ + "\": expected one of stdout or stderr");
}

std::shared_ptr<LogHandler> StreamHandlerFactory::createHandler(const Options& options) {
  WriterFactory writerFactory;
  return StandardLogHandlerFactory::createHandler(getType(), &writerFactory, options);
}

} // namespace zelko
