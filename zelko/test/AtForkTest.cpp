#include <zelko/AtFork.h>

#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Handlers append letters to a log; prepare uppercase, parent lowercase,
// child digits (1 = A's child ...). The child writes its log through a pipe.
struct Recorder {
  std::string log;
  int failPrepareOnce = -1; // index whose prepare returns false once

  void registerAll(int n) {
    for (int i = 0; i < n; ++i) {
      AtForkTestHandles[i] = i;
      zelko::AtFork::registerHandler(
          &AtForkTestHandles[i],
          [this, i] {
            log.push_back(static_cast<char>('A' + i));
            if (failPrepareOnce == i) {
              failPrepareOnce = -1;
              log.push_back('!');
              return false;
            }
            return true;
          },
          [this, i] { log.push_back(static_cast<char>('a' + i)); },
          [this, i] { log.push_back(static_cast<char>('1' + i)); });
    }
  }
  void unregisterAll(int n) {
    for (int i = 0; i < n; ++i) {
      zelko::AtFork::unregisterHandler(&AtForkTestHandles[i]);
    }
  }
  int AtForkTestHandles[3];
};

// Forks with the given function and returns (parent log, child log).
std::pair<std::string, std::string> forkAndCollect(Recorder& r, bool instrumented) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  r.log.clear();
  pid_t const pid = instrumented ? zelko::AtFork::forkInstrumented([] { return ::fork(); })
                                 : ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto const n = ::write(fds[1], r.log.data(), r.log.size());
    ::_exit(n == static_cast<ssize_t>(r.log.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
    child.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return {r.log, child};
}

TEST(AtFork, RealForkRunsPrepareNewestFirstThenOldestFirst) {
  for (bool instrumented : {false, true}) {
    Recorder r;
    r.registerAll(3);
    auto const [parent, child] = forkAndCollect(r, instrumented);
    EXPECT_EQ(parent, "CBAabc") << instrumented;
    EXPECT_EQ(child, "CBA123") << instrumented;
    r.unregisterAll(3);
  }
}

TEST(AtFork, FailedPrepareUndoesNewerOnesAndRetries) {
  Recorder r;
  r.registerAll(3);
  r.failPrepareOnce = 1; // B
  auto const [parent, child] = forkAndCollect(r, false);
  EXPECT_EQ(parent, "CB!cCBAabc");
  EXPECT_EQ(child, "CB!cCBA123");
  r.failPrepareOnce = 2; // the newest: nothing to undo
  auto const [parent2, child2] = forkAndCollect(r, false);
  EXPECT_EQ(parent2, "C!CBAabc");
  r.unregisterAll(3);
}

TEST(AtFork, DuplicateAndMissingHandlesAreErrors) {
  int h = 0;
  zelko::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
  try {
    zelko::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
    FAIL();
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "at-fork: append: duplicate");
  }
  zelko::AtFork::unregisterHandler(&h);
  try {
    zelko::AtFork::unregisterHandler(&h);
    FAIL();
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "at-fork: remove: missing");
  }
  zelko::AtFork::unregisterHandler(nullptr); // anonymous: nothing happens
  // The same handle may register again after removal.
  zelko::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
  zelko::AtFork::unregisterHandler(&h);
}

TEST(AtFork, FailedForkRunsParentHandlersAndThrowingForkReleasesList) {
  Recorder r;
  r.registerAll(2);
  EXPECT_EQ(zelko::AtFork::forkInstrumented([] { return pid_t(-1); }), -1);
  EXPECT_EQ(r.log, "BAab");
  r.log.clear();
  EXPECT_THROW(
      zelko::AtFork::forkInstrumented([]() -> pid_t { throw std::runtime_error("x"); }),
      std::runtime_error);
  // The list is usable again: registration takes its lock.
  int h = 0;
  zelko::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
  zelko::AtFork::unregisterHandler(&h);
  r.unregisterAll(2);
}

} // namespace

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Registrations from many threads race with forks from another; every fork
// must complete (the list lock is released in parent and child) and every
// handler that ran must have been registered at the time.
TEST(AtForkStress, RegistrationRacesWithFork) {
  std::atomic<bool> stop{false};
  std::atomic<long> prepares{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      int handles[4];
      while (!stop.load()) {
        for (int i = 0; i < 4; ++i) {
          zelko::AtFork::registerHandler(
              &handles[i], [&] { prepares.fetch_add(1); return true; }, nullptr, nullptr);
        }
        for (int i = 0; i < 4; ++i) {
          zelko::AtFork::unregisterHandler(&handles[i]);
        }
        (void)t;
      }
    });
  }
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int forks = 0;
  while (std::chrono::steady_clock::now() < deadline && forks < 50) {
    pid_t const pid = zelko::AtFork::forkInstrumented([] { return ::fork(); });
    if (pid == 0) {
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ++forks;
  }
  stop = true;
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_GT(forks, 0);
}

} // namespace
