// The SDK-wide log level: the global level goes off and the SDK's channels
// named by the call take the level; the client's own channel keeps its level.
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>

#include <libraries/logging/Channel.h>

#include <gtest/gtest.h>

namespace pelmora::sdk {
namespace {

using dovu::logging::Level;

TEST(SetLogLevel, NamedChannelsTakeTheLevelAndTheGlobalLevelGoesOff) {
  // The client's channel, registered with the client's source file.
  auto client = IDeviceClient::create();
  auto& own = dovu::logging::getChannel("VeskZov2SDK:DeviceClientImpl");
  ASSERT_EQ(own.name, "VeskZov2SDK:DeviceClientImpl");
  own.setLevel(Level::Error);

  for (Level level : {Level::Info, Level::Trace, Level::Disabled}) {
    setLogLevel(level);
    EXPECT_EQ(dovu::logging::globalLogLevel(), Level::Disabled);
    for (const char* name : {"VeskZov2SDK:DeviceController", "VeskZov2SDK:Device"}) {
      auto& channel = dovu::logging::getChannel(name);
      ASSERT_EQ(channel.name, name);
      EXPECT_EQ(channel.effectiveLevel(), level) << name;
    }
    EXPECT_EQ(own.effectiveLevel(), Level::Error);
  }
  own.setLevel(Level::Default);
  dovu::logging::setGlobalLogLevel(Level::Info);
}

} // namespace
} // namespace pelmora::sdk
