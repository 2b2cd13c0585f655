#include <zelko/executors/NamedThreadFactory.h>

#include <zelko/ThreadName.h>

namespace zelko {

std::thread NamedThreadFactory::newThread(Function<void()>&& func) {
  auto suffix = nextSuffix_.fetch_add(1, std::memory_order_relaxed);
  std::string name = namePrefix_ + std::to_string(suffix);
  return std::thread([name = std::move(name), func = std::move(func)]() mutable {
    (void)setThreadName(name);
    func();
  });
}

} // namespace zelko
