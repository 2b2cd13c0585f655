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
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Channel.h>

#include <testing/glasses/AnnouncedGlasses.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/LogCapture.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/RecordingObserver.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora::sdk {
namespace {

using namespace std::chrono_literals;
using vesk::sdk::ErrorCode;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::ChildProcess;
using vesk::testing::RecordingObserver;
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
    return vesk::testing::announceGlasses(address, advertised, serials);
  }

  // Announces one recording-manager instance ("RecordingManager-SERIAL:PORT")
  // from 10.77.0.2, by multicast only.
  static std::unique_ptr<ChildProcess> announceRecordingManager(const std::string& instance) {
    auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py", "announce", "--address",
        "10.77.0.2", "--type", DeviceController::kRecordingManagerServiceType + ".", "--instance", instance,
        "--every", "0.05", "--no-register"});
    peer->waitForLine("ready", 20s);
    return peer;
  }

  // A controller that watches the interfaces and reports to `observer`.
  static std::shared_ptr<DeviceController> monitoringController(std::shared_ptr<DeviceClientObserver> observer) {
    auto controller = std::make_shared<DeviceController>();
    controller->setObserver(std::move(observer));
    controller->setDeviceMonitoringEnabled(true);
    return controller;
  }

  // Glasses on 10.78.0.2, an address of v1, reached on their plain port (the
  // test CA is trusted for loopback hosts only): both ends are in this
  // namespace, so a connection's local end is that address too.
  std::unique_ptr<SimulatedGlasses> glassesOnV1(const std::string& serial) {
    vesk::testing::ip("addr add 10.78.0.2/24 dev v1");
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki_.serverCert();
    options.key = pki_.serverKey();
    options.address = "10.78.0.2";
    return std::make_unique<SimulatedGlasses>(options);
  }

  // A client that watches the interfaces and reports to `observer`.
  static std::shared_ptr<internal::DeviceClientImpl> monitoringClient(std::shared_ptr<DeviceClientObserver> observer) {
    auto client = std::make_shared<internal::DeviceClientImpl>();
    client->setObserver(std::move(observer));
    DeviceClientConfig config;
    config.use_tls_v2 = true;
    config.enable_device_monitoring = true;
    client->setDeviceClientConfig(config);
    return client;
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

TEST_F(DeviceDiscoveryTest, AnAddedInterfaceIsSearchedAndItsRemovalReported) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto peer = announceRecordingManager("RecordingManager-MON1:23456");
    auto observer = std::make_shared<RecordingObserver>();
    auto controller = monitoringController(observer);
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

// An observer whose handlers throw.
class ThrowingObserver : public DeviceClientObserver {
 public:
  void onDeviceDiscovered(DeviceTarget) override { throw std::runtime_error("observer broke on discovery"); }
  void onDeviceDisappeared(std::string) override { throw std::runtime_error("observer broke on removal"); }
};

TEST_F(DeviceDiscoveryTest, AnObserverThatThrowsIsLoggedAndTheProgramGoesOn) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto peer = announceRecordingManager("RecordingManager-MON3:23456");
    auto observer = std::make_shared<ThrowingObserver>();
    auto controller = monitoringController(observer);
    dovu::logging::testing::LogCapture log;
    auto waitForLine = [&](const std::string& line) {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!log.contains(line) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      return log.contains(line);
    };
    vesk::testing::ip("addr add 10.77.0.7/24 dev v0");
    EXPECT_TRUE(waitForLine("mDNS discovery thread exception: observer broke on discovery"));
    // The device was still recorded on its interface: its removal is reported too.
    vesk::testing::ip("addr del 10.77.0.7/24 dev v0");
    EXPECT_TRUE(waitForLine("Disappeared callback exception: observer broke on removal"));
    controller->setDeviceMonitoringEnabled(false);
    dovu::logging::testing::CaptureSink::instance().end();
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
    auto peer = announceRecordingManager("RecordingManager-RM1:24000");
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

TEST_F(DeviceDiscoveryTest, UsbNetworkDevicesAreTheGlassesThatAnnounceBothKinds) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    vesk::testing::ip("addr add 10.77.0.3/24 dev v1");
    auto client = IDeviceClient::create();
    auto none = client->usbNetworkDevices();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode(-4));
    EXPECT_EQ(none.error().message,
              "Failed to find any devices! Either there are no devices connected over USB or USB networking is not "
              "enabled or mDNS port 5353 is not open");

    auto both = announce("10.77.0.2", "10.77.0.2", {"NETB", "NETA"});
    ChildProcess half({VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                       "announce", "--address", "10.77.0.3", "--type", DeviceController::kControlServiceType + ".",
                       "--instance", DeviceController::kControlServiceKinds[1] + "-HALF:52743", "--every", "0.05"});
    half.waitForLine("ready", 20s);
    auto listed = client->usbNetworkDevices();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    const char* serials[] = {"NETA", "NETB"};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*listed)[i].serial, serials[i]);
      EXPECT_EQ((*listed)[i].ip, "10.77.0.2");
      EXPECT_FALSE((*listed)[i].use_ble);
    }
  });
}

// What the connect road handed the recording-manager client seam.
class CountingWrapper : public pelmora::RecordingClientWrapper {
 public:
  std::vector<recording_manager::service::RecordingInfo> getRecordingList() override { return {}; }
  bool handleDeleteAllRecordings() override {
    ++deletes;
    return true;
  }
  bool handleDownloadRecording(const std::string&, const std::string&, bool, const std::string&) override {
    return false;
  }
  bool handleDownloadAllRecordings(const std::string&, bool) override { return false; }
  std::string getRecordingBaseName(const nlohmann::json&) const override { return {}; }
  std::atomic<int> deletes{0};
};

TEST_F(DeviceDiscoveryTest, ConnectAttachesTheRecordingManagerClientMadeWithTheClientsOptions) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto sim = glasses("RMC1", "127.0.0.5");
    auto wrapper = std::make_shared<CountingWrapper>();
    std::mutex mutex; // guards made
    std::vector<RecordingClientParams> made;
    setRecordingClientFactory([&](const RecordingClientParams& params) {
      std::lock_guard<std::mutex> lock(mutex);
      made.push_back(params);
      return wrapper;
    });
    auto madeCopy = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return made;
    };
    auto client = IDeviceClient::create();
    auto device = client->connect({"127.0.0.5", "RMC1", false});
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    auto first = madeCopy();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].host, "127.0.0.5");
    EXPECT_EQ(first[0].port, 23456);
    const auto dir = TlsClientCertHelper::getClientCertPath("RMC1").string();
    EXPECT_EQ(first[0].certPath, dir + TlsClientCertHelper::kClientCert);
    EXPECT_EQ(first[0].keyPath, dir + TlsClientCertHelper::kClientKey);
    const auto& initial = first[0].options;
    EXPECT_EQ((std::vector<bool>{initial.noProgress, initial.listAsTable, initial.includeCalibration,
                                 initial.timestampedBatchNames, initial.strictStreamRecovery,
                                 initial.renameFromMetadata, initial.resumeDownloads, initial.rawThenConvert}),
              (std::vector<bool>{false, true, false, false, false, true, true, false}));
    EXPECT_TRUE((*device)->requestDeleteAllRecordings());
    EXPECT_EQ(wrapper->deletes.load(), 1);

    // The six public options land in order; the last two are always the same.
    RecordingClientWrapperOptions options;
    options.no_progress = true;
    options.timestamped_batch_names = true;
    options.strict_stream_recovery = true;
    client->setRecordingManagerOptions(options);
    ASSERT_TRUE(client->connect({"127.0.0.5", "RMC1", false}));
    auto second = madeCopy();
    ASSERT_EQ(second.size(), 2u);
    const auto& set = second[1].options;
    EXPECT_EQ((std::vector<bool>{set.noProgress, set.listAsTable, set.includeCalibration, set.timestampedBatchNames,
                                 set.strictStreamRecovery, set.renameFromMetadata, set.resumeDownloads,
                                 set.rawThenConvert}),
              (std::vector<bool>{true, false, false, true, true, false, true, false}));

    // Nobody announces the service: the connection stands without a client.
    DeviceClientConfig config;
    config.use_tls_v2 = true;
    config.recording_manager_use_mdns = true;
    client->setDeviceClientConfig(config);
    auto& channel = dovu::logging::getChannel("VeskZov2SDK:DeviceController");
    channel.setLevel(dovu::logging::Level::Debug);
    std::shared_ptr<IDevice> bare;
    {
      dovu::logging::testing::LogCapture log;
      auto connected = client->connect({"127.0.0.5", "RMC1", false});
      dovu::logging::testing::CaptureSink::instance().end();
      ASSERT_TRUE(connected) << vesk::sdk::toString(connected.error());
      bare = *connected;
      EXPECT_TRUE(log.contains("Recording manager connection unavailable: Failed to find any devices!"));
      EXPECT_TRUE(log.contains(". download/download-all/delete-all will not work on this connection."));
    }
    channel.setLevel(dovu::logging::Level::Default);
    EXPECT_EQ(madeCopy().size(), 2u);
    auto refused = bare->requestDeleteAllRecordings();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Recording manager unavailable on this connection (download/delete-all require USB or Wi-Fi, not BLE).");
    setRecordingClientFactory(nullptr);
    client->disconnectAll();
  });
}

TEST_F(DeviceDiscoveryTest, RemovingTheAddressUnderAConnectionDropsItAndTellsTheObserver) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto remote = glassesOnV1("IFACE1");
    // And glasses on loopback, which no interface change can take away.
    auto local = glasses("IFACE2", "127.0.0.5");
    auto observer = std::make_shared<RecordingObserver>();
    auto client = monitoringClient(observer);

    DeviceTarget target{"10.78.0.2", "IFACE1", false};
    auto dropped =
        vesk::sdk::internal::wait(client->controller()->connect(DeviceController::ConnectionType::Pairing, target), 20s);
    ASSERT_TRUE(dropped) << vesk::sdk::toString(dropped.error());
    // The monitor is on: a loopback connection is not refused for lacking an interface.
    auto kept = client->connect({"127.0.0.5", "IFACE2", false});
    ASSERT_TRUE(kept) << vesk::sdk::toString(kept.error());

    vesk::testing::ip("addr del 10.78.0.2/24 dev v1");
    ASSERT_TRUE(observer->waitFor(1, 10s));
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"state IFACE1 1"}));
    EXPECT_EQ(observer->devices(), (std::vector<std::shared_ptr<IDevice>>{*dropped}));
    EXPECT_EQ(client->activeConnections(), (std::vector<std::shared_ptr<IDevice>>{*kept}));
    auto gone = (*dropped)->info();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Connection not found");
    EXPECT_TRUE((*kept)->info());

    // Dropping the observer silences the events, not the monitoring.
    observer.reset();
    vesk::testing::ip("addr del 10.77.0.1/24 dev v0");
    EXPECT_EQ(client->activeConnections().size(), 1u);
    client->disconnectAll();
  });
}

// Connects, requests and the interface going and coming back, on several
// threads at once: whatever the order, a connection whose address is gone
// does not stay in the table, and every drop is reported once.
TEST_F(DeviceDiscoveryTest, ConnectsAndRequestsRacingTheirInterfaceLeaveNoConnectionBehind) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto remote = glassesOnV1("STRESS1");
    auto observer = std::make_shared<RecordingObserver>();
    auto client = monitoringClient(observer);

    std::atomic<int> connected{0};
    auto deadline = std::chrono::steady_clock::now() + 40s;
    for (int round = 0; round < 5 && std::chrono::steady_clock::now() < deadline; ++round) {
      if (round > 0) {
        vesk::testing::ip("addr add 10.78.0.2/24 dev v1");
        std::this_thread::sleep_for(100ms); // the monitor learns the address again
      }
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          DeviceTarget target{"10.78.0.2", "STRESS1", false};
          auto device = vesk::sdk::internal::wait(
              client->controller()->connect(DeviceController::ConnectionType::Pairing, target), 20s);
          if (!device) {
            return;
          }
          ++connected;
          for (int j = 0; j < 3; ++j) {
            (void)(*device)->info();
          }
          (void)client->activeConnections();
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
      vesk::testing::ip("addr del 10.78.0.2/24 dev v1");
      for (auto& thread : threads) {
        thread.join();
      }
      // Give the monitor the last removal.
      auto settle = std::chrono::steady_clock::now() + 5s;
      while (!client->activeConnections().empty() && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(client->activeConnections().empty()) << "round " << round;
    }
    auto drops = observer->devices();
    EXPECT_LE(drops.size(), static_cast<std::size_t>(connected.load()));
    std::set<IDevice*> distinct;
    for (const auto& d : drops) {
      distinct.insert(d.get());
    }
    EXPECT_EQ(distinct.size(), drops.size());
  });
}

} // namespace
} // namespace pelmora::sdk
