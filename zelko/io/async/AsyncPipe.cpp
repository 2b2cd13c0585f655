#include <zelko/io/async/AsyncPipe.h>

#include <cerrno>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/FileUtil.h>
#include <zelko/io/IOBuf.h>
#include <zelko/net/NetOps.h>

namespace zelko {

namespace {

// Unregisters the handler and hands the descriptor to the close callback, or closes it.
void releaseDescriptor(EventHandler& handler, NetworkSocket& fd, Function<void(NetworkSocket)>& closeCb) {
  handler.unregisterHandler();
  if (fd == NetworkSocket()) {
    return;
  }
  handler.changeHandlerFD(NetworkSocket());
  if (closeCb) {
    closeCb(fd);
  } else {
    netops::close(fd);
  }
  fd = NetworkSocket();
}

} // namespace

// ---- reader ----------------------------------------------------------------

AsyncPipeReader::~AsyncPipeReader() {
  close();
}

void AsyncPipeReader::setReadCB(AsyncReader::ReadCallback* callback) {
  if (callback == readCallback_) {
    return;
  }
  readCallback_ = callback;
  if (readCallback_ && !isHandlerRegistered()) {
    registerHandler(EventHandler::READ | EventHandler::PERSIST);
  } else if (!readCallback_ && isHandlerRegistered()) {
    unregisterHandler();
  }
}

void AsyncPipeReader::close() {
  releaseDescriptor(*this, fd_, closeCb_);
}

void AsyncPipeReader::failRead(const AsyncSocketException& ex) {
  VLOG(5) << "AsyncPipeReader(this=" << this << ", fd=" << fd_ << "): failed while reading: " << ex.what();
  auto* callback = readCallback_;
  readCallback_ = nullptr;
  if (callback) {
    callback->readErr(ex);
  }
  close();
}

void AsyncPipeReader::handlerReady(uint16_t events) noexcept {
  DestructorGuard dg(this);
  CHECK(events & EventHandler::READ);
  VLOG(5) << "AsyncPipeReader::handlerReady() this=" << this << ", fd=" << fd_;

  while (readCallback_) {
    bool movable = readCallback_->isBufferMovable();
    std::unique_ptr<IOBuf> ioBuf;
    void* buf = nullptr;
    size_t bufLen = 0;
    if (movable) {
      ioBuf = IOBuf::create(readCallback_->maxBufferSize());
      buf = ioBuf->writableData();
      bufLen = ioBuf->capacity();
    } else {
      readCallback_->getReadBuffer(&buf, &bufLen);
      if (buf == nullptr || bufLen == 0) {
        failRead(AsyncSocketException(AsyncSocketException::INVALID_STATE,
                                      "ReadCallback::getReadBuffer() returned empty buffer"));
        return;
      }
    }

    ssize_t bytesRead = readNoInt(fd_.toFd(), buf, bufLen);
    if (bytesRead > 0) {
      if (movable) {
        ioBuf->append(static_cast<size_t>(bytesRead));
        readCallback_->readBufferAvailable(std::move(ioBuf));
      } else {
        readCallback_->readDataAvailable(static_cast<size_t>(bytesRead));
      }
      if (static_cast<size_t>(bytesRead) < bufLen) {
        // A short read: the pipe is empty for now.
        return;
      }
    } else if (bytesRead == 0) {
      unregisterHandler();
      auto* callback = readCallback_;
      readCallback_ = nullptr;
      callback->readEOF();
      return;
    } else {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return;
      }
      failRead(AsyncSocketException(AsyncSocketException::INVALID_STATE, "read failed", err));
      return;
    }
  }
}

// ---- writer ----------------------------------------------------------------

AsyncPipeWriter::~AsyncPipeWriter() {
  closeNow();
}

void AsyncPipeWriter::releaseFd() {
  releaseDescriptor(*this, fd_, closeCb_);
}

void AsyncPipeWriter::write(std::unique_ptr<IOBuf> buf, AsyncWriter::WriteCallback* callback) {
  if (fd_ == NetworkSocket() || closeOnEmpty_) {
    if (callback) {
      callback->writeErr(0, AsyncSocketException(AsyncSocketException::NOT_OPEN, "attempt to write to closed pipe"));
    }
    return;
  }
  bool wasEmpty = queue_.empty();
  IOBufQueue iobq;
  iobq.append(std::move(buf), false);
  queue_.emplace_back(std::move(iobq), callback);
  if (wasEmpty) {
    handleWrite();
  } else {
    CHECK(!queue_.empty());
    CHECK(isHandlerRegistered());
  }
}

void AsyncPipeWriter::write(AsyncWriter::WriteCallback* callback, const void* buf, size_t bytes, WriteFlags) {
  write(IOBuf::wrapBuffer(buf, bytes), callback);
}

void AsyncPipeWriter::writev(AsyncWriter::WriteCallback*, const iovec*, size_t, WriteFlags) {
  throw std::runtime_error("writev is not supported. Please use writeChain.");
}

void AsyncPipeWriter::writeChain(AsyncWriter::WriteCallback* callback, std::unique_ptr<IOBuf>&& buf, WriteFlags) {
  write(std::move(buf), callback);
}

void AsyncPipeWriter::closeOnEmpty() {
  VLOG(5) << "close on empty";
  if (queue_.empty()) {
    closeNow();
  } else {
    closeOnEmpty_ = true;
    CHECK(isHandlerRegistered());
  }
}

void AsyncPipeWriter::closeNow() {
  VLOG(5) << "close now";
  if (!queue_.empty()) {
    failAllWrites(AsyncSocketException(AsyncSocketException::NOT_OPEN, "closed with pending writes"));
  }
  releaseFd();
}

void AsyncPipeWriter::failAllWrites(const AsyncSocketException& ex) {
  DestructorGuard dg(this);
  while (!queue_.empty()) {
    auto* callback = queue_.front().second;
    queue_.pop_front();
    if (callback) {
      callback->writeErr(0, ex);
    }
  }
}

void AsyncPipeWriter::handlerReady(uint16_t events) noexcept {
  CHECK(events & EventHandler::WRITE);
  handleWrite();
}

void AsyncPipeWriter::handleWrite() {
  DestructorGuard dg(this);
  while (!queue_.empty()) {
    auto& front = queue_.front();
    IOBufQueue& curQueue = front.first;
    const IOBuf* head = curQueue.front();
    CHECK(head->length());
    ssize_t rc = writeNoInt(fd_.toFd(), head->data(), head->length());
    if (rc < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        VLOG(5) << "write blocked";
        registerHandler(EventHandler::WRITE);
        return;
      }
      failAllWrites(AsyncSocketException(AsyncSocketException::INTERNAL_ERROR, "write failed", err));
      closeNow();
      return;
    }
    if (rc == 0) {
      registerHandler(EventHandler::WRITE);
      return;
    }
    curQueue.trimStart(static_cast<size_t>(rc));
    if (curQueue.empty()) {
      auto* callback = front.second;
      queue_.pop_front();
      if (callback) {
        callback->writeSuccess();
      }
    } else {
      VLOG(5) << "partial write blocked";
    }
  }
  if (closeOnEmpty_) {
    closeNow();
  } else {
    unregisterHandler();
  }
}

} // namespace zelko
