#include <zelko/io/async/EventBaseLocal.h>

#include <mutex>

#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/detail/EventBaseLocalsState.h>

namespace zelko {
namespace detail {

std::atomic<uint64_t> EventBaseLocalBase::keyCounter_{0};

EventBaseLocalBase::EventBaseLocalBase() : key_(keyCounter_.fetch_add(1, std::memory_order_relaxed)) {}

EventBaseLocalBase::~EventBaseLocalBase() {
  // Each side holds its own lock and only tries the other one, so a loop
  // dying at the same time cannot deadlock with us; the loser retries.
  while (true) {
    std::unique_lock lock(eventBasesMutex_);
    if (eventBases_.empty()) {
      return;
    }
    EventBase* evb = *eventBases_.begin();
    if (evb->tryDeregister(*this)) {
      eventBases_.erase(evb);
    }
  }
}

void* EventBaseLocalBase::getVoid(EventBase& evb) {
  auto& values = evb.locals_->values;
  auto it = values.find(key_);
  return it == values.end() ? nullptr : it->second.get();
}

void EventBaseLocalBase::setVoid(EventBase& evb, void* ptr, void (*dtor)(void*)) {
  std::unique_ptr<void, void (*)(void*)> value(ptr, dtor);
  auto& values = evb.locals_->values;
  auto it = values.find(key_);
  if (it != values.end()) {
    // The old value goes after the new one is in place.
    auto old = std::exchange(it->second, std::move(value));
    return;
  }
  values.emplace(key_, std::move(value));
  {
    std::unique_lock lock(eventBasesMutex_);
    eventBases_.insert(&evb);
  }
  {
    std::unique_lock lock(evb.locals_->ownersMutex);
    evb.locals_->owners.insert(this);
  }
}

void EventBaseLocalBase::erase(EventBase& evb) {
  evb.locals_->values.erase(key_);
  {
    std::unique_lock lock(evb.locals_->ownersMutex);
    evb.locals_->owners.erase(this);
  }
  {
    std::unique_lock lock(eventBasesMutex_);
    eventBases_.erase(&evb);
  }
}

bool EventBaseLocalBase::tryDeregister(EventBase& evb) {
  std::unique_lock lock(eventBasesMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return false;
  }
  eventBases_.erase(&evb);
  return true;
}

} // namespace detail
} // namespace zelko
