// The singleton vault's life cycle, each case in a child process: the vault
// is process-wide and its registration closes once.
#include <zelko/Singleton.h>
#include <testing/core/NoisyInstance.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <zelko/Executor.h>

namespace zelko {
namespace {

using test::Noisy;

struct Throwing {
  Throwing() { throw std::runtime_error("no"); }
};

struct TagR {};
struct TagN {};
struct TagE1 {};
struct TagE2 {};
struct TagE3 {};
struct TagF {};
struct TagS {};

// Counts its instances; the stress test wants exactly one.
struct Counted {
  static inline std::atomic<int> made{0};
  Counted() { made.fetch_add(1); }
};

auto& reenabled = Singleton<Noisy<1>, TagR>().shouldEagerInitOnReenable();
auto& neverMade = Singleton<Noisy<2>, TagN>().shouldEagerInitOnReenable();
auto& eager1 = Singleton<Noisy<3>, TagE1>().shouldEagerInit();
auto& eager2 = Singleton<Throwing, TagE2>().shouldEagerInit();
auto& eager3 = Singleton<Noisy<5>, TagE3>().shouldEagerInit();
Singleton<Noisy<6>, TagF> forked;
Singleton<Counted, TagS> contended;

// Runs tasks on threads of their own.
class ThreadExecutor : public Executor {
 public:
  void add(Func f) override { threads_.emplace_back([f = std::move(f)]() mutable { f(); }); }
  ~ThreadExecutor() override {
    for (auto& t : threads_) {
      t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

void reenableChild() {
  FLAGS_logtostderr = true;
  SingletonVault* vault = SingletonVault::singleton();
  vault->registrationComplete();
  vault->registrationComplete(); // a second call changes nothing
  Singleton<Noisy<1>, TagR>::try_get();
  vault->destroyInstances();
  vault->destroyInstances(); // already quiescing
  bool const emptyWhileQuiescing = Singleton<Noisy<1>, TagR>::try_get() == nullptr;
  vault->reenableInstances();
  std::fprintf(stderr, "reenabled %d\n", emptyWhileQuiescing ? 1 : 0);
  std::_Exit(0);
}

void eagerViaChild() {
  FLAGS_logtostderr = true;
  SingletonVault* vault = SingletonVault::singleton();
  vault->registrationComplete();
  Baton<> done;
  {
    ThreadExecutor exe;
    vault->doEagerInitVia(exe, &done);
    done.wait();
  }
  std::fprintf(stderr, "posted\n");
  std::_Exit(0);
}

void forkChild() {
  FLAGS_logtostderr = true;
  SingletonVault* vault = SingletonVault::singleton();
  vault->registrationComplete();
  Singleton<Noisy<6>, TagF>::try_get();
  pid_t pid = ::fork();
  if (pid == 0) {
    Singleton<Noisy<6>, TagF>::try_get();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The parent's instance is untouched by the child's repair.
  bool const same = Singleton<Noisy<6>, TagF>::try_get() != nullptr;
  std::fprintf(stderr, "parent %d\n", same ? 1 : 0);
  std::_Exit(0);
}

void contendedChild() {
  SingletonVault* vault = SingletonVault::singleton();
  vault->registrationComplete();
  std::atomic<bool> go{false};
  std::atomic<int> empty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int i = 0; i < 200; ++i) {
        if (Singleton<Counted, TagS>::try_get() == nullptr) {
          empty.fetch_add(1);
        }
      }
    });
  }
  go = true;
  // Shutdown races the readers: afterwards they get nothing, never a dead instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  vault->destroyInstances();
  for (auto& t : threads) {
    t.join();
  }
  std::fprintf(stderr, "made %d\n", Counted::made.load());
  std::_Exit(Counted::made.load() == 1 ? 0 : 5);
}

void strictEarlyInstanceChild() {
  SingletonVault* vault = SingletonVault::singleton();
  if (vault->type() != SingletonVault::Type::Strict) {
    std::_Exit(4);
  }
  std::_Exit(0);
}

class SingletonVaultDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SingletonVaultDeathTest, ReenableRecreatesOnlyWhatExistedBefore) {
  EXPECT_EXIT(reenableChild(), ::testing::ExitedWithCode(0), "^create 1\ndestroy 1\ncreate 1\nreenabled 1\n$");
}

TEST_F(SingletonVaultDeathTest, EagerCreationOnAnExecutorPostsOnceAfterAllTasks) {
  EXPECT_EXIT(eagerViaChild(), ::testing::ExitedWithCode(0),
              "Eager creation of singleton zelko::\\(anonymous namespace\\)::Throwing/zelko::\\(anonymous "
              "namespace\\)::TagE2 failed: no(.|\n)*posted\n$");
}

TEST_F(SingletonVaultDeathTest, ChildAfterForkRepairsItsHolders) {
  EXPECT_EXIT(forkChild(), ::testing::ExitedWithCode(0),
              "create 6\n(.|\n)*Attempting to use singleton zelko::test::Noisy<6>/"
              "zelko::\\(anonymous namespace\\)::TagF in child process after fork(.|\n)*parent 1\n$");
}

TEST_F(SingletonVaultDeathTest, ConcurrentFirstUseCreatesOnceAndShutdownRacesReaders) {
  EXPECT_EXIT(contendedChild(), ::testing::ExitedWithCode(0), "^made 1\n$");
}

TEST_F(SingletonVaultDeathTest, DefaultVaultOfAPlainProgramIsStrict) {
  EXPECT_EXIT(strictEarlyInstanceChild(), ::testing::ExitedWithCode(0), "");
}

TEST(SingletonVault, EagerCreationNeedsClosedRegistration) {
  SingletonVault vault(SingletonVault::Type::Relaxed);
  try {
    vault.doEagerInit();
    ADD_FAILURE();
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "registrationComplete() not yet called");
  }
  vault.destroyInstances();
  try {
    vault.registrationComplete();
    ADD_FAILURE();
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "Unexpected singleton state change");
  }
}

TEST(SingletonVault, ReadableNames) {
  EXPECT_EQ(detail::TypeDescriptor(typeid(int), typeid(detail::DefaultTag)).name(), "int");
  EXPECT_EQ(detail::TypeDescriptor(typeid(int), typeid(TagF)).name(), "int/zelko::(anonymous namespace)::TagF");
  try {
    Singleton<int> bad(Singleton<int>::CreateFunc{});
    ADD_FAILURE();
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "nullptr_t should be passed if you want int to be default constructed");
  }
}

} // namespace
} // namespace zelko
