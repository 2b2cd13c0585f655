// Implemented by executors that can report their worker threads.
#pragma once

namespace zelko {

class WorkerProvider;

class GetThreadIdCollector {
 public:
  virtual ~GetThreadIdCollector() = default;
  // The provider, or null when the executor does not track its threads.
  virtual WorkerProvider* getThreadIdCollector() = 0;
};

} // namespace zelko
