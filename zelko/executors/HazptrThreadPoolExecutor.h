// Lets the process's default hazard-pointer domain reclaim retired objects on
// a single pool thread ("hazptr-tpe-0", made on the first reclamation) rather
// than on whichever thread retired the last object. Call once at start-up;
// with --zelko_hazptr_use_executor=false it does nothing.
//   zelko::enable_hazptr_thread_pool_executor();
#pragma once

namespace zelko {

void enable_hazptr_thread_pool_executor();

} // namespace zelko
