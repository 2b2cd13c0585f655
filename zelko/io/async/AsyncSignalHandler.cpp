#include <zelko/io/async/AsyncSignalHandler.h>

#include <stdexcept>
#include <string>

#include <zelko/io/async/EventBase.h>

namespace zelko {

namespace {
constexpr short kSignalPersist = 0x08 | EventBaseEvent::kPersist; // EV_SIGNAL | EV_PERSIST
} // namespace

AsyncSignalHandler::~AsyncSignalHandler() {
  for (auto& [signum, event] : signalEvents_) {
    if (event->eb_ev_flags() & EventBaseEvent::kListRegistered) {
      event->eb_event_del();
    }
  }
}

void AsyncSignalHandler::registerSignalHandler(int signum) {
  auto [it, inserted] = signalEvents_.emplace(signum, nullptr);
  if (!inserted) {
    throw std::runtime_error("handler already registered for signal " + std::to_string(signum));
  }
  try {
    it->second = std::make_unique<EventBaseEvent>();
    it->second->eb_event_set(signum, kSignalPersist, &AsyncSignalHandler::libeventCallback, this);
    if (it->second->eb_event_base_set(eventBase_) != 0) {
      throw std::runtime_error("error initializing event handler for signal " + std::to_string(signum));
    }
    if (it->second->eb_event_add(nullptr) != 0) {
      throw std::runtime_error("error adding event handler for signal " + std::to_string(signum));
    }
  } catch (...) {
    signalEvents_.erase(it);
    throw;
  }
}

void AsyncSignalHandler::unregisterSignalHandler(int signum) {
  auto it = signalEvents_.find(signum);
  if (it == signalEvents_.end()) {
    throw std::runtime_error("unable to unregister handler for signal " + std::to_string(signum) +
                             ": signal not registered");
  }
  it->second->eb_event_del();
  signalEvents_.erase(it);
}

void AsyncSignalHandler::libeventCallback(int signum, short /* events */, void* arg) {
  static_cast<AsyncSignalHandler*>(arg)->signalReceived(signum);
}

} // namespace zelko
