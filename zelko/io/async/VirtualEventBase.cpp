#include <zelko/io/async/VirtualEventBase.h>

#include <mutex>
#include <shared_mutex>

#include <glog/logging.h>

namespace zelko {

VirtualEventBase::VirtualEventBase(EventBase& evb)
    : evb_(zelko::getKeepAliveToken(evb)),
      destroyFuture_(destroyPromise_.get_future()),
      loopKeepAlive_(makeKeepAlive(static_cast<SequencedExecutor*>(this))) {}

std::future<void> VirtualEventBase::destroy() {
  loopKeepAlive_.reset();
  return std::move(destroyFuture_);
}

void VirtualEventBase::destroyImpl() noexcept {
  try {
    struct ReleaseLoop {
      VirtualEventBase* self;
      ~ReleaseLoop() { self->evb_.reset(); }
    };
    {
      ReleaseLoop release{this};
      clearCobTimeouts();
      while (true) {
        {
          std::shared_lock lock(onDestructionCallbacksMutex_);
          if (onDestructionCallbacks_.empty()) {
            break;
          }
        }
        EventBase::OnDestructionCallbackList taken;
        {
          std::unique_lock lock(onDestructionCallbacksMutex_);
          taken.swap(onDestructionCallbacks_);
        }
        while (!taken.empty()) {
          auto& cb = taken.front();
          taken.pop_front();
          cb.runCallback();
        }
      }
    }
    destroyPromise_.set_value();
  } catch (...) {
    destroyPromise_.set_exception(std::current_exception());
  }
}

VirtualEventBase::~VirtualEventBase() {
  if (!destroyFuture_.valid()) {
    return;
  }
  CHECK(!evb_->inRunningEventBaseThread());
  destroy().get();
}

void VirtualEventBase::runOnDestruction(EventBase::OnDestructionCallback& callback) {
  callback.schedule(
      [this](EventBase::OnDestructionCallback& cb) {
        std::unique_lock lock(onDestructionCallbacksMutex_);
        onDestructionCallbacks_.push_back(cb);
      },
      [this](EventBase::OnDestructionCallback& cb) {
        std::unique_lock lock(onDestructionCallbacksMutex_);
        onDestructionCallbacks_.erase(onDestructionCallbacks_.iterator_to(cb));
      });
}

void VirtualEventBase::runOnDestruction(Func f) {
  runOnDestruction(*new EventBase::FunctionOnDestructionCallback(std::move(f)));
}

void VirtualEventBase::runInEventBaseThread(Func f) {
  evb_->runInEventBaseThread([keepAlive = zelko::getKeepAliveToken(static_cast<SequencedExecutor*>(this)), f = std::move(f)]() mutable { f(); });
}

bool VirtualEventBase::keepAliveAcquire() noexcept {
  keepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void VirtualEventBase::keepAliveRelease() noexcept {
  if (keepAliveCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (evb_->inRunningEventBaseThread()) {
      destroyImpl();
    } else {
      evb_->runInEventBaseThreadAlwaysEnqueue([this] { destroyImpl(); });
    }
  }
}

} // namespace zelko
