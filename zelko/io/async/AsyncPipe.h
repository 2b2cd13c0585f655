// One end of a pipe (any non-blocking stream descriptor) with the reader or
// writer interface of the asynchronous transports, driven by readiness
// events of an event loop. Both are ended through destroy(), so a callback
// may destroy the object that called it.
//   auto reader = zelko::AsyncPipeReader::newReader(&evb, zelko::NetworkSocket(fds[0]));
//   reader->setReadCB(&sink);
//   auto writer = zelko::AsyncPipeWriter::newWriter(&evb, zelko::NetworkSocket(fds[1]));
//   writer->write(std::move(chain), &done);   // done->writeSuccess() once written
// Used on the loop's thread only.
#pragma once

#include <list>
#include <memory>
#include <utility>

#include <zelko/Function.h>
#include <zelko/io/IOBufQueue.h>
#include <zelko/io/async/AsyncTransport.h>
#include <zelko/io/async/DelayedDestruction.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/net/NetworkSocket.h>

namespace zelko {

class AsyncPipeReader : public EventHandler, public AsyncReader, public DelayedDestruction {
 public:
  using UniquePtr = std::unique_ptr<AsyncPipeReader, DelayedDestruction::Destructor>;

  // Takes ownership of `pipeFd`.
  AsyncPipeReader(EventBase* eventBase, NetworkSocket pipeFd)
      : EventHandler(eventBase, pipeFd), fd_(pipeFd) {}

  template <typename... Args>
  static UniquePtr newReader(Args&&... args) {
    return UniquePtr(new AsyncPipeReader(std::forward<Args>(args)...));
  }

  // A non-null callback starts reading; null stops it.
  void setReadCB(AsyncReader::ReadCallback* callback) override;
  AsyncReader::ReadCallback* getReadCallback() const override { return readCallback_; }

  // When set, the descriptor is handed to it instead of being closed.
  void setCloseCallback(Function<void(NetworkSocket)> closeCb) { closeCb_ = std::move(closeCb); }

  // Unregisters and releases the descriptor.
  void close();

 protected:
  ~AsyncPipeReader() override;

 private:
  void handlerReady(uint16_t events) noexcept override;
  void failRead(const AsyncSocketException& ex);

  NetworkSocket fd_;
  AsyncReader::ReadCallback* readCallback_{nullptr};
  Function<void(NetworkSocket)> closeCb_;
};

class AsyncPipeWriter : public EventHandler, public AsyncWriter, public DelayedDestruction {
 public:
  using UniquePtr = std::unique_ptr<AsyncPipeWriter, DelayedDestruction::Destructor>;

  // Takes ownership of `pipeFd`.
  AsyncPipeWriter(EventBase* eventBase, NetworkSocket pipeFd)
      : EventHandler(eventBase, pipeFd), fd_(pipeFd) {}

  template <typename... Args>
  static UniquePtr newWriter(Args&&... args) {
    return UniquePtr(new AsyncPipeWriter(std::forward<Args>(args)...));
  }

  // Queues the chain; writes it at once when nothing is pending. A closed
  // (or closing) writer fails it with "attempt to write to closed pipe".
  void write(std::unique_ptr<IOBuf> buf, AsyncWriter::WriteCallback* callback = nullptr);

  // Wraps the caller's memory without copying; it must stay valid until the
  // callback reports.
  void write(AsyncWriter::WriteCallback* callback, const void* buf, size_t bytes,
             WriteFlags flags = WriteFlags::NONE) override;
  // Always throws std::runtime_error: use writeChain.
  void writev(AsyncWriter::WriteCallback* callback, const iovec* vec, size_t count,
              WriteFlags flags = WriteFlags::NONE) override;
  void writeChain(AsyncWriter::WriteCallback* callback, std::unique_ptr<IOBuf>&& buf,
                  WriteFlags flags = WriteFlags::NONE) override;

  // Closes now when nothing is pending, else once the queue drains.
  void closeOnEmpty();
  // Fails pending writes and releases the descriptor.
  void closeNow();

  bool hasPendingWrites() const { return !queue_.empty(); }
  void setCloseCallback(Function<void(NetworkSocket)> closeCb) { closeCb_ = std::move(closeCb); }

 protected:
  ~AsyncPipeWriter() override;

 private:
  void handlerReady(uint16_t events) noexcept override;
  void handleWrite();
  void failAllWrites(const AsyncSocketException& ex);
  void releaseFd();

  NetworkSocket fd_;
  std::list<std::pair<IOBufQueue, AsyncWriter::WriteCallback*>> queue_;
  bool closeOnEmpty_{false};
  Function<void(NetworkSocket)> closeCb_;
};

} // namespace zelko
