#include <zelko/ScopeGuard.h>

#include <iostream>

namespace zelko {
namespace detail {

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexceptions"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#endif
void ScopeGuardImplBase::terminate() noexcept {
  // The guard may run during static destruction, after the streams' owner
  // has gone; this keeps std::cerr usable.
  static std::ios_base::Init ioInit;
  std::cerr << "This program will now terminate because a zelko::ScopeGuard callback "
               "threw an \nexception.\n";
  throw;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

} // namespace detail
} // namespace zelko
