#include <zelko/detail/StaticSingletonManager.h>

#include <mutex>
#include <new>
#include <typeindex>
#include <unordered_map>

#include <zelko/memory/ReentrantAllocator.h>

namespace zelko::detail {

namespace {

struct SingletonEntry {
  std::type_info const* typeKey;
  std::atomic<void*> instance{nullptr};
  std::mutex creationMutex;
};

// Type identity by name: libstdc++'s type_index hashes the mangled name
// (leading '*' skipped) and compares by pointer or, for non-local names, by
// text, which is what keeps one instance across shared objects.
class SingletonStore {
 public:
  using Alloc = reentrant_allocator<std::pair<const std::type_index, SingletonEntry*>>;

  SingletonStore() : alloc_(reentrant_allocator_options{}.block_size_lg(16).large_size_lg(12)),
                     map_(1, std::hash<std::type_index>(), std::equal_to<std::type_index>(), alloc_) {}

  static SingletonStore& instance() {
    // Placement into static storage: no heap, never destroyed.
    alignas(SingletonStore) static unsigned char storage[sizeof(SingletonStore)];
    static SingletonStore* store = ::new (storage) SingletonStore();
    return *store;
  }

  SingletonEntry& entry(std::type_info const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = map_[std::type_index(key)];
    if (slot == nullptr) {
      reentrant_allocator<SingletonEntry> ea(alloc_);
      slot = ::new (ea.allocate(1)) SingletonEntry();
      slot->typeKey = &key;
    }
    return *slot;
  }

  SingletonEntry* find(std::type_info const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(std::type_index(key));
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  reentrant_allocator<std::pair<const std::type_index, SingletonEntry*>> alloc_;
  std::mutex mutex_;
  std::unordered_map<
      std::type_index,
      SingletonEntry*,
      std::hash<std::type_index>,
      std::equal_to<std::type_index>,
      Alloc>
      map_;
};

} // namespace

template <bool Noexcept>
void* StaticSingletonManagerWithRtti::create_(Arg& arg) noexcept(Noexcept) {
  auto& entry = SingletonStore::instance().entry(*arg.typeKey);
  void* p = entry.instance.load(std::memory_order_acquire);
  if (p == nullptr) {
    std::lock_guard<std::mutex> lock(entry.creationMutex);
    p = entry.instance.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = arg.creator();
      entry.instance.store(p, std::memory_order_release);
      if (arg.debugSlot != nullptr) {
        *arg.debugSlot = p;
      }
    }
  }
  arg.cachedInstance.store(p, std::memory_order_release);
  return p;
}

template void* StaticSingletonManagerWithRtti::create_<false>(Arg&);
template void* StaticSingletonManagerWithRtti::create_<true>(Arg&) noexcept;

void* StaticSingletonManagerWithRtti::get_existing_(Arg& arg) {
  auto* entry = SingletonStore::instance().find(*arg.typeKey);
  if (entry == nullptr) {
    return nullptr;
  }
  void* p = entry->instance.load(std::memory_order_acquire);
  if (p != nullptr) {
    arg.cachedInstance.store(p, std::memory_order_release);
  }
  return p;
}

} // namespace zelko::detail
