// Process-wide singletons and the vault that creates and destroys them.
//
// Declare a singleton once, at namespace scope; get it from anywhere after
// zelko::Init has run; the vault destroys all instances in reverse creation
// order when zelko::Init ends (or at exit):
//
//   namespace { struct PoolTag {}; zelko::Singleton<Pool, PoolTag> thePool; }
//   std::shared_ptr<Pool> pool = zelko::Singleton<Pool, PoolTag>::try_get();
//   if (pool) { pool->run(); }           // empty while the vault shuts down
//
// A shared pointer still held when its singleton is destroyed leaks that
// instance; the leak is reported in the log at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zelko/CancellationToken.h>
#include <zelko/Executor.h>
#include <zelko/Synchronized.h>
#include <zelko/detail/StaticSingletonManager.h>
#include <zelko/experimental/ReadMostlySharedPtr.h>
#include <zelko/experimental/TLRefCount.h>
#include <zelko/synchronization/Baton.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

class SingletonVault;

namespace detail {

struct DefaultTag {};

// Identifies a singleton by its instance type and its tag type.
class TypeDescriptor {
 public:
  TypeDescriptor(std::type_info const& ti, std::type_info const& tag) : ti_(ti), tag_(tag) {}
  // The demangled type, and "/" and the demangled tag unless it is DefaultTag.
  std::string name() const;
  friend bool operator==(TypeDescriptor const& a, TypeDescriptor const& b) {
    return a.ti_ == b.ti_ && a.tag_ == b.tag_;
  }
  std::type_index type() const { return ti_; }
  std::type_index tag() const { return tag_; }

 private:
  std::type_index ti_;
  std::type_index tag_;
};

struct TypeDescriptorHasher {
  std::size_t operator()(TypeDescriptor const& d) const {
    return d.type().hash_code() * 31 + d.tag().hash_code();
  }
};

// Misuse reports. The "AndAbort" ones write a fixed report and abort.
[[noreturn]] void singletonWarnDoubleRegistrationAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnLeakyDoubleRegistrationAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnLeakyInstantiatingNotRegisteredAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnRegisterMockEarlyAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnCreateCircularDependencyAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnCreateUnregisteredAndAbort(TypeDescriptor const& type);
[[noreturn]] void singletonWarnCreateBeforeRegistrationCompleteAndAbort(TypeDescriptor const& type);
void singletonWarnDestroyInstanceLeak(TypeDescriptor const& type, void const* ptr);
void singletonPrintDestructionStackTrace(TypeDescriptor const& type);
[[noreturn]] void singletonThrowNullCreator(std::type_info const& type);
[[noreturn]] void singletonThrowGetInvokedAfterDestruction(TypeDescriptor const& type);

class SingletonHolderBase {
 public:
  explicit SingletonHolderBase(TypeDescriptor type) noexcept : type_(type) {}
  virtual ~SingletonHolderBase() = default;

  TypeDescriptor type() const { return type_; }
  virtual bool hasLiveInstance() = 0;
  virtual void createInstance() = 0;
  virtual bool creationStarted() = 0;
  virtual void preDestroyInstance(ReadMostlyMainPtrDeleter<TLRefCount>& deleter) = 0;
  virtual void destroyInstance() = 0;
  virtual void inChildAfterFork() = 0;

 private:
  TypeDescriptor type_;
};

enum class SingletonVaultStateEnum : std::uint32_t { Live = 0, Quiescing = 1 };

struct SingletonVaultState {
  SingletonVaultStateEnum state{SingletonVaultStateEnum::Live};
  bool registrationComplete{false};
};

// The holder of one singleton: creates, hands out and destroys its instance.
template <typename T>
class SingletonHolder : public SingletonHolderBase {
 public:
  using CreateFunc = std::function<T*()>;
  using TeardownFunc = std::function<void(T*)>;

  template <typename Tag, typename VaultTag>
  static SingletonHolder<T>& singleton() {
    struct Holder : SingletonHolder<T> {
      Holder() : SingletonHolder<T>(TypeDescriptor(typeid(T), typeid(Tag))) {}
    };
    return StaticSingletonManagerWithRtti::create<Holder, std::pair<Tag, VaultTag>>();
  }

  void registerSingleton(CreateFunc create, TeardownFunc teardown);
  std::shared_ptr<T> try_get();

  bool hasLiveInstance() override { return !instanceWeak_.expired(); }
  void createInstance() override;
  bool creationStarted() override;
  void preDestroyInstance(ReadMostlyMainPtrDeleter<TLRefCount>& deleter) override;
  void destroyInstance() override;
  void inChildAfterFork() override;

 protected:
  explicit SingletonHolder(TypeDescriptor type) noexcept : SingletonHolderBase(type) {}

 private:
  enum class State : int { NotRegistered = 0, Dead = 1, Living = 2, LivingInChildAfterFork = 3 };

  std::atomic<State> state_{State::NotRegistered};
  std::atomic<std::thread::id> creatingThread_{};
  std::mutex mutex_;
  CreateFunc create_;
  TeardownFunc teardown_;
  std::weak_ptr<T> instanceWeak_;
  T* instancePtr_{nullptr};
  ReadMostlyMainPtr<T, TLRefCount> instance_;
  std::shared_ptr<T> instanceCopy_;
  std::shared_ptr<Baton<>> destroyBaton_;
  std::shared_ptr<std::atomic<bool>> printDestructionStackTrace_;
};

} // namespace detail

class SingletonVault {
 public:
  enum class Type : std::uint32_t { Strict = 0, Relaxed = 1 };

  // Relaxed when the process also runs another language's run time.
  static Type defaultVaultType();

  explicit SingletonVault(Type type = defaultVaultType());
  ~SingletonVault();
  SingletonVault(SingletonVault const&) = delete;
  SingletonVault& operator=(SingletonVault const&) = delete;

  // The process-wide vault, created on first use and never destroyed.
  static SingletonVault* singleton();

  void registerSingleton(detail::SingletonHolderBase* entry);
  void addEagerInitSingleton(detail::SingletonHolderBase* entry);
  void addEagerInitOnReenableSingleton(detail::SingletonHolderBase* entry);
  // Closes registration; in a strict vault a live instance makes it throw
  // std::runtime_error "Singleton <name> created before registration was complete.".
  void registrationComplete();
  void doEagerInit();
  // Creates the eager singletons as tasks on `exe`; `done` is posted after the last.
  void doEagerInitVia(Executor& exe, Baton<>* done = nullptr);
  // Destroys every instance, the one created last first.
  void destroyInstances();
  // Arms the shutdown watchdog, then destroyInstances().
  void destroyInstancesFinal();
  void reenableInstances();
  // Runs startShutdownTimer() and destroyInstances() at process exit.
  void scheduleDestroyInstances();

  void addToShutdownLog(std::string message);
  void startShutdownTimer();
  [[noreturn]] void fireShutdownTimer();

  Type type() const noexcept { return type_; }
  bool isQuiescing();
  bool registrationCompleted();
  std::size_t registeredSingletonCount() const { return singletons_.rlock()->size(); }
  // A token cancelled when instance destruction begins.
  CancellationToken getDestructionCancellationToken() { return cancellationSource_.rlock()->getToken(); }

  // For the shutdown watchdog's tests: the timeout in milliseconds.
  void setShutdownTimeoutForTesting(std::chrono::milliseconds timeout) { shutdownTimeout_ = timeout; }
  std::vector<std::string> shutdownLogForTesting() const { return shutdownLog_.copy(); }

 private:
  template <typename T>
  friend class detail::SingletonHolder;

  void checkState(detail::SingletonVaultStateEnum expected) const;

  using SingletonMap =
      std::unordered_map<detail::TypeDescriptor, detail::SingletonHolderBase*, detail::TypeDescriptorHasher>;
  using HolderSet = std::unordered_set<detail::SingletonHolderBase*>;
  using TypeSet = std::unordered_set<detail::TypeDescriptor, detail::TypeDescriptorHasher>;

  Synchronized<SingletonMap> singletons_;
  Synchronized<HolderSet> eagerInitSingletons_;
  Synchronized<HolderSet> eagerInitOnReenableSingletons_;
  Synchronized<std::vector<detail::TypeDescriptor>> creationOrder_;
  Synchronized<TypeSet> instantiatedTypes_;
  HolderSet forkSnapshot_;
  // Read-priority: holders read the state while a destruction holds it.
  mutable SharedMutexReadPriority stateMutex_;
  detail::SingletonVaultState state_;
  Type const type_;
  std::atomic<bool> shutdownTimerStarted_{false};
  std::chrono::milliseconds shutdownTimeout_{300000};
  Synchronized<std::vector<std::string>> shutdownLog_;
  Synchronized<CancellationSource> cancellationSource_;
};

// A process-wide instance of T, created on first try_get().
template <typename T, typename Tag = detail::DefaultTag, typename VaultTag = detail::DefaultTag>
class Singleton {
 public:
  using CreateFunc = std::function<T*()>;
  using TeardownFunc = std::function<void(T*)>;

  // Default-constructs the instance.
  explicit Singleton(std::nullptr_t = nullptr, TeardownFunc teardown = nullptr)
      : Singleton([]() { return new T(); }, std::move(teardown)) {}
  // std::logic_error when `create` is empty; an empty teardown deletes.
  explicit Singleton(CreateFunc create, TeardownFunc teardown = nullptr) {
    if (!create) {
      detail::singletonThrowNullCreator(typeid(T));
    }
    if (!teardown) {
      teardown = [](T* v) { delete v; };
    }
    holder().registerSingleton(std::move(create), std::move(teardown));
  }

  // The instance, or empty while the vault shuts down or after destruction.
  static std::shared_ptr<T> try_get() { return holder().try_get(); }

  // Marks the singleton for SingletonVault::doEagerInit.
  Singleton& shouldEagerInit() {
    SingletonVault::singleton()->addEagerInitSingleton(&holder());
    return *this;
  }
  // Marks the singleton for creation again by SingletonVault::reenableInstances,
  // when it had an instance before.
  Singleton& shouldEagerInitOnReenable() {
    SingletonVault::singleton()->addEagerInitOnReenableSingleton(&holder());
    return *this;
  }

 private:
  static detail::SingletonHolder<T>& holder() {
    return detail::SingletonHolder<T>::template singleton<Tag, VaultTag>();
  }
};

} // namespace zelko

#include <zelko/detail/SingletonInl.h>
