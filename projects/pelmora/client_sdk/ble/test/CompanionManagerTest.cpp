// The companion manager's advertisement filter, scan states and device table,
// over a scanner that replays advertisements.
#include <projects/pelmora/client_sdk/ble/CompanionManager.h>
#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>

#include <testing/ble/FakeBle.h>
#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pelmora::ble;

namespace {

// An advertisement only: services with their data and manufacturer data.
struct Advert : SimpleBLE::detail::PeripheralBackend {
  Advert(std::vector<SimpleBLE::Service> s, std::map<std::uint16_t, std::string> m)
      : svc(std::move(s)), mfg(std::move(m)) {}
  SimpleBLE::BluetoothAddress address() override { return "00:11"; }
  void connect_le(const std::vector<std::string>&, const std::vector<std::string>&) override {
    throw SimpleBLE::Exception::OperationFailed("advert only");
  }
  void disconnect() override {}
  bool is_connected() override { return false; }
  void set_connect_timeout(std::uint32_t) override {}
  std::vector<SimpleBLE::Service> services() override { return svc; }
  std::map<std::uint16_t, SimpleBLE::ByteArray> manufacturer_data() override { return mfg; }
  std::uint16_t mtu() override { return 23; }
  SimpleBLE::ByteArray read(const std::string&, const std::string&) override { return {}; }
  void write_request(const std::string&, const std::string&, const SimpleBLE::ByteArray&) override {}
  void notify(const std::string&, const std::string&, std::function<void(SimpleBLE::ByteArray)>) override {}
  void unsubscribe(const std::string&, const std::string&) override {}
  void set_callback_on_connected(std::function<void()>) override {}
  void set_callback_on_disconnected(std::function<void()>) override {}
  std::vector<SimpleBLE::Service> svc;
  std::map<std::uint16_t, std::string> mfg;
};

struct ReplayScanner : PelmoraBleScanner {
  explicit ReplayScanner(std::vector<SimpleBLE::Peripheral>* r) : results(r) {}
  void setCallbackOnScanFound(std::function<void(SimpleBLE::Peripheral)>) override {}
  void setCallbackOnScanUpdated(std::function<void(SimpleBLE::Peripheral)>) override {}
  void scanStart() override { ++starts; }
  void scanStop() override { ++stops; }
  std::vector<SimpleBLE::Peripheral> scanGetResults() override { return *results; }
  std::vector<SimpleBLE::Peripheral>* results;
  std::atomic<int> starts{0}, stops{0};
};

struct Events : DeviceHandler {
  void onScanResult(const std::string& s) override {
    std::lock_guard<std::mutex> lock(m);
    serials.push_back(s);
  }
  void onScanStopped() override { ++stopped; }
  void onPairResult(const std::string&) override { ++paired; }
  void onSecondaryClientApproved() override {}
  void onSecondaryClientRejected() override { ++rejected; }
  bool anySerial() {
    std::lock_guard<std::mutex> lock(m);
    return !serials.empty();
  }
  std::mutex m;
  std::vector<std::string> serials;
  std::atomic<int> stopped{0}, paired{0}, rejected{0};
};

SimpleBLE::Peripheral advert(const std::string& uuid, const std::string& data,
                             std::map<std::uint16_t, std::string> mfg) {
  return SimpleBLE::Peripheral(std::make_shared<Advert>(std::vector<SimpleBLE::Service>{SimpleBLE::Service(uuid, data)}, std::move(mfg)));
}

const std::string kUuid = kControlServiceUuid;

} // namespace

TEST(CompanionManager, AdvertisementFilter) {
  struct Case {
    const char* name;
    SimpleBLE::Peripheral peripheral;
    bool entered;
    bool support;
  };
  const std::string upper = "0000F3A1-0000-1000-8000-00805F9B34FB";
  const std::vector<Case> cases = {
      {"supported", advert(kUuid, std::string("\x00\x08", 2), {{0x5D3E, "1WM123"}}), true, true},
      {"not supported", advert(kUuid, std::string("\x00\x00", 2), {{0x5D3E, "1WM123"}}), true, false},
      {"undetermined", advert(kUuid, std::string("\x00", 1), {{0x5D3E, "1WM123"}}), true, true},
      {"upper-case uuid", advert(upper, std::string("\x00\x08", 2), {{0x5D3E, "1WM123"}}), false, false},
      {"other company", advert(kUuid, std::string("\x00\x08", 2), {{0x004C, "1WM123"}}), false, false},
      {"no manufacturer data", advert(kUuid, std::string("\x00\x08", 2), {}), false, false},
  };
  for (const auto& c : cases) {
    std::vector<SimpleBLE::Peripheral> results;
    Events events;
    CompanionManager m(std::make_unique<ReplayScanner>(&results), &events, "", false, "");
    m.onScanResult(c.peripheral);
    m.onScanResult(c.peripheral);
    EXPECT_EQ(events.serials.size(), c.entered ? 1u : 0u) << c.name;
    EXPECT_EQ(m.getPeripheral("1WM123").has_value(), c.entered) << c.name;
    EXPECT_EQ(m.getSupportsCcsNotifications("1WM123"), c.support) << c.name;
  }
  // A later sighting with the bit clear overrides an undetermined start.
  std::vector<SimpleBLE::Peripheral> results;
  Events events;
  CompanionManager m(std::make_unique<ReplayScanner>(&results), &events, "", false, "");
  m.onScanResult(advert(kUuid, "", {{0x5D3E, "S"}}));
  EXPECT_TRUE(m.getSupportsCcsNotifications("S"));
  m.onScanResult(advert(kUuid, std::string("\x00\x00", 2), {{0x5D3E, "S"}}));
  EXPECT_FALSE(m.getSupportsCcsNotifications("S"));
}

TEST(CompanionManager, ScanStatesAndPolling) {
  std::vector<SimpleBLE::Peripheral> results{advert(kUuid, std::string("\x00\x08", 2), {{0x5D3E, "A"}})};
  Events events;
  auto scanner = std::make_unique<ReplayScanner>(&results);
  auto* raw = scanner.get();
  {
    CompanionManager m(std::move(scanner), &events, "", false, "");
    m.stopScanning();
    EXPECT_EQ(events.stopped.load(), 0);
    m.startScanning("");
    m.startScanning("");
    EXPECT_EQ(raw->starts.load(), 1);
    for (int i = 0; i < 100 && !events.anySerial(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m.stopScanning();
    EXPECT_EQ(events.stopped.load(), 1);
    m.startScanning("");
    m.stopScanning(false);
    EXPECT_EQ(events.stopped.load(), 1);
    EXPECT_EQ(raw->stops.load(), 2);
    m.startScanning(""); // stopped by the destructor, without the event
  }
  EXPECT_EQ(events.stopped.load(), 1);
  EXPECT_EQ(events.serials, std::vector<std::string>{"A"});
}

TEST(CompanionManager, StressScanningWhileSightingsArrive) {
  std::vector<SimpleBLE::Peripheral> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(advert(kUuid, std::string("\x00\x08", 2), {{0x5D3E, "S" + std::to_string(i)}}));
  }
  Events events;
  CompanionManager m(std::make_unique<ReplayScanner>(&results), &events, "", false, "");
  std::atomic<bool> stop{false};
  std::vector<std::thread> sighters;
  for (int t = 0; t < 4; ++t) {
    sighters.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 2000; ++i) {
        m.onScanResult(results[static_cast<std::size_t>((i + t) % 20)]);
        (void)m.getSupportsCcsNotifications("S1");
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    m.startScanning("");
    m.stopScanning(i % 2 == 0);
  }
  stop = true;
  for (auto& t : sighters) {
    t.join();
  }
  // Each serial is reported once, whichever thread saw it first.
  std::sort(events.serials.begin(), events.serials.end());
  EXPECT_EQ(events.serials.size(), 20u);
  EXPECT_EQ(std::unique(events.serials.begin(), events.serials.end()), events.serials.end());
}

TEST(CompanionManager, PairTakeAndReplaceConnections) {
  vesk::testing::TestPki pki;
  setDeviceCertificateTrustAnchors({pki.caCert()});
  const std::string secret(64, 'b');
  auto glasses = std::make_shared<vesk::testing::ble::FakeGlasses>("G1", pki.serverCert(), pki.serverKey(), secret);
  std::vector<SimpleBLE::Peripheral> results;
  Events events;
  CompanionManager m(std::make_unique<ReplayScanner>(&results), &events, secret, false, "");
  m.pair("unknown");
  EXPECT_EQ(events.paired.load(), 0);
  m.connectByPeripheral("G1", SimpleBLE::Peripheral(glasses), false);
  EXPECT_EQ(events.paired.load(), 1);
  EXPECT_EQ(m.headsetStatus("G1").battery_level, 80u);
  EXPECT_TRUE(m.ping("G1", 4).has_value());
  m.connectByPeripheral("G1", SimpleBLE::Peripheral(glasses), true);
  EXPECT_EQ(events.paired.load(), 2);
  EXPECT_TRUE(m.getSupportsCcsNotifications("G1"));
  auto taken = m.takeConnection("G1");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(m.takeConnection("G1"), nullptr);
  EXPECT_FALSE(m.headsetStatus("G1").battery_level.has_value());
  EXPECT_FALSE(m.ping("G1", 4).has_value());

  glasses->faults.failConnect = true;
  CompanionManager secondary(std::make_unique<ReplayScanner>(&results), &events, secret, true, "");
  secondary.connectByPeripheral("G1", SimpleBLE::Peripheral(glasses), false);
  EXPECT_EQ(events.rejected.load(), 1);
  EXPECT_EQ(secondary.takeConnection("G1"), nullptr);
}
