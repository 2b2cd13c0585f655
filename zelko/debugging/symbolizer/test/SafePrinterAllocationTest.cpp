// What the fatal-signal handler runs allocates nothing from the heap: every
// heap call of the process is counted here while the safe printer prints a
// symbolized trace (the sanitizers bring their own allocator, so the check
// runs in ordinary builds only).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include <zelko/debugging/symbolizer/StackTracePrinter.h>

#if !defined(VESK_SANITIZE_ADDRESS) && !defined(VESK_SANITIZE_THREAD)
#define COUNT_HEAP_CALLS 1
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gHeapCalls{0};
void count() {
  if (gCounting.load(std::memory_order_relaxed)) {
    gHeapCalls.fetch_add(1, std::memory_order_relaxed);
  }
}
} // namespace

#ifdef COUNT_HEAP_CALLS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  count();
  *out = __libc_memalign(a, n);
  return *out == nullptr ? 12 : 0;
}
void* aligned_alloc(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
void free(void* p) {
  __libc_free(p);
}
}
#endif

namespace {

__attribute__((noinline)) void printFromHere(zelko::symbolizer::SafeStackTracePrinter& p) {
  gCounting = true;
  p.printStackTrace(true);
  gCounting = false;
  asm volatile("" ::: "memory");
}

TEST(SafeStackTracePrinter, SymbolizedPrintAllocatesNothing) {
#ifndef COUNT_HEAP_CALLS
  GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  {
    zelko::symbolizer::SafeStackTracePrinter printer(fds[1]);
    // The counter works: a heap call while counting is seen.
    gCounting = true;
    delete new std::string(100, 'x');
    gCounting = false;
    ASSERT_GT(gHeapCalls.exchange(0), 0);

    printFromHere(printer);
    EXPECT_EQ(gHeapCalls.load(), 0);
  }
  std::string out(1 << 20, '\0');
  ssize_t n = ::read(fds[0], out.data(), out.size());
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  EXPECT_NE(out.find("printFromHere"), std::string::npos) << out;
  EXPECT_NE(out.find("SafePrinterAllocationTest.cpp"), std::string::npos) << out;
  ::close(fds[0]);
  ::close(fds[1]);
#endif
}

} // namespace
