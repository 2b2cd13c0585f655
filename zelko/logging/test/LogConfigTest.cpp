#include <zelko/logging/LogConfig.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <zelko/logging/AsyncFileWriter.h>
#include <zelko/logging/CustomLogFormatter.h>
#include <zelko/logging/GlogStyleFormatter.h>
#include <zelko/logging/ImmediateFileWriter.h>
#include <zelko/logging/Init.h>
#include <zelko/logging/LogHandlerFactory.h>
#include <zelko/logging/LoggerDB.h>
#include <zelko/logging/StandardLogHandler.h>
#include <zelko/logging/StreamHandlerFactory.h>
#include <zelko/logging/test/TestSupport.h>

using namespace zelko;
using test::RecordingHandler;
using Options = LogHandlerConfig::Options;

namespace {

std::atomic<int> gTestHandlersAlive{0};

class CountedHandler : public RecordingHandler {
 public:
  explicit CountedHandler(LogHandlerConfig config) : RecordingHandler(std::move(config)) {
    ++gTestHandlersAlive;
  }
  ~CountedHandler() override { --gTestHandlersAlive; }
};

// Builds recording handlers. Option "fail" makes creation throw; an update
// with option "inplace" returns the existing handler.
class TestFactory : public LogHandlerFactory {
 public:
  explicit TestFactory(std::string type = "test", bool reportType = true)
      : type_(std::move(type)), reportType_(reportType) {}
  StringPiece getType() const override { return type_; }
  std::shared_ptr<LogHandler> createHandler(const Options& options) override {
    if (options.count("fail")) {
      throw std::invalid_argument("asked to fail");
    }
    std::optional<StringPiece> type;
    if (reportType_) {
      type = StringPiece(type_);
    }
    return std::make_shared<CountedHandler>(LogHandlerConfig(type, options));
  }
  std::shared_ptr<LogHandler> updateHandler(
      const std::shared_ptr<LogHandler>& existing, const Options& options) override {
    if (options.count("inplace")) {
      return existing;
    }
    return createHandler(options);
  }

 private:
  std::string type_;
  bool reportType_;
};

LogConfig makeConfig(
    std::initializer_list<std::pair<const std::string, LogHandlerConfig>> handlers,
    std::initializer_list<std::pair<const std::string, LogCategoryConfig>> categories) {
  return LogConfig(LogConfig::HandlerConfigMap(handlers), LogConfig::CategoryConfigMap(categories));
}

LogHandlerConfig handler(const char* type, Options options = {}) {
  return LogHandlerConfig(StringPiece(type), std::move(options));
}
LogHandlerConfig typeless(Options options) {
  return LogHandlerConfig(std::optional<StringPiece>(), std::move(options));
}
LogCategoryConfig category(
    LogLevel level, bool inherit, std::optional<std::vector<std::string>> handlers = {}) {
  LogCategoryConfig c(level, inherit);
  c.handlers = std::move(handlers);
  return c;
}

std::unique_ptr<LoggerDB> makeDB() {
  auto db = std::make_unique<LoggerDB>(LoggerDB::TESTING);
  db->registerHandlerFactory(std::make_unique<TestFactory>());
  db->registerHandlerFactory(std::make_unique<TestFactory>("notype", false));
  db->registerHandlerFactory(std::make_unique<StreamHandlerFactory>());
  return db;
}

TEST(LogConfigRecords, EqualityRules) {
  LogCategoryConfig a(LogLevel::WARN, true);
  LogCategoryConfig b = a;
  b.propagateLevelMessagesToParent = LogLevel::ERR;
  EXPECT_NE(a, b);
  LogCategoryConfig empty(LogLevel::WARN, true, {});
  EXPECT_NE(a, empty);
  EXPECT_EQ(empty, LogCategoryConfig(LogLevel::WARN, true, std::vector<std::string>{}));
  EXPECT_NE(LogCategoryConfig(LogLevel::WARN, true, {"x", "y"}),
            LogCategoryConfig(LogLevel::WARN, true, {"y", "x"}));
  LogCategoryConfig defaults;
  EXPECT_EQ(LogLevel::INFO, defaults.level);
  EXPECT_TRUE(defaults.inheritParentLevel);
  EXPECT_EQ(LogLevel::NONE, defaults.propagateLevelMessagesToParent);
  EXPECT_FALSE(defaults.handlers.has_value());
  EXPECT_NE(handler("t", {{"a", "1"}}), typeless({{"a", "1"}}));
  EXPECT_EQ(handler("t", {{"a", "1"}, {"b", "2"}}), handler("t", {{"b", "2"}, {"a", "1"}}));
}

TEST(LogConfigRecords, UpdateMergesHandlersAndCategories) {
  auto base = makeConfig(
      {{"h", handler("t", {{"a", "1"}, {"b", "1"}})}},
      {{"c", category(LogLevel::WARN, true, std::vector<std::string>{"h"})},
       {"d", category(LogLevel::ERR, false, std::vector<std::string>{"h"})}});
  LogConfig withType = base;
  withType.update(makeConfig({{"h", handler("u", {{"b", "2"}, {"c", "2"}})}}, {}));
  EXPECT_EQ(handler("u", {{"b", "2"}, {"c", "2"}}), withType.getHandlerConfigs().at("h"));

  LogConfig noType = base;
  auto catNoList = category(LogLevel::DBG, false);
  catNoList.propagateLevelMessagesToParent = LogLevel::CRITICAL;
  noType.update(makeConfig(
      {{"h", typeless({{"b", "2"}, {"c", "2"}})}},
      {{"c", catNoList}, {"d", category(LogLevel::INFO, true, std::vector<std::string>{})}}));
  EXPECT_EQ(handler("t", {{"a", "1"}, {"b", "2"}, {"c", "2"}}), noType.getHandlerConfigs().at("h"));
  const auto& c = noType.getCategoryConfigs().at("c");
  EXPECT_EQ(LogLevel::DBG, c.level);
  EXPECT_FALSE(c.inheritParentLevel);
  EXPECT_EQ(LogLevel::CRITICAL, c.propagateLevelMessagesToParent);
  EXPECT_EQ(std::vector<std::string>{"h"}, *c.handlers) << "absent list keeps the old one";
  EXPECT_TRUE(noType.getCategoryConfigs().at("d").handlers->empty());

  LogConfig self = base;
  self.update(self);
  EXPECT_EQ(base, self);

  try {
    LogConfig broken = base;
    broken.update(makeConfig({{"ghost", typeless({{"x", "1"}})}}, {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("cannot update configuration for unknown log handler \"ghost\"", e.what());
  }
}

// Every configuration error, with the database left as it was.
TEST(LoggerDBConfig, ErrorsAreReportedInTheirWordsAndChangeNoCategory) {
  auto db = makeDB();
  db->updateConfig(makeConfig(
      {{"keep", handler("test")}, {"untyped", handler("notype")}},
      {{"a", category(LogLevel::WARN, false, std::vector<std::string>{"keep", "untyped"})}}));
  const LogConfig before = db->getFullConfig();

  struct Case {
    LogConfig config;
    std::string error;
  } cases[] = {
      {makeConfig({{"ghost", typeless({{"x", "1"}})}}, {}),
       "cannot update unknown log handler \"ghost\""},
      {makeConfig({{"untyped", typeless({{"x", "1"}})}}, {}),
       "existing log handler \"untyped\" is missing type information"},
      {makeConfig({{"h", handler("nope")}}, {}), "unknown log handler type \"nope\""},
      {makeConfig({{"h", handler("test", {{"fail", "1"}})}}, {}),
       "error creating log handler \"h\": std::invalid_argument: asked to fail"},
      {makeConfig({{"keep", handler("test", {{"fail", "1"}})}}, {}),
       "error updating log handler \"keep\": std::invalid_argument: asked to fail"},
      {makeConfig(
           {{"new", handler("test")}},
           {{"a.b", category(LogLevel::DBG, false, std::vector<std::string>{"new", "zz"})}}),
       "unknown log handler \"zz\" configured for log category \"a.b\""},
      {makeConfig({{"s", handler("stream", {})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: no stream name specified "
       "for stream handler"},
      {makeConfig({{"s", handler("stream", {{"stream", "STDERR"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: unknown stream \"STDERR\": "
       "expected one of stdout or stderr"},
      {makeConfig({{"s", handler("stream", {{"stream", " stderr"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: unknown stream \" stderr\": "
       "expected one of stdout or stderr"},
      {makeConfig({{"s", handler("stream", {{"stream", "stderr"}, {"max_buffer_size", "0"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: error processing option "
       "\"max_buffer_size\": must be a positive integer"},
      {makeConfig(
           {{"s",
             handler("stream",
                     {{"stream", "stderr"}, {"async", "false"}, {"max_buffer_size", "10"}})}},
           {}),
       "error creating log handler \"s\": std::invalid_argument: the \"max_buffer_size\" "
       "option is only valid for async file handlers"},
      {makeConfig({{"s", handler("stream", {{"stream", "stderr"}, {"formatter", "xml"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: unknown log formatter type "
       "\"xml\""},
      {makeConfig({{"s", handler("stream", {{"stream", "stderr"}, {"log_thread_name", "maybe"}})}},
                  {}),
       "error creating log handler \"s\": std::invalid_argument: error processing option "
       "\"log_thread_name\": unknown log_thread_name type \"maybe\". Needs to be true/false or "
       "1/0"},
      {makeConfig(
           {{"s",
             handler("stream",
                     {{"stream", "stderr"}, {"formatter", "custom"}, {"colored", "Always"}})}},
           {}),
       "error creating log handler \"s\": std::invalid_argument: error processing option "
       "\"colored\": unknown colored type \"Always\". Needs to be always/never/auto"},
      {makeConfig({{"s", handler("stream", {{"stream", "stderr"}, {"level", "loud"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: unable to parse value for "
       "option \"level\": invalid logger level: loud"},
      {makeConfig({{"s", handler("stream", {{"stream", "stderr"}, {"bogus", "1"}})}}, {}),
       "error creating log handler \"s\": std::invalid_argument: unknown option \"bogus\""},
      {makeConfig(
           {{"s",
             handler("stream",
                     {{"stream", "stderr"}, {"formatter", "custom"}, {"log_format", "{X}"}})}},
           {}),
       "error creating log handler \"s\": std::runtime_error: unknown format argument \"X\""},
  };
  for (const auto& c : cases) {
    try {
      db->updateConfig(c.config);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, e.what());
    }
    try {
      db->resetConfig(c.config);
      ADD_FAILURE() << "reset accepted: " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_EQ(before, db->getFullConfig()) << c.error;
  }
}

TEST(LoggerDBConfig, FailedUpdateKeepsExistingHandlersNamed) {
  auto db = makeDB();
  db->updateConfig(makeConfig(
      {{"h", handler("test", {{"v", "1"}})}},
      {{"a", category(LogLevel::WARN, false, std::vector<std::string>{"h"})}}));
  const LogConfig before = db->getConfig();
  auto original = db->getCategory("a")->getHandlers().at(0);
  // "h" is rebuilt by its factory, then the category check fails (it runs
  // after every handler entry).
  EXPECT_THROW(
      db->updateConfig(makeConfig(
          {{"h", handler("test", {{"v", "2"}})}},
          {{"b", category(LogLevel::INFO, true, std::vector<std::string>{"missing"})}})),
      std::invalid_argument);
  EXPECT_EQ(original, db->getCategory("a")->getHandlers().at(0));
  EXPECT_EQ(before, db->getConfig()) << "the handler in use is still reported under its name";
  db->updateConfig(makeConfig({{"h", typeless({{"v", "3"}})}}, {}));
  EXPECT_EQ(handler("test", {{"v", "3"}}), db->getCategory("a")->getHandlers().at(0)->getConfig());
}

TEST(LoggerDBConfig, OptionErrorsOfOneMapAreJoined) {
  auto db = makeDB();
  try {
    db->updateConfig(makeConfig(
        {{"s", handler("stream", {{"stream", "stderr"}, {"x1", "1"}, {"x2", "2"}, {"async", "nah"}})}},
        {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    std::string what = e.what();
    EXPECT_NE(std::string::npos, what.find("unknown option \"x1\"")) << what;
    EXPECT_NE(std::string::npos, what.find("unknown option \"x2\"")) << what;
    EXPECT_NE(std::string::npos, what.find("error processing option \"async\": ")) << what;
    EXPECT_EQ(2u, std::count(what.begin(), what.end(), ',')) << what;
  }
}

TEST(LoggerDBConfig, FactoryRegistryErrors) {
  auto db = makeDB();
  try {
    db->registerHandlerFactory(std::make_unique<StreamHandlerFactory>());
    ADD_FAILURE();
  } catch (const std::range_error& e) {
    EXPECT_STREQ("a LogHandlerFactory for the type \"stream\" already exists", e.what());
  }
  db->registerHandlerFactory(std::make_unique<StreamHandlerFactory>(), true);
  try {
    db->unregisterHandlerFactory("ghost");
    ADD_FAILURE();
  } catch (const std::range_error& e) {
    EXPECT_STREQ("no LogHandlerFactory for type \"ghost\" found", e.what());
  }
  db->unregisterHandlerFactory("test");
  EXPECT_THROW(db->updateConfig(makeConfig({{"h", handler("test")}}, {})), std::invalid_argument);
}

// Applying a configuration, reading it back and applying that again, on the
// same database (reset) or a fresh one (update), gives the same database.
TEST(LoggerDBConfig, ReadBackAndReapplyIsStable) {
  auto cfgWithPropagate = category(LogLevel::DBG, false, std::vector<std::string>{"h1", "h1"});
  cfgWithPropagate.propagateLevelMessagesToParent = LogLevel::ERR;
  LogConfig configs[] = {
      makeConfig({}, {}),
      makeConfig(
          {{"h1", handler("test", {{"k", "v"}})},
           {"h2", handler("test")},
           {"err", handler("stream", {{"stream", "stderr"}, {"async", "false"}, {"level", "warn"}})},
           {"out", handler("stream", {{"stream", "stdout"}, {"max_buffer_size", "4096"},
                                      {"formatter", "custom"}, {"log_format", "{L} {FILE}:{LINE}"}})}},
          {{"", category(LogLevel::WARN, false, std::vector<std::string>{"err"})},
           {"a.b", cfgWithPropagate},
           {"a.b.c", category(LogLevel::INFO9, true, std::vector<std::string>{"h2", "out"})},
           {"quiet", category(LogLevel::CRITICAL, true, std::vector<std::string>{})}}),
  };
  for (const auto& config : configs) {
    auto db = makeDB();
    // An unnamed handler is reported under a generated name.
    db->getCategory("anon")->addHandler(
        std::make_shared<CountedHandler>(handler("test", {{"anon", "1"}})));
    db->updateConfig(config);
    LogConfig readBack = db->getConfig();
    EXPECT_EQ(1u, readBack.getHandlerConfigs().count("anonymousHandler1"));
    for (const auto& [name, cc] : config.getCategoryConfigs()) {
      ASSERT_EQ(1u, readBack.getCategoryConfigs().count(name)) << name;
      EXPECT_EQ(cc, readBack.getCategoryConfigs().at(name)) << name;
    }

    auto fresh = makeDB();
    fresh->updateConfig(readBack);
    EXPECT_EQ(readBack, fresh->getConfig());

    db->resetConfig(readBack);
    EXPECT_EQ(readBack, db->getConfig());
    EXPECT_EQ(readBack, db->getConfig()) << "reading changes nothing";
  }
}

TEST(LoggerDBConfig, UpdateKeepsUnmentionedAndReplacesRebuiltHandlers) {
  auto db = makeDB();
  db->updateConfig(makeConfig(
      {{"h", handler("test", {{"v", "1"}})}, {"unused", handler("test")}},
      {{"a", category(LogLevel::WARN, false, std::vector<std::string>{"h"})},
       {"b", category(LogLevel::WARN, false, std::vector<std::string>{"h"})}}));
  auto old = db->getCategory("a")->getHandlers().at(0);
  EXPECT_EQ(0u, db->getConfig().getHandlerConfigs().count("unused"))
      << "a handler nobody uses is dropped with its name";

  // A category entry without a list keeps its handlers.
  db->updateConfig(makeConfig({}, {{"a", category(LogLevel::DBG, false)}}));
  EXPECT_EQ(old, db->getCategory("a")->getHandlers().at(0));
  EXPECT_EQ(LogLevel::DBG, db->getCategory("a")->getLevel());

  // In-place update keeps the object; a rebuilt handler replaces it everywhere.
  db->updateConfig(makeConfig({{"h", typeless({{"inplace", "1"}})}}, {}));
  EXPECT_EQ(old, db->getCategory("b")->getHandlers().at(0));
  std::weak_ptr<LogHandler> weakOld = old;
  old.reset();
  db->updateConfig(makeConfig({{"h", typeless({{"v", "2"}})}}, {}));
  auto now = db->getCategory("b")->getHandlers().at(0);
  EXPECT_EQ(now, db->getCategory("a")->getHandlers().at(0));
  EXPECT_TRUE(weakOld.expired());
  EXPECT_EQ(handler("test", {{"v", "2"}}), now->getConfig());

  EXPECT_THROW(
      db->updateConfig(makeConfig({{"unused", typeless({{"x", "1"}})}}, {})),
      std::invalid_argument);
}

TEST(LoggerDBConfig, ResetToEmptyRestoresDefaultsAndReleasesHandlers) {
  int aliveBefore = gTestHandlersAlive.load();
  auto db = makeDB();
  db->updateConfig(makeConfig(
      {{"h", handler("test")}},
      {{"", category(LogLevel::ERR, false, std::vector<std::string>{"h"})},
       {"x.y", category(LogLevel::DBG, false, std::vector<std::string>{"h"})}}));
  db->getCategory("x.y")->setPropagateLevelMessagesToParent(LogLevel::WARN);
  EXPECT_EQ(aliveBefore + 1, gTestHandlersAlive.load());
  db->resetConfig(LogConfig());
  EXPECT_EQ(aliveBefore, gTestHandlersAlive.load());
  EXPECT_TRUE(db->getConfig().getHandlerConfigs().empty());
  LogCategory* xy = db->getCategory("x.y");
  EXPECT_EQ(LogLevel::MAX_LEVEL, xy->getLevel());
  EXPECT_TRUE(xy->getLevelInherit());
  EXPECT_EQ(LogLevel::WARN, xy->getPropagateLevelMessagesToParentRelaxed());
  EXPECT_EQ(LogLevel::INFO, db->getCategory("")->getLevel());
  // Only the root (with an empty list) is reported: x.y is at its defaults.
  auto cfg = db->getConfig();
  ASSERT_EQ(1u, cfg.getCategoryConfigs().size());
  EXPECT_EQ(category(LogLevel::INFO, false, std::vector<std::string>{}),
            cfg.getCategoryConfigs().at(""));
  auto full = db->getFullConfig();
  auto xyCfg = category(LogLevel::MAX_LEVEL, true, std::vector<std::string>{});
  xyCfg.propagateLevelMessagesToParent = LogLevel::WARN;
  EXPECT_EQ(xyCfg, full.getCategoryConfigs().at("x.y"));
}

TEST(LoggerDBConfig, AnonymousNamesSkipTakenNames) {
  auto db = makeDB();
  db->updateConfig(makeConfig(
      {{"anonymousHandler1", handler("test")}},
      {{"named", category(LogLevel::INFO, true, std::vector<std::string>{"anonymousHandler1"})}}));
  auto unnamed1 = std::make_shared<CountedHandler>(handler("test", {{"n", "1"}}));
  auto unnamed2 = std::make_shared<CountedHandler>(handler("test", {{"n", "2"}}));
  db->getCategory("p")->addHandler(unnamed1);
  db->getCategory("q")->addHandler(unnamed1);
  db->getCategory("q")->addHandler(unnamed2);
  auto cfg = db->getConfig();
  EXPECT_EQ(3u, cfg.getHandlerConfigs().size());
  auto p = *cfg.getCategoryConfigs().at("p").handlers;
  auto q = *cfg.getCategoryConfigs().at("q").handlers;
  ASSERT_EQ(1u, p.size());
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ(p[0], q[0]) << "one unnamed handler gets one name";
  EXPECT_NE("anonymousHandler1", p[0]);
  EXPECT_NE(q[0], q[1]);
}

TEST(LoggerDBConfig, DefaultSetUpAndCleanup) {
  LoggerDB db(LoggerDB::TESTING);
  initializeLoggerDB(db);
  auto expected = makeConfig(
      {{"default", handler("stream", {{"stream", "stderr"}, {"async", "false"}})}},
      {{"", category(LogLevel::INFO, false, std::vector<std::string>{"default"})}});
  EXPECT_EQ(expected, db.getConfig());
  auto h = std::dynamic_pointer_cast<StandardLogHandler>(db.getCategory("")->getHandlers().at(0));
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::dynamic_pointer_cast<ImmediateFileWriter>(h->getWriter()));
  EXPECT_TRUE(std::dynamic_pointer_cast<GlogStyleFormatter>(h->getFormatter()));
  EXPECT_EQ(2, std::dynamic_pointer_cast<ImmediateFileWriter>(h->getWriter())->getFile().fd());
  EXPECT_EQ(LogLevel::INFO, db.getCategory("any.thing")->getEffectiveLevel());

  try {
    initializeLoggerDB(db);
    ADD_FAILURE();
  } catch (const std::range_error& e) {
    EXPECT_STREQ("a LogHandlerFactory for the type \"stream\" already exists", e.what());
  }
  EXPECT_EQ(expected, db.getConfig());

  db.setLevel("lvl", LogLevel::WARN);
  h.reset();
  db.cleanupHandlers();
  auto after = db.getConfig();
  EXPECT_TRUE(after.getHandlerConfigs().empty());
  EXPECT_EQ(category(LogLevel::WARN, true, std::vector<std::string>{}),
            after.getCategoryConfigs().at("lvl"));
  EXPECT_TRUE(after.getCategoryConfigs().at("").handlers->empty());
  EXPECT_THROW(
      db.updateConfig(makeConfig({{"x", handler("stream", {{"stream", "stderr"}})}}, {})),
      std::invalid_argument);
  EXPECT_NE(-1, ::fcntl(2, F_GETFD)) << "standard error must stay open";
}

// Logging threads keep emitting while another thread updates, resets and
// reads the configuration; bounded in time, meant for the thread sanitizer.
TEST(LoggerDBConfig, ConcurrentConfigurationAndLoggingStress) {
  auto db = makeDB();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> emitted{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      std::atomic<LogLevel> slot{LogLevel::UNINITIALIZED};
      LogCategory* cat = nullptr;
      std::string name = "svc.part" + std::to_string(t % 2) + ".t" + std::to_string(t);
      db->xlogInit(name, &slot, &cat);
      while (!stop) {
        if (LogLevel::WARN >= slot.load(std::memory_order_relaxed)) {
          test::logTo(cat, LogLevel::WARN, "message");
          ++emitted;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto cfg = db->getFullConfig();
      EXPECT_TRUE(cfg.getCategoryConfigs().count(""));
      db->flushAllHandlers();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++round;
    std::string v = std::to_string(round);
    db->updateConfig(makeConfig(
        {{"a", handler("test", {{"v", v}})}, {"b", handler("test")}},
        {{"svc", category(round % 3 ? LogLevel::INFO : LogLevel::ERR, false,
                          std::vector<std::string>{"a", "b"})},
         {"svc.part1", category(LogLevel::DBG, true)}}));
    db->updateConfig(makeConfig({{"a", typeless({{"inplace", "1"}})}}, {}));
    if (round % 5 == 0) {
      db->resetConfig(makeConfig(
          {{"c", handler("test")}},
          {{"", category(LogLevel::WARN, false, std::vector<std::string>{"c"})}}));
    }
  }
  stop = true;
  for (auto& t : loggers) {
    t.join();
  }
  reader.join();
  EXPECT_GT(emitted.load(), 0u);
  EXPECT_GT(round, 1);
}

TEST(StandardHandlerFactory, BuildsWritersFormattersAndLevels) {
  StreamHandlerFactory factory;
  auto asyncHandler = std::dynamic_pointer_cast<StandardLogHandler>(
      factory.createHandler({{"stream", "stderr"}}));
  ASSERT_TRUE(asyncHandler);
  auto asyncWriter = std::dynamic_pointer_cast<AsyncFileWriter>(asyncHandler->getWriter());
  ASSERT_TRUE(asyncWriter);
  EXPECT_EQ(1048576u, asyncWriter->getMaxBufferSize());
  EXPECT_EQ(LogLevel::MAX_LEVEL, asyncHandler->getSyncLevel());
  EXPECT_EQ(LogLevel::NONE, asyncHandler->getLevel());

  auto custom = std::dynamic_pointer_cast<StandardLogHandler>(factory.createHandler(
      {{"stream", "stdout"}, {"async", "on"}, {"max_buffer_size", " 123 "},
       {"formatter", "custom"}, {"level", "warn"}, {"sync_level", "err"}, {"colored", "auto"}}));
  ASSERT_TRUE(custom);
  EXPECT_EQ(123u, std::dynamic_pointer_cast<AsyncFileWriter>(custom->getWriter())->getMaxBufferSize());
  EXPECT_TRUE(std::dynamic_pointer_cast<CustomLogFormatter>(custom->getFormatter()));
  EXPECT_EQ(LogLevel::WARN, custom->getLevel());
  EXPECT_EQ(LogLevel::ERR, custom->getSyncLevel());
  EXPECT_EQ(*custom->getConfig().type, "stream");
  EXPECT_EQ(7u, custom->getConfig().options.size());

  for (const char* yes : {"yes", "on", "TRUE", "1", "01"}) {
    EXPECT_TRUE(std::dynamic_pointer_cast<AsyncFileWriter>(
        std::dynamic_pointer_cast<StandardLogHandler>(
            factory.createHandler({{"stream", "stderr"}, {"async", yes}}))
            ->getWriter()))
        << yes;
  }
}

} // namespace
