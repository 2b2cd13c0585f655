#include <zelko/logging/AsyncLogWriter.h>

#include <limits>

#include <zelko/ThreadName.h>
#include <zelko/logging/LoggerDB.h>
#include <zelko/AtFork.h>

namespace zelko {

AsyncLogWriter::DiscardCallback AsyncLogWriter::discardCallback_ = nullptr;

AsyncLogWriter::AsyncLogWriter() {
  AtFork::registerHandler(
      this,
      [this] { return preFork(); },
      [this] { postForkParent(); },
      [this] { postForkChild(); });
  try {
    std::lock_guard lock(mutex_);
    data_.flags |= THREAD_WANTED;
    data_.thread = std::thread([this] { ioThread(); });
  } catch (...) {
    // No fork handler may refer to a writer that never finished construction.
    AtFork::unregisterHandler(this);
    throw;
  }
}

AsyncLogWriter::~AsyncLogWriter() {
  {
    std::unique_lock lock(mutex_);
    if (!(data_.flags & CLEANUP_STARTED)) {
      LoggerDB::internalWarningImpl(
          "zelko/logging/AsyncLogWriter",
          48,
          std::string("cleanup() is not called before destroying"));
      stopIoThread(lock, CLEANUP_STARTED);
    }
  }
  // mutex_ is released before the fork list's lock is taken: the fork
  // machinery takes them in the opposite order.
  AtFork::unregisterHandler(this);
  if (forkLock_.owns_lock()) {
    forkLock_.unlock();
  }
  forkLock_ = std::unique_lock<std::mutex>();
}

void AsyncLogWriter::writeMessage(StringPiece buffer, uint32_t flags) {
  writeMessage(std::string(logging_detail::sv(buffer)), flags);
}

void AsyncLogWriter::writeMessage(std::string&& buffer, uint32_t flags) {
  std::unique_lock lock(mutex_);
  if ((flags & KEEP_WHEN_FULL) || data_.currentBufferSize < data_.maxBufferSize) {
    data_.currentBufferSize += buffer.size();
    auto* queue = data_.getCurrentQueue();
    queue->push_back(std::move(buffer));
    // The I/O thread sleeps only on an empty queue; whoever made this queue
    // non-empty has already woken it.
    if (queue->size() == 1) {
      messagesQueued_.notify_one();
    }
  } else {
    ++data_.numDiscarded;
  }
}

void AsyncLogWriter::flush() {
  std::unique_lock lock(mutex_);
  uint64_t start = data_.ioThreadCounter;
  if (start > std::numeric_limits<uint64_t>::max() - 2) {
    return;
  }
  // Messages queued before this call are in batch `start`; the I/O thread
  // takes batch start + 2 only after performIO returned for batch `start`.
  // The empty markers make sure it always has a batch to take.
  while (data_.ioThreadCounter < start + 2) {
    data_.getCurrentQueue()->emplace_back();
    messagesQueued_.notify_one();
    ioProgress_.wait(lock);
  }
}

void AsyncLogWriter::setMaxBufferSize(size_t size) {
  std::lock_guard lock(mutex_);
  data_.maxBufferSize = size;
}

size_t AsyncLogWriter::getMaxBufferSize() const {
  std::lock_guard lock(mutex_);
  return data_.maxBufferSize;
}

void AsyncLogWriter::setDiscardCallback(DiscardCallback callback) {
  discardCallback_ = callback;
}

void AsyncLogWriter::invokeDiscardCallback(uint64_t numDiscarded) {
  if (discardCallback_ != nullptr) {
    discardCallback_(numDiscarded);
  }
}

void AsyncLogWriter::cleanup() {
  uint64_t numDiscarded = 0;
  std::vector<std::string>* remaining = nullptr;
  {
    std::unique_lock lock(mutex_);
    stopIoThread(lock, CLEANUP_STARTED);
    numDiscarded = data_.numDiscarded;
    remaining = data_.getCurrentQueue();
  }
  if (numDiscarded != 0) {
    invokeDiscardCallback(numDiscarded);
  }
  // The I/O thread is gone and CLEANUP_STARTED bars a restart, so nothing
  // else touches the queue any more.
  if (!remaining->empty()) {
    performIO(*remaining, numDiscarded);
  }
}

void AsyncLogWriter::stopIoThread(std::unique_lock<std::mutex>& lock, uint32_t extraFlags) {
  data_.flags |= extraFlags | STOP_ASKED;
  messagesQueued_.notify_one();
  ioProgress_.wait(lock, [this] { return (data_.flags & THREAD_EXITED) != 0; });
  if (!(data_.flags & THREAD_JOINED)) {
    data_.thread.join();
    data_.flags |= THREAD_JOINED;
  }
}

void AsyncLogWriter::ioThread() {
  setThreadName("log_writer");
  for (;;) {
    std::vector<std::string>* batch;
    uint64_t numDiscarded;
    {
      std::unique_lock lock(mutex_);
      batch = data_.getCurrentQueue();
      messagesQueued_.wait(
          lock, [&] { return !batch->empty() || (data_.flags & STOP_ASKED) != 0; });
      if (data_.flags & STOP_ASKED) {
        data_.flags |= THREAD_EXITED;
        lock.unlock();
        ioProgress_.notify_all();
        return;
      }
      ++data_.ioThreadCounter;
      numDiscarded = data_.numDiscarded;
      data_.currentBufferSize = 0;
      data_.numDiscarded = 0;
    }
    ioProgress_.notify_all();

    // Logging threads now fill the other queue, so the batch is ours alone.
    performIO(*batch, numDiscarded);
    if (numDiscarded != 0) {
      invokeDiscardCallback(numDiscarded);
    }
    batch->clear();
  }
}

bool AsyncLogWriter::preFork() {
  forkLock_ = std::unique_lock<std::mutex>(mutex_);
  if (data_.flags & THREAD_WANTED) {
    stopIoThread(forkLock_, 0);
  }
  return true;
}

void AsyncLogWriter::postForkParent() {
  restartThread();
}

void AsyncLogWriter::postForkChild() {
  // The queued messages belong to the parent, which writes them.
  data_.queues[0].clear();
  data_.queues[1].clear();
  data_.currentBufferSize = 0;
  data_.numDiscarded = 0;
  restartThread();
}

void AsyncLogWriter::restartThread() {
  std::unique_lock<std::mutex> lock = std::move(forkLock_);
  if ((data_.flags & THREAD_WANTED) && !(data_.flags & CLEANUP_STARTED)) {
    data_.flags &= ~(STOP_ASKED | THREAD_EXITED | THREAD_JOINED);
    data_.thread = std::thread([this] { ioThread(); });
  }
}

} // namespace zelko
