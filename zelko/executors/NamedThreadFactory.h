// A thread factory whose threads are named after a fixed prefix and a running
// number: "CPUThreadPool0", "CPUThreadPool1", ... The operating system keeps
// only the first 15 bytes of a name, so long prefixes lose the number.
//   auto f = std::make_shared<zelko::NamedThreadFactory>("hazptr-tpe-");
//   auto t = f->newThread([] { run(); });   // runs as "hazptr-tpe-0"
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <zelko/executors/ThreadFactory.h>

namespace zelko {

class NamedThreadFactory : public ThreadFactory {
 public:
  explicit NamedThreadFactory(std::string prefix) : namePrefix_(std::move(prefix)) {}

  // The new thread names itself before `func` runs, so the body sees its name.
  // An exception escaping `func` ends the process.
  std::thread newThread(Function<void()>&& func) override;
  const std::string& getNamePrefix() const override { return namePrefix_; }

 private:
  std::string namePrefix_;
  std::atomic<uint64_t> nextSuffix_{0};
};

} // namespace zelko
