// One value per event loop, the loop counterpart of a thread-local. Values
// live in the loop, are created and read on the loop's thread, and go away
// when erased, when the loop is destroyed or when this object is destroyed.
//   static zelko::EventBaseLocal<FlushManager> flushers;
//   auto* fm = flushers.get(evb);
//   if (!fm) { fm = &flushers.emplace(evb, args...); }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

namespace zelko {

class EventBase;

namespace detail {

class EventBaseLocalBase {
 public:
  EventBaseLocalBase();
  EventBaseLocalBase(const EventBaseLocalBase&) = delete;
  EventBaseLocalBase& operator=(const EventBaseLocalBase&) = delete;
  // Values still held by loops are destroyed on their loops' threads.
  ~EventBaseLocalBase();

  // Loop thread.
  void* getVoid(EventBase& evb);
  void setVoid(EventBase& evb, void* ptr, void (*dtor)(void*));
  void erase(EventBase& evb);

  // Called by a dying loop: false when this object's lock is busy.
  bool tryDeregister(EventBase& evb);

 private:
  friend class zelko::EventBase;
  static std::atomic<uint64_t> keyCounter_;
  uint64_t key_;
  std::shared_mutex eventBasesMutex_;
  std::unordered_set<EventBase*> eventBases_;
};

} // namespace detail

template <typename T>
class EventBaseLocal : public detail::EventBaseLocalBase {
 public:
  EventBaseLocal() = default;

  // The value in `evb`, or null.
  T* get(EventBase& evb) { return static_cast<T*>(getVoid(evb)); }

  // Creates (replacing any previous value) and returns the value.
  template <typename... Args>
  T& emplace(EventBase& evb, Args&&... args) {
    auto ptr = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *ptr;
    setVoid(evb, ptr.release(), [](void* p) { delete static_cast<T*>(p); });
    return ref;
  }

  void erase(EventBase& evb) { detail::EventBaseLocalBase::erase(evb); }
};

} // namespace zelko
