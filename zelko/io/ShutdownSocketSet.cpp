#include <zelko/io/ShutdownSocketSet.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/FileUtil.h>
#include <zelko/net/NetOps.h>

namespace zelko {

namespace {
uint64_t clampCapacity(uint64_t maxFd) {
  if (maxFd == std::numeric_limits<uint64_t>::max()) {
    return 0;
  }
  return std::min<uint64_t>(maxFd, std::numeric_limits<int32_t>::max());
}
} // namespace

ShutdownSocketSet::ShutdownSocketSet(uint64_t maxFd)
    : capacity_(clampCapacity(maxFd)), data_(new std::atomic<uint8_t>[capacity_]()) {
  nullFd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC, 0666);
  if (nullFd_ < 0) {
    throwSystemError("open(\"/dev/null\") failed");
  }
}

ShutdownSocketSet::~ShutdownSocketSet() {
  closeNoInt(nullFd_);
}

ShutdownSocketSet::State ShutdownSocketSet::stateOf(NetworkSocket fd) const {
  return tracked(fd) ? static_cast<State>(data_[fd.data].load(std::memory_order_acquire)) : FREE;
}

void ShutdownSocketSet::add(NetworkSocket fd) {
  if (!tracked(fd)) {
    return;
  }
  auto& sref = data_[fd.data];
  uint8_t prevState = FREE;
  CHECK(sref.compare_exchange_strong(prevState, IN_USE))
      << "Invalid prev state for fd " << fd << ": " << int(prevState);
}

void ShutdownSocketSet::remove(NetworkSocket fd) {
  if (!tracked(fd)) {
    return;
  }
  auto& sref = data_[fd.data];
  uint8_t prevState = sref.load(std::memory_order_acquire);
  for (;;) {
    bool waited = false;
    while (prevState == SHUTDOWN_STARTED) {
      timespec ts{0, 1000000};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      prevState = sref.load(std::memory_order_acquire);
      waited = true;
    }
    CHECK(waited || prevState != FREE) << "Invalid prev state for fd " << fd << ": " << int(prevState);
    if (sref.compare_exchange_strong(prevState, FREE)) {
      return;
    }
  }
}

int ShutdownSocketSet::close(NetworkSocket fd) {
  if (!tracked(fd)) {
    return closeNoInt(fd.data);
  }
  auto& sref = data_[fd.data];
  uint8_t prevState = sref.load(std::memory_order_acquire);
  for (;;) {
    switch (prevState) {
      case IN_USE:
      case SHUTDOWN_DONE:
        if (sref.compare_exchange_strong(prevState, FREE)) {
          return closeNoInt(fd.data);
        }
        break;
      case SHUTDOWN_STARTED:
        if (sref.compare_exchange_strong(prevState, MUST_CLOSE)) {
          return 0;
        }
        break;
      default:
        LOG(FATAL) << "Invalid prev state for fd " << fd << ": " << int(prevState);
    }
  }
}

void ShutdownSocketSet::doShutdown(NetworkSocket fd, bool abortive) {
  while (netops::shutdown(fd, SHUT_RDWR) != 0 && errno == EINTR) {
  }
  if (abortive) {
    linger l{1, 0};
    if (netops::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0) {
      return;
    }
  }
  dup2NoInt(nullFd_, fd.data);
}

void ShutdownSocketSet::shutdown(NetworkSocket fd, bool abortive) {
  if (!tracked(fd)) {
    doShutdown(fd, abortive);
    return;
  }
  auto& sref = data_[fd.data];
  uint8_t prevState = IN_USE;
  if (!sref.compare_exchange_strong(prevState, SHUTDOWN_STARTED)) {
    return;
  }
  doShutdown(fd, abortive);
  prevState = SHUTDOWN_STARTED;
  if (sref.compare_exchange_strong(prevState, SHUTDOWN_DONE)) {
    return;
  }
  CHECK(prevState == MUST_CLOSE) << "Invalid prev state for fd " << fd << ": " << int(prevState);
  // Free the slot before closing: once the descriptor is closed its number can be handed
  // to another thread at once, whose add() must find the slot free. Until the close below
  // the number is still ours, so nobody else can reach this slot in between.
  CHECK(sref.compare_exchange_strong(prevState, FREE))
      << "Invalid prev state for fd " << fd << ": " << int(prevState);
  closeNoInt(fd.data);
}

void ShutdownSocketSet::shutdownAll(bool abortive) {
  for (uint64_t i = 0; i < capacity_; ++i) {
    if (data_[i].load(std::memory_order_relaxed) == IN_USE) {
      shutdown(NetworkSocket(static_cast<int>(i)), abortive);
    }
  }
}

} // namespace zelko
