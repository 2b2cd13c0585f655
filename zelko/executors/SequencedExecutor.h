// Marker of executors that run their tasks one at a time, in the order they
// were added (event loops, serial executors). Code that needs that ordering
// asks for a SequencedExecutor instead of a plain Executor.
#pragma once

#include <zelko/Executor.h>

namespace zelko {

class SequencedExecutor : public virtual Executor {
 public:
  ~SequencedExecutor() override = default;
};

} // namespace zelko
