// Return addresses of the calling thread's stack, innermost first.
//
//   uintptr_t addrs[100];
//   ssize_t n = zelko::symbolizer::getStackTraceSafe(addrs, 100);  // -1: failed
//
// Every function returns the number of addresses written or -1; entries past
// that count are untouched. getStackTraceSafe and getAsyncStackTraceSafe may
// be called from a signal handler: they neither allocate nor lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zelko::symbolizer {

// The cheapest walk; not signal-safe.
ssize_t getStackTrace(uintptr_t* addresses, size_t maxAddresses);
// Step-by-step walk with the unwinder state on the caller's stack (~2 KB).
// Addresses are return addresses minus one (inside the call), except for
// signal frames, which are stored as they are.
ssize_t getStackTraceSafe(uintptr_t* addresses, size_t maxAddresses);
// As getStackTraceSafe with the unwinder state on the heap, for small stacks.
// Throws std::bad_alloc.
ssize_t getStackTraceHeap(uintptr_t* addresses, size_t maxAddresses);
// The frame-pointer chain interleaved with the thread's asynchronous stack
// records; 0 when the thread has no asynchronous root.
ssize_t getAsyncStackTraceSafe(uintptr_t* addresses, size_t maxAddresses);

} // namespace zelko::symbolizer
