#include <zelko/io/async/EventBaseManager.h>

#include <atomic>
#include <stdexcept>

namespace zelko {

namespace {
std::atomic<EventBaseManager*> globalManager{nullptr};
} // namespace

EventBaseManager::EventBaseManager(EventBase::Options options, std::shared_ptr<EventBaseObserver> observer)
    : options_(std::move(options)), observer_(std::move(observer)) {}

EventBaseManager::~EventBaseManager() {
  observer_.reset();
  localStore_.reset();
}

EventBaseManager* EventBaseManager::get() {
  auto* mgr = globalManager.load(std::memory_order_acquire);
  if (mgr) {
    return mgr;
  }
  auto* fresh = new EventBaseManager();
  EventBaseManager* expected = nullptr;
  if (globalManager.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  delete fresh;
  return expected;
}

EventBase* EventBaseManager::getEventBase() const {
  if (auto* info = localStore_.get()) {
    return info->eventBase;
  }
  auto evb = std::make_unique<EventBase>(options_);
  if (observer_) {
    evb->setObserver(observer_);
  }
  auto* raw = evb.get();
  localStore_.reset(new EventBaseInfo(evb.release(), true));
  return raw;
}

void EventBaseManager::setEventBase(EventBase* eventBase, bool takeOwnership) {
  if (localStore_.get()) {
    throw std::runtime_error("EventBaseManager: cannot set a new EventBase for this thread when one already exists");
  }
  localStore_.reset(new EventBaseInfo(eventBase, takeOwnership));
}

void EventBaseManager::clearEventBase() {
  localStore_.reset();
}

} // namespace zelko
