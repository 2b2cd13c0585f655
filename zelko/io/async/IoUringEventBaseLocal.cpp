#include <zelko/io/async/IoUringEventBaseLocal.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include <zelko/io/async/EventBaseLocal.h>
#include <zelko/io/async/IoUringEvent.h>

namespace zelko {

namespace {

using Local = EventBaseLocal<std::unique_ptr<IoUringEvent>>;

// Process-wide; static destruction drops every io_uring still attached, and
// later calls learn that the local is gone.
std::atomic<bool> localDestroyed{false};
struct LocalHolder {
  std::shared_ptr<Local> local = std::make_shared<Local>();
  ~LocalHolder() {
    localDestroyed = true;
    local.reset();
  }
};

std::shared_ptr<Local> tryGetLocal() {
  static LocalHolder holder;
  if (localDestroyed) {
    return nullptr;
  }
  return holder.local;
}

std::shared_ptr<Local> getLocal() {
  auto local = tryGetLocal();
  if (!local) {
    throw std::runtime_error("EventBaseLocal is already destructed");
  }
  return local;
}

} // namespace

IoUringBackend* IoUringEventBaseLocal::try_get(EventBase* evb) {
  auto local = getLocal();
  auto* value = local->get(*evb);
  if (!value || !*value) {
    return nullptr;
  }
  return &(*value)->backend();
}

void IoUringEventBaseLocal::attach(EventBase* evb, IoUringOptions options, bool useEventFd) {
  evb->runOnDestruction([evb] {
    if (auto local = tryGetLocal()) {
      local->erase(*evb);
    }
  });
  auto local = getLocal();
  if (try_get(evb)) {
    throw std::runtime_error("this event base already has a local io_uring attached");
  }
  auto event = std::make_unique<IoUringEvent>(evb, std::move(options), useEventFd);
  local->emplace(*evb, std::move(event));
}

} // namespace zelko
