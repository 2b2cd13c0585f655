#include <zelko/detail/ThreadLocalDetail.h>

#include <cstdlib>
#include <new>
#include <system_error>

#include <glog/logging.h>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/AtFork.h>
#include <zelko/detail/SyncAssert.h>
#include <zelko/detail/ThreadIsDying.h>

namespace zelko::threadlocal_detail {

bool threadLocalShuttingDown = false;

namespace {

// Registered at start-up with the at-exit list: once static destruction has
// begun, exiting threads leave their elements alone.
struct ThreadLocalShutdownGuard {
  ~ThreadLocalShutdownGuard() { threadLocalShuttingDown = true; }
};
ThreadLocalShutdownGuard threadLocalShutdownGuard;

// Touching a thread-local with a destructor in the initial thread makes the
// C library register its thread-exit destructor list at start-up.
struct GlibcThreadLocalInitHelper {
  ~GlibcThreadLocalInitHelper() {}
};
struct GlibcThreadLocalInit {
  GlibcThreadLocalInit() {
    static thread_local GlibcThreadLocalInitHelper helper;
    (void)&helper;
  }
};
GlibcThreadLocalInit glibcThreadLocalInit;

struct PthreadKey {
  pthread_key_t key;
  PthreadKey() {
    int ret = pthread_key_create(&key, [](void* list) {
      if (!threadLocalShuttingDown) {
        StaticMetaBase::cleanupThreadEntriesAndList(static_cast<ThreadEntryList*>(list));
      }
    });
    if (ret != 0) {
      throwSystemErrorExplicit(ret, "pthread_key_create failed");
    }
  }
};

PthreadKey& threadEntryListKey() {
  return detail::StaticSingletonManager::create<PthreadKey, StaticMetaBase>();
}

// Destruction sweeps over one entry: repeated while a sweep destroyed
// anything, re-reading the slot array each time (a deleter may grow it).
bool sweepEntry(ThreadEntry* entry) {
  bool any = false;
  bool progressed = true;
  while (progressed) {
    progressed = false;
    for (std::size_t i = 0; i < entry->getSlotCount(); ++i) {
      if (entry->slots[i].dispose(TLPDestructionMode::OwnerThreadExit)) {
        progressed = true;
        any = true;
      }
    }
  }
  return any;
}

} // namespace

// ---------------- ThreadEntrySet ----------------

bool ThreadEntrySet::insert(ThreadEntry* entry) {
  return insert(Element{ElementWrapper{nullptr, 0}, entry});
}

bool ThreadEntrySet::insert(Element const& element) {
  if (slotOf.contains(element.memberEntry)) {
    return false;
  }
  // Either both containers take the entry or neither does.
  members.push_back(element);
  try {
    slotOf.emplace(element.memberEntry, members.size() - 1);
  } catch (...) {
    members.pop_back();
    throw;
  }
  return true;
}

ThreadEntrySet::Element ThreadEntrySet::erase(ThreadEntry* entry) {
  auto it = slotOf.find(entry);
  if (it == slotOf.end()) {
    return Element{ElementWrapper{nullptr, 0}, nullptr};
  }
  auto index = static_cast<std::size_t>(it->second);
  slotOf.erase(it);
  Element result = members[index];
  if (index != members.size() - 1) {
    members[index] = members.back();
    slotOf.find(members[index].memberEntry)->second = index;
  }
  members.pop_back();
  if (compressible()) {
    compress();
  }
  return result;
}

void ThreadEntrySet::compress() {
  if (members.capacity() != members.size()) {
    members.shrink_to_fit();
  }
  slotOf.reserve(0);
}

// ---------------- ThreadEntry ----------------

void ThreadEntry::resetElementImplAfterSet(ElementWrapper const& wrapper, std::uint32_t id) {
  auto& set = registry->setFor(id);
  // Join the set before touching the slot: an insert that throws leaves the
  // old element in place and the new one to the caller, who disposes it.
  // Nobody else changes this thread's membership, so the check holds. The
  // downgrade keeps writers out until the slot copy below is written.
  auto rlock = [&] {
    if (!detached && wrapper.ptr != nullptr && !set.rlock()->contains(this)) {
      auto wlock = set.wlock();
      wlock->insert(this);
      return wlock.moveFromWriteToRead();
    }
    return set.rlock();
  }();
  cleanupElement(id);
  slots[id] = wrapper;
  if (!detached) {
    auto& m = const_cast<ThreadEntrySet&>(*rlock);
    auto index = m.getIndexFor(this);
    if (index >= 0) {
      m.members[static_cast<std::size_t>(index)].slotCopy = wrapper;
    }
  }
}

void* ThreadEntry::releaseElement(std::uint32_t id) {
  auto& set = registry->setFor(id);
  auto rlock = set.rlock();
  if (id >= getSlotCount() || slots[id].ptr == nullptr) {
    return nullptr;
  }
  void* p = slots[id].release();
  auto& m = const_cast<ThreadEntrySet&>(*rlock);
  auto index = m.getIndexFor(this);
  if (index >= 0) {
    m.members[static_cast<std::size_t>(index)].slotCopy = ElementWrapper{nullptr, 0};
  }
  return p;
}

void ThreadEntry::cleanupElement(std::uint32_t id) {
  slots[id].dispose(TLPDestructionMode::OwnerThreadExit);
}

// ---------------- StaticMetaBase ----------------

StaticMetaBase::StaticMetaBase(ThreadEntry* (*getter)(), bool strict)
    : entryGetter(getter), strictMode(strict) {
  int ret = pthread_key_create(&threadKey, &onThreadExit);
  if (ret != 0) {
    throwSystemErrorExplicit(ret, "pthread_key_create failed");
  }
}

void registerForkHandlers(
    StaticMetaBase* meta, bool (*prepare)(), void (*parent)(), void (*child)()) {
  AtFork::registerHandler(meta, prepare, parent, child);
}

std::uint32_t StaticMetaBase::allocate(EntryID* ent) {
  std::lock_guard<std::mutex> g(registryMutex);
  auto id = ent->value.load(std::memory_order_relaxed);
  if (id != kInvalidEntryId) {
    return id;
  }
  if (!recycledIds.empty()) {
    id = recycledIds.back();
    recycledIds.pop_back();
  } else {
    id = nextFreshId.fetch_add(1, std::memory_order_relaxed);
  }
  auto old = ent->value.exchange(id, std::memory_order_acq_rel);
  (void)old;
  return id;
}

std::size_t StaticMetaBase::elementsCapacity() const {
  auto* entry = entryGetter();
  return entry == nullptr ? 0 : entry->getSlotCount();
}

ElementWrapper* StaticMetaBase::reallocate(
    ThreadEntry* entry, std::uint32_t idval, std::size_t& newCapacity) {
  (void)entry;
  std::size_t n = std::size_t(idval) + 5;
  auto wanted = static_cast<std::size_t>(n * 1.7);
  newCapacity = wanted <= nextFreshId.load(std::memory_order_relaxed) ? wanted : static_cast<std::size_t>(n * 1.1);
  auto* slots = static_cast<ElementWrapper*>(std::calloc(newCapacity, sizeof(ElementWrapper)));
  if (slots == nullptr) {
    throw std::bad_alloc();
  }
  return slots;
}

void StaticMetaBase::reserve(EntryID* id) {
  auto* entry = entryGetter();
  std::size_t prevCapacity = entry->getSlotCount();
  std::uint32_t idval = id->getOrAllocate(*this);
  if (idval < prevCapacity) {
    return;
  }
  std::size_t newCapacity;
  ElementWrapper* slots = reallocate(entry, idval, newCapacity);
  ElementWrapper* old = nullptr;
  {
    std::lock_guard<std::mutex> g(registryMutex);
    if (entry->slots != nullptr) {
      std::memcpy(static_cast<void*>(slots), entry->slots, sizeof(ElementWrapper) * prevCapacity);
    }
    old = entry->slots;
    entry->slots = slots;
    entry->slotCount.store(newCapacity, std::memory_order_relaxed);
  }
  slotsTotal.fetch_add(newCapacity - prevCapacity, std::memory_order_relaxed);
  std::free(old);
}

void StaticMetaBase::destroy(EntryID* ent) {
  ThreadEntrySet popped;
  try {
    std::shared_lock<SharedMutex> forkGuard(forkLock);
    std::unique_lock<SharedMutex> iterationGuard;
    if (strictMode) {
      iterationGuard = std::unique_lock<SharedMutex>(iterationLock);
    }
    std::uint32_t id = ent->value.exchange(kInvalidEntryId, std::memory_order_acq_rel);
    if (id == kInvalidEntryId) {
      return;
    }
    {
      auto wlock = setFor(id).wlock();
      swap(popped, *wlock);
      std::lock_guard<std::mutex> g(registryMutex);
      for (auto& e : popped.members) {
        auto* entry = e.memberEntry;
        if (id < entry->getSlotCount()) {
          // The element moves into the popped record; the slot empties.
          e.slotCopy.ptr = entry->slots[id].ptr;
          e.slotCopy.deleterWord = entry->slots[id].deleterWord;
          entry->slots[id].ptr = nullptr;
          entry->slots[id].deleterWord = 0;
        }
        e.memberEntry = nullptr;
      }
    }
    forkGuard.unlock();
    {
      std::lock_guard<std::mutex> g(registryMutex);
      recycledIds.push_back(id);
    }
  } catch (...) {
    LOG(WARNING) << "Destructor discarding an exception that was thrown.";
  }
  for (auto& e : popped.members) {
    e.slotCopy.dispose(TLPDestructionMode::IdDestroyed);
  }
}

ThreadEntryList* StaticMetaBase::getThreadEntryList() {
  auto& key = threadEntryListKey();
  auto* list = static_cast<ThreadEntryList*>(pthread_getspecific(key.key));
  if (list == nullptr) {
    list = new ThreadEntryList();
    int ret = pthread_setspecific(key.key, list);
    if (ret != 0) {
      delete list;
      throwSystemErrorExplicit(ret, "pthread_setspecific failed");
    }
  }
  return list;
}

bool StaticMetaBase::dying() {
  return detail::thread_is_dying();
}

ThreadEntry* StaticMetaBase::allocateNewThreadEntry() {
  auto* list = getThreadEntryList();
  auto* entry = new ThreadEntry();
  entry->registry = this;
  entry->entryList = list;
  entry->nextInList = list->firstEntry;
  entry->osThreadId = getOSThreadID();
  entry->threadHandle = pthread_self();
  list->firstEntry = entry;
  ++list->liveCount;
  return entry;
}

ThreadEntry* getThreadEntrySlowImpl(StaticMetaBase& meta, LocalCache& cache) {
  auto* entry = static_cast<ThreadEntry*>(pthread_getspecific(meta.threadKey));
  if (entry == nullptr) {
    entry = meta.allocateNewThreadEntry();
    int ret = pthread_setspecific(meta.threadKey, entry);
    if (ret != 0) {
      throwSystemErrorExplicit(ret, "pthread_setspecific failed");
    }
  }
  entry->localCache = &cache;
  return entry;
}

void StaticMetaBase::onThreadExit(void* ptr) {
  if (threadLocalShuttingDown) {
    return;
  }
  detail::thread_is_dying_mark();
  auto* entry = static_cast<ThreadEntry*>(ptr);
  auto& meta = *entry->registry;
  // Code run by the deleters below must find the same entry.
  pthread_setspecific(meta.threadKey, entry);
  if (entry->localCache != nullptr) {
    *entry->localCache = LocalCache{};
  }
  {
    std::shared_lock<SharedMutex> forkGuard(meta.forkLock);
    std::shared_lock<SharedMutex> iterationGuard;
    if (meta.strictMode) {
      iterationGuard = std::shared_lock<SharedMutex>(meta.iterationLock);
    }
    auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(
        meta.nextFreshId.load(std::memory_order_acquire), meta.setsById.size()));
    for (std::uint32_t id = 0; id < limit; ++id) {
      meta.setFor(id).wlock()->erase(entry);
    }
    forkGuard.unlock();
    {
      std::lock_guard<std::mutex> g(meta.registryMutex);
      entry->detached = true;
      meta.slotsTotal.fetch_sub(entry->getSlotCount(), std::memory_order_relaxed);
    }
    sweepEntry(entry);
  }
  pthread_setspecific(meta.threadKey, nullptr);
  if (entry->localCache != nullptr) {
    *entry->localCache = LocalCache{};
  }
  cleanupThreadEntriesAndList(entry->entryList);
}

void StaticMetaBase::cleanupThreadEntriesAndList(ThreadEntryList* list) {
  if (list == nullptr || --list->liveCount != 0) {
    return;
  }
  bool any = true;
  while (any) {
    any = false;
    for (auto* e = list->firstEntry; e != nullptr; e = e->nextInList) {
      auto& meta = *e->registry;
      pthread_setspecific(meta.threadKey, e);
      std::shared_lock<SharedMutex> iterationGuard;
      if (meta.strictMode) {
        iterationGuard = std::shared_lock<SharedMutex>(meta.iterationLock);
      }
      if (sweepEntry(e)) {
        any = true;
      }
      pthread_setspecific(meta.threadKey, nullptr);
    }
  }
  auto* e = list->firstEntry;
  list->firstEntry = nullptr;
  while (e != nullptr) {
    auto* next = e->nextInList;
    if (e->localCache != nullptr) {
      *e->localCache = LocalCache{};
    }
    std::free(e->slots);
    delete e;
    e = next;
  }
  delete list;
  pthread_setspecific(threadEntryListKey().key, nullptr);
}

void StaticMetaBase::preForkImpl() {
  iterationLock.lock();
  registryMutex.lock();
}

void StaticMetaBase::onForkParentImpl() {
  registryMutex.unlock();
  iterationLock.unlock();
  forkLock.unlock();
}

void StaticMetaBase::onForkChildImpl(ThreadEntry* self) {
  registryMutex.unlock();
  iterationLock.unlock();
  auto limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(nextFreshId.load(std::memory_order_relaxed), setsById.size()));
  for (std::uint32_t id = 0; id < limit; ++id) {
    auto wlock = setFor(id).wlock();
    auto index = self == nullptr ? -1 : wlock->getIndexFor(self);
    if (index >= 0) {
      auto keep = wlock->members[static_cast<std::size_t>(index)];
      wlock->clear();
      wlock->insert(keep);
    } else {
      wlock->clear();
    }
  }
  forkLock.unlock();
}

} // namespace zelko::threadlocal_detail
