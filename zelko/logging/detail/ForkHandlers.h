// Process-wide fork callbacks for the asynchronous log writers: prepare runs
// (newest first) before fork with the list locked, parent/child run after it
// (oldest first) on the forking thread.
#pragma once

#include <zelko/Function.h>

namespace zelko::logging_detail {

// std::out_of_range "at-fork: append: duplicate" for a key already present.
void registerForkHandler(
    const void* key,
    Function<bool()> prepare,
    Function<void()> parent,
    Function<void()> child);
// Waits for a fork in progress; std::out_of_range "at-fork: remove: missing"
// for an unknown key; a null key does nothing.
void unregisterForkHandler(const void* key);

} // namespace zelko::logging_detail
