#include <zelko/logging/LoggerDB.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <zelko/logging/LogHandlerFactory.h>
#include <zelko/logging/StandardLogHandler.h>
#include <zelko/logging/test/TestSupport.h>

using namespace zelko;
using zelko::test::RecordingHandler;

namespace {

TEST(LoggerDB, CategoriesAreCreatedWithAncestorsAndFoundByAnySpelling) {
  LoggerDB db(LoggerDB::TESTING);
  EXPECT_EQ(nullptr, db.getCategoryOrNull("a"));
  LogCategory* abc = db.getCategory("a.b.c");
  LogCategory* ab = db.getCategoryOrNull("a.b");
  LogCategory* a = db.getCategoryOrNull("a");
  LogCategory* root = db.getCategoryOrNull("");
  ASSERT_TRUE(ab && a && root);
  EXPECT_EQ(ab, abc->getParent());
  EXPECT_EQ(a, ab->getParent());
  EXPECT_EQ(root, a->getParent());
  EXPECT_EQ(abc, db.getCategory("a..b/c."));
  EXPECT_EQ("a.b.c", abc->getName());
  EXPECT_EQ(nullptr, db.getCategoryOrNull("never"));
  EXPECT_EQ(LogLevel::INFO, root->getLevel());
  EXPECT_FALSE(root->getLevelInherit());
  db.setLevel("x.y", LogLevel::WARN);
  EXPECT_NE(nullptr, db.getCategoryOrNull("x"));
}

TEST(LoggerDB, EffectiveLevelsFlowToInheritingDescendantsAndSlots) {
  LoggerDB db(LoggerDB::TESTING);
  LogCategory* abc = db.getCategory("a.b.c");
  LogCategory* ab = db.getCategory("a.b");
  LogCategory* x = db.getCategory("a.x");
  std::atomic<LogLevel> slot{LogLevel::UNINITIALIZED};
  LogCategory* slotCategory = nullptr;
  EXPECT_EQ(LogLevel::INFO, db.xlogInit("a.b.c", &slot, &slotCategory));
  EXPECT_EQ(abc, slotCategory);
  EXPECT_EQ(LogLevel::INFO, slot.load());

  db.setLevel("", LogLevel::DBG, false);
  EXPECT_EQ(LogLevel::DBG, abc->getEffectiveLevel());
  EXPECT_EQ(LogLevel::DBG, slot.load());

  // A non-inheriting child shields its subtree.
  ab->setLevel(LogLevel::ERR, false);
  db.setLevel("", LogLevel::WARN, false);
  EXPECT_EQ(LogLevel::ERR, abc->getEffectiveLevel());
  EXPECT_EQ(LogLevel::ERR, slot.load());
  EXPECT_EQ(LogLevel::WARN, x->getEffectiveLevel());

  // Clamping and the root's ignored inherit flag.
  x->setLevel(LogLevel::UNINITIALIZED, false);
  EXPECT_EQ(LogLevel::NONE, x->getLevel());
  x->setLevel(static_cast<LogLevel>(0xffffffffu), false);
  EXPECT_EQ(LogLevel::MAX_LEVEL, x->getLevel());
  db.setLevel("", LogLevel::INFO, true);
  EXPECT_FALSE(db.getCategory("")->getLevelInherit());

  // A filled category slot short-cuts registration and leaves the level slot alone.
  std::atomic<LogLevel> other{LogLevel::UNINITIALIZED};
  EXPECT_EQ(LogLevel::ERR, db.xlogInit("ignored", &other, &slotCategory));
  EXPECT_EQ(LogLevel::UNINITIALIZED, other.load());

  std::atomic<bool> initialized{false};
  LogCategory* catSlot = nullptr;
  EXPECT_EQ(ab, db.xlogInitCategory("a.b", &catSlot, &initialized));
  EXPECT_TRUE(initialized.load());
  EXPECT_EQ(ab, db.xlogInitCategory("something.else", &catSlot, &initialized));
}

TEST(LoggerDB, MessagesWalkUpToPropagationLimit) {
  LoggerDB db(LoggerDB::TESTING);
  auto hRoot = std::make_shared<RecordingHandler>();
  auto hA = std::make_shared<RecordingHandler>();
  auto hAB = std::make_shared<RecordingHandler>();
  auto hABC = std::make_shared<RecordingHandler>();
  db.getCategory("")->addHandler(hRoot);
  db.getCategory("a")->addHandler(hA);
  db.getCategory("a.b")->addHandler(hAB);
  db.getCategory("a.b.c")->addHandler(hABC);
  db.getCategory("a.b")->setPropagateLevelMessagesToParent(LogLevel::ERR);

  test::logTo(db.getCategory("a.b.c"), LogLevel::WARN, "warn");
  EXPECT_EQ(1u, hABC->received().size());
  EXPECT_EQ(1u, hAB->received().size());
  EXPECT_EQ(0u, hA->received().size());
  EXPECT_EQ(0u, hRoot->received().size());
  test::logTo(db.getCategory("a.b.c"), LogLevel::ERR, "err");
  EXPECT_EQ(1u, hA->received().size());
  EXPECT_EQ(1u, hRoot->received().size());

  // One handler on two categories sees the message once per category.
  auto shared = std::make_shared<RecordingHandler>();
  db.getCategory("q")->addHandler(shared);
  db.getCategory("")->addHandler(shared);
  test::logTo(db.getCategory("q"), LogLevel::INFO, "twice");
  auto got = shared->received();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(db.getCategory("q"), got[0].handlerCategory);
  EXPECT_EQ(db.getCategory(""), got[1].handlerCategory);
}

TEST(LoggerDB, ThrowingHandlerIsReportedAndOthersStillRun) {
  test::WarningCollector warnings;
  LoggerDB db(LoggerDB::TESTING);
  auto bad = std::make_shared<RecordingHandler>();
  bad->onHandle = [] { throw std::runtime_error("handler broke"); };
  auto good = std::make_shared<RecordingHandler>();
  LogCategory* cat = db.getCategory("my.cat");
  for (int i = 0; i < 6; ++i) {  // more than the inline copies
    cat->addHandler(i == 0 ? std::shared_ptr<LogHandler>(bad) : good);
  }
  test::logTo(cat, LogLevel::INFO, "hello");
  EXPECT_EQ(5u, good->received().size());
  auto w = warnings.warnings();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ("zelko/logging/LogCategory", w[0].file);
  EXPECT_EQ(129, w[0].line);
  EXPECT_EQ(
      "log handler for category \"my.cat\" threw an error: std::runtime_error: handler broke",
      w[0].message);
}

TEST(LoggerDB, FlushAllHandlersDeduplicatesAndSurvivesAFailingFlush) {
  LoggerDB db(LoggerDB::TESTING);
  EXPECT_EQ(0u, db.flushAllHandlers());
  auto shared = std::make_shared<RecordingHandler>();
  for (auto name : {"a", "b", "c"}) {
    db.getCategory(name)->addHandler(shared);
  }
  EXPECT_EQ(1u, db.flushAllHandlers());
  EXPECT_EQ(1, shared->flushes.load());

  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < 4; ++i) {
    handlers.push_back(std::make_shared<RecordingHandler>());
    db.getCategory("d")->addHandler(handlers.back());
  }
  handlers[1]->onFlush = [] { throw std::runtime_error("flush failed"); };
  handlers[2]->onFlush = [] { throw std::logic_error("second failure"); };
  try {
    db.flushAllHandlers();
    ADD_FAILURE() << "the first flush failure should be reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("flush failed", e.what());
  } catch (const std::logic_error& e) {
    // Handlers are flushed in address order, so either failure may come first.
    EXPECT_STREQ("second failure", e.what());
  }
  for (auto& h : handlers) {
    EXPECT_EQ(1, h->flushes.load()) << "every handler must be flushed";
  }
  EXPECT_EQ(2, shared->flushes.load());
}

// Runs `body` in a child process and returns its wait status and stderr.
std::pair<int, std::string> runChild(const std::function<void()>& body) {
  test::TempFile err;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.path.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 2);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, err.read()};
}

TEST(LoggerDB, FatalWithoutHandlersWritesDirectLineAndAborts) {
  auto [status, err] = runChild([] {
    LoggerDB db(LoggerDB::TESTING);
    LogMessage msg(db.getCategory("x"), LogLevel::FATAL, "dir/file.cpp", 12, "f", "dying\x01");
    db.getCategory("x")->admitMessage(msg);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
  EXPECT_EQ("FATAL:dir/file.cpp:12: dying\\x01\n", err);
}

TEST(LoggerDB, FatalFlushFailureStillFlushesOtherHandlersAndAborts) {
  test::TempFile flushed;
  std::string path = flushed.path;
  auto [status, err] = runChild([path] {
    LoggerDB db(LoggerDB::TESTING);
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    for (int i = 0; i < 3; ++i) {
      auto h = std::make_shared<RecordingHandler>();
      if (i != 1) {
        h->onFlush = [] { throw std::runtime_error("disk gone"); };
      } else {
        h->onFlush = [path] {
          int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
          (void)::write(fd, "flushed\n", 8);
          ::close(fd);
        };
      }
      db.getCategory("x")->addHandler(h);
      handlers.push_back(h);
    }
    LogMessage msg(db.getCategory("x"), LogLevel::FATAL, "f.cpp", 1, "f", "bye");
    db.getCategory("x")->admitMessage(msg);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
  EXPECT_EQ("flushed\n", flushed.read());
  EXPECT_EQ("", err) << "handlers exist, so no direct FATAL line";
}

TEST(LoggerDB, InternalWarningsAreDiscardedUnlessHandled) {
  LoggerDB::internalWarning("f", 1, "nobody hears this");
  {
    test::WarningCollector warnings;
    LoggerDB::internalWarning("some/file", 42, "value ", 7, " and ", std::string("text"));
    auto w = warnings.warnings();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ("some/file", w[0].file);
    EXPECT_EQ(42, w[0].line);
    EXPECT_EQ("value 7 and text", w[0].message);
  }
  LoggerDB::internalWarning("f", 2, "discarded again");
}

TEST(LoggerDB, ConcurrentLoggingAndReconfigurationStress) {
  LoggerDB db(LoggerDB::TESTING);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::atomic<LogLevel> slot{LogLevel::UNINITIALIZED};
      db.xlogInit("stress.t" + std::to_string(t), &slot, nullptr);
      LogCategory* cat = db.getCategory("stress.t" + std::to_string(t));
      while (!stop) {
        if (LogLevel::WARN >= slot.load(std::memory_order_relaxed)) {
          test::logTo(cat, LogLevel::WARN, "m");
          ++logged;
        }
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto h = std::make_shared<RecordingHandler>();
    db.getCategory("stress")->replaceHandlers({h});
    db.setLevel("stress", (round++ % 2) ? LogLevel::ERR : LogLevel::INFO);
    db.getCategory("stress.t1")->setLevel(LogLevel::DBG);
    (void)db.getConfig();
    db.flushAllHandlers();
    db.getCategory("stress.new" + std::to_string(round % 50));
  }
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(logged.load(), 0u);
}

} // namespace
