// The whole BLE chain (GATT, chunks, sealed frames, caller) against the model
// of the glasses behind the fake adapter, with its faults.
#include <projects/pelmora/client_sdk/ble/BLETransport.h>
#include <projects/pelmora/client_sdk/ble/BrevantConnection.h>
#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

#include <libraries/logging/Level.h>
#include <testing/ble/FakeBle.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace pelmora::ble;
using vesk::testing::ble::FakeGlasses;

namespace {

const std::string kSecret(64, 'a');
const std::string kClientId = "12345678-1234-1234-1234-123456789abc";

vesk::testing::TestPki& pki() {
  static vesk::testing::TestPki instance;
  return instance;
}

struct RecordingHandler : DeviceHandler {
  void onScanResult(const std::string&) override {}
  void onScanStopped() override {}
  void onPairResult(const std::string&) override { ++paired; }
  void onSecondaryClientApproved() override { ++approved; }
  void onSecondaryClientRejected() override { ++rejected; }
  int paired = 0, approved = 0, rejected = 0;
};

std::shared_ptr<FakeGlasses> makeGlasses(const std::string& serial = "1WM123", const std::string& clientId = "") {
  return std::make_shared<FakeGlasses>(serial, pki().serverCert(), pki().serverKey(), kSecret, clientId);
}

void writeClientId(const std::string& serial, const std::string& id) {
  auto dir = std::filesystem::path(std::getenv("HOME")) / ".vesk" / "ble-client" / serial;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "client_id") << id;
}

class BleChain : public ::testing::Test {
 protected:
  void SetUp() override { setDeviceCertificateTrustAnchors({pki().caCert()}); }
};

} // namespace

TEST_F(BleChain, PrimaryClientAuthenticatesAndStatusAndPingAnswer) {
  struct Case {
    std::uint16_t attMtu;
    bool notifications;
    std::int32_t writeSize;
  };
  for (const Case& c : {Case{23, true, 20}, Case{23, false, 20}, Case{517, true, 512}, Case{100, false, 95}}) {
    auto glasses = makeGlasses();
    glasses->attMtu = c.attMtu;
    glasses->notifications = c.notifications;
    RecordingHandler handler;
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, &handler, false, "", c.notifications,
                                 "1WM123");
    connection.connect();
    ASSERT_TRUE(connection.isAuthenticated()) << c.attMtu;
    auto status = connection.headsetStatus();
    EXPECT_EQ(status.battery_level, 80u);
    EXPECT_EQ(status.charging, true);
    EXPECT_FALSE(status.wifi_connected.has_value());
    // 2000 bytes need many chunks at the narrowest window.
    auto pong = connection.ping(2000);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->response.data().size(), 2000u);
    EXPECT_EQ(pong->mtu, c.writeSize);
    EXPECT_TRUE(glasses->plaintextWritesAfterHello().empty());
    connection.disconnect();
  }
}

TEST_F(BleChain, PrimaryClientWithoutChallengeIsAuthenticatedOnlyByTheGlassesReply) {
  struct Case {
    bool silentAfterHello;
    bool authenticated;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    auto glasses = makeGlasses();
    glasses->faults.noChallenge = true;
    glasses->faults.silentAfterHello = c.silentAfterHello;
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, nullptr, false, "", false, "1WM123");
    connection.connect();
    EXPECT_EQ(connection.isAuthenticated(), c.authenticated) << c.silentAfterHello;
    EXPECT_EQ(glasses->methodsSeen(), (std::vector<int>{pelmora_proto::HELLO, pelmora_proto::TERVIX_SET_USER_SECRET}));
  }
}

TEST_F(BleChain, FailedHelloSendsNothingButHelloAndNeverPlaintext) {
  struct Case {
    const char* name;
    std::function<void(FakeGlasses&)> fault;
    bool foreignAnchor;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"bad signature", [](FakeGlasses& g) { g.faults.badSignature = true; }, false, "Failed to verify signature"},
      {"untrusted certificate", [](FakeGlasses&) {}, true, "Failed to verify signature"},
      {"silence", [](FakeGlasses& g) { g.faults.silent = true; }, false, "Failed to parse hello response"},
      {"out-of-order chunk", [](FakeGlasses& g) { g.faults.outOfOrderChunk = true; }, false,
       "Failed to parse hello response"},
  };
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  for (const auto& c : cases) {
    setDeviceCertificateTrustAnchors({c.foreignAnchor ? pki().foreignCaCert() : pki().caCert()});
    auto glasses = makeGlasses();
    glasses->notifications = false; // the polling path answers an empty read at once
    c.fault(*glasses);
    RecordingHandler handler;
    sink.begin();
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, &handler, true, "", false, "1WM123");
    connection.connect();
    sink.end();
    EXPECT_FALSE(connection.isAuthenticated()) << c.name;
    EXPECT_EQ(handler.rejected, 1) << c.name;
    auto messages = sink.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end()) << c.name;
    // A request after the failed hello is refused rather than sent in the clear.
    EXPECT_THROW(connection.caller()->sendReceiveWithResult(pelmora_proto::HMD_STATUS, std::nullopt),
                 ChannelNotSecuredError)
        << c.name;
    EXPECT_EQ(glasses->methodsSeen(), std::vector<int>{pelmora_proto::HELLO}) << c.name;
    EXPECT_TRUE(glasses->plaintextWritesAfterHello().empty()) << c.name;
  }
}

TEST_F(BleChain, SecondaryClientOutcomes) {
  struct Case {
    const char* name;
    std::string storedClientId;
    std::string glassesClientId;
    bool rejectAuth;
    bool noChallenge;
    int approved, rejected;
    std::vector<int> methods;
  };
  const std::vector<Case> cases = {
      {"approved", kClientId, kClientId, false, false, 1, 0, {pelmora_proto::HELLO, pelmora_proto::AUTHENTICATE}},
      {"not paired", "", kClientId, false, false, 0, 1, {pelmora_proto::HELLO}},
      {"rejected", kClientId, kClientId, true, false, 0, 1, {pelmora_proto::HELLO, pelmora_proto::AUTHENTICATE}},
      {"no challenge", kClientId, kClientId, false, true, 0, 1, {pelmora_proto::HELLO}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string serial = "SEC" + std::to_string(n++);
    if (!c.storedClientId.empty()) {
      writeClientId(serial, c.storedClientId);
    }
    auto glasses = makeGlasses(serial, c.glassesClientId);
    glasses->faults.rejectAuth = c.rejectAuth;
    glasses->faults.noChallenge = c.noChallenge;
    RecordingHandler handler;
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, &handler, true, "", true, serial);
    connection.connect();
    EXPECT_EQ(handler.approved, c.approved) << c.name;
    EXPECT_EQ(handler.rejected, c.rejected) << c.name;
    EXPECT_EQ(connection.isAuthenticated(), c.approved == 1) << c.name;
    EXPECT_EQ(glasses->methodsSeen(), c.methods) << c.name;
  }
}

TEST_F(BleChain, ClientIdIsNeverLoggedAtInfo) {
  writeClientId("LOGSER", kClientId);
  auto glasses = makeGlasses("LOGSER", kClientId);
  RecordingHandler handler;
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, &handler, true, "", true, "LOGSER");
  connection.connect();
  sink.end();
  ASSERT_EQ(handler.approved, 1);
  for (const auto& line : sink.lines()) {
    if (line.level <= static_cast<int>(dovu::logging::Level::Info)) {
      EXPECT_EQ(line.message.find(kClientId), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
    }
  }
}

TEST_F(BleChain, StaleRepliesAreSkippedAndHigherOnesFail) {
  auto glasses = makeGlasses();
  RecordingHandler handler;
  BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, &handler, false, "", false, "1WM123");
  connection.connect();
  ASSERT_TRUE(connection.isAuthenticated());
  glasses->faults.staleThenReply = true;
  EXPECT_EQ(connection.headsetStatus().battery_level, 80u);
  glasses->faults.staleThenReply = false;
  glasses->faults.higherSeq = true;
  auto seqBefore = connection.caller()->nextSeq();
  EXPECT_FALSE(connection.headsetStatus().battery_level.has_value());
  EXPECT_EQ(connection.caller()->nextSeq(), seqBefore);
}

TEST_F(BleChain, DisconnectAndFailedConnectSurfaceAsErrors) {
  {
    auto glasses = makeGlasses();
    glasses->faults.failConnect = true;
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, nullptr, false, "", true, "1WM123");
    try {
      connection.connect();
      FAIL() << "connect succeeded";
    } catch (const TransportOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to connect to peripheral " + glasses->address_);
    }
  }
  {
    auto glasses = makeGlasses();
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, nullptr, false, "", false, "1WM123");
    connection.connect();
    ASSERT_TRUE(connection.isAuthenticated());
    glasses->faults.disconnectOnRequest = true;
    EXPECT_FALSE(connection.headsetStatus().battery_level.has_value());
    EXPECT_THROW(connection.ping(1), SimpleBLE::Exception::NotConnected);
  }
}

TEST(BleGatt, NotificationWaitTimesOutAndCloseWakesIt) {
  auto glasses = makeGlasses();
  BLETransport transport(SimpleBLE::Peripheral(glasses), true);
  transport.firstNotificationTimeout = std::chrono::milliseconds(50);
  transport.open();
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  EXPECT_TRUE(transport.receive().empty());
  sink.end();
  auto messages = sink.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "CCS notification timed out after 0s (device accepted the subscription but never pushed)"),
            messages.end());
  transport.firstNotificationTimeout = std::chrono::seconds(30);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport.close();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport.receive().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  closer.join();
}

TEST(BleGatt, WriteSizeFollowsTheAttMtu) {
  for (auto [mtu, size] : std::vector<std::pair<int, int>>{{0, 20}, {23, 20}, {25, 20}, {26, 21}, {100, 95}, {517, 512}, {65535, 512}}) {
    EXPECT_EQ(BLETransport::writeSizeForMtu(static_cast<std::uint16_t>(mtu)), size) << mtu;
  }
  BLETransport unopened(SimpleBLE::Peripheral(makeGlasses()), true);
  EXPECT_EQ(unopened.getMtu(), 0);
}

TEST_F(BleChain, ConnectionReleasesItsChainAndPeripheral) {
  auto glasses = makeGlasses();
  {
    BrevantConnection connection(SimpleBLE::Peripheral(glasses), kSecret, nullptr, false, "", false, "1WM123");
    connection.connect();
    connection.connect(); // the first chain goes with the reconnect
    ASSERT_TRUE(connection.isAuthenticated());
    EXPECT_EQ(glasses.use_count(), 3); // this test, the connection's copy, the live chain
  }
  EXPECT_EQ(glasses.use_count(), 1);
}
