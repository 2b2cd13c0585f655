// The singleton holder's template members (included by zelko/Singleton.h).
#pragma once

namespace zelko::detail {

// Error lines of holders used in a child after fork; kept out of line so
// that this header needs no logging headers.
void singletonWarnChildAfterFork(TypeDescriptor const& type, bool destroying);

template <typename T>
void SingletonHolder<T>::registerSingleton(CreateFunc create, TeardownFunc teardown) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_.load(std::memory_order_acquire) != State::NotRegistered) {
      singletonWarnDoubleRegistrationAndAbort(type());
    }
    create_ = std::move(create);
    teardown_ = std::move(teardown);
    state_.store(State::Dead, std::memory_order_release);
  }
  SingletonVault::singleton()->registerSingleton(this);
}

template <typename T>
std::shared_ptr<T> SingletonHolder<T>::try_get() {
  if (state_.load(std::memory_order_acquire) != State::Living) {
    createInstance();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return instanceWeak_.lock();
}

template <typename T>
bool SingletonHolder<T>::creationStarted() {
  return state_.load(std::memory_order_acquire) == State::Living ||
      creatingThread_.load(std::memory_order_acquire) != std::thread::id();
}

template <typename T>
void SingletonHolder<T>::createInstance() {
  if (creatingThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    singletonWarnCreateCircularDependencyAndAbort(type());
  }
  SingletonVault* vault = SingletonVault::singleton();
  std::shared_lock<SharedMutexReadPriority> stateLock(vault->stateMutex_);
  if (vault->state_.state == SingletonVaultStateEnum::Quiescing) {
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  switch (state_.load(std::memory_order_acquire)) {
    case State::Living:
      return;
    case State::NotRegistered:
      singletonWarnCreateUnregisteredAndAbort(type());
    case State::LivingInChildAfterFork:
      singletonWarnChildAfterFork(type(), false);
      state_.store(State::Living, std::memory_order_release);
      return;
    case State::Dead:
      break;
  }
  creatingThread_.store(std::this_thread::get_id(), std::memory_order_release);
  struct ClearCreating {
    std::atomic<std::thread::id>& id;
    ~ClearCreating() { id.store(std::thread::id(), std::memory_order_release); }
  } clearCreating{creatingThread_};

  if (vault->type_ == SingletonVault::Type::Strict && !vault->state_.registrationComplete) {
    singletonWarnCreateBeforeRegistrationCompleteAndAbort(type());
  }
  auto baton = std::make_shared<Baton<>>();
  auto printTrace = std::make_shared<std::atomic<bool>>(false);
  T* raw = create_();
  // The last reference only signals: the teardown runs in destroyInstance,
  // on the vault's thread, in the vault's order.
  std::shared_ptr<T> instance(raw, [baton, printTrace, type = type()](T*) {
    if (printTrace->load()) {
      singletonPrintDestructionStackTrace(type);
    }
    baton->post();
  });
  destroyBaton_ = std::move(baton);
  printDestructionStackTrace_ = std::move(printTrace);
  vault->scheduleDestroyInstances();
  instanceWeak_ = instance;
  instancePtr_ = raw;
  instance_.reset(std::move(instance));
  state_.store(State::Living, std::memory_order_release);
  vault->creationOrder_.wlock()->push_back(type());
  vault->instantiatedTypes_.wlock()->insert(type());
}

template <typename T>
void SingletonHolder<T>::preDestroyInstance(ReadMostlyMainPtrDeleter<TLRefCount>& deleter) {
  std::lock_guard<std::mutex> guard(mutex_);
  instanceCopy_ = instanceWeak_.lock();
  deleter.add(std::move(instance_));
}

template <typename T>
void SingletonHolder<T>::destroyInstance() {
  std::shared_ptr<Baton<>> baton;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_.load(std::memory_order_acquire) == State::LivingInChildAfterFork) {
      singletonWarnChildAfterFork(type(), true);
    }
    state_.store(State::Dead, std::memory_order_release);
    instance_.reset();
    instanceCopy_.reset();
    baton = destroyBaton_;
  }
  if (!baton) {
    return;
  }
  if (!baton->try_wait_for(std::chrono::seconds(5))) {
    printDestructionStackTrace_->store(true);
    singletonWarnDestroyInstanceLeak(type(), instancePtr_);
    return;
  }
  SingletonVault* vault = SingletonVault::singleton();
  std::string const name = type().name();
  vault->addToShutdownLog("Destroying " + name);
  teardown_(instancePtr_);
  vault->addToShutdownLog(name + " destroyed.");
  std::lock_guard<std::mutex> guard(mutex_);
  instancePtr_ = nullptr;
  destroyBaton_.reset();
}

template <typename T>
void SingletonHolder<T>::inChildAfterFork() {
  State expected = State::Living;
  state_.compare_exchange_strong(expected, State::LivingInChildAfterFork);
}

} // namespace zelko::detail
