#include <zelko/AtFork.h>

#include <stdexcept>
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

  // Registers n triples with the process-wide list, or through `add`
  // (handle, prepare, parent, child) with another one.
  void registerAll(int n) {
    registerAll(n, [](void const* h, auto pre, auto par, auto chi) {
      zelko::AtFork::registerHandler(h, std::move(pre), std::move(par), std::move(chi));
    });
  }
  template <typename Add>
  void registerAll(int n, Add add) {
    for (int i = 0; i < n; ++i) {
      AtForkTestHandles[i] = i;
      add(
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

// A list of its own, run by hand: the order and retry rules without a fork.
TEST(AtForkList, RunsOwnTasksInOrderAndKeepsHandles) {
  struct Case {
    char const* name;
    int failPrepareOnce; // index whose prepare returns false once, -1 none
    bool asChild;
    char const* expected;
  };
  Case const cases[] = {
      {"parent", -1, false, "CBAabc"},
      {"child", -1, true, "CBA123"},
      {"middle prepare retries", 1, false, "CB!cCBAabc"},
      {"newest prepare retries", 2, false, "C!CBAabc"},
      {"oldest prepare retries", 0, true, "CBA!cbCBA123"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zelko::AtForkList list;
    Recorder r;
    r.failPrepareOnce = c.failPrepareOnce;
    r.registerAll(3, [&](void const* h, auto pre, auto par, auto chi) {
      list.append(h, std::move(pre), std::move(par), std::move(chi));
    });
    int* handles = r.AtForkTestHandles;
    std::string& log = r.log;
    list.prepare();
    c.asChild ? list.child() : list.parent();
    EXPECT_EQ(log, c.expected);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(list.contains(&handles[i]));
    }
    list.remove(&handles[1]);
    EXPECT_FALSE(list.contains(&handles[1]));
    log.clear();
    list.prepare();
    list.parent();
    EXPECT_EQ(log, "CAac");
  }
}

TEST(AtForkList, HandleRulesAndNullHandlesNeverLock) {
  zelko::AtForkList list;
  int h = 0;
  EXPECT_FALSE(list.contains(&h));
  list.append(&h, nullptr, nullptr, nullptr);
  EXPECT_TRUE(list.contains(&h));
  EXPECT_THROW(list.append(&h, nullptr, nullptr, nullptr), std::invalid_argument);
  list.remove(&h);
  EXPECT_THROW(list.remove(&h), std::out_of_range);
  list.append(&h, nullptr, nullptr, nullptr); // registrable again after removal
  // Two anonymous tasks: both run, neither is found or removable.
  int runs = 0;
  list.append(nullptr, nullptr, [&] { ++runs; }, nullptr);
  list.append(nullptr, nullptr, [&] { ++runs; }, nullptr);
  // While the list is locked (between prepare and parent), null handles
  // return at once.
  list.prepare();
  EXPECT_FALSE(list.contains(nullptr));
  list.remove(nullptr);
  list.parent();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(list.contains(&h));
  // The process-wide list is the one AtFork registers into.
  int g = 0;
  zelko::AtFork::registerHandler(&g, nullptr, nullptr, nullptr);
  EXPECT_TRUE(zelko::AtForkList::instance().contains(&g));
  zelko::AtFork::unregisterHandler(&g);
  EXPECT_FALSE(zelko::AtForkList::instance().contains(&g));
}
