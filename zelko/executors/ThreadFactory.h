// How thread pools obtain their worker threads: the pool hands the factory a
// body and receives the started thread, which the pool then owns and joins.
//   auto factory = std::make_shared<zelko::NamedThreadFactory>("Decoder");
//   std::thread t = factory->newThread([] { work(); });  // named "Decoder0"
#pragma once

#include <string>
#include <thread>

#include <zelko/Function.h>

namespace zelko {

class ThreadFactory {
 public:
  ThreadFactory() = default;
  ThreadFactory(const ThreadFactory&) = delete;
  ThreadFactory& operator=(const ThreadFactory&) = delete;
  virtual ~ThreadFactory() = default;

  // Starts a thread running `func`; the caller must join or detach it.
  virtual std::thread newThread(Function<void()>&& func) = 0;
  virtual const std::string& getNamePrefix() const = 0;
};

} // namespace zelko
