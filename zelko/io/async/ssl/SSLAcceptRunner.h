// How a server TLS socket runs its accept step. The plain runner calls the
// accept function on the calling thread and hands its result straight to
// the finish function; a derived runner may run the accept elsewhere or
// later, as long as the finish function runs on the socket's loop.
#pragma once

#include <zelko/Function.h>

namespace zelko {

class SSLAcceptRunner {
 public:
  virtual ~SSLAcceptRunner() = default;
  virtual void run(Function<int()> acceptFunc, Function<void(int)> finallyFunc) const {
    finallyFunc(acceptFunc());
  }
};

} // namespace zelko
