// Handlers that run around fork(): prepare before, parent and child after.
//
// Prepares run newest first; parents and children run oldest first. The
// handler list's lock is held from prepare until parent/child has run, so
// handlers must not register or unregister.
//   zelko::AtFork::registerHandler(this,
//       [this] { return mu_.try_lock(); },   // false asks for a retry
//       [this] { mu_.unlock(); },
//       [this] { mu_.unlock(); resetAfterFork(); });
//   ...
//   zelko::AtFork::unregisterHandler(this);
#pragma once

#include <sys/types.h>

#include <zelko/Function.h>

namespace zelko {

struct AtFork {
  // Registers the process-level handlers with pthread_atfork (once).
  static void init();
  // Adds a handler triple under `handle` (its identity; null means anonymous
  // and never removable). Any callable may be empty. Throws
  // std::invalid_argument "at-fork: append: duplicate" for a registered handle.
  static void registerHandler(
      void const* handle,
      Function<bool()> prepare,
      Function<void()> parent,
      Function<void()> child);
  // Removes the triple; throws std::out_of_range "at-fork: remove: missing"
  // for an unknown non-null handle.
  static void unregisterHandler(void const* handle);
  // Runs the handlers around forkFn() (which returns 0 in the child, the
  // child's pid or -1 in the parent); the operating-system hooks stay quiet
  // for forks made inside it.
  static pid_t forkInstrumented(Function<pid_t()> forkFn);
};

} // namespace zelko
