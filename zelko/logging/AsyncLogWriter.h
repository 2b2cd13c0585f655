// Log writers that never make a logging thread wait for I/O: messages are
// queued under a mutex and a background thread named "log_writer" writes them
// in batches (two queues alternate). Beyond maxBufferSize queued bytes further
// messages are dropped and counted; the count is written as a notice after
// the next batch. The writer stops its thread around fork() and restarts it
// on both sides.
//
// Subclasses implement performIO and call cleanup() first in their destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zelko/logging/LogWriter.h>
#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class AsyncLogWriter : public LogWriter {
 public:
  static constexpr size_t kDefaultMaxBufferSize = 1024 * 1024;
  using DiscardCallback = void (*)(uint64_t numDiscarded);

  AsyncLogWriter();
  ~AsyncLogWriter() override;
  AsyncLogWriter(const AsyncLogWriter&) = delete;
  AsyncLogWriter& operator=(const AsyncLogWriter&) = delete;

  void writeMessage(StringPiece buffer, uint32_t flags = 0) override;
  void writeMessage(std::string&& buffer, uint32_t flags = 0) override;
  // Returns once everything queued before the call has been through performIO.
  void flush() override;

  void setMaxBufferSize(size_t size);
  size_t getMaxBufferSize() const;

  // Process-wide; set it before asynchronous writers start logging.
  static void setDiscardCallback(DiscardCallback callback);
  static void invokeDiscardCallback(uint64_t numDiscarded);

 protected:
  // Stops the I/O thread for good and writes what is still queued in the
  // calling thread. Nothing may be written through the writer afterwards.
  void cleanup();

 private:
  enum Flag : uint32_t {
    THREAD_WANTED = 0x01,
    CLEANUP_STARTED = 0x02,
    STOP_ASKED = 0x04,
    THREAD_EXITED = 0x08,
    THREAD_JOINED = 0x10,
  };

  // Every field is guarded by mutex_.
  struct Data {
    std::vector<std::string> queues[2];
    uint32_t flags{0};
    uint64_t ioThreadCounter{0};
    uint64_t maxBufferSize{kDefaultMaxBufferSize};
    uint64_t currentBufferSize{0};
    uint64_t numDiscarded{0};
    std::thread thread;
    std::vector<std::string>* getCurrentQueue() { return &queues[ioThreadCounter & 1]; }
  };

  virtual void performIO(const std::vector<std::string>& messages, size_t numDiscarded) = 0;

  void ioThread();
  void stopIoThread(std::unique_lock<std::mutex>& lock, uint32_t extraFlags);
  bool preFork();
  void postForkParent();
  void postForkChild();
  void restartThread();

  mutable std::mutex mutex_;
  Data data_;
  std::condition_variable messagesQueued_;
  std::condition_variable ioProgress_;
  // Holds mutex_ from fork preparation until the restart after fork.
  std::unique_lock<std::mutex> forkLock_;

  static DiscardCallback discardCallback_;
};

} // namespace zelko
