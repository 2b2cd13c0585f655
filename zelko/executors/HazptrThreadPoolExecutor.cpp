#include <zelko/executors/HazptrThreadPoolExecutor.h>

#include <zelko/Singleton.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/NamedThreadFactory.h>
#include <zelko/synchronization/HazptrDomain.h>

namespace zelko {

namespace {

struct HazptrTPETag {};

Singleton<CPUThreadPoolExecutor, HazptrTPETag> gHazptrPool([] {
  return new CPUThreadPoolExecutor(std::make_pair(size_t(1), size_t(1)), CPUThreadPoolExecutor::makeDefaultQueue(),
                                   std::make_shared<NamedThreadFactory>("hazptr-tpe-"), CPUThreadPoolExecutor::Options());
});

// The domain's executor hook: false leaves the task to the retiring thread.
bool hazptrTpeAdd(Function<void()>&& task) {
  auto pool = Singleton<CPUThreadPoolExecutor, HazptrTPETag>::try_get();
  if (!pool) {
    return false;
  }
  pool->add(std::move(task));
  return true;
}

} // namespace

void enable_hazptr_thread_pool_executor() {
  if (!hazptr_use_executor()) {
    return;
  }
  default_hazptr_domain().set_executor(&hazptrTpeAdd);
}

} // namespace zelko
