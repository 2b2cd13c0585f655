// Callbacks that every constructor of a class runs on the object it has just
// built, so outside code can attach itself to each new object (an observer
// on every new socket, say). One process-wide list per class and capacity.
//
//   using Callbacks = zelko::ConstructorCallbackList<AsyncSocket, 4>;
//   Callbacks::addCallback([](AsyncSocket* s) { s->addObserver(&probe); });
//   // AsyncSocket's constructors call Callbacks::invoke(this).
//
// Callbacks run on whatever thread constructs the object, so they must be
// safe to call from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include <zelko/Function.h>
#include <zelko/detail/StaticSingletonManager.h>

namespace zelko {

template <typename T, std::size_t MaxCallbacks>
class ConstructorCallbackList {
 public:
  using Callback = Function<void(T*)>;

  // Appends a callback that every later constructor of T runs. Throws
  // std::length_error when all MaxCallbacks slots are taken; callbacks are
  // never removed.
  static void addCallback(Callback callback) {
    auto& list = instance();
    std::lock_guard lock(list.addMutex);
    const std::size_t used = list.count.load(std::memory_order_relaxed);
    if (used == MaxCallbacks) {
      throw std::length_error("ConstructorCallbackList: all " + std::to_string(MaxCallbacks) +
                              " callback slots are taken");
    }
    list.slots[used] = std::move(callback);
    // Publishes the slot: readers take only the slots below the count.
    list.count.store(used + 1, std::memory_order_release);
  }

  // Runs the registered callbacks on a new object, in registration order.
  static void invoke(T* object) {
    auto& list = instance();
    const std::size_t used = list.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
      list.slots[i](object);
    }
  }

  static std::size_t size() { return instance().count.load(std::memory_order_acquire); }

 private:
  struct Record {
    std::array<Callback, MaxCallbacks> slots;
    std::atomic<std::size_t> count{0};
    std::mutex addMutex;  // serialises registrations; slots below count never change
  };

  static Record& instance() { return detail::StaticSingletonManager::create<Record, ConstructorCallbackList>(); }
};

} // namespace zelko
