// POSIX signals delivered as calls on an event loop: a subclass implements
// signalReceived() and registers the signal numbers it wants; each delivery
// then runs signalReceived() on the loop's thread, outside signal context.
//   struct Stopper : zelko::AsyncSignalHandler {
//     using AsyncSignalHandler::AsyncSignalHandler;
//     void signalReceived(int) noexcept override { server.stop(); }
//   } stopper(&evb);
//   stopper.registerSignalHandler(SIGTERM);
#pragma once

#include <map>
#include <memory>

#include <zelko/io/async/EventBaseBackendBase.h>

namespace zelko {

class EventBase;

class AsyncSignalHandler {
 public:
  explicit AsyncSignalHandler(EventBase* eventBase) : eventBase_(eventBase) {}
  AsyncSignalHandler(const AsyncSignalHandler&) = delete;
  AsyncSignalHandler& operator=(const AsyncSignalHandler&) = delete;
  // Removes every registered signal's event from the loop.
  virtual ~AsyncSignalHandler();

  virtual void signalReceived(int signum) noexcept = 0;

  void attachEventBase(EventBase* eventBase) { eventBase_ = eventBase; }
  void detachEventBase() { eventBase_ = nullptr; }
  EventBase* getEventBase() const { return eventBase_; }

  // Throw std::runtime_error (ending in the signal number) on a duplicate,
  // a refusing loop, or an unknown signal; the registrations stay as they were.
  void registerSignalHandler(int signum);
  void unregisterSignalHandler(int signum);

  static void libeventCallback(int signum, short events, void* arg);

 private:
  EventBase* eventBase_;
  std::map<int, std::unique_ptr<EventBaseEvent>> signalEvents_;
};

} // namespace zelko
