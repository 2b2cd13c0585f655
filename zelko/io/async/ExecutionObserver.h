// Observers told when an event loop starts and stops running one piece of
// work: a descriptor handler, a loop callback or a queued function.
//   struct Probe : zelko::ExecutionObserver { ... };
//   evb.addExecutionObserver(&probe);   // on the loop thread
#pragma once

#include <cstdint>

#include <boost/intrusive/list.hpp>

namespace zelko {

class ExecutionObserver
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  enum class CallbackType : uint8_t {
    HandlerEvent = 0,
    LoopCallbackRun = 1,
    QueuedFunction = 2,
  };

  using List = boost::intrusive::list<ExecutionObserver, boost::intrusive::constant_time_size<false>>;

  virtual ~ExecutionObserver() = default;
  virtual void onCallbackStart(uintptr_t id, CallbackType type) noexcept = 0;
  virtual void onCallbackStop(uintptr_t id, CallbackType type) noexcept = 0;
};

// Notifies every observer of the list, front to back, at construction
// (start) and at destruction (stop).
class ExecutionObserverScopeGuard {
 public:
  ExecutionObserverScopeGuard(ExecutionObserver::List* observers, void* id, ExecutionObserver::CallbackType type)
      : observers_(observers), id_(id), type_(type) {
    if (observers_) {
      for (auto& o : *observers_) {
        o.onCallbackStart(reinterpret_cast<uintptr_t>(id_), type_);
      }
    }
  }
  ExecutionObserverScopeGuard(const ExecutionObserverScopeGuard&) = delete;
  ExecutionObserverScopeGuard& operator=(const ExecutionObserverScopeGuard&) = delete;
  ~ExecutionObserverScopeGuard() {
    if (observers_) {
      for (auto& o : *observers_) {
        o.onCallbackStop(reinterpret_cast<uintptr_t>(id_), type_);
      }
    }
  }

 private:
  ExecutionObserver::List* observers_;
  void* id_;
  ExecutionObserver::CallbackType type_;
};

} // namespace zelko
