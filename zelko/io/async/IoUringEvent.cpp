#include <zelko/io/async/IoUringEvent.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/String.h>

namespace zelko {

IoUringEvent::IoUringEvent(EventBase* evb, IoUringOptions options, bool useEventFd)
    : EventHandler(evb), evb_(evb), backend_(std::move(options)) {
  int watched = backend_.getPollableFd();
  if (useEventFd) {
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) {
      throw std::runtime_error("cannot register eventfd");
    }
    int r = backend_.registerEventFd(eventFd_);
    if (r != 0) {
      LOG(ERROR) << "cannot register eventfd " << errnoStr(-r);
      ::close(eventFd_);
      eventFd_ = -1;
      throw std::runtime_error("cannot register eventfd");
    }
    watched = eventFd_;
  }
  changeHandlerFD(NetworkSocket(watched));
  registerHandler(EventHandler::READ | EventHandler::PERSIST);
  evb_->runBeforeLoop(this);
}

IoUringEvent::~IoUringEvent() {
  cancelLoopCallback();
  unregisterHandler();
  if (eventFd_ >= 0) {
    ::close(eventFd_);
  }
}

void IoUringEvent::handlerReady(uint16_t /* events */) noexcept {
  if (eventFd_ >= 0) {
    uint64_t v;
    while (::read(eventFd_, &v, sizeof(v)) > 0) {
    }
  }
  backend_.loopPoll();
}

void IoUringEvent::runLoopCallback() noexcept {
  // Before every wait of the loop: what was queued during the iteration goes
  // out, and what already completed is handled.
  backend_.loopPoll();
  backend_.submitOutstanding();
  evb_->runBeforeLoop(this);
}

} // namespace zelko
