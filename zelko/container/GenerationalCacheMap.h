// A bounded cache that many threads use at once without a lock on the common
// path. New keys go into the current generation; once it has received
// capacity / 2 new keys the map rotates: a fresh generation becomes current,
// the old current one becomes the previous, and the old previous one is
// dropped whole once no reader can still see it. A key found only in the
// previous generation is copied forward, so entries in use survive.
//
//   zelko::GenerationalCacheMap<uint64_t, Frames> cache(50000);
//   cache.set(addr, frames);
//   if (auto ref = cache.find(addr); ref) use(*ref);
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <zelko/concurrency/ConcurrentHashMap.h>
#include <zelko/synchronization/Hazptr.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

template <typename KeyType, typename ValueType, typename HashFn = std::hash<KeyType>,
          typename KeyEqual = std::equal_to<KeyType>>
class GenerationalCacheMap {
  using Map = ConcurrentHashMap<KeyType, ValueType, HashFn, KeyEqual>;

  struct Version : hazptr_obj_base<Version> {
    Version(std::shared_ptr<Map> cur, std::shared_ptr<Map> prev)
        : current(std::move(cur)), previous(std::move(prev)) {}
    ~Version() { previous.reset(); }
    std::shared_ptr<Map> current;
    std::shared_ptr<Map> previous;
  };

 public:
  // The result of find: keeps the version and the entry alive while it lives.
  class Ref {
   public:
    explicit operator bool() const { return value_ != nullptr; }
    const ValueType& operator*() const { return *value_; }
    const ValueType* get() const { return value_; }

   private:
    friend class GenerationalCacheMap;
    Ref(hazptr_holder&& v) : version_(std::move(v)) {}
    // Destroyed in reverse order: the entry's guard before the version's.
    hazptr_holder version_;
    typename Map::ConstIterator it_;
    const ValueType* value_ = nullptr;
  };

  explicit GenerationalCacheMap(size_t capacity)
      : generationCapacity_(capacity < 3 ? 1 : capacity / 2),
        version_(new Version(std::make_shared<Map>(), std::make_shared<Map>())) {}
  GenerationalCacheMap(const GenerationalCacheMap&) = delete;
  GenerationalCacheMap& operator=(const GenerationalCacheMap&) = delete;
  // No Ref may outlive the map.
  ~GenerationalCacheMap() { delete version_.load(std::memory_order_relaxed); }

  size_t generationCapacity() const { return generationCapacity_; }

  Ref find(const KeyType& key) {
    hazptr_holder hp = make_hazard_pointer();
    Version* v = hp.protect(version_);
    Ref ref(std::move(hp));
    auto it = v->current->find(key);
    if (it != v->current->cend()) {
      ref.value_ = &it->second;
      ref.it_ = std::move(it);
      return ref;
    }
    auto old = v->previous->find(key);
    if (old == v->previous->cend()) {
      return ref;
    }
    if (v->current->insert(key, old->second).second) {
      countNewKey(v);
    }
    ref.value_ = &old->second;
    ref.it_ = std::move(old);
    return ref;
  }

  void set(const KeyType& key, ValueType value) {
    hazptr_holder hp = make_hazard_pointer();
    Version* v = hp.protect(version_);
    bool absent = v->current->find(key) == v->current->cend();
    v->current->insert_or_assign(key, std::move(value));
    if (absent) {
      countNewKey(v);
    }
  }

 private:
  void countNewKey(Version* v) {
    size_t n = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n >= generationCapacity_) {
      rotate(v, n >= 2 * generationCapacity_);
    }
  }

  void rotate(Version* v, bool wait) {
    std::unique_lock<SharedMutex> lock(rotationMutex_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return;
    }
    if (version_.load(std::memory_order_acquire) != v) {
      return;  // another thread rotated this generation already
    }
    auto* fresh = new Version(std::make_shared<Map>(), v->current);
    count_.store(0, std::memory_order_release);
    version_.store(fresh, std::memory_order_release);
    v->retire();
  }

  const size_t generationCapacity_;
  std::atomic<Version*> version_;
  std::atomic<size_t> count_{0};
  SharedMutex rotationMutex_;  // taken by rotations only, always exclusively
};

} // namespace zelko
