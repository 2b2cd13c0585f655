// Machinery behind ThreadLocal and ThreadLocalPtr: per-tag registries that
// hand out element ids, keep one slot array per thread, track which threads
// hold an element of each id, destroy elements at thread exit or when their
// object dies, and stay consistent across fork.
//
// Use <zelko/ThreadLocal.h>; nothing here is meant to be called directly.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include <zelko/Synchronized.h>
#include <zelko/concurrency/container/AtomicGrowArray.h>
#include <zelko/container/F14Map.h>
#include <zelko/detail/StaticSingletonManager.h>
#include <zelko/detail/ThreadId.h>
#include <zelko/detail/UniqueInstance.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

enum class TLPDestructionMode {
  OwnerThreadExit = 0, // the element's thread is exiting
  IdDestroyed = 1,     // the whole object is being destroyed
};

struct AccessModeStrict {};

namespace threadlocal_detail {

// One slot: the element and its deleter. An even deleter word is a plain
// function; an odd one (bit 0 cleared) points to an owned std::function.
struct ElementWrapper {
  using DeleterFunType = void(void*, TLPDestructionMode);
  using DeleterObjType = std::function<DeleterFunType>;

  void* ptr;
  std::uintptr_t deleterWord;

  static std::uintptr_t castForgetAlign(DeleterFunType* f) noexcept {
    return reinterpret_cast<std::uintptr_t>(f);
  }

  template <typename T>
  static void defaultDelete(void* p, TLPDestructionMode) {
    delete static_cast<T*>(p);
  }

  static std::uintptr_t makeDeleter(DeleterObjType obj) {
    auto* heap = new DeleterObjType(std::move(obj));
    return reinterpret_cast<std::uintptr_t>(heap) | 1;
  }

  static std::uintptr_t deleterFor(DeleterFunType* f) {
    auto w = castForgetAlign(f);
    return (w & 1) == 0 ? w : makeDeleter(DeleterObjType(f));
  }

  bool empty() const { return ptr == nullptr; }

  // Empties the slot, then calls the deleter; false if it was empty. The
  // slot is not touched after the call: a deleter may set a new element or
  // grow the slot array.
  bool dispose(TLPDestructionMode mode) noexcept {
    if (ptr == nullptr) {
      return false;
    }
    void* p = ptr;
    auto word = deleterWord;
    ptr = nullptr;
    deleterWord = 0;
    if ((word & 1) == 0) {
      reinterpret_cast<DeleterFunType*>(word)(p, mode);
    } else {
      auto* obj = reinterpret_cast<DeleterObjType*>(word & ~std::uintptr_t(1));
      (*obj)(p, mode);
      delete obj;
    }
    return true;
  }

  // Takes the element out without destroying it.
  void* release() noexcept {
    void* p = ptr;
    if (p != nullptr) {
      cleanup();
    }
    return p;
  }

  // Frees an owned deleter object (without calling it) and empties the slot.
  void cleanup() noexcept {
    if ((deleterWord & 1) != 0) {
      delete reinterpret_cast<DeleterObjType*>(deleterWord & ~std::uintptr_t(1));
    }
    ptr = nullptr;
    deleterWord = 0;
  }
};
static_assert(std::is_trivial_v<ElementWrapper> && sizeof(ElementWrapper) == 16);

// A deleter that owns a reference to the element.
struct SharedPtrDeleter {
  std::shared_ptr<void> ts_;
  explicit SharedPtrDeleter(std::shared_ptr<void> ts) : ts_(std::move(ts)) {}
  void operator()(void*, TLPDestructionMode) { ts_.reset(); }
};

struct StaticMetaBase;
struct ThreadEntryList;

// One per thread and registry.
struct ThreadEntry {
  ElementWrapper* slots{nullptr};
  std::atomic<std::size_t> slotCount{0};
  ThreadEntryList* entryList{nullptr};
  ThreadEntry* nextInList{nullptr};
  StaticMetaBase* registry{nullptr};
  bool detached{false};
  std::uint64_t osThreadId{0};
  pthread_t threadHandle{};
  // The owning thread's cached entry pointer and slot count, reset at exit.
  struct LocalCache* localCache{nullptr};

  std::size_t getSlotCount() const { return slotCount.load(std::memory_order_relaxed); }
  bool cachedInSetMatchesElementsArray(std::uint32_t) const { return true; }

  void resetElementImplAfterSet(ElementWrapper const& wrapper, std::uint32_t id);
  void* releaseElement(std::uint32_t id);
  void cleanupElement(std::uint32_t id);
};

struct LocalCache {
  ThreadEntry* entry{nullptr};
  std::size_t slotCount{0};
};

struct ThreadEntryList {
  ThreadEntry* firstEntry{nullptr};
  std::uint64_t liveCount{1};
};

// The threads that hold an element of one id.
struct ThreadEntrySet {
  struct Element {
    ElementWrapper slotCopy;
    ThreadEntry* memberEntry;
  };

  std::vector<Element> members;
  F14ValueMap<ThreadEntry*, std::uint64_t> slotOf;

  bool basicSanity() const { return true; }
  bool insert(ThreadEntry* entry);
  bool insert(Element const& element);
  Element erase(ThreadEntry* entry);
  bool contains(ThreadEntry* entry) const { return slotOf.contains(entry); }
  std::int64_t getIndexFor(ThreadEntry* entry) const {
    auto it = slotOf.find(entry);
    return it == slotOf.end() ? -1 : static_cast<std::int64_t>(it->second);
  }
  void* getPtrForThread(ThreadEntry* entry) const {
    auto i = getIndexFor(entry);
    return i < 0 ? nullptr : members[static_cast<std::size_t>(i)].slotCopy.ptr;
  }
  void clear() {
    members.clear();
    slotOf.clear();
  }
  bool compressible() const { return members.capacity() >= 4 * std::max<std::size_t>(members.size(), 1); }
  void compress();
  friend void swap(ThreadEntrySet& a, ThreadEntrySet& b) noexcept {
    a.members.swap(b.members);
    a.slotOf.swap(b.slotOf);
  }
};

using SynchronizedThreadEntrySet = Synchronized<ThreadEntrySet, SharedMutex>;

extern bool threadLocalShuttingDown;

struct StaticMetaBase {
  static constexpr std::uint32_t kInvalidEntryId = std::numeric_limits<std::uint32_t>::max();

  class EntryID {
   public:
    std::atomic<std::uint32_t> value;
    constexpr EntryID() : value(kInvalidEntryId) {}
    EntryID(EntryID&& other) noexcept : value(other.value.load()) { other.value = kInvalidEntryId; }
    EntryID& operator=(EntryID&& other) noexcept {
      value = other.value.exchange(kInvalidEntryId);
      return *this;
    }
    EntryID(EntryID const&) = delete;
    std::uint32_t getOrInvalid() const { return value.load(std::memory_order_acquire); }
    std::uint32_t getOrAllocate(StaticMetaBase& meta) {
      auto id = getOrInvalid();
      return id != kInvalidEntryId ? id : meta.allocate(this);
    }
  };

  StaticMetaBase(ThreadEntry* (*entryGetter)(), bool strict);

  std::uint32_t allocate(EntryID* ent);
  void destroy(EntryID* ent);
  void reserve(EntryID* id);
  // Slot count of the calling thread's entry.
  std::size_t elementsCapacity() const;
  ElementWrapper* reallocate(ThreadEntry* entry, std::uint32_t idval, std::size_t& newCapacity);

  static ThreadEntryList* getThreadEntryList();
  static bool dying();
  static void onThreadExit(void* ptr);
  static void cleanupThreadEntriesAndList(ThreadEntryList* list);
  ThreadEntry* allocateNewThreadEntry();

  SynchronizedThreadEntrySet& setFor(std::uint32_t id) { return setsById[id]; }

  std::atomic<std::uint32_t> nextFreshId{1};
  std::vector<std::uint32_t> recycledIds;
  std::mutex registryMutex;
  SharedMutex iterationLock;
  SharedMutex forkLock;
  pthread_key_t threadKey;
  ThreadEntry* (*entryGetter)();
  bool strictMode;
  std::atomic<std::size_t> slotsTotal{0};
  atomic_grow_array<SynchronizedThreadEntrySet> setsById;

 protected:
  void preForkImpl();
  void onForkParentImpl();
  void onForkChildImpl(ThreadEntry* self);
};

// The registry of one tag; created on first use, never destroyed.
template <typename Tag, typename AccessMode>
struct StaticMeta final : StaticMetaBase {
  StaticMeta();

  static StaticMeta& instance() {
    return detail::StaticSingletonManager::create<StaticMeta, StaticMeta>();
  }

  static LocalCache& localCache() {
    static thread_local LocalCache cache;
    return cache;
  }

  static ThreadEntry* getThreadEntrySlow();

  // The slot of `id` in the calling thread's array, growing it if needed.
  static ElementWrapper& get(EntryID* ent) {
    auto& cache = localCache();
    auto id = ent->getOrInvalid();
    if (id < cache.slotCount) {
      return cache.entry->slots[id];
    }
    return getSlowReserveAndCache(ent);
  }

  static ElementWrapper& getSlowReserveAndCache(EntryID* ent);

  static bool preFork();
  static void onForkParent();
  static void onForkChild();

  static inline detail::UniqueInstance unique{
      detail::UniqueInstance::tag_t<StaticMeta<Tag, AccessMode>>{},
      detail::UniqueInstance::tag_t<Tag>{},
      detail::UniqueInstance::tag_t<AccessMode>{}};
};

void registerForkHandlers(
    StaticMetaBase* meta, bool (*prepare)(), void (*parent)(), void (*child)());

template <typename Tag, typename AccessMode>
StaticMeta<Tag, AccessMode>::StaticMeta()
    : StaticMetaBase(&StaticMeta::getThreadEntrySlow, std::is_same_v<AccessMode, AccessModeStrict>) {
  (void)&unique;
  registerForkHandlers(this, &preFork, &onForkParent, &onForkChild);
}

ThreadEntry* getThreadEntrySlowImpl(StaticMetaBase& meta, LocalCache& cache);

template <typename Tag, typename AccessMode>
ThreadEntry* StaticMeta<Tag, AccessMode>::getThreadEntrySlow() {
  return getThreadEntrySlowImpl(instance(), localCache());
}

template <typename Tag, typename AccessMode>
ElementWrapper& StaticMeta<Tag, AccessMode>::getSlowReserveAndCache(EntryID* ent) {
  auto& meta = instance();
  meta.reserve(ent);
  auto& cache = localCache();
  auto* entry = getThreadEntrySlow();
  cache.entry = entry;
  cache.slotCount = entry->getSlotCount();
  return entry->slots[ent->getOrInvalid()];
}

template <typename Tag, typename AccessMode>
bool StaticMeta<Tag, AccessMode>::preFork() {
  if (!instance().forkLock.try_lock()) {
    return false;
  }
  instance().preForkImpl();
  return true;
}

template <typename Tag, typename AccessMode>
void StaticMeta<Tag, AccessMode>::onForkParent() {
  instance().onForkParentImpl();
}

template <typename Tag, typename AccessMode>
void StaticMeta<Tag, AccessMode>::onForkChild() {
  auto& meta = instance();
  auto* self = static_cast<ThreadEntry*>(pthread_getspecific(meta.threadKey));
  meta.onForkChildImpl(self);
}

} // namespace threadlocal_detail
} // namespace zelko
