#include <zelko/Singleton.h>

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/AtFork.h>
#include <zelko/Demangle.h>
#include <zelko/String.h>
#include <zelko/ThreadLocal.h>
#include <zelko/debugging/symbolizer/StackTracePrinter.h>
#include <zelko/lang/Exception.h>
#include <zelko/lang/SafeAssert.h>

extern "C" int hs_init(int*, char***) __attribute__((__weak__));

namespace zelko {
namespace detail {

namespace {

// The signal-safe assertion report with this file's fixed location.
[[noreturn]] void fatalReport(char const* function, unsigned line, char const* part1, char const* part2) {
  static constexpr safe_assert_msg_type kTypes[] = {
      safe_assert_msg_type::cstr, safe_assert_msg_type::cstr, safe_assert_msg_type::term};
  safe_assert_arg const arg{nullptr, "zelko/Singleton", line, function, kTypes};
  safe_assert_terminate<false>(&arg, part1, part2);
}

// Descriptors of singletons that outlived destroyInstances(), reported once
// at exit. Built at load time so that its exit-time report runs after the
// vault's own exit handler.
struct LeakedSingletons {
  std::vector<TypeDescriptor> types;
  ~LeakedSingletons() {
    if (types.empty()) {
      return;
    }
    std::string leaked;
    for (auto const& t : types) {
      leaked += "\t" + t.name() + "\n";
    }
    LOG(ERROR) << "Singletons of the following types had living references "
               << "after destroyInstances was finished:\n"
               << leaked << "beware! It is very likely that those singleton instances "
               << "are leaked.";
  }
};

LeakedSingletons& leakedSingletons() {
  static auto* list = new LeakedSingletons();
  return *list;
}

struct LeakedSingletonsAtExit {
  LeakedSingletonsAtExit() {
    leakedSingletons();
    std::atexit([] { delete &leakedSingletons(); });
  }
} const leakedSingletonsAtExit;

} // namespace

std::string TypeDescriptor::name() const {
  auto const strip = [](char const* n) { return n[0] == '*' ? n + 1 : n; };
  std::string out = demangle(strip(ti_.name())).toStdString();
  if (tag_ != std::type_index(typeid(DefaultTag))) {
    out += "/";
    out += demangle(strip(tag_.name())).toStdString();
  }
  return out;
}

void singletonWarnDoubleRegistrationAndAbort(TypeDescriptor const& type) {
  auto const msg = fmt::format(
      "Double registration of singletons of the same underlying type; check for multiple definitions of "
      "type zelko::Singleton<{}>",
      type.name());
  fatalReport(__func__, __LINE__, msg.c_str(), "");
}

void singletonWarnLeakyDoubleRegistrationAndAbort(TypeDescriptor const& type) {
  auto const msg = fmt::format(
      "Double registration of singletons of the same underlying type; check for multiple definitions of "
      "type zelko::LeakySingleton<{}>",
      type.name());
  fatalReport(__func__, __LINE__, msg.c_str(), "");
}

void singletonWarnLeakyInstantiatingNotRegisteredAndAbort(TypeDescriptor const& type) {
  auto const name = type.name();
  fatalReport(__func__, __LINE__, "Creating instance for unregistered singleton: ", name.c_str());
}

void singletonWarnRegisterMockEarlyAndAbort(TypeDescriptor const& type) {
  auto const name = type.name();
  fatalReport(__func__, __LINE__, "Registering mock before singleton was registered: ", name.c_str());
}

void singletonWarnCreateCircularDependencyAndAbort(TypeDescriptor const& type) {
  auto const name = type.name();
  fatalReport(__func__, __LINE__, "circular singleton dependency: ", name.c_str());
}

void singletonWarnCreateUnregisteredAndAbort(TypeDescriptor const& type) {
  auto const name = type.name();
  fatalReport(__func__, __LINE__, "Creating instance for unregistered singleton: ", name.c_str());
}

void singletonWarnCreateBeforeRegistrationCompleteAndAbort(TypeDescriptor const& type) {
  auto const msg = fmt::format(
      "Singleton {} requested before registrationComplete() call.\nThis usually means that either main() "
      "never called zelko::init, or singleton was requested before main() (which is not allowed)",
      type.name());
  fatalReport(__func__, __LINE__, msg.c_str(), "");
}

void singletonWarnDestroyInstanceLeak(TypeDescriptor const& type, void const* ptr) {
  LOG(ERROR) << "Singleton of type " << type.name() << " has a "
             << "living reference at destroyInstances time; beware! Raw "
             << "pointer is " << ptr << ". It is very likely "
             << "that some other singleton is holding a shared_ptr to it. "
             << "This singleton will be leaked (even if a shared_ptr to it "
             << "is eventually released)."
             << "Make sure dependencies between these singletons are "
             << "properly defined.";
}

void singletonPrintDestructionStackTrace(TypeDescriptor const& type) {
  std::string const trace = symbolizer::getStackTraceStr(false, 0);
  LOG(ERROR) << "Singleton " << type.name() << " was released.\n"
             << "Stacktrace:\n"
             << (!trace.empty() ? trace : "(not available)");
}

void singletonThrowNullCreator(std::type_info const& type) {
  throw_exception<std::logic_error>(fmt::format(
      "nullptr_t should be passed if you want {} to be default constructed",
      demangle(type.name()).toStdString()));
}

void singletonThrowGetInvokedAfterDestruction(TypeDescriptor const& type) {
  throw_exception<std::runtime_error>(
      "Raw pointer to a singleton requested after its destruction. Singleton type is: " + type.name());
}

void singletonWarnChildAfterFork(TypeDescriptor const& type, bool destroying) {
  LOG(ERROR) << (destroying ? "Attempting to destroy singleton " : "Attempting to use singleton ")
             << type.name() << " in child process after fork";
}

} // namespace detail

namespace {

struct VaultBox {
  SingletonVault vault{SingletonVault::defaultVaultType()};
};

[[noreturn]] void stateChangeError() {
  throw_exception<std::logic_error>("Unexpected singleton state change");
}

std::string checkFailedIn(char const* condition, int line) {
  return std::string("Check failed: ") + condition + ", in zelko/Singleton:" + std::to_string(line);
}

} // namespace

SingletonVault::Type SingletonVault::defaultVaultType() {
  if (&hs_init != nullptr) {
    return Type::Relaxed;
  }
  for (char const* symbol :
       {"Py_Main", "hs_init", "JNI_GetCreatedJavaVMs", "_d_run_main", "_cgo_topofstack", "_cgo_panic"}) {
    if (::dlsym(RTLD_DEFAULT, symbol) != nullptr) {
      return Type::Relaxed;
    }
  }
  return Type::Strict;
}

SingletonVault* SingletonVault::singleton() {
  return &detail::StaticSingletonManagerWithRtti::create<VaultBox, detail::DefaultTag>().vault;
}

SingletonVault::SingletonVault(Type type) : type_(type) {
  try {
    AtFork::registerHandler(
        this,
        [this] {
          auto singletons = singletons_.rlock();
          auto order = creationOrder_.rlock();
          CHECK_GE(singletons->size(), order->size());
          for (auto const& type : *order) {
            forkSnapshot_.insert(singletons->at(type));
          }
          return true;
        },
        [this] { forkSnapshot_.clear(); },
        [this] {
          for (auto* holder : forkSnapshot_) {
            holder->inChildAfterFork();
          }
          forkSnapshot_.clear();
        });
  } catch (...) {
    std::terminate();
  }
}

SingletonVault::~SingletonVault() {
  AtFork::unregisterHandler(this);
  destroyInstances();
}

void SingletonVault::checkState(detail::SingletonVaultStateEnum expected) const {
  if (state_.state != expected) {
    stateChangeError();
  }
}

bool SingletonVault::isQuiescing() {
  std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
  return state_.state == detail::SingletonVaultStateEnum::Quiescing;
}

bool SingletonVault::registrationCompleted() {
  std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
  return state_.registrationComplete;
}

void SingletonVault::registerSingleton(detail::SingletonHolderBase* entry) {
  std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
  checkState(detail::SingletonVaultStateEnum::Live);
  if (state_.registrationComplete && type_ == Type::Strict) {
    LOG(ERROR) << "Registering singleton after registrationComplete().";
  }
  auto singletons = singletons_.wlock();
  if (!singletons->emplace(entry->type(), entry).second) {
    throw_exception<std::logic_error>(checkFailedIn("singletons->emplace(entry->type(), entry).second", __LINE__));
  }
}

void SingletonVault::addEagerInitSingleton(detail::SingletonHolderBase* entry) {
  std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
  checkState(detail::SingletonVaultStateEnum::Live);
  if (state_.registrationComplete && type_ == Type::Strict) {
    LOG(ERROR) << "Registering for eager-load after registrationComplete().";
  }
  if (singletons_.rlock()->count(entry->type()) == 0) {
    throw_exception<std::logic_error>(checkFailedIn("singletons_.rlock()->count(entry->type())", __LINE__));
  }
  eagerInitSingletons_.wlock()->insert(entry);
}

void SingletonVault::addEagerInitOnReenableSingleton(detail::SingletonHolderBase* entry) {
  std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
  checkState(detail::SingletonVaultStateEnum::Live);
  if (state_.registrationComplete && type_ == Type::Strict) {
    LOG(ERROR) << "Registering for eager-load on re-enable after registrationComplete().";
  }
  if (singletons_.rlock()->count(entry->type()) == 0) {
    throw_exception<std::logic_error>(checkFailedIn("singletons_.rlock()->count(entry->type())", __LINE__));
  }
  eagerInitOnReenableSingletons_.wlock()->insert(entry);
}

void SingletonVault::registrationComplete() {
  scheduleDestroyInstances();
  std::unique_lock<SharedMutexReadPriority> lock(stateMutex_);
  checkState(detail::SingletonVaultStateEnum::Live);
  if (state_.registrationComplete) {
    return;
  }
  if (type_ == Type::Strict) {
    auto singletons = singletons_.rlock();
    for (auto const& kv : *singletons) {
      if (kv.second->hasLiveInstance()) {
        throw_exception<std::runtime_error>(
            "Singleton " + kv.first.name() + " created before registration was complete.");
      }
    }
  }
  state_.registrationComplete = true;
}

void SingletonVault::doEagerInit() {
  {
    std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
    checkState(detail::SingletonVaultStateEnum::Live);
    if (!state_.registrationComplete) {
      throw_exception<std::logic_error>("registrationComplete() not yet called");
    }
  }
  auto eager = eagerInitSingletons_.rlock();
  for (auto* holder : *eager) {
    holder->createInstance();
  }
}

void SingletonVault::doEagerInitVia(Executor& exe, Baton<>* done) {
  {
    std::shared_lock<SharedMutexReadPriority> lock(stateMutex_);
    checkState(detail::SingletonVaultStateEnum::Live);
    if (!state_.registrationComplete) {
      throw_exception<std::logic_error>("registrationComplete() not yet called");
    }
  }
  auto eager = eagerInitSingletons_.rlock();
  if (eager->empty()) {
    // Nothing will run to post it: post now so that nobody waits forever.
    if (done != nullptr) {
      done->post();
    }
    return;
  }
  auto countdown = std::make_shared<std::atomic<std::uint64_t>>(eager->size());
  for (auto* holder : *eager) {
    exe.add([holder, done, countdown] {
      struct CountDown {
        Baton<>* done;
        std::atomic<std::uint64_t>& left;
        ~CountDown() {
          if (left.fetch_sub(1) == 1 && done != nullptr) {
            done->post();
          }
        }
      } countDown{done, *countdown};
      try {
        if (!holder->creationStarted()) {
          holder->createInstance();
        }
      } catch (std::exception const& e) {
        LOG(ERROR) << "Eager creation of singleton " << holder->type().name() << " failed: " << e.what();
      }
    });
  }
}

void SingletonVault::destroyInstances() {
  cancellationSource_.wlock()->requestCancellation();
  std::unique_lock<SharedMutexReadPriority> exclusive(stateMutex_);
  if (state_.state == detail::SingletonVaultStateEnum::Quiescing) {
    return;
  }
  state_.state = detail::SingletonVaultStateEnum::Quiescing;
  // Downgrade without letting a writer in between.
  exclusive.release();
  stateMutex_.unlock_and_lock_shared();
  std::shared_lock<SharedMutexReadPriority> shared(stateMutex_, std::adopt_lock);
  {
    auto singletons = singletons_.rlock();
    auto order = creationOrder_.rlock();
    CHECK_GE(singletons->size(), order->size());
    {
      ReadMostlyMainPtrDeleter<TLRefCount> deleter;
      for (auto const& type : *order) {
        singletons->at(type)->preDestroyInstance(deleter);
      }
    }
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      singletons->at(*it)->destroyInstance();
    }
    for (auto const& type : *order) {
      if (singletons->at(type)->hasLiveInstance()) {
        detail::leakedSingletons().types.push_back(type);
      }
    }
  }
  creationOrder_.wlock()->clear();
}

void SingletonVault::destroyInstancesFinal() {
  startShutdownTimer();
  destroyInstances();
}

void SingletonVault::reenableInstances() {
  CHECK(!shutdownTimerStarted_.load(std::memory_order_relaxed))
      << "reenableInstances() called after destroyInstancesFinal()";
  {
    std::unique_lock<SharedMutexReadPriority> lock(stateMutex_);
    checkState(detail::SingletonVaultStateEnum::Quiescing);
    state_.state = detail::SingletonVaultStateEnum::Live;
  }
  *cancellationSource_.wlock() = CancellationSource();
  auto const reenable = eagerInitOnReenableSingletons_.copy();
  auto const instantiated = instantiatedTypes_.copy();
  for (auto* holder : reenable) {
    if (instantiated.count(holder->type()) != 0) {
      holder->createInstance();
    }
  }
}

void SingletonVault::scheduleDestroyInstances() {
  // The thread-local registry must outlive this handler: make it exist now,
  // before the handler is registered.
  (void)threadlocal_detail::StaticMeta<void, void>::instance();
  std::atexit([] {
    SingletonVault* vault = SingletonVault::singleton();
    vault->startShutdownTimer();
    vault->destroyInstances();
  });
}

void SingletonVault::addToShutdownLog(std::string message) {
  auto const now = std::chrono::system_clock::now();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  shutdownLog_.wlock()->push_back(fmt::format("{:%T} {}", ms, message));
}

namespace {
void shutdownTimerFired(sigval value) {
  static_cast<SingletonVault*>(value.sival_ptr)->fireShutdownTimer();
}
} // namespace

void SingletonVault::startShutdownTimer() {
  if (shutdownTimerStarted_.exchange(true) || shutdownTimeout_.count() == 0) {
    return;
  }
  sigevent sig{};
  sig.sigev_notify = SIGEV_THREAD;
  sig.sigev_notify_function = shutdownTimerFired;
  sig.sigev_value.sival_ptr = this;
  timer_t timerId;
  PCHECK(timer_create(CLOCK_MONOTONIC, &sig, &timerId) == 0);
  itimerspec oldValue{};
  itimerspec newValue{};
  newValue.it_value.tv_sec = static_cast<time_t>(shutdownTimeout_.count() / 1000);
  newValue.it_value.tv_nsec = static_cast<long>((shutdownTimeout_.count() % 1000) * 1000000);
  PCHECK(timer_settime(timerId, 0, &newValue, &oldValue) == 0);
}

void SingletonVault::fireShutdownTimer() {
  auto const lines = shutdownLog_.copy();
  std::string joined;
  for (auto const& line : lines) {
    joined += line;
    joined += '\n';
  }
  terminate_with<std::runtime_error>(
      "Failed to complete shutdown within " + std::to_string(shutdownTimeout_.count()) +
      "ms. Shutdown log:\n" + joined);
}

} // namespace zelko
