// How code outside an executor learns which kernel threads run its work. The
// ids come with a keep-alive that keeps every listed thread from finishing
// its exit until the keep-alive is dropped.
//   auto ids = provider->collectThreadIds();
//   for (pid_t tid : ids.threadIds) { inspect(tid); }   // ids.keepAlive held
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace zelko {

class WorkerProvider {
 public:
  virtual ~WorkerProvider() = default;

  // Destroying it ends the caller's claim on the listed workers.
  class KeepAlive {
   public:
    virtual ~KeepAlive() = default;
  };

  struct CollectedThreadIds {
    std::unique_ptr<KeepAlive> keepAlive;
    std::vector<pid_t> threadIds;
  };

  // The current workers; none of them finishes exiting while keepAlive lives.
  virtual CollectedThreadIds collectThreadIds() = 0;
};

} // namespace zelko
