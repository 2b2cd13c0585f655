// A per-thread mark set when a thread begins tearing down its thread-local
// storage, so that code run by those destructors can tell.
#pragma once

namespace zelko::detail {

// Whether the calling thread has been marked as exiting.
bool thread_is_dying();
// Marks the calling thread (idempotent; there is no unmarking).
void thread_is_dying_mark();

} // namespace zelko::detail
