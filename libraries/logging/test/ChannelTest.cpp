#include <libraries/logging/Channel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libraries/logging/Log.h>
#include <libraries/logging/test/ChildProcess.h>

DOVU_LOG_CHANNEL("ChannelTest:Shared");

namespace dovu::logging::testing {
Channel* sharedChannelFromOtherFile();
namespace {

// Puts the global level back to Info and every channel back to following it.
struct LevelReset : ::testing::Test {
  void TearDown() override {
    setGlobalLogLevel(Level::Info);
    forEachChannel([](Channel& c, void*) { c.setLevel(Level::Default); }, nullptr);
  }
};
using LoggingChannelLevels = LevelReset;

TEST(LoggingNameToLevel, AcceptsCaseInsensitivePrefixesInFixedOrder) {
  struct Case {
    std::string text;
    Level expected;
  };
  const std::vector<Case> cases = {
      {"", Level::Default},         {"d", Level::Disabled},      {"D", Level::Disabled},
      {"de", Level::Debug},         {"DE", Level::Debug},        {"disabled", Level::Disabled},
      {"e", Level::Error},          {"Error", Level::Error},     {"Errors", Level::Default},
      {"warn", Level::Warning},     {"WARNING", Level::Warning}, {"INFO", Level::Info},
      {"i", Level::Info},           {"t", Level::Trace},         {"trace", Level::Trace},
      {"tracex", Level::Default},   {"verbose", Level::Default}, {"3", Level::Default},
      {std::string("in\0", 3), Level::Default},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameToLevel(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(LoggingChannels, SameNameInTwoFilesIsOneChannelRegisteredOnce) {
  EXPECT_EQ(&DovuLogFileChannel::channel, sharedChannelFromOtherFile());
  int count = 0;
  forEachChannel(
      [](Channel& c, void* n) {
        if (c.name == "ChannelTest:Shared") {
          ++*static_cast<int*>(n);
        }
      },
      &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(&getChannel("ChannelTest:Shared"), &DovuLogFileChannel::channel);
}

TEST(LoggingChannels, ListRunsFromNewestToOldestAndEndsInNull) {
  int count = 0;
  for (Channel* c = detail::frontChannel(); c != nullptr; c = detail::nextChannel(*c)) {
    ++count;
    ASSERT_LT(count, 10000) << "the channel list loops";
  }
  EXPECT_GE(count, 2); // this file's channel and MUSTFIX at least
}

TEST_F(LoggingChannelLevels, UnknownNameGivesDefaultChannelThatGlobalChangesLeaveAlone) {
  Channel& fallback = getChannel("No:SuchChannel");
  EXPECT_TRUE(fallback.name.empty());
  EXPECT_EQ(&fallback, &getChannel("Another:Unknown"));
  fallback.setLevel(Level::Error);
  EXPECT_EQ(DovuLogFileChannel::channel.effectiveLevel(), Level::Info);
  setGlobalLogLevel(Level::Trace);
  EXPECT_EQ(fallback.effectiveLevel(), Level::Error);
  fallback.setLevel(Level::Default);
}

TEST_F(LoggingChannelLevels, ExplicitLevelSurvivesGlobalChangesUntilDefault) {
  Channel& shared = DovuLogFileChannel::channel;
  setGlobalLogLevel(Level::Trace);
  EXPECT_EQ(shared.effectiveLevel(), Level::Trace);
  EXPECT_EQ(static_cast<std::uint32_t>(globalLogLevelUnstripped()), 0xFFFFFFF5u);
  shared.setLevel(Level::Error);
  setGlobalLogLevel(Level::Info);
  EXPECT_EQ(shared.effectiveLevel(), Level::Error);
  EXPECT_EQ(getChannel("MUSTFIX").effectiveLevel(), Level::Info);
  shared.setLevel(Level::Default);
  EXPECT_EQ(shared.effectiveLevel(), Level::Info);
  EXPECT_EQ(shared.level.load(), 0xFFFFFFF3u);
}

TEST_F(LoggingChannelLevels, LevelArgumentsUseOnlyTheLowFourBits) {
  struct Case {
    std::uint32_t argument;
    Level channelLevel;
  };
  const std::vector<Case> cases = {{0, Level::Disabled}, {5, Level::Trace},   {7, Level::Trace},
                                   {9, Level::Trace},    {16, Level::Disabled}, {20, Level::Debug},
                                   {0xFFFFFFF2u, Level::Warning}};
  Channel& shared = DovuLogFileChannel::channel;
  for (const Case& c : cases) {
    shared.setLevel(static_cast<Level>(c.argument));
    EXPECT_EQ(shared.effectiveLevel(), c.channelLevel) << c.argument;
    EXPECT_LT(shared.level.load(), 16u) << "an explicit level must not follow the global one";
  }
  setGlobalLogLevel(Level::Default);
  EXPECT_EQ(globalLogLevel(), Level::Trace);
  setGlobalLogLevel(static_cast<Level>(18));
  EXPECT_EQ(globalLogLevel(), Level::Warning);
}

TEST_F(LoggingChannelLevels, DisabledChannelDoesNotEvaluateArguments) {
  int evaluated = 0;
  auto touch = [&evaluated] { return ++evaluated; };
  DovuLogFileChannel::channel.setLevel(Level::Disabled);
  DOVU_LOGE("{}", touch());
  DovuLogFileChannel::channel.setLevel(Level::Warning);
  DOVU_LOGI("{}", touch());
  DOVU_LOGW("{}", touch());
  EXPECT_EQ(evaluated, 1);
}

TEST(LoggingHooks, AreAcceptedAndNeverStored) {
  EXPECT_FALSE(registerChannelCreationHook([](Channel&) { return true; }));
  EXPECT_FALSE(testOnlyRegisterChannelLookupHook([](Channel&) { return true; }));
}

// The default level is read from the environment during static
// initialisation, so each case starts a fresh process.
TEST(LoggingDefaultLevelFromEnvironment, IsReadOnceAtStartUp) {
  struct Case {
    std::optional<std::string> value;
    std::string expectedOut;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "global=3 unstripped=fffffff3 channel=3"},
      {"warn", "Using ZEDIZ_DEFAULT_LEVEL=warn\nglobal=2 unstripped=fffffff2 channel=2"},
      {"", "global=3 unstripped=fffffff3 channel=3"},
      {"verbose", "global=3 unstripped=fffffff3 channel=3"},
      {"D", "Using ZEDIZ_DEFAULT_LEVEL=D\nglobal=0 unstripped=fffffff0 channel=0"},
      {"DE", "Using ZEDIZ_DEFAULT_LEVEL=DE\nglobal=4 unstripped=fffffff4 channel=4"},
      {"TRACE", "Using ZEDIZ_DEFAULT_LEVEL=TRACE\nglobal=5 unstripped=fffffff5 channel=5"},
  };
  for (const Case& c : cases) {
    ChildResult r = runChild({DOVU_LOGGING_CHILD, "levels"}, {{"ZEDIZ_DEFAULT_LEVEL", c.value}, {"TERM", std::nullopt}});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(r.out, c.expectedOut + " colours=0\n") << "ZEDIZ_DEFAULT_LEVEL=" << c.value.value_or("(unset)");
  }
}

} // namespace
} // namespace dovu::logging::testing
