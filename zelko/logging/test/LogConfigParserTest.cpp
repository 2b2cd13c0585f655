#include <zelko/logging/LogConfigParser.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/json/dynamic.h>
#include <zelko/json/json.h>
#include <zelko/logging/Init.h>
#include <zelko/logging/LogCategory.h>
#include <zelko/logging/LoggerDB.h>

namespace zelko {
namespace {

std::string parseErrorOf(std::string const& text) {
  try {
    parseLogConfig(text);
  } catch (LogConfigParseError const& e) {
    return e.what();
  }
  return "<no LogConfigParseError>";
}

TEST(LogConfigParser, BasicFormExample) {
  LogConfig const config = parseLogConfig(
      "WARN:default, app.net:=DBG2:netlog, app.ui=ERR: ; netlog=stream:stream=stdout,async=true ; "
      "default:async=false");
  auto const& cats = config.getCategoryConfigs();
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats.at(""), LogCategoryConfig(LogLevel::WARN, true, {"default"}));
  EXPECT_EQ(cats.at("app.net"), LogCategoryConfig(static_cast<LogLevel>(1997), false, {"netlog"}));
  EXPECT_EQ(cats.at("app.ui"), LogCategoryConfig(LogLevel::ERR, true, {}));
  auto const& handlers = config.getHandlerConfigs();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers.at("netlog"),
            LogHandlerConfig(StringPiece("stream"), {{"stream", "stdout"}, {"async", "true"}}));
  EXPECT_EQ(handlers.at("default"), LogHandlerConfig(std::nullopt, {{"async", "false"}}));

  LogConfig const infoOnly = parseLogConfig("INFO");
  ASSERT_EQ(infoOnly.getCategoryConfigs().size(), 1u);
  EXPECT_EQ(infoOnly.getCategoryConfigs().at(""), LogCategoryConfig(LogLevel::INFO, true));
  EXPECT_FALSE(infoOnly.getCategoryConfigs().at("").handlers.has_value());
}

TEST(LogConfigParser, BasicFormDetails) {
  for (char const* empty : {"", "  \t\r\n "}) {
    EXPECT_EQ(parseLogConfig(empty), LogConfig());
  }
  EXPECT_FALSE(parseLogConfig("x:=INFO").getCategoryConfigs().at("x").inheritParentLevel);
  auto spaced = parseLogConfig("x: =INFO");
  ASSERT_EQ(spaced.getCategoryConfigs().count("x:"), 1u);
  EXPECT_TRUE(spaced.getCategoryConfigs().at("x:").inheritParentLevel);
  EXPECT_EQ(parseLogConfig("x=INFO:").getCategoryConfigs().at("x").handlers, std::vector<std::string>{});
  EXPECT_FALSE(parseLogConfig("x=INFO").getCategoryConfigs().at("x").handlers.has_value());
  EXPECT_EQ(parseLogConfig("INFO; h=stream:=1").getHandlerConfigs().at("h").options.at(""), "1");
  EXPECT_EQ(parseLogConfig("INFO; h=stream:k=a=b").getHandlerConfigs().at("h").options.at("k"), "a=b");
  EXPECT_EQ(parseLogConfig("x=loglevel(dbg3)").getCategoryConfigs().at("x").level, static_cast<LogLevel>(1996));
}

TEST(LogConfigParser, BasicFormErrors) {
  struct Case {
    char const* text;
    char const* message;
  } const cases[] = {
      {"INFO;", "error parsing log handler configuration: empty log handler name"},
      {"FOO", "invalid log level \"FOO\" for category \".\""},
      {"INFO,,DBG", "invalid log level \"\" for category \".\""},
      {"INFO, DBG", "category \"\" listed multiple times under different names: \".\" and \".\""},
      {"a.b=INFO, a/b=DBG", "category \"a.b\" listed multiple times under different names: \"a.b\" and \"a/b\""},
      {"x=INFO, x=DBG", "category \"x\" listed multiple times under different names: \"x\" and \"x\""},
      {"x=INFO::h", "error parsing configuration for log category \"x\": log handler name cannot be empty"},
      {"INFO; h=stream:a=1,a=2",
       "error parsing configuration for log handler \"h\": duplicate configuration for option \"a\""},
      {"INFO; h=stream:a=1,",
       "error parsing configuration for log handler \"h\": options must be of the form NAME=VALUE"},
      {"INFO; h=stream:novalue",
       "error parsing configuration for log handler \"h\": options must be of the form NAME=VALUE"},
      {"INFO; h=stream; h=stream", "configuration for log category \"h\" specified multiple times"},
      {"INFO; h=", "error parsing configuration for log handler \"h\": empty log handler type"},
      {"INFO; a,b=stream",
       "error parsing configuration for log handler \"a,b\": name cannot contain a comma when using the basic "
       "config format"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parseErrorOf(c.text), c.message) << c.text;
  }
}

TEST(LogConfigParser, JsonForm) {
  LogConfig const config = parseLogConfig(R"({
    // comments are allowed
    "categories": {
      "app": {"level": "DBG2", "inherit": false, "propagate": "WARN", "handlers": ["h"]},
      "": "INFO",
      "lib/net": 1234,
    },
    "handlers": {"h": {"type": "stream", "options": {"stream": "stderr"}}},
  })");
  auto const& cats = config.getCategoryConfigs();
  LogCategoryConfig app(static_cast<LogLevel>(1997), false, {"h"});
  app.propagateLevelMessagesToParent = LogLevel::WARN;
  EXPECT_EQ(cats.at("app"), app);
  EXPECT_EQ(cats.at(""), LogCategoryConfig(LogLevel::INFO, true));
  EXPECT_EQ(cats.at("lib.net").level, static_cast<LogLevel>(1234));
  EXPECT_EQ(config.getHandlerConfigs().at("h"), LogHandlerConfig(StringPiece("stream"), {{"stream", "stderr"}}));
  EXPECT_EQ(parseLogConfig("{}"), LogConfig());
}

TEST(LogConfigParser, JsonFormErrors) {
  struct Case {
    char const* text;
    char const* message;
  } const cases[] = {
      {R"({"categories": []})", "unexpected data type for log categories config: got array, expected an object"},
      {R"({"categories": {"x": 0}})", "invalid log level 0 for category \"x\": outside of valid range"},
      {R"({"categories": {"x": -5}})", "invalid log level -5 for category \"x\": outside of valid range"},
      {R"({"categories": {"x": 4294967297}})",
       "invalid log level 4294967297 for category \"x\": outside of valid range"},
      {R"({"categories": {"x": true}})",
       "unexpected data type for configuration of category \"x\": got boolean, expected an object, string, or "
       "integer"},
      {R"({"categories": {"x": {}}})", "no log level specified for category \"x\""},
      {R"({"categories": {"x": {"level": 1.5}}})",
       "unexpected data type for level field of category \"x\": got double, expected a string or integer"},
      {R"({"categories": {"x": {"level": "INFO", "inherit": 1}}})",
       "unexpected data type for inherit field of category \"x\": got integer, expected a boolean"},
      {R"({"categories": {"x": {"level": "INFO", "handlers": "h"}}})",
       "the \"handlers\" field for category x must be a list"},
      {R"({"categories": {"x": {"level": "INFO", "handlers": [1]}}})",
       "the \"handlers\" list for category x must be contain only strings"},
      {R"({"categories": {"x": "nope"}})", "invalid log level \"nope\" for category \"x\""},
      {R"({"categories": {"a.b": "INFO", "a/b": "INFO"}})", nullptr},
      {R"({"handlers": 3})", "unexpected data type for log handlers config: got integer, expected an object"},
      {R"({"handlers": {"h": null}})",
       "unexpected data type for configuration of handler \"h\": got null, expected an object"},
      {R"({"handlers": {"h": {}}})", "no handler type specified for log handler \"h\""},
      {R"({"handlers": {"h": {"type": 1}}})",
       "unexpected data type for \"type\" field of handler \"h\": got integer, expected a string"},
      {R"({"handlers": {"h": {"type": "s", "options": []}}})",
       "unexpected data type for \"options\" field of handler \"h\": got array, expected an object"},
      {R"({"handlers": {"h": {"type": "s", "options": {"k": 1}}}})",
       "unexpected data type for option \"k\" of handler \"h\": got integer, expected a string"},
  };
  for (auto const& c : cases) {
    std::string const got = parseErrorOf(c.text);
    if (c.message != nullptr) {
      EXPECT_EQ(got, c.message) << c.text;
    } else {
      EXPECT_NE(got, "<no LogConfigParseError>") << c.text;
    }
  }
  // "[" does not select the JSON form; read as JSON it is not an object.
  EXPECT_EQ(parseErrorOf("[]"), "invalid log level \"[]\" for category \".\"");
  try {
    parseLogConfigJson("[]");
    ADD_FAILURE();
  } catch (LogConfigParseError const& e) {
    EXPECT_STREQ(e.what(), "JSON config input must be an object");
  }
  EXPECT_EQ(parseLogConfig(R"({"categories": {"x": 1, "y": 2147483647}})").getCategoryConfigs().size(), 2u);
  EXPECT_THROW(parseLogConfig("{\"categories\": "), json::parse_error);
  dynamic const nonStringKey = dynamic::object("categories", dynamic::object(1, "INFO"));
  try {
    parseLogConfigDynamic(nonStringKey);
    ADD_FAILURE();
  } catch (LogConfigParseError const& e) {
    EXPECT_STREQ(e.what(), "category name must be a string");
  }
}

TEST(LogConfigParser, ToDynamicAndBack) {
  LogConfig const config = parseLogConfig(
      "WARN:default, app.net:=DBG2:netlog, app.ui=ERR: ; netlog=stream:stream=stdout,async=true");
  dynamic const d = logConfigToDynamic(config);
  EXPECT_EQ(d["categories"]["app.net"],
            dynamic::object("level", "DBG2")("inherit", false)("propagate", "NONE")("handlers", dynamic::array("netlog")));
  EXPECT_EQ(parseLogConfigDynamic(d), config);
  EXPECT_EQ(parseLogConfigJson(toPrettyJson(d)), config);
  EXPECT_EQ(logConfigToDynamic(LogHandlerConfig(std::nullopt, {{"a", "1"}})),
            dynamic::object("options", dynamic::object("a", "1")));
  EXPECT_EQ(logConfigToDynamic(LogConfig()), dynamic::object("categories", dynamic::object())("handlers", dynamic::object()));
}

TEST(LogConfigParser, InitLoggingMergesTextsInOrder) {
  initLogging(std::vector<std::string>{"", "parser.test.a=WARN", "", "parser.test.a=ERR, parser.test.b=DBG"});
  auto* a = LoggerDB::get().getCategory("parser.test.a");
  auto* b = LoggerDB::get().getCategory("parser.test.b");
  EXPECT_EQ(a->getLevel(), LogLevel::ERR);
  EXPECT_EQ(b->getLevel(), LogLevel::DBG);
  // A failing text leaves everything as it was.
  EXPECT_THROW(initLogging(std::vector<std::string>{"parser.test.a=INFO", "BOGUS"}), LogConfigParseError);
  EXPECT_EQ(a->getLevel(), LogLevel::ERR);
  EXPECT_THROW(initLogging(std::vector<std::string>{"INFO", "INFO; nosuch:k=v"}), std::invalid_argument);
}

TEST(LogConfigParserDeathTest, InitLoggingOrDieExitsWithStatusOne) {
  EXPECT_EXIT(initLoggingOrDie("x=NOTALEVEL"), ::testing::ExitedWithCode(1),
              "error parsing logging configuration: invalid log level \"NOTALEVEL\" for category \"x\"");
}

} // namespace
} // namespace zelko
