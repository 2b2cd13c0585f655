// An AtomicNotificationQueue bound to one event loop: it owns the wake-up
// descriptor (an eventfd, or a pipe where the kernel lacks eventfd), watches
// it on the loop, and re-arms itself at the end of each loop pass. While the
// loop keeps finding work, producers make no system call; only the push
// that finds the queue armed writes one wake-up.
//   zelko::EventBaseAtomicNotificationQueue<Task, Consumer> q(Consumer{});
//   q.startConsuming(&evb);                 // loop thread
//   q.putMessage(std::move(task));          // any thread
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/FileUtil.h>
#include <zelko/detail/MemoryIdler.h>
#include <zelko/io/async/AtomicNotificationQueue.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/lang/Exception.h>

namespace zelko {

template <typename Task, typename Consumer>
class alignas(64) EventBaseAtomicNotificationQueue : private EventBase::LoopCallback, private EventHandler {
 public:
  explicit EventBaseAtomicNotificationQueue(Consumer&& consumer)
      : pid_(get_cached_pid()), consumer_(std::move(consumer)) {
    eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventfd_ == -1) {
      if (errno == ENOSYS || errno == EINVAL) {
        LOG(ERROR) << "failed to create eventfd for AtomicNotificationQueue: " << errno
                   << ", falling back to pipe mode (is your kernel "
                   << "> 2.6.30?)";
      } else {
        throwSystemError("Failed to create eventfd for AtomicNotificationQueue");
      }
    }
    if (eventfd_ == -1) {
      openPipe();
    }
  }

  EventBaseAtomicNotificationQueue(const EventBaseAtomicNotificationQueue&) = delete;
  EventBaseAtomicNotificationQueue& operator=(const EventBaseAtomicNotificationQueue&) = delete;

  ~EventBaseAtomicNotificationQueue() override {
    // Tasks still queued are destroyed unrun.
    while (driveWithBookkeeping([](Task&&) { return AtomicNotificationQueueTaskStatus::CONSUMED; })) {
    }
    unregisterHandler();
    if (pid_ == get_cached_pid()) {
      // Read back every wake-up ever written before closing the descriptor.
      while (wakeupsRead_ < armCount_ - selfDisarmCount_ + localWakeups_) {
        drainFd();
      }
    }
    closeFds();
  }

  void setMaxReadAtOnce(uint32_t maxAtOnce) { queue_.setMaxReadAtOnce(maxAtOnce); }
  uint32_t getMaxReadAtOnce() const { return queue_.getMaxReadAtOnce(); }
  size_t size() const { return queue_.size(); }
  bool hasWork() const { return !queue_.empty(); }

  // Any thread: queues the task with the caller's (or the given) request context.
  template <typename T>
  void putMessage(T&& task) {
    queue_.countPush();
    if (queue_.push(std::forward<T>(task))) {
      notifyFd();
    }
  }
  template <typename T>
  void putMessage(std::shared_ptr<RequestContext> rctx, T&& task) {
    queue_.countPush();
    if (queue_.push(std::move(rctx), std::forward<T>(task))) {
      notifyFd();
    }
  }
  // Refuses (false, task not taken) when `maxSize` tasks or more are queued.
  template <typename T>
  bool tryPutMessage(T&& task, uint32_t maxSize) {
    if (!queue_.tryCountPush(maxSize)) {
      return false;
    }
    if (queue_.push(std::forward<T>(task))) {
      notifyFd();
    }
    return true;
  }

  // Loop thread.
  void startConsuming(EventBase* evb) { startConsumingImpl(evb, false); }
  void startConsumingInternal(EventBase* evb) { startConsumingImpl(evb, true); }
  void stopConsuming() {
    evb_ = nullptr;
    cancelLoopCallback();
    unregisterHandler();
    detachEventBase();
  }

  // Drives once with the armed bookkeeping; then re-arms at the end of the pass.
  void execute() {
    if (!edgeTriggered_) {
      drainFd();
    }
    driveWithBookkeeping(consumer_);
    evb_->runInLoop(this, false, nullptr);
  }

  // Runs everything queued (the loop's destructor).
  void drain() {
    while (driveWithBookkeeping(consumer_)) {
    }
  }

  Consumer& consumer() { return consumer_; }
  bool isEdgeTriggered() const { return edgeTriggered_; }
  int getEventFd() const { return eventfd_; }
  bool isArmed() const { return armed_; }

 private:
  void handlerReady(uint16_t) noexcept override { execute(); }

  void runLoopCallback() noexcept override {
    if (queue_.arm()) {
      armed_ = true;
      ++armCount_;
      return;
    }
    if (!getEvent().eb_event_active(0)) {
      ++localWakeups_;
      notifyFd();
    }
  }

  template <typename C>
  bool driveWithBookkeeping(C&& consumer) {
    bool empty = !queue_.drive(consumer);
    if (empty && armed_) {
      ++selfDisarmCount_;
    }
    armed_ = false;
    return !empty;
  }

  void startConsumingImpl(EventBase* evb, bool internal) {
    evb_ = evb;
    initHandler(evb, NetworkSocket::fromFd(eventfd_ >= 0 ? eventfd_ : pipeFds_[0]));
    bool registered = internal ? registerInternalHandler(EventHandler::READ | EventHandler::PERSIST)
                               : registerHandler(EventHandler::READ | EventHandler::PERSIST);
    if (registered) {
      edgeTriggered_ = eventfd_ >= 0 && getEvent().setEdgeTriggered();
      ++localWakeups_;
      notifyFd();
    } else {
      edgeTriggered_ = false;
    }
  }

  void openPipe() {
    if (::pipe(pipeFds_) == -1) {
      throwSystemError("Failed to create pipe for AtomicNotificationQueue");
    }
    try {
      if (::fcntl(pipeFds_[0], F_SETFL, O_RDONLY | O_NONBLOCK) != 0) {
        throwSystemError("failed to put AtomicNotificationQueue pipe read endpoint into non-blocking mode");
      }
      if (::fcntl(pipeFds_[1], F_SETFL, O_WRONLY | O_NONBLOCK) != 0) {
        throwSystemError("failed to put AtomicNotificationQueue pipe write endpoint into non-blocking mode");
      }
    } catch (...) {
      closeFds();
      throw;
    }
  }

  void closeFds() {
    for (int* fd : {&eventfd_, &pipeFds_[0], &pipeFds_[1]}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  void notifyFd() {
    checkPid();
    ssize_t written;
    size_t expected;
    if (eventfd_ >= 0) {
      uint64_t one = 1;
      expected = sizeof(one);
      written = writeNoInt(eventfd_, &one, sizeof(one));
    } else {
      uint8_t one = 1;
      expected = sizeof(one);
      written = writeNoInt(pipeFds_[1], &one, sizeof(one));
    }
    if (written != static_cast<ssize_t>(expected)) {
      throwSystemError("failed to signal AtomicNotificationQueue after write");
    }
  }

  void drainFd() {
    checkPid();
    if (eventfd_ >= 0) {
      uint64_t message = 0;
      ssize_t result = readNoInt(eventfd_, &message, sizeof(message));
      int errno_ = errno;
      CHECK(result == (int)sizeof(message) || errno_ == EAGAIN || errno_ == EWOULDBLOCK)
          << "result = " << result << "; errno = " << errno_;
      if (result == (int)sizeof(message)) {
        wakeupsRead_ += static_cast<int64_t>(message);
      }
      return;
    }
    while (true) {
      uint8_t buf[8];
      ssize_t result = readNoInt(pipeFds_[0], buf, sizeof(buf));
      if (result > 0) {
        wakeupsRead_ += result;
        continue;
      }
      int errno_ = errno;
      CHECK(result == -1 && (errno_ == EAGAIN || errno_ == EWOULDBLOCK))
          << "result = " << result << "; errno = " << errno_;
      return;
    }
  }

  void checkPid() const {
    if (pid_ != get_cached_pid()) {
      checkPidFail();
    }
  }
  [[noreturn]] void checkPidFail() const noexcept {
    // A queue made by the parent cannot be used in a forked child.
    terminate_with<std::runtime_error>("Pid mismatch. Pid = " + std::to_string(get_cached_pid()) + ". Expecting " +
                                       std::to_string(pid_));
  }

  int eventfd_{-1};
  int pipeFds_[2]{-1, -1};
  EventBase* evb_{nullptr};
  int pid_;
  AtomicNotificationQueue<Task> queue_;
  Consumer consumer_;
  int64_t armCount_{0};
  int64_t selfDisarmCount_{0};
  int64_t wakeupsRead_{0};
  int64_t localWakeups_{0};
  bool armed_{false};
  bool edgeTriggered_{false};
};

} // namespace zelko
