// The blocking half of the process runner: starts a program directly from an
// argument list (no shell), with its standard input closed at once and its
// standard output and error drained concurrently, and waits for its end. A
// child that must not outlive its caller's deadline is killed, with every
// process it started in its group, through ChildControl::kill().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::sdk::internal::detail {

// Shared between the thread that runs the child and whoever enforces its
// deadline.
class ChildControl {
 public:
  ChildControl();
  ~ChildControl();
  ChildControl(const ChildControl&) = delete;
  ChildControl& operator=(const ChildControl&) = delete;

  // Kills the child's process group unless the child has already been
  // collected (so a reused process id is never hit), and stops the draining
  // of output that a stray grandchild might hold open. Safe from any thread,
  // also before the child has started (it is then killed as it starts).
  void kill();
  bool killed() const;

 private:
  friend struct ChildRun;
  mutable std::mutex mutex_; // guards pid_, reaped_ and killed_
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int wakeFd_ = -1; // eventfd that interrupts the draining loop
};

struct ChildOutcome {
  // Exit code; the signal number when a signal ended the child; 255
  // otherwise; 0 when it could no longer be waited for.
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `args` to its end. Throws std::system_error when the program cannot
// be started (not found, not executable) or a pipe or wait fails;
// std::invalid_argument for an empty list.
ChildOutcome runChild(const std::vector<std::string>& args, ChildControl& control);

} // namespace vesk::sdk::internal::detail
