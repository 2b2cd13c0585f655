// Gives every thread at most one event loop and answers "which loop belongs
// to the calling thread". A thread asks for its loop (made on first use and
// owned by the manager) or hands the manager a loop of its own.
//   zelko::EventBase* evb = zelko::EventBaseManager::get()->getEventBase();
#pragma once

#include <memory>

#include <zelko/ThreadLocal.h>
#include <zelko/io/async/EventBase.h>

namespace zelko {

class EventBaseManager {
 public:
  explicit EventBaseManager(EventBase::Options options = EventBase::Options(),
                            std::shared_ptr<EventBaseObserver> observer = nullptr);
  EventBaseManager(const EventBaseManager&) = delete;
  EventBaseManager& operator=(const EventBaseManager&) = delete;
  // Destroys every thread's owned loop.
  ~EventBaseManager();

  // The process-wide manager (default options, no observer); never destroyed.
  static EventBaseManager* get();

  // The calling thread's loop, made on first use. Never null.
  EventBase* getEventBase() const;

  // Records `eventBase` for this thread; throws std::runtime_error when the
  // thread already has one.
  void setEventBase(EventBase* eventBase, bool takeOwnership);

  // Drops this thread's record (destroying an owned loop).
  void clearEventBase();

  void setObserver(std::shared_ptr<EventBaseObserver> observer) { observer_ = std::move(observer); }
  const std::shared_ptr<EventBaseObserver>& getObserver() const { return observer_; }

 private:
  struct EventBaseInfo {
    EventBaseInfo(EventBase* evb, bool owned) : eventBase(evb), owned(owned) {}
    EventBaseInfo(const EventBaseInfo&) = delete;
    EventBaseInfo& operator=(const EventBaseInfo&) = delete;
    ~EventBaseInfo() {
      if (owned) {
        delete eventBase;
      }
    }
    EventBase* eventBase;
    bool owned;
  };

  EventBase::Options options_;
  mutable ThreadLocalPtr<EventBaseInfo> localStore_;
  std::shared_ptr<EventBaseObserver> observer_;
};

} // namespace zelko
