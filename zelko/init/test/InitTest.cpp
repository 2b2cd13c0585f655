// Process start-up and singleton shutdown, each case in a child process (a
// process initialises once).
#include <zelko/init/Init.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <zelko/Portability.h>
#include <zelko/Singleton.h>
#include <testing/core/NoisyInstance.h>
#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LoggerDB.h>

DECLARE_string(logging);

namespace zelko {
namespace {

// Each instance says when it goes.
using test::Noisy;

struct TagA {};
struct TagB {};
struct TagC {};
struct TagLeak {};
struct TagCircular {};
struct TagDouble {};

Singleton<Noisy<1>, TagA> first;
Singleton<Noisy<2>, TagB> second;
Singleton<Noisy<3>, TagC> third;
Singleton<Noisy<4>, TagLeak> leaky;
struct Circular {
  Circular() { Singleton<Circular, TagCircular>::try_get(); }
};
Singleton<Circular, TagCircular> circular;
Singleton<Noisy<6>, TagDouble> once;

InitOptions noFlags() {
  InitOptions options;
  options.parseFlags = false;
  return options;
}

// Every child logs to standard error only (no glog files).
void quietGlog() {
  FLAGS_logtostderr = true;
}

void child1() {
  quietGlog();
  {
    Init init(nullptr, nullptr, noFlags());
    // Created 2, 1, 3: destroyed 3, 1, 2, and only once although the
    // vault's exit handler runs too.
    Singleton<Noisy<2>, TagB>::try_get();
    Singleton<Noisy<1>, TagA>::try_get();
    Singleton<Noisy<3>, TagC>::try_get();
  }
  std::fprintf(stderr, "after init\n");
  if (Singleton<Noisy<1>, TagA>::try_get() != nullptr) {
    std::fprintf(stderr, "recreated after shutdown\n");
  }
  std::exit(0);
}

void child2() {
  quietGlog();
  std::shared_ptr<Noisy<4>> kept;
  {
    Init init(nullptr, nullptr, noFlags());
    kept = Singleton<Noisy<4>, TagLeak>::try_get();
  }
  // `kept` stays alive on this frame: std::exit does not unwind it.
  std::exit(0);
}

void child3() {
  Init init(nullptr, nullptr, noFlags());
  Singleton<Circular, TagCircular>::try_get();
}

void child4() {
  SingletonVault* vault = SingletonVault::singleton();
  vault->setShutdownTimeoutForTesting(std::chrono::milliseconds(100));
  vault->addToShutdownLog("A");
  vault->addToShutdownLog("B");
  vault->startShutdownTimer();
  vault->startShutdownTimer(); // one timer only
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

void child5() {
  quietGlog();
  ::setenv("ZELKO_LOGGING", "init.test.env=WARN, init.test.both=DBG", 1);
  FLAGS_logging = "init.test.both=ERR";
  Init init(nullptr, nullptr, noFlags());
  auto& db = LoggerDB::get();
  bool ok = db.getCategory("init.test.env")->getLevel() == LogLevel::WARN &&
      db.getCategory("init.test.both")->getLevel() == LogLevel::ERR &&
      get_process_phase() == ProcessPhase::Running;
  std::exit(ok ? 0 : 3);
}

void child6() {
  quietGlog();
  ::unsetenv("ZELKO_LOGGING");
  char arg0[] = "prog";
  char arg1[] = "--logging=init.test.flag=CRITICAL";
  char arg2[] = "rest";
  char* args[] = {arg0, arg1, arg2, nullptr};
  int argc = 3;
  char** argv = args;
  Init init(&argc, &argv);
  bool ok = argc == 2 && std::string(argv[1]) == "rest" &&
      LoggerDB::get().getCategory("init.test.flag")->getLevel() == LogLevel::CRITICAL;
  std::exit(ok ? 0 : 3);
}

void child7() {
  ::setenv("ZELKO_LOGGING", "x=NOSUCHLEVEL", 1);
  Init init(nullptr, nullptr, noFlags());
}

void child8() {
  bool ok = get_process_phase() == ProcessPhase::Starting;
  // Registered before the phase handler, so it runs after it.
  std::atexit([] { std::fprintf(stderr, "phase later %d\n", static_cast<int>(get_process_phase())); });
  set_process_phases();
  ok = ok && get_process_phase() == ProcessPhase::Running;
  try {
    set_process_phases();
    ok = false;
  } catch (std::logic_error const& e) {
    ok = ok && std::string(e.what()) == "zelko-init: unexpected process-phase transition";
  }
  ok = ok && get_process_phase() == ProcessPhase::Running;
  // Registered after the phase handler, so it runs before it.
  std::atexit([] {
    std::fprintf(stderr, "phase at exit %d\n", static_cast<int>(get_process_phase()));
  });
  std::exit(ok ? 0 : 3);
}

void doubleRegistration() {
  Singleton<Noisy<6>, TagDouble> again;
}

class InitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InitDeathTest, SingletonsAreDestroyedInReverseCreationOrderWhenInitEnds) {
  EXPECT_EXIT(
      child1(),
      ::testing::ExitedWithCode(0),
      "create 2\ncreate 1\ncreate 3\ndestroy 3\ndestroy 1\ndestroy 2\nafter init\n$");
}

TEST_F(InitDeathTest, LeakedSingletonIsReportedAtExit) {
  EXPECT_EXIT(
      child2(),
      ::testing::ExitedWithCode(0),
      "Singleton of type zelko::test::Noisy<4>/zelko::\\(anonymous "
      "namespace\\)::TagLeak has a living reference at destroyInstances time; beware! Raw pointer is "
      "0x[0-9a-f]+\\. It is very likely that some other singleton is holding a shared_ptr to it\\. This "
      "singleton will be leaked \\(even if a shared_ptr to it is eventually released\\)\\.Make sure "
      "dependencies between these singletons are properly defined\\.(.|\n)*"
      "Singletons of the following types had living references after destroyInstances was finished:\n"
      "\tzelko::test::Noisy<4>/zelko::\\(anonymous namespace\\)::TagLeak\n"
      "beware! It is very likely that those singleton instances are leaked\\.");
}

TEST_F(InitDeathTest, SingletonRequestedBeforeInitAborts) {
  auto early = [] { Singleton<Noisy<1>, TagA>::try_get(); };
  EXPECT_DEATH(
      early(),
      "Message: Singleton zelko::test::Noisy<1>/zelko::\\(anonymous namespace\\)::TagA "
      "requested before registrationComplete\\(\\) call\\.\nThis usually means that either main\\(\\) never "
      "called zelko::init, or singleton was requested before main\\(\\) \\(which is not allowed\\)");
}

TEST_F(InitDeathTest, CircularDependencyAborts) {
  EXPECT_DEATH(
      child3(),
      "circular singleton dependency: zelko::\\(anonymous namespace\\)::Circular");
}

TEST_F(InitDeathTest, DoubleRegistrationAborts) {
  EXPECT_DEATH(
      doubleRegistration(),
      "Double registration of singletons of the same underlying type; check for multiple definitions of "
      "type zelko::Singleton<zelko::test::Noisy<6>/zelko::\\(anonymous "
      "namespace\\)::TagDouble>");
}

TEST_F(InitDeathTest, ShutdownWatchdogEndsAStuckShutdown) {
  if (kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer does not see the timer's notification thread";
  }
  EXPECT_DEATH(
      child4(),
      "Failed to complete shutdown within 100ms\\. Shutdown log:\n"
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9] A\n"
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9] B\n");
}

TEST_F(InitDeathTest, LoggingConfigurationFromEnvironmentThenFlag) {
  EXPECT_EXIT(
      child5(),
      ::testing::ExitedWithCode(0),
      "");
}

TEST_F(InitDeathTest, LoggingFlagParsedFromTheCommandLine) {
  EXPECT_EXIT(
      child6(),
      ::testing::ExitedWithCode(0),
      "");
}

TEST_F(InitDeathTest, BadLoggingConfigurationExitsWithStatusOne) {
  EXPECT_EXIT(
      child7(),
      ::testing::ExitedWithCode(1),
      "error parsing logging configuration: invalid log level \"NOSUCHLEVEL\" for category \"x\"");
}

TEST_F(InitDeathTest, ProcessPhases) {
  EXPECT_EXIT(
      child8(),
      ::testing::ExitedWithCode(0),
      "phase at exit 1\nphase later 2");
}

[[gnu::noinline]] void crashAfterInit() {
  quietGlog();
  Init init(nullptr, nullptr, noFlags());
  *static_cast<int volatile*>(nullptr) = 1;
}

TEST_F(InitDeathTest, ProgramWithInitThatReceivesSigsegvPrintsTheFatalReportAndDiesBySigsegv) {
  if (kIsSanitizeThread || kIsSanitizeAddress) {
    GTEST_SKIP() << "the sanitizers catch SIGSEGV with handlers of their own";
  }
  EXPECT_EXIT(crashAfterInit(), ::testing::KilledBySignal(SIGSEGV),
              "\\*\\*\\* Aborted at [0-9]+ (.|\n)*\\*\\*\\* Signal 11 \\(SIGSEGV\\) \\(0x0\\) received by PID "
              "(.|\n)*zelko/init/test/InitTest.cpp:[0-9]+");
}

TEST(InitOptions, Defaults) {
  InitOptions const options;
  EXPECT_TRUE(options.stripParsedFlags);
  EXPECT_TRUE(options.parseFlags);
  EXPECT_TRUE(options.installSignalCallbacks);
  EXPECT_EQ(options.fatalSignalSet, 0x89D8u);
  std::uint64_t expected = 0;
  for (int sig : {SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTERM}) {
    expected |= std::uint64_t(1) << sig;
  }
  EXPECT_EQ(options.fatalSignalSet, expected);
}

} // namespace
} // namespace zelko
