// Registered sockets that a stopping process can shut down from any thread
// without racing their owners: a shut-down descriptor is replaced by
// /dev/null (dup2) so its number stays allocated until the owner closes it.
//   auto set = std::make_shared<zelko::ShutdownSocketSet>();
//   set->add(fd);            // owner thread
//   set->shutdownAll();      // any thread
//   set->close(fd);          // owner thread, instead of ::close
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <zelko/net/NetworkSocket.h>

namespace zelko {

class ShutdownSocketSet {
 public:
  enum State : uint8_t { FREE = 0, IN_USE, SHUTDOWN_STARTED, SHUTDOWN_DONE, MUST_CLOSE };

  // Tracks descriptors 0 .. maxFd-1 (at most INT32_MAX).
  explicit ShutdownSocketSet(uint64_t maxFd = 1 << 18);
  ~ShutdownSocketSet();
  ShutdownSocketSet(const ShutdownSocketSet&) = delete;
  ShutdownSocketSet& operator=(const ShutdownSocketSet&) = delete;

  void add(NetworkSocket fd);
  void remove(NetworkSocket fd);
  // Closes on the owner's behalf; 0 when a running shutdown will close it.
  int close(NetworkSocket fd);
  void shutdown(NetworkSocket fd, bool abortive = false);
  void shutdownAll(bool abortive = false);
  void doShutdown(NetworkSocket fd, bool abortive);

  State stateOf(NetworkSocket fd) const;

 private:
  bool tracked(NetworkSocket fd) const {
    return fd.data >= 0 && static_cast<uint64_t>(fd.data) < capacity_;
  }

  const uint64_t capacity_;
  std::unique_ptr<std::atomic<uint8_t>[]> data_;
  int nullFd_;
};

} // namespace zelko
