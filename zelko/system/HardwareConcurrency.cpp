#include <zelko/system/HardwareConcurrency.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <zelko/Conv.h>
#include <zelko/lang/SafeAssert.h>

namespace zelko {

namespace {
// The smallest set size sched_getaffinity accepted so far; only ever raised.
std::atomic<size_t> rememberedSetSize{0};
} // namespace

namespace detail {

uint32_t affinityCpuCount() {
  size_t size = rememberedSetSize.load(std::memory_order_relaxed);
  if (size == 0) {
    size = 1024;
  }
  while (true) {
    cpu_set_t* set = CPU_ALLOC(size);
    ZELKO_SAFE_CHECK(!!set);
    size_t bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, bytes, set) != 0) {
      int err = errno;
      CPU_FREE(set);
      ZELKO_SAFE_CHECK(err == EINVAL, "sched_getaffinity failed");
      size *= 2;
      continue;
    }
    auto seen = rememberedSetSize.load(std::memory_order_relaxed);
    while (seen < size && !rememberedSetSize.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    auto count = static_cast<uint32_t>(CPU_COUNT_S(bytes, set));
    CPU_FREE(set);
    return count;
  }
}

std::optional<uint32_t> parseConcurrencyCap(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) {
    ++i;
  }
  size_t digitsEnd = i;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') {
    ++digitsEnd;
  }
  if (digitsEnd == i) {
    return std::nullopt;
  }
  for (size_t j = digitsEnd; j < text.size(); ++j) {
    if (!isSpace(text[j])) {
      return std::nullopt;
    }
  }
  auto value = tryTo<uint32_t>(StringPiece(text.data() + i, digitsEnd - i));
  if (!value.hasValue() || *value == 0) {
    return std::nullopt;
  }
  return *value;
}

} // namespace detail

uint32_t available_concurrency() {
  static const uint32_t count = [] {
    auto n = detail::affinityCpuCount();
    if (const char* cap = std::getenv("ZELKO_AVAILABLE_CONCURRENCY_MAX")) {
      if (auto value = detail::parseConcurrencyCap(cap)) {
        n = std::min(n, *value);
      }
    }
    return n;
  }();
  return count;
}

} // namespace zelko
