// A container of observers of one object: observers are held by shared or
// non-owning pointer, may be added and removed while a notification is being
// delivered (as the pass's iteration policy allows), and are told when they
// are attached, detached, moved with their object or outlived by it.
//   using Container = zelko::ObserverContainer<Iface, Obj, zelko::ObserverContainerBasePolicyDefault<Iface::Events, 32>>;
//   Container c(&obj);
//   c.addObserver(observerPtr);
//   c.invokeInterfaceMethodAllObservers([](Iface* o, Obj* obj) { o->onClose(obj); });
// Not thread-safe: used on the observed object's thread only.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glog/logging.h>

#include <zelko/ConstructorCallbackList.h>
#include <zelko/Function.h>

namespace zelko {

template <typename EventEnum, size_t BitsetSize>
struct ObserverContainerBasePolicyDefault {
  using EventEnumT = EventEnum;
  static constexpr size_t kBitsetSize = BitsetSize;
};

template <size_t InlineCount>
struct ObserverContainerStorePolicyDefault {
  static constexpr size_t kInlineCount = InlineCount;
};

class ObserverContainerStoreBase {
 public:
  enum class InvokeWhileIteratingPolicy { IncludeAdded = 0, ExcludeAdded = 1, CheckNoChange = 2, CheckNoAdded = 3 };
};

// The observer list with its iteration rules.
template <typename Observer>
class ObserverContainerStore : public ObserverContainerStoreBase {
 public:
  virtual ~ObserverContainerStore() = default;

  // False when the observer is already present.
  virtual bool add(std::shared_ptr<Observer> observer) {
    for (auto& o : observers_) {
      if (o.get() == observer.get()) {
        return false;
      }
    }
    if (iterating_) {
      CHECK(policy_.has_value());
      if (*policy_ == InvokeWhileIteratingPolicy::CheckNoChange) {
        LOG(FATAL) << "Cannot add observers while iterating per current iteration policy (CheckNoChange)";
      }
      if (*policy_ == InvokeWhileIteratingPolicy::CheckNoAdded) {
        LOG(FATAL) << "Cannot add observers while iterating per current iteration policy (CheckNoAdded)";
      }
    }
    observers_.push_back(std::move(observer));
    return true;
  }

  // False when absent. During a pass the entry is emptied in place.
  virtual bool remove(std::shared_ptr<Observer> observer) {
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (*it && it->get() == observer.get()) {
        if (!iterating_) {
          observers_.erase(it);
          return true;
        }
        CHECK(policy_.has_value());
        if (*policy_ == InvokeWhileIteratingPolicy::CheckNoChange) {
          LOG(FATAL) << "Cannot remove observers while iterating per current iteration policy (CheckNoChange)";
        }
        it->reset();
        removedWhileIterating_ = true;
        return true;
      }
    }
    return false;
  }

  virtual size_t size() const { return observers_.size(); }

  virtual void invokeForEachObserver(Function<void(std::shared_ptr<Observer>&)> fn,
                                     InvokeWhileIteratingPolicy policy) {
    CHECK(!iterating_) << "Nested iteration of ObserverContainer is prohibited.";
    CHECK(!policy_.has_value()) << "Nested iteration of ObserverContainer is prohibited.";
    iterating_ = true;
    policy_ = policy;
    size_t end = observers_.size();
    for (size_t i = 0; i < (policy == InvokeWhileIteratingPolicy::IncludeAdded ? observers_.size() : end); ++i) {
      if (observers_[i]) {
        // A copy: the entry may be reset by a removal inside the call.
        auto observer = observers_[i];
        fn(observer);
      }
    }
    if (removedWhileIterating_) {
      std::erase_if(observers_, [](const std::shared_ptr<Observer>& o) { return !o; });
    }
    iterating_ = false;
    policy_.reset();
    removedWhileIterating_ = false;
  }

 private:
  std::vector<std::shared_ptr<Observer>> observers_;
  bool iterating_{false};
  std::optional<InvokeWhileIteratingPolicy> policy_;
  bool removedWhileIterating_{false};
};

template <typename Interface, typename Observed, typename ContainerPolicy,
          typename StorePolicy = ObserverContainerStorePolicyDefault<2>, std::size_t MaxConstructorCallbacks = 4>
class ObserverContainer {
 public:
  using EventEnum = typename ContainerPolicy::EventEnumT;
  using Policy = ObserverContainerStoreBase::InvokeWhileIteratingPolicy;
  // Run by every constructor on the new, still empty container.
  using ConstructorCallbacks = ConstructorCallbackList<ObserverContainer, MaxConstructorCallbacks>;

  // Cleared by the observer's destructor, so a caller learns that the
  // observer died inside a call.
  struct LivenessGuard {
    bool alive{true};
    LivenessGuard* next{nullptr};
  };

  class Observer : public Interface {
   public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    ~Observer() override {
      for (auto* g = guards_; g != nullptr; g = g->next) {
        g->alive = false;
      }
    }
    virtual void onAttached(Observed*) noexcept {}
    virtual void onDetached(Observed*) noexcept {}
    virtual void onDestroyed(Observed*, void* /* ctx */) noexcept {}
    virtual void onMoved(Observed* /* oldObj */, Observed* /* newObj */, void* /* ctx */) noexcept {}
    virtual void runInterfaceMethod(Observed* obj, const Function<void(Interface*, Observed*)>& fn,
                                    std::optional<EventEnum> /* event */) noexcept {
      const_cast<Function<void(Interface*, Observed*)>&>(fn)(this, obj);
    }
    virtual void afterInterfaceMethod(Observed*, std::optional<EventEnum>) noexcept {}
    virtual void onAddedToContainer(ObserverContainer*) noexcept {}
    virtual void onRemovedFromContainer(ObserverContainer*) noexcept {}
    virtual void onMovedToContainer(ObserverContainer*, ObserverContainer*) noexcept {}

    std::bitset<ContainerPolicy::kBitsetSize> enabledEvents;

   private:
    friend class ObserverContainer;
    LivenessGuard* guards_{nullptr};
  };

  explicit ObserverContainer(Observed* obj) : obj_(obj) {
    CHECK(obj_ != nullptr) << "'obj' Must be non NULL";
    ConstructorCallbacks::invoke(this);
  }

  // Takes over every observer of `old`, in order, for the object that
  // replaces its own; the constructor callbacks run first, on the empty
  // container.
  ObserverContainer(Observed* obj, ObserverContainer&& old) : ObserverContainer(obj) {
    old.store_.invokeForEachObserver(
        [&](std::shared_ptr<Observer>& observer) {
          auto observerCopy = observer;
          CHECK(observerCopy.get() != nullptr) << "'observerCopy.get()' Must be non NULL";
          bool removed = old.store_.remove(observerCopy);
          CHECK(removed);
          bool added = store_.add(observerCopy);
          CHECK(added);
          withGuard(observerCopy.get(), [&](Observer* o, const LivenessGuard& g) {
            o->onMovedToContainer(&old, this);
            if (g.alive) {
              o->onMoved(old.obj_, obj_, nullptr);
            }
          });
        },
        Policy::CheckNoAdded);
  }

  ObserverContainer(const ObserverContainer&) = delete;
  ObserverContainer& operator=(const ObserverContainer&) = delete;

  virtual ~ObserverContainer() {
    store_.invokeForEachObserver(
        [&](std::shared_ptr<Observer>& observer) {
          withGuard(observer.get(), [&](Observer* o, const LivenessGuard& g) {
            o->onDestroyed(obj_, nullptr);
            if (g.alive) {
              o->onRemovedFromContainer(this);
            }
          });
        },
        Policy::CheckNoAdded);
  }

  Observed* getObject() const { return obj_; }

  virtual void addObserver(std::shared_ptr<Observer> observer) {
    CHECK(observer.get() != nullptr) << "'observer.get()' Must be non NULL";
    if (!store_.add(observer)) {
      return;
    }
    withGuard(observer.get(), [&](Observer* o, const LivenessGuard& g) {
      o->onAddedToContainer(this);
      if (g.alive) {
        o->onAttached(obj_);
      }
    });
  }
  // Not owned: the caller keeps the observer alive while it is attached.
  virtual void addObserver(Observer* observer) { addObserver(std::shared_ptr<Observer>(std::shared_ptr<void>(), observer)); }

  virtual bool removeObserver(std::shared_ptr<Observer> observer) {
    CHECK(observer.get() != nullptr) << "'observer.get()' Must be non NULL";
    if (!store_.remove(observer)) {
      return false;
    }
    withGuard(observer.get(), [&](Observer* o, const LivenessGuard& g) {
      o->onDetached(obj_);
      if (g.alive) {
        o->onRemovedFromContainer(this);
      }
    });
    return true;
  }
  virtual bool removeObserver(Observer* observer) {
    return removeObserver(std::shared_ptr<Observer>(std::shared_ptr<void>(), observer));
  }

  size_t numObservers() const { return store_.size(); }
  ObserverContainerStore<Observer>& getStore() { return store_; }

  // Every observer hears the call, then every observer's afterInterfaceMethod.
  void invokeInterfaceMethodAllObservers(Function<void(Interface*, Observed*)> fn) {
    store_.invokeForEachObserver(
        [&](std::shared_ptr<Observer>& observer) { observer->runInterfaceMethod(obj_, fn, std::nullopt); },
        Policy::IncludeAdded);
    store_.invokeForEachObserver(
        [&](std::shared_ptr<Observer>& observer) { observer->afterInterfaceMethod(obj_, std::nullopt); },
        Policy::ExcludeAdded);
  }

 private:
  template <class F>
  static void withGuard(Observer* o, F&& f) {
    LivenessGuard guard;
    guard.next = o->guards_;
    o->guards_ = &guard;
    f(o, guard);
    if (guard.alive) {
      o->guards_ = guard.next;
    }
  }

  Observed* obj_;
  ObserverContainerStore<Observer> store_;
};

} // namespace zelko
