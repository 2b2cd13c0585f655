#include <zelko/memory/Malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zelko/lang/Exception.h>

// Optional allocator extension points; null unless the process runs with
// jemalloc or tcmalloc.
extern "C" {
void* mallocx(std::size_t, int) __attribute__((__weak__));
void* rallocx(void*, std::size_t, int) __attribute__((__weak__));
std::size_t xallocx(void*, std::size_t, std::size_t, int) __attribute__((__weak__));
std::size_t sallocx(void const*, int) __attribute__((__weak__));
void dallocx(void*, int) __attribute__((__weak__));
void sdallocx(void*, std::size_t, int) __attribute__((__weak__));
std::size_t nallocx(std::size_t, int) __attribute__((__weak__));
int mallctl(char const*, void*, std::size_t*, void*, std::size_t) __attribute__((__weak__));
int mallctlnametomib(char const*, std::size_t*, std::size_t*) __attribute__((__weak__));
int mallctlbymib(std::size_t const*, std::size_t, void*, std::size_t*, void*, std::size_t)
    __attribute__((__weak__));
bool MallocExtension_Internal_GetNumericProperty(char const*, std::size_t, std::size_t*)
    __attribute__((__weak__));
}

namespace zelko {
namespace detail {

namespace {
// One probe allocation per process, kept so the compiler cannot drop it.
void* volatile gProbeAllocation = nullptr;
} // namespace

bool UsingJEMallocInitializer::get() noexcept {
  if (!(mallocx && rallocx && ::xallocx && sallocx && dallocx && sdallocx && nallocx && mallctl &&
        mallctlnametomib && mallctlbymib)) {
    return false;
  }
  std::uint64_t* counter = nullptr;
  std::size_t len = sizeof(counter);
  if (mallctl("thread.allocatedp", static_cast<void*>(&counter), &len, nullptr, 0) != 0 ||
      len != sizeof(counter) || counter == nullptr) {
    return false;
  }
  std::uint64_t const before = *counter;
  void* p = std::malloc(1);
  gProbeAllocation = p;
  std::free(p);
  return *counter != before;
}

bool UsingTCMallocInitializer::get() noexcept {
  if (!(nallocx && sdallocx && MallocExtension_Internal_GetNumericProperty)) {
    return false;
  }
  static char const kProp[] = "generic.current_allocated_bytes";
  std::size_t before = 0;
  std::size_t after = 0;
  if (!MallocExtension_Internal_GetNumericProperty(kProp, sizeof(kProp), &before)) {
    return false;
  }
  void* p = std::malloc(1);
  gProbeAllocation = p;
  MallocExtension_Internal_GetNumericProperty(kProp, sizeof(kProp), &after);
  std::free(p);
  return before != after;
}

std::size_t goodMallocSizeSlow(std::size_t minSize) noexcept {
  std::size_t const r = nallocx(minSize, 0);
  return r ? r : minSize;
}

std::size_t xallocx(void* p, std::size_t size, std::size_t extra) noexcept {
  if (!usingJEMalloc()) {
    return 0;
  }
  return ::xallocx(p, size, extra, 0);
}

} // namespace detail

bool usingJEMalloc() noexcept {
  return detail::FastStaticBool<detail::UsingJEMallocInitializer>::get();
}

bool usingTCMalloc() noexcept {
  return detail::FastStaticBool<detail::UsingTCMallocInitializer>::get();
}

void* checkedMalloc(std::size_t size) {
  void* p = std::malloc(size);
  if (!p) {
    throw_exception<std::bad_alloc>();
  }
  return p;
}

void* checkedRealloc(void* ptr, std::size_t size) {
  void* p = std::realloc(ptr, size);
  if (!p) {
    throw_exception<std::bad_alloc>();
  }
  return p;
}

void* smartRealloc(
    void* p, std::size_t currentSize, std::size_t currentCapacity, std::size_t newCapacity) {
  std::size_t const slack = currentCapacity - currentSize;
  if (slack * 2 > currentSize) {
    void* const result = checkedMalloc(newCapacity);
    std::memcpy(result, p, currentSize);
    std::free(p);
    return result;
  }
  return checkedRealloc(p, newCapacity);
}

} // namespace zelko
