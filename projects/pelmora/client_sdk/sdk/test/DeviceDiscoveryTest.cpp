// The connect road's discovery and reconnection against simulated glasses
// announced by an independent mDNS peer, inside a private network namespace:
// a veth pair 10.77.0.1 (this host) <-> 10.77.0.2/.3 (the announcers). The
// glasses listen on loopback addresses of the namespace, which the
// announcements name: the test CA is only trusted for loopback hosts.
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>
#include <projects/pelmora/client_sdk/sdk/RecordingManagerConnection.h>
#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pelmora::sdk {
namespace {

using namespace std::chrono_literals;
using vesk::sdk::ErrorCode;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::ChildProcess;
using vesk::testing::SimulatedGlasses;
using vesk::testing::TestPki;

// Each test has serials of its own: tests run in parallel and share the
// client certificate store.
class DeviceDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki_.caCert().c_str(), 1);
  }

  std::unique_ptr<SimulatedGlasses> glasses(const std::string& serial, const std::string& address) {
    EXPECT_TRUE(TlsClientCertHelper::generateClientCert(serial));
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki_.serverCert();
    options.key = pki_.serverKey();
    options.clientCas = {TlsClientCertHelper::getClientCertPath(serial).string() + TlsClientCertHelper::kClientCert};
    options.address = address;
    return std::make_unique<SimulatedGlasses>(options);
  }

  // Announces both control-service kinds of each serial from `address`.
  static std::unique_ptr<ChildProcess> announce(const std::string& address, const std::string& advertised,
                                                const std::vector<std::string>& serials) {
    std::vector<std::string> args = {VESK_TEST_PYTHON,
                                     std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                                     "announce",
                                     "--address",
                                     address,
                                     "--type",
                                     DeviceController::kControlServiceType + ".",
                                     "--host",
                                     "glasses",
                                     "--every",
                                     "0.05",
                                     "--advertise",
                                     advertised};
    for (const auto& serial : serials) {
      for (const auto& kind : DeviceController::kControlServiceKinds) {
        args.push_back("--instance");
        args.push_back(kind + "-" + serial + ":52743");
      }
    }
    auto peer = std::make_unique<ChildProcess>(args);
    peer->waitForLine("ready", 20s);
    return peer;
  }

  TestPki pki_;
};

TEST_F(DeviceDiscoveryTest, EmptyTargetFindsTheOneGlassesInReachOrSaysWhyNot) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    vesk::testing::ip("addr add 10.77.0.3/24 dev v1");
    auto client = IDeviceClient::create();

    auto none = client->connect({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode(-4));

    auto sim = glasses("DISC1", "127.0.0.5");
    auto peer = announce("10.77.0.2", "127.0.0.5", {"DISC1"});
    auto device = client->connect({});
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    auto serial = (*device)->serial();
    ASSERT_TRUE(serial);
    EXPECT_EQ(*serial, "DISC1");
    client->disconnectAll();

    auto second = announce("10.77.0.3", "127.0.0.6", {"DISC2"});
    auto two = client->connect({});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code, ErrorCode(-5));
    EXPECT_EQ(two.error().message,
              "Multiple devices found. Specify a device serial. Available: [DISC1 @ 127.0.0.5, DISC2 @ 127.0.0.6]");
  });
}

TEST_F(DeviceDiscoveryTest, OneKindAnnouncedIsNotADevice) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    ChildProcess peer({VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                       "announce", "--address", "10.77.0.2", "--type", DeviceController::kControlServiceType + ".",
                       "--instance", DeviceController::kControlServiceKinds[0] + "-DISC1:52743", "--every", "0.05"});
    peer.waitForLine("ready", 20s);
    auto controller = std::make_shared<DeviceController>();
    auto found = vesk::sdk::internal::wait(controller->co_discoverDevice().semi(), 20s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, ErrorCode(-4));
    EXPECT_EQ(found.error().message, "No devices found. Check USB connection and USB networking.");
  });
}

TEST_F(DeviceDiscoveryTest, KilledGlassesAreNoticedAndReconnectionSucceedsWhenTheyReturn) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto sim = glasses("RECON1", "127.0.0.5");
    auto peer = announce("10.77.0.2", "127.0.0.5", {"RECON1"});
    auto controller = std::make_shared<DeviceController>();
    auto device = vesk::sdk::internal::wait(controller->connect(DeviceController::ConnectionType::Secure, {}), 20s);
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    EXPECT_TRUE(controller->isConnected("RECON1"));

    sim.reset();
    EXPECT_FALSE(controller->isConnected("RECON1"));

    sim = glasses("RECON1", "127.0.0.5");
    auto again = vesk::sdk::internal::wait(controller->reconnect("RECON1"), 30s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(controller->isConnected("RECON1"));
    // The device client does this when it goes; devices refer to their controller.
    controller->disconnectAll();
  });
}

// Records what the controller told the application.
class RecordingObserver : public DeviceClientObserver {
 public:
  void onDeviceDiscovered(DeviceTarget target) override { add("discovered " + target.serial + " " + target.ip); }
  void onDeviceDisappeared(std::string serial) override { add("disappeared " + serial); }
  bool waitFor(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_; // guards events_
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST_F(DeviceDiscoveryTest, AnAddedInterfaceIsSearchedAndItsRemovalReported) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    ChildProcess peer({VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                       "announce", "--address", "10.77.0.2", "--type",
                       DeviceController::kRecordingManagerServiceType + ".", "--instance",
                       "RecordingManager-MON1:23456", "--every", "0.1", "--no-register"});
    peer.waitForLine("ready", 20s);
    auto observer = std::make_shared<RecordingObserver>();
    auto controller = std::make_shared<DeviceController>();
    controller->setObserver(observer);
    controller->setDeviceMonitoringEnabled(true);
    vesk::testing::ip("addr add 10.77.0.7/24 dev v0");
    ASSERT_TRUE(observer->waitFor(1, 20s));
    vesk::testing::ip("addr del 10.77.0.7/24 dev v0");
    ASSERT_TRUE(observer->waitFor(2, 10s));
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"discovered MON1 10.77.0.2", "disappeared MON1"}));
    // Removing it again reports nothing more.
    vesk::testing::ip("addr add 10.77.0.7/24 dev v1");
    vesk::testing::ip("addr del 10.77.0.7/24 dev v1");
    controller->setDeviceMonitoringEnabled(false);
    EXPECT_EQ(observer->events().size(), 2u);
  });
}

TEST_F(DeviceDiscoveryTest, InterfaceSearchesEndWithTheirController) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto observer = std::make_shared<RecordingObserver>();
    std::weak_ptr<DeviceController> gone;
    auto started = std::chrono::steady_clock::now();
    {
      auto controller = std::make_shared<DeviceController>();
      gone = controller;
      controller->setObserver(observer);
      for (const char* address : {"10.77.0.21", "10.77.0.22", "10.77.0.23"}) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
        // Nobody answers there: each search would go on for about 18 s.
        controller->onInterfaceAdded(internal::NormalizedAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&in)));
      }
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(gone.expired()) << "no search keeps its controller alive";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the searches were stopped, not waited out";
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(observer->events().empty());
  });
}

TEST_F(DeviceDiscoveryTest, RecordingManagerIsReachedByItsSettings) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    ChildProcess peer({VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                       "announce", "--address", "10.77.0.2", "--type",
                       DeviceController::kRecordingManagerServiceType + ".", "--instance",
                       "RecordingManager-RM1:24000", "--every", "0.05", "--no-register"});
    peer.waitForLine("ready", 20s);
    std::vector<RecordingClientParams> made;
    setRecordingClientFactory([&](const RecordingClientParams& params) {
      made.push_back(params);
      return std::shared_ptr<pelmora::RecordingClientWrapper>();
    });
    auto controller = std::make_shared<DeviceController>();
    struct Case {
      const char* what;
      bool useMdns;
      std::uint16_t port;
      DeviceTarget target;
      std::string host; // empty: an error is expected
      std::uint16_t expectedPort;
    };
    const Case cases[] = {
        {"known address, default port", false, 0, {"10.9.9.9", "RM1", false}, "10.9.9.9", 23456},
        {"known address, set port", false, 9000, {"10.9.9.9", "RM1", false}, "10.9.9.9", 9000},
        {"mDNS only: the announced port wins", true, 9000, {"10.9.9.9", "RM1", false}, "10.77.0.2", 24000},
        {"mDNS only, unknown serial: final", true, 0, {"", "OTHER", false}, "", 0},
        {"no address: mDNS first", false, 0, {"", "RM1", false}, "10.77.0.2", 24000},
        {"no address, BLE: the mDNS error", false, 0, {"", "OTHER", true}, "", 0},
    };
    for (const auto& c : cases) {
      made.clear();
      controller->setRecordingManagerDiscoveryOptions(c.useMdns, false, c.port);
      auto client = vesk::sdk::internal::wait(controller->co_connectToRecordingManager(c.target).semi(), 20s);
      if (c.host.empty()) {
        ASSERT_FALSE(client) << c.what;
        EXPECT_EQ(client.error().code, ErrorCode(-4)) << c.what;
        EXPECT_TRUE(made.empty()) << c.what;
        continue;
      }
      ASSERT_TRUE(client) << c.what << ": " << client.error().message;
      ASSERT_EQ(made.size(), 1u) << c.what;
      EXPECT_EQ(made[0].host, c.host) << c.what;
      EXPECT_EQ(made[0].port, c.expectedPort) << c.what;
    }
    setRecordingClientFactory(nullptr);
  });
}

} // namespace
} // namespace pelmora::sdk
