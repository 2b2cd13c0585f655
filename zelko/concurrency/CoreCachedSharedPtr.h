// A shared pointer replicated into one slot per processor cache, so copies
// taken on different cores change different reference counts.
//   zelko::CoreCachedSharedPtr<Config> cfg(std::make_shared<Config>());
//   std::shared_ptr<Config> mine = cfg.get();   // from this core's slot
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include <zelko/concurrency/CacheLocality.h>
#include <zelko/concurrency/CoreAllocator.h>

namespace zelko {

namespace core_cached_shared_ptr_detail {

template <size_t kMaxSlots>
struct SlotsConfig {
  // Active slots: one per cache at the level nearest the cores (at most kMaxSlots).
  static void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
      const auto& levels = CacheLocality::system().cachesPerLevel;
      size_t n = levels.empty() ? 1 : levels[0];
      num_ = std::max<size_t>(1, std::min(n, kMaxSlots));
    });
  }
  static size_t num() { return num_; }
  static inline size_t num_ = 1;
};

inline size_t currentSlot(size_t n) { return AccessSpreader<>::currentWithCachedCpu(n); }

// Fills the first n slots with aliases of p whose control blocks live in
// each stripe's own memory.
template <class T, size_t kMaxSlots>
void makeSlots(std::shared_ptr<T> p, std::array<std::shared_ptr<T>, kMaxSlots>& slots, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    CoreAllocatorGuard guard(n, i);
    auto holder = std::allocate_shared<std::shared_ptr<T>>(CoreAllocator<std::shared_ptr<T>>(),
                                                           i + 1 == n ? std::move(p) : p);
    T* raw = holder->get();
    slots[i] = std::shared_ptr<T>(holder, raw);
  }
}

} // namespace core_cached_shared_ptr_detail

template <class T, size_t kNumSlots = 64>
class CoreCachedSharedPtr {
  using Config = core_cached_shared_ptr_detail::SlotsConfig<kNumSlots>;

 public:
  CoreCachedSharedPtr() = default;
  explicit CoreCachedSharedPtr(const std::shared_ptr<T>& p) { reset(p); }

  void reset(const std::shared_ptr<T>& p = nullptr) {
    Config::initialize();
    for (size_t i = 0; i < Config::num(); ++i) {
      slots_[i].reset();
    }
    if (p) {
      core_cached_shared_ptr_detail::makeSlots(p, slots_, Config::num());
    }
  }

  std::shared_ptr<T> get() const { return slots_[core_cached_shared_ptr_detail::currentSlot(Config::num())]; }

 private:
  template <class, size_t>
  friend class CoreCachedWeakPtr;
  std::array<std::shared_ptr<T>, kNumSlots> slots_;
};

template <class T, size_t kNumSlots = 64>
class CoreCachedWeakPtr {
  using Config = core_cached_shared_ptr_detail::SlotsConfig<kNumSlots>;

 public:
  CoreCachedWeakPtr() = default;
  explicit CoreCachedWeakPtr(const CoreCachedSharedPtr<T, kNumSlots>& p) { reset(p); }

  void reset(const CoreCachedSharedPtr<T, kNumSlots>& p) {
    Config::initialize();
    for (size_t i = 0; i < Config::num(); ++i) {
      slots_[i] = p.slots_[i];
    }
  }

  // The object, or empty when it is gone.
  std::shared_ptr<T> lock() const {
    return slots_[core_cached_shared_ptr_detail::currentSlot(Config::num())].lock();
  }

 private:
  std::array<std::weak_ptr<T>, kNumSlots> slots_;
};

} // namespace zelko
