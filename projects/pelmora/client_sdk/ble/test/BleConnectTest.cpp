// The SDK side of BLE end to end through the fake adapter: the device
// client's `connect` with `use_ble` and `scanBleDevices`, the connection
// factory's errors and bounds, the address cache, the control transport and
// the pairing handler.
#include <projects/pelmora/client_sdk/ble/BrevantConnection.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleConnectionFactory.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleControlTransport.h>
#include <projects/pelmora/client_sdk/ble/sdk/BleDeviceHandler.h>
#include <projects/pelmora/client_sdk/ble/sdk/DefaultBleTransport.h>
#include <projects/pelmora/client_sdk/sdk/DeviceClientObserver.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>

#include <zelko/futures/Future.h>

#include <testing/ble/FakeBle.h>
#include <testing/sdk/RecordingObserver.h>
#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace pelmora::sdk;
using namespace pelmora::sdk::internal;
using vesk::sdk::ErrorCode;
using vesk::testing::ble::FakeAdapter;
using vesk::testing::ble::FakeGlasses;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = std::string(32, '1') + std::string(32, 'f');
const std::string kClientId = "12345678-1234-1234-1234-123456789abc";

vesk::testing::TestPki& pki() {
  static vesk::testing::TestPki instance;
  return instance;
}

std::filesystem::path home() {
  return std::getenv("HOME");
}

void storeCredentials(const std::string& serial, bool withSecret = true) {
  auto dir = home() / ".vesk" / "ble-client" / serial;
  std::filesystem::create_directories(dir);
  if (withSecret) {
    std::ofstream(dir / "secret") << kSecret;
  }
  std::ofstream(dir / "client_id") << kClientId;
}

std::shared_ptr<FakeGlasses> glassesFor(const std::string& serial) {
  return std::make_shared<FakeGlasses>(serial, pki().serverCert(), pki().serverKey(), kSecret, kClientId);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BleConnectionFactory::Timing shortTiming() {
  BleConnectionFactory::Timing t;
  t.connectTimeout = 500ms;
  t.scanFreePairingWait = 500ms;
  t.scanWindow = 600ms;
  t.pairingWait = 300ms;
  return t;
}

class BleConnect : public ::testing::Test {
 protected:
  void SetUp() override { pelmora::ble::setDeviceCertificateTrustAnchors({pki().caCert()}); }
  void TearDown() override { SimpleBLE::setAdapterProvider(nullptr); }
};

} // namespace

TEST_F(BleConnect, ConnectWithUseBleAndScanWorkEndToEnd) {
  auto glasses = glassesFor("1WM123");
  auto other = glassesFor("1WM999");
  auto adapter = FakeAdapter::make({other, glasses});
  SimpleBLE::setAdapterProvider([adapter] { return std::vector<SimpleBLE::Adapter>{adapter}; });
  storeCredentials("1WM123");
  registerDefaultBleTransport();

  auto client = IDeviceClient::create();
  auto scanned = client->scanBleDevices(5s, {"1WM123"});
  ASSERT_TRUE(scanned) << scanned.error().message;
  EXPECT_NE(std::find(scanned->begin(), scanned->end(), "1WM123"), scanned->end());

  auto device = client->connect({.ip = "", .serial = "1WM123", .use_ble = true});
  ASSERT_TRUE(device) << device.error().message;
  auto status = (*device)->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->battery_level, 80);
  // Connected by scanning: the address is cached for the next time.
  EXPECT_EQ(readFile(home() / ".vesk" / "ble-cache" / "1WM123.uuid"), glasses->address_ + "\n1\n");
  client->disconnect(*device);

  // The next connection goes scan-free to the cached address.
  int hellos = glasses->helloCount();
  auto again = client->connect({.ip = "", .serial = "1WM123", .use_ble = true});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(glasses->helloCount(), hellos + 1);
  EXPECT_TRUE((*again)->status());
}

TEST_F(BleConnect, FactoryErrors) {
  struct Case {
    const char* name;
    std::string serial;
    bool credentials;
    bool secret;
    std::function<void(FakeGlasses&)> fault;
    bool secondary;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no credentials", "NOCRED", false, false, nullptr, true, 19,
       "No BLE credentials for NOCRED; run `auth pair --ble` first"},
      {"bad serial", "a/b", false, false, nullptr, true, 9, "Could not resolve BLE credential directory for a/b"},
      {"not in range", "ABSENT", true, true, nullptr, true, -4, "BLE device ABSENT not found within scan window"},
      {"rejected", "REJ", true, true, [](FakeGlasses& g) { g.faults.rejectAuth = true; }, true, 19,
       "BLE authentication failed for REJ"},
      {"untrusted hello", "BADSIG", true, true, [](FakeGlasses& g) { g.faults.badSignature = true; }, true, 19,
       "BLE authentication failed for BADSIG"},
      {"primary never answered", "SILENT", true, true,
       [](FakeGlasses& g) {
         g.faults.noChallenge = true;
         g.faults.silentAfterHello = true;
         g.notifications = false;
       },
       false, 19, "BLE authentication failed for SILENT"},
      {"connect fails", "NOLINK", true, true, [](FakeGlasses& g) { g.faults.failConnect = true; }, true, 19,
       "BLE authentication failed for NOLINK"},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<FakeGlasses>> all;
    if (c.fault) {
      auto g = glassesFor(c.serial);
      c.fault(*g);
      all.push_back(g);
    }
    if (c.credentials) {
      storeCredentials(c.serial, c.secret);
    }
    auto factory = BleConnectionFactory::makeDefault(FakeAdapter::make(all), shortTiming());
    auto start = std::chrono::steady_clock::now();
    auto made = factory->createConnection(c.serial, c.secondary);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(static_cast<int>(made.error().code), c.code) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
    // Every wait is bounded, the pairing wait included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home() / ".vesk" / "ble-cache" / (c.serial + ".uuid"))) << c.name;
  }
}

// A client whose controller reaches `adapter` through a connection factory
// of its own (the process-wide one keeps the first adapter it saw).
std::shared_ptr<DeviceClientImpl> bleClient(const SimpleBLE::Adapter& adapter) {
  auto client = std::make_shared<DeviceClientImpl>();
  auto factory = BleConnectionFactory::makeDefault(adapter, shortTiming());
  client->controller()->setBleTransportFactory(
      [factory](const std::string& serial, bool secondary) { return factory->createConnection(serial, secondary); });
  return client;
}

TEST_F(BleConnect, LostLinkDropsTheConnectionAndTellsTheObserverButOwnDisconnectsDoNot) {
  auto lost = glassesFor("1WMLOST");
  auto kept = glassesFor("1WMKEPT");
  storeCredentials("1WMLOST");
  storeCredentials("1WMKEPT");
  auto client = bleClient(FakeAdapter::make({lost, kept}));
  auto observer = std::make_shared<vesk::testing::RecordingObserver>();
  client->setObserver(observer);

  auto gone = client->connect({.ip = "", .serial = "1WMLOST", .use_ble = true});
  ASSERT_TRUE(gone) << gone.error().message;
  auto stays = client->connect({.ip = "", .serial = "1WMKEPT", .use_ble = true});
  ASSERT_TRUE(stays) << stays.error().message;
  ASSERT_TRUE((*gone)->status());

  // The glasses drop the link; the news comes on their (the BLE stack's) thread.
  std::thread([lost] { lost->disconnect(); }).join();
  ASSERT_TRUE(observer->waitFor(1, 5s));
  EXPECT_EQ(observer->devices(), (std::vector<std::shared_ptr<IDevice>>{*gone}));
  EXPECT_EQ(observer->events(), (std::vector<std::string>{"state 1WMLOST 1"}));
  EXPECT_EQ(client->activeConnections(), (std::vector<std::shared_ptr<IDevice>>{*stays}));
  auto after = (*gone)->status();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Connection not found");
  EXPECT_TRUE((*stays)->status());

  // Closing a connection ourselves is no news to the observer.
  client->disconnect(*stays);
  auto replaced = client->connect({.ip = "", .serial = "1WMLOST", .use_ble = true});
  ASSERT_TRUE(replaced) << replaced.error().message;
  ASSERT_TRUE(client->connect({.ip = "", .serial = "1WMLOST", .use_ble = true}));
  client->disconnectAll();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observer->devices().size(), 1u);
}

// Lost links, requests and the client's own disconnects on several threads
// at once: every connection ends once, nothing is used after it is freed.
TEST_F(BleConnect, LostLinksRacingRequestsAndDisconnectsEndEachConnectionOnce) {
  auto glasses = glassesFor("1WMRACE");
  storeCredentials("1WMRACE");
  auto client = bleClient(FakeAdapter::make({glasses}));
  auto observer = std::make_shared<vesk::testing::RecordingObserver>();
  client->setObserver(observer);
  int connections = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
    auto device = client->connect({.ip = "", .serial = "1WMRACE", .use_ble = true});
    ASSERT_TRUE(device) << device.error().message;
    ++connections;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, d = *device] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        for (int j = 0; j < 3; ++j) {
          (void)d->status();
        }
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      glasses->disconnect();
    });
    threads.emplace_back([&, d = *device] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      if (round % 2 == 0) {
        client->disconnect(d);
      } else {
        (void)client->activeConnections();
      }
    });
    go.store(true);
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_TRUE(client->activeConnections().empty()) << "round " << round;
  }
  // A drop is reported at most once per connection, and only when the link
  // went before the client closed it itself.
  EXPECT_LE(observer->devices().size(), static_cast<std::size_t>(connections));
  std::set<IDevice*> distinct;
  for (const auto& d : observer->devices()) {
    distinct.insert(d.get());
  }
  EXPECT_EQ(distinct.size(), observer->devices().size());
}

TEST_F(BleConnect, DefaultTransportWithoutAdapter) {
  SimpleBLE::setAdapterProvider([] { return std::vector<SimpleBLE::Adapter>{}; });
  registerDefaultBleTransport();
  auto factory = getGlobalBleTransportFactory();
  for (int i = 0; i < 2; ++i) {
    auto made = factory("1WM123", true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ErrorCode::OperationNotAllowed);
    EXPECT_EQ(made.error().message,
              "No usable BLE adapter on this host (adapter missing, Bluetooth off, or permission denied)");
  }
  EXPECT_FALSE(scanBleSerials(10ms, {}).has_value());
}

TEST_F(BleConnect, ScanAnswersNothingWhenBluetoothIsOffAndAllSerialsOtherwise) {
  auto fake = std::make_shared<FakeAdapter>(std::vector<std::shared_ptr<FakeGlasses>>{glassesFor("A1"), glassesFor("B2")});
  SimpleBLE::setAdapterProvider([fake] { return std::vector<SimpleBLE::Adapter>{SimpleBLE::Adapter(fake)}; });
  fake->enabled = false;
  EXPECT_FALSE(scanBleSerials(50ms, {}).has_value());
  fake->enabled = std::nullopt;
  EXPECT_FALSE(scanBleSerials(50ms, {}).has_value());
  fake->enabled = true;
  auto start = std::chrono::steady_clock::now();
  auto seen = scanBleSerials(5s, {"A1", "B2", "A1"});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(BleAddressCache, WritesSafelyAndReadsBack) {
  auto dir = home() / ".vesk" / "ble-cache";
  EXPECT_TRUE(writeCachedUuid("S-1_x", "AA:BB", true));
  EXPECT_EQ(readFile(dir / "S-1_x.uuid"), "AA:BB\n1\n");
  EXPECT_TRUE(writeCachedUuid("S-1_x", "AA:BB", false));
  EXPECT_EQ(readFile(dir / "S-1_x.uuid"), "AA:BB\n0\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().extension(), ".uuid") << entry.path();
  }
  for (const char* bad : {"", "a/b", "a.b", "a b", ".."}) {
    EXPECT_FALSE(writeCachedUuid(bad, "AA", true)) << bad;
    EXPECT_EQ(readCachedEntry(bad).uuid, "") << bad;
  }
  EXPECT_FALSE(writeCachedUuid("S2", "", true));

  struct Case {
    std::string content;
    std::string uuid;
    bool support;
  };
  for (const auto& c : {Case{"X\n1\n", "X", true}, Case{"X\nyes\n", "X", false}, Case{"X\n11\n", "X", false},
                        Case{"X", "X", false}, Case{"X\n", "X", false}}) {
    std::ofstream(dir / "R.uuid", std::ios::trunc) << c.content;
    auto entry = readCachedEntry("R");
    EXPECT_EQ(entry.uuid, c.uuid) << c.content;
    EXPECT_EQ(entry.supportsCcsNotifications, c.support) << c.content;
  }
}

TEST(BleAddressCache, SymlinksAreNotFollowedAndNoSharedFallback) {
  auto dir = home() / ".vesk" / "ble-cache";
  std::filesystem::create_directories(dir);
  auto victim = home() / "victim";
  std::ofstream(victim) << "keep\n";
  std::filesystem::remove(dir / "L.uuid");
  std::filesystem::create_symlink(victim, dir / "L.uuid");
  EXPECT_EQ(readCachedEntry("L").uuid, "");
  EXPECT_TRUE(writeCachedUuid("L", "CC:DD", true));
  EXPECT_EQ(readFile(victim), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "L.uuid"));
  EXPECT_EQ(readCachedEntry("L").uuid, "CC:DD");

  std::string saved = home();
  ::unsetenv("HOME");
  EXPECT_FALSE(pelmora::ble::getBleCacheDir().has_value());
  EXPECT_FALSE(writeCachedUuid("NOHOME", "AA", true));
  EXPECT_EQ(readCachedEntry("NOHOME").uuid, "");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists("/tmp/.vesk/ble-cache/NOHOME.uuid"));
}

namespace {
std::vector<char> requestBytes(std::uint32_t seq, std::optional<std::string> body) {
  pelmora_proto::Request r;
  r.set_version(1);
  r.set_method(pelmora_proto::HMD_STATUS);
  r.set_seq(seq);
  if (body) {
    r.set_body(*body);
  }
  auto s = r.SerializeAsString();
  return std::vector<char>(s.begin(), s.end());
}
} // namespace

TEST(BleControlTransport, EnvelopesSequenceAndErrors) {
  std::vector<std::optional<std::string>> bodies;
  BleControlTransport t("S", nullptr, [&](pelmora_proto::Method, const std::optional<std::string>& body) {
    bodies.push_back(body);
    return pelmora::ble::CallResult{pelmora_proto::SUCCESS, ""};
  });
  EXPECT_EQ(t.kind(), ControlTransportKind::Ble);
  EXPECT_TRUE(std::move(t.connect()).get(1s));
  for (std::uint32_t seq : {0u, 5u, 256u, 70000u}) {
    auto reply = std::move(t.request(requestBytes(seq, std::string()), 1, 5s)).get(5s);
    ASSERT_TRUE(reply);
    pelmora_proto::Response r;
    ASSERT_TRUE(r.ParseFromArray(reply->data(), static_cast<int>(reply->size())));
    EXPECT_EQ(r.seq(), seq);
    EXPECT_FALSE(r.has_body());
  }
  EXPECT_EQ(bodies.front(), std::nullopt);
  auto bad = std::move(t.request({}, 1, 5s)).get(5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InternalError);
  EXPECT_EQ(bad.error().message, "Failed to parse serialized BLE request");
  t.disconnect();
  EXPECT_FALSE(t.connected());
  auto closed = std::move(t.request(requestBytes(1, std::nullopt), 1, 5s)).get(5s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::ConnectionLost);
  EXPECT_EQ(closed.error().message, "BLE connection is closed");
}

TEST(BleControlTransport, LibraryErrorsAndTimeouts) {
  std::atomic<int> calls{0};
  BleControlTransport t("S", nullptr, [&](pelmora_proto::Method, const std::optional<std::string>&) -> pelmora::ble::CallResult {
    if (calls++ == 0) {
      std::this_thread::sleep_for(300ms);
      return {pelmora_proto::SUCCESS, "late"};
    }
    throw SimpleBLE::Exception::NotConnected();
  });
  auto slow = t.request(requestBytes(1, std::nullopt), 1, 50ms);
  auto next = t.request(requestBytes(2, std::nullopt), 1, 5s);
  auto timedOut = std::move(slow).get(5s);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, ErrorCode::ConnectionLost);
  EXPECT_EQ(timedOut.error().message, "BLE request timed out");
  auto lost = std::move(next).get(5s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, ErrorCode::ConnectionLost);
  EXPECT_EQ(lost.error().message, "Peripheral is not connected");
}

TEST(BleDeviceHandler, FirstOutcomeWinsAndSerialsAreKept) {
  struct Case {
    std::vector<std::string> events; // "ok", "no"
    bool success;
  };
  for (const auto& c : {Case{{"ok", "no"}, true}, Case{{"no", "ok"}, false}, Case{{"ok"}, true}}) {
    BleDeviceHandler h;
    auto early = h.waitForPairingComplete();
    for (const auto& e : c.events) {
      e == "ok" ? h.onSecondaryClientApproved() : h.onSecondaryClientRejected();
    }
    EXPECT_EQ(h.isPairingSuccessful(), c.success);
    for (auto* f : {&early}) {
      auto t = std::move(*f).getTry(1s);
      EXPECT_EQ(t.hasValue(), c.success);
    }
    auto late = h.waitForPairingComplete();
    EXPECT_EQ(std::move(late).getTry(1s).hasValue(), c.success);
  }
  BleDeviceHandler h;
  std::vector<std::string> seen;
  h.onScanResult("A");
  h.setOnDeviceFoundCallback([&](const std::string& s) { seen.push_back(s); });
  h.onScanResult("B");
  h.onScanResult("B");
  EXPECT_EQ(h.getDiscoveredDevices(), (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "B"}));
}
