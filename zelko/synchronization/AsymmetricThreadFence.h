// Asymmetric fences: the frequent side of a protocol issues the light fence
// (a compiler barrier), the rare side the heavy one, which serialises every
// thread of the process (membarrier, or a page-protection flush).
//
//   zelko::asymmetric_thread_fence_light(std::memory_order_seq_cst); // hot
//   zelko::asymmetric_thread_fence_heavy(std::memory_order_seq_cst); // rare
#pragma once

#include <atomic>

namespace zelko {

namespace detail {
// Whether the kernel offers the private expedited membarrier.
bool sysMembarrierPrivateExpeditedAvailable();
// One private expedited membarrier (registering first when needed); 0 or -1.
int sysMembarrierPrivateExpedited();
} // namespace detail

struct asymmetric_thread_fence_light_fn {
  void operator()(std::memory_order order) const noexcept {
    std::atomic_signal_fence(order);
  }
};
inline constexpr asymmetric_thread_fence_light_fn asymmetric_thread_fence_light{};

struct asymmetric_thread_fence_heavy_fn {
  void operator()(std::memory_order order) const noexcept { impl_(order); }

 private:
  static void impl_(std::memory_order) noexcept;
};
inline constexpr asymmetric_thread_fence_heavy_fn asymmetric_thread_fence_heavy{};

} // namespace zelko
