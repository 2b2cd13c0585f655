// The connect road's discovery and reconnection against simulated glasses
// announced by an independent mDNS peer, inside a private network namespace:
// a veth pair 10.77.0.1 (this host) <-> 10.77.0.2/.3 (the announcers). The
// glasses listen on loopback addresses of the namespace, which the
// announcements name: the test CA is only trusted for loopback hosts.
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <testing/glasses/SimulatedGlasses.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/tls/TestPki.h>

#include <gtest/gtest.h>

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

    auto sim = glasses("SIM1", "127.0.0.5");
    auto peer = announce("10.77.0.2", "127.0.0.5", {"SIM1"});
    auto device = client->connect({});
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    auto serial = (*device)->serial();
    ASSERT_TRUE(serial);
    EXPECT_EQ(*serial, "SIM1");
    client->disconnectAll();

    auto second = announce("10.77.0.3", "127.0.0.6", {"SIM2"});
    auto two = client->connect({});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code, ErrorCode(-5));
    EXPECT_EQ(two.error().message,
              "Multiple devices found. Specify a device serial. Available: [SIM1 @ 127.0.0.5, SIM2 @ 127.0.0.6]");
  });
}

TEST_F(DeviceDiscoveryTest, OneKindAnnouncedIsNotADevice) {
  vesk::testing::inNetworkNamespace([&] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    ChildProcess peer({VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                       "announce", "--address", "10.77.0.2", "--type", DeviceController::kControlServiceType + ".",
                       "--instance", DeviceController::kControlServiceKinds[0] + "-SIM1:52743", "--every", "0.05"});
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
    auto sim = glasses("SIM1", "127.0.0.5");
    auto peer = announce("10.77.0.2", "127.0.0.5", {"SIM1"});
    auto controller = std::make_shared<DeviceController>();
    auto device = vesk::sdk::internal::wait(controller->connect(DeviceController::ConnectionType::Secure, {}), 20s);
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    EXPECT_TRUE(controller->isConnected("SIM1"));

    sim.reset();
    EXPECT_FALSE(controller->isConnected("SIM1"));

    sim = glasses("SIM1", "127.0.0.5");
    auto again = vesk::sdk::internal::wait(controller->reconnect("SIM1"), 30s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(controller->isConnected("SIM1"));
  });
}

} // namespace
} // namespace pelmora::sdk
