#include <zelko/synchronization/LifoSem.h>

namespace zelko::detail {

void throwLifoSemPoolExhausted() {
  throw std::runtime_error("LifoSem: no free waiter record (too many threads blocked at once)");
}

} // namespace zelko::detail
