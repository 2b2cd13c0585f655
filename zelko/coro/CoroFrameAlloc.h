// The one allocation pair of every coroutine frame, exported unmangled so
// that all frames pass through two well-known symbols.
//   void* p = zelko_coro_async_malloc(64);
//   zelko_coro_async_free(p, 64);   // the size given to malloc
#pragma once

#include <cstddef>

extern "C" {
// A block of at least size bytes from the global operator new; throws
// std::bad_alloc as it does.
void* zelko_coro_async_malloc(std::size_t size);
// Returns a block to the global sized operator delete; size must be the one
// passed to zelko_coro_async_malloc.
void zelko_coro_async_free(void* ptr, std::size_t size);
}
