#include <zelko/futures/detail/Core.h>

#include <fmt/format.h>

#include <zelko/ScopeGuard.h>
#include <zelko/lang/Exception.h>

namespace zelko::futures::detail {

namespace {

[[noreturn]] void fatal(const char* op, int state) {
  terminate_with<std::logic_error>(fmt::format("{} unexpected state: {}", op, state));
}

int stateNum(State s) { return static_cast<int>(static_cast<uint8_t>(s)); }

} // namespace

void CoreBase::fatalState(const char* op, int state) { fatal(op, state); }

// ---- deferred executor -------------------------------------------------

void UniqueDeleter::operator()(DeferredExecutor* ptr) const {
  if (ptr) {
    ptr->release();
  }
}

KeepAliveOrDeferred KeepAliveOrDeferred::copy() const {
  if (storage_.index() == 1) {
    // Copying a keep-alive acquires again (or makes a dummy for non-counting executors).
    return KeepAliveOrDeferred(std::get<1>(storage_).copy());
  }
  if (auto* d = getDeferredExecutor()) {
    return KeepAliveOrDeferred(d->copy());
  }
  return KeepAliveOrDeferred();
}

DeferredHolder DeferredExecutor::create() { return DeferredHolder(new DeferredExecutor()); }

DeferredHolder DeferredExecutor::copy() {
  acquire();
  return DeferredHolder(this);
}

void DeferredExecutor::acquire() { keepAliveCount_.fetch_add(1, std::memory_order_relaxed); }

void DeferredExecutor::release() {
  if (keepAliveCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

Executor* DeferredExecutor::getExecutor() const { return executor_.get(); }

void DeferredExecutor::addFrom(KA&& completingKA, Function<void(KA&&)> func) {
  auto dispatch = [&](Function<void(KA&&)>&& f) {
    if (completingKA.get() == executor_.get()) {
      f(std::move(completingKA));
    } else {
      executor_.copy().add(std::move(f));
    }
  };
  DState state = state_.load(std::memory_order_acquire);
  if (state == DState::ExecutorStored) {
    dispatch(std::move(func));
    return;
  }
  if (state == DState::Detached) {
    return;
  }
  if (state != DState::Idle) {
    fatal("DeferredExecutor::addFrom", static_cast<int>(state));
  }
  func_ = std::move(func);
  if (state_.compare_exchange_strong(state, DState::FunctionStored, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;
  }
  if (state == DState::ExecutorStored) {
    dispatch(std::exchange(func_, {}));
    return;
  }
  if (state == DState::Detached) {
    func_ = {};
    return;
  }
  fatal("DeferredExecutor::addFrom", static_cast<int>(state));
}

void DeferredExecutor::setExecutor(KA executor, bool runInline) {
  if (nestedExecutors_) {
    auto nested = std::move(nestedExecutors_);
    for (auto& e : *nested) {
      e->setExecutor(executor.copy(), false);
    }
  }
  executor_ = std::move(executor);
  DState state = state_.load(std::memory_order_acquire);
  if (state == DState::Idle &&
      state_.compare_exchange_strong(state, DState::ExecutorStored, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;
  }
  if (state != DState::FunctionStored ||
      !state_.compare_exchange_strong(state, DState::ExecutorStored, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    fatal("DeferredExecutor::setExecutor", static_cast<int>(state));
  }
  auto f = std::exchange(func_, {});
  if (runInline) {
    f(executor_.copy());
  } else {
    executor_.copy().add(std::move(f));
  }
}

void DeferredExecutor::setNestedExecutors(std::vector<DeferredHolder> executors) {
  nestedExecutors_ = std::make_unique<std::vector<DeferredHolder>>(std::move(executors));
}

void DeferredExecutor::detach() {
  if (nestedExecutors_) {
    auto nested = std::move(nestedExecutors_);
    for (auto& e : *nested) {
      e->detach();
    }
  }
  DState state = state_.load(std::memory_order_acquire);
  if (state == DState::Idle &&
      state_.compare_exchange_strong(state, DState::Detached, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return;
  }
  if (state != DState::FunctionStored ||
      !state_.compare_exchange_strong(state, DState::Detached, std::memory_order_acq_rel, std::memory_order_acquire)) {
    fatal("DeferredExecutor::detach", static_cast<int>(state));
  }
  func_ = {};
}

InterruptHandler::~InterruptHandler() = default;

// ---- core --------------------------------------------------------------

CoreBase::CoreBase(State state, uint8_t attached) : state_(state), attached_(attached) {}

CoreBase::~CoreBase() {
  uintptr_t word = interrupt_.load(std::memory_order_acquire);
  auto* ptr = reinterpret_cast<void*>(word & ~kInterruptTagMask);
  switch (word & kInterruptTagMask) {
    case kHandlerSet:
      static_cast<InterruptHandler*>(ptr)->release();
      break;
    case kPending:
      delete static_cast<exception_wrapper*>(ptr);
      break;
    case kDelivered:
      if (ptr) {
        static_cast<InterruptHandler*>(ptr)->release();
      }
      break;
    default:
      break;
  }
}

bool CoreBase::hasResult() const noexcept {
  const CoreBase* core = this;
  State state = core->state_.load(std::memory_order_acquire);
  while (state == State::Proxied) {
    core = core->proxy_;
    state = core->state_.load(std::memory_order_acquire);
  }
  return static_cast<uint8_t>(state) & kHasResultMask;
}

Executor* CoreBase::getExecutor() const { return executor_.getKeepAliveExecutor(); }

DeferredExecutor* CoreBase::getDeferredExecutor() const { return executor_.getDeferredExecutor(); }

DeferredHolder CoreBase::stealDeferredExecutor() {
  if (executor_.isKeepAlive()) {
    return {};
  }
  return std::move(executor_).stealDeferred();
}

void CoreBase::detachOne() noexcept {
  if (attached_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void CoreBase::derefCallback() noexcept {
  if (callbackReferences_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    context_ = {};
    callback_ = {};
  }
}

void CoreBase::raise(exception_wrapper e) {
  if (hasResult()) {
    return;
  }
  uintptr_t word = interrupt_.load(std::memory_order_acquire);
  if ((word & kInterruptTagMask) == kNone) {
    auto* cell = new exception_wrapper(std::move(e));
    if (interrupt_.compare_exchange_strong(word, reinterpret_cast<uintptr_t>(cell) | kPending,
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
    e = std::move(*cell);
    delete cell;
    if (word & kPending) {
      return;
    }
  }
  if ((word & kInterruptTagMask) == kHandlerSet) {
    if (interrupt_.compare_exchange_strong(word, word | kDelivered, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      auto* handler = reinterpret_cast<InterruptHandler*>(word & ~kInterruptTagMask);
      handler->handle(e);
    }
  }
}

void CoreBase::initCopyInterruptHandlerFrom(const CoreBase& other) {
  uintptr_t word = other.interrupt_.load(std::memory_order_acquire);
  uintptr_t tag = word & kInterruptTagMask;
  auto* handler = reinterpret_cast<InterruptHandler*>(word & ~kInterruptTagMask);
  if (tag == kHandlerSet || (tag == kDelivered && handler != nullptr)) {
    handler->acquire();
    interrupt_.store(reinterpret_cast<uintptr_t>(handler) | kHandlerSet, std::memory_order_release);
  }
}

void CoreBase::setCallback_(Callback&& callback, Context&& context, InlineContinuation allowInline) {
  callback_ = std::move(callback);
  context_ = std::move(context);
  State state = state_.load(std::memory_order_acquire);
  State next = allowInline == InlineContinuation::allowed ? State::CallbackOnlyInline : State::CallbackOnly;
  if (state == State::Initial &&
      state_.compare_exchange_strong(state, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return;
  }
  if (state == State::Proxied) {
    if (!state_.compare_exchange_strong(state, State::Forwarded, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      fatal("setCallback", stateNum(state));
    }
    proxyCallback(State::Proxied);
    return;
  }
  if (state == State::ResultOnly) {
    if (!state_.compare_exchange_strong(state, State::Completed, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      fatal("setCallback", stateNum(state));
    }
    doCallback(Executor::KeepAlive<>{}, State::ResultOnly);
    return;
  }
  fatal("setCallback", stateNum(state));
}

void CoreBase::setResult_(Executor::KeepAlive<>&& completingKA) {
  State state = state_.load(std::memory_order_acquire);
  if (state == State::Initial &&
      state_.compare_exchange_strong(state, State::ResultOnly, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return;
  }
  if (state == State::CallbackOnly || state == State::CallbackOnlyInline) {
    State prior = state;
    if (state_.compare_exchange_strong(state, State::Completed, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      doCallback(std::move(completingKA), prior);
      return;
    }
  }
  fatal("setResult", stateNum(state));
}

void CoreBase::setProxy_(CoreBase* proxy) {
  proxy_ = proxy;
  State state = state_.load(std::memory_order_acquire);
  if (state == State::Initial &&
      state_.compare_exchange_strong(state, State::Proxied, std::memory_order_acq_rel, std::memory_order_acquire)) {
    detachOne();
    return;
  }
  if (state == State::CallbackOnly || state == State::CallbackOnlyInline) {
    State prior = state;
    if (state_.compare_exchange_strong(state, State::Forwarded, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      proxyCallback(prior);
      detachOne();
      return;
    }
  }
  fatal("setCallback", stateNum(state));
}

void CoreBase::proxyCallback(State priorState) {
  proxy_->executor_ = std::move(executor_);
  executor_ = KeepAliveOrDeferred();
  proxy_->setCallback_(std::move(callback_), std::move(context_),
                       priorState == State::CallbackOnlyInline ? InlineContinuation::allowed
                                                               : InlineContinuation::disallowed);
  proxy_->detachOne();
  context_ = {};
  callback_ = {};
}

bool CoreBase::destroyDerived() noexcept {
  State state = state_.load(std::memory_order_acquire);
  switch (state) {
    case State::ResultOnly:
    case State::Completed:
      return true;
    case State::Proxied:
      proxy_->detachOne();
      return false;
    case State::Forwarded:
      return false;
    default:
      terminate_with<std::logic_error>("~Core unexpected state");
  }
}

void CoreBase::doCallback(Executor::KeepAlive<>&& completingKA, State priorState) {
  KeepAliveOrDeferred executor = std::move(executor_);
  executor_ = KeepAliveOrDeferred();

  if (!executor) {
    attached_.fetch_add(1, std::memory_order_relaxed);
    SCOPE_EXIT {
      context_ = {};
      callback_ = {};
      detachOne();
    };
    RequestContextSaverScopeGuard rctx(std::move(context_));
    callback_(*this, std::move(completingKA), nullptr);
    return;
  }

  if (priorState != State::CallbackOnlyInline) {
    // Inline execution by executor match is only for callbacks that allow it.
    completingKA = {};
  }
  attached_.fetch_add(2, std::memory_order_relaxed);
  callbackReferences_.fetch_add(2, std::memory_order_relaxed);
  CoreAndCallbackReference guardLocalScope(this);
  CoreAndCallbackReference guardTask(this);

  auto task = [coreRef = std::move(guardTask)](Executor::KeepAlive<>&& ka) mutable {
    auto cr = std::move(coreRef);
    CoreBase* const core = cr.getCore();
    RequestContextSaverScopeGuard rctx(std::move(core->context_));
    core->callback_(*core, std::move(ka), nullptr);
  };
  static_assert(sizeof(task) <= 48, "the continuation task must fit in place");

  exception_wrapper error;
  try {
    if (auto* deferred = executor.getDeferredExecutor()) {
      deferred->addFrom(std::move(completingKA), std::move(task));
    } else {
      auto ka = std::move(executor).stealKeepAlive();
      if (completingKA.get() == ka.get()) {
        task(std::move(ka));
      } else {
        std::move(ka).add(std::move(task));
      }
    }
  } catch (...) {
    error = exception_wrapper(std::current_exception());
  }
  if (error) {
    RequestContextSaverScopeGuard rctx(std::move(context_));
    callback_(*this, Executor::KeepAlive<>{}, &error);
  }
}

} // namespace zelko::futures::detail
