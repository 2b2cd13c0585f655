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

#include <list>
#include <map>
#include <mutex>

#include <zelko/Function.h>

namespace zelko {

// An ordered list of handler triples. AtFork keeps the process-wide one and
// runs it around every fork; a list of one's own runs only when asked.
class AtForkList {
 public:
  struct Task {
    Task(void const* h, Function<bool()> pre, Function<void()> par, Function<void()> chi);
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    ~Task();

    void const* handle; // null: anonymous, never removable
    Function<bool()> prepare;
    Function<void()> parent;
    Function<void()> child;
  };

  // Adds a triple at the end; throws std::invalid_argument
  // "at-fork: append: duplicate" for a handle already present.
  void append(void const* handle, Function<bool()> prepare, Function<void()> parent,
              Function<void()> child);
  // Removes the triple of `handle`; a null handle does nothing. Throws
  // std::out_of_range "at-fork: remove: missing" for an unknown handle.
  void remove(void const* handle);
  // Whether `handle` is registered; false for null (without locking).
  bool contains(void const* handle);

  // Runs the prepares newest first and returns with the list locked; a
  // prepare returning false runs the parents of the newer ones (newest
  // first) and starts over.
  void prepare() noexcept;
  // Run the parents (children) oldest first, then unlock the list.
  void parent() noexcept;
  void child() noexcept;

  // The process-wide list; created on first use, never destroyed.
  static AtForkList& instance();

 private:
  // Guards tasks_ and handles_; held from prepare() until parent()/child().
  std::mutex mutex_;
  std::list<Task> tasks_; // oldest first
  std::map<void const*, std::list<Task>::iterator> handles_;
};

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
