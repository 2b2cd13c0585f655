#include <zelko/coro/CoroFrameAlloc.h>

#include <new>

// Never inlined and never tail-calling: the pair stays on the call stack
// while the global allocator runs, so profiles attribute frames to it.
extern "C" __attribute__((noinline, visibility("default"), used)) void* zelko_coro_async_malloc(std::size_t size) {
  void* p = ::operator new(size);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

extern "C" __attribute__((noinline, visibility("default"), used)) void zelko_coro_async_free(void* ptr, std::size_t size) {
  ::operator delete(ptr, size);
  asm volatile("" : : "r"(size) : "memory");
}
