// The device client, controller and device object against the simulated
// glasses (a Python program speaking the control protocol on 127.a.b.c:52742
// plain and :52743 TLS with a server certificate from a test CA and client
// certificates required).
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>

#include <testing/adb/FakeAdbServer.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/CaptureSink.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::SimulatedGlasses;
using namespace std::chrono_literals;

// The test CA reaches the device socket through its environment, as it does
// for `./dev.sh run --simulated`; nothing of it is built in.
class DeviceClientTest : public vesk::testing::SimulatedGlassesSuite {
 protected:

  // Glasses that trust the client certificate this host made for `serial`.
  static std::unique_ptr<SimulatedGlasses> glasses(const std::string& serial, std::vector<std::string> faults = {}) {
    EXPECT_TRUE(TlsClientCertHelper::generateClientCert(serial));
    auto clientCert = TlsClientCertHelper::getClientCertPath(serial).string() + TlsClientCertHelper::kClientCert;
    auto options = tlsOptions(serial);
    options.clientCas = {clientCert};
    options.faults = std::move(faults);
    return std::make_unique<SimulatedGlasses>(options);
  }

  static SimulatedGlasses::Options tlsOptions(const std::string& serial) {
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    return options;
  }

  static std::shared_ptr<IDevice> connect(IDeviceClient& client, const DeviceTarget& target) {
    auto device = client.connect(target);
    EXPECT_TRUE(device) << (device ? "" : vesk::sdk::toString(device.error()));
    return device ? *device : nullptr;
  }
};

TEST_F(DeviceClientTest, ConnectByAddressAndSerialGoesStraightToTlsAndReadsRecords) {
  auto sim = glasses("SIMTLS01");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMTLS01", false});
  ASSERT_TRUE(device);
  EXPECT_EQ(device->connectionId(), "SIMTLS01");
  EXPECT_EQ(device->serial().value(), "SIMTLS01");

  auto info = device->info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->serial, "SIMTLS01");
  EXPECT_EQ(info->model, "Zov2 Simulated");
  EXPECT_EQ(info->time, 1765000000000u);
  auto status = device->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->battery_level, 87u);
  EXPECT_EQ(status->country_code, "US");
  EXPECT_EQ(status->device_state, vesk::sdk::DeviceState::Ready);

  // Nothing went to the plain port, and every request was an envelope of version 1.
  for (const auto& r : sim->requests()) {
    EXPECT_TRUE(r.tls) << r.method;
    EXPECT_EQ(r.version, 1u);
  }
  EXPECT_EQ(sim->requests().front().method, "HMD_VERSION");
}

TEST_F(DeviceClientTest, ConnectByAddressAloneLearnsTheSerialOnThePlainPortFirst) {
  auto sim = glasses("SIMADDR1");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "", false});
  ASSERT_TRUE(device);
  EXPECT_EQ(device->connectionId(), "SIMADDR1");
  EXPECT_TRUE(device->status());

  auto requests = sim->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_FALSE(requests[0].tls);
  EXPECT_EQ(requests[0].port, 52742);
  EXPECT_EQ(requests[0].method, "HMD_VERSION");
  EXPECT_TRUE(requests[1].tls);
  EXPECT_EQ(requests[1].port, 52743);
  // The lookup's entry keyed by the address is gone again.
  auto active = client->activeConnections();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->connectionId(), "SIMADDR1");
}

TEST_F(DeviceClientTest, CapturedProbeDecodesWithProtocAsVersionOneMethodAndSeqZero) {
  auto sim = glasses("SIMPROBE");
  auto client = IDeviceClient::create();
  ASSERT_TRUE(connect(*client, {sim->address(), "SIMPROBE", false}));
  auto probe = sim->requests().front();

  std::string dir = std::filesystem::temp_directory_path() / ("probe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/probe.bin", std::ios::binary) << probe.raw;
  }
  std::string protoDir = std::string(VESK_TEST_SOURCE_DIR) + "/projects/pelmora/proto";
  auto decoded = vesk::testing::runCommand("protoc --decode=pelmora_proto.Request -I '" + protoDir +
                                           "' vesk_pelmora.proto < '" + dir + "/probe.bin'");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "version: 1\nmethod: HMD_VERSION\nseq: 0\n");
}

struct FaultCase {
  const char* name;
  const char* fault;
  int count; // -1: every request
  bool ok;
  ErrorCode code;
  const char* message; // prefix
};

TEST_F(DeviceClientTest, ReplyFaultsYieldTheirErrorsAndNeverSuccess) {
  auto sim = glasses("SIMFAULT");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMFAULT", false});
  ASSERT_TRUE(device);
  const FaultCase cases[] = {
      {"details", "fail-details:820::not ready yet", -1, false, ErrorCode(820), "not ready yet"},
      {"deep sleep", "fail-details:3:204:sleeping", -1, false, ErrorCode(204), "sleeping"},
      {"other code_v2", "fail-details:3:5:battery", -1, false, ErrorCode(3), "battery"},
      {"no body", "fail-nobody", -1, false, ErrorCode::UnknownError, "Unknown response error."},
      {"unknown code", "unknown-code:7", -1, false, ErrorCode::InternalError, "Unknown response code 7"},
      {"truncated", "truncated", -1, false, ErrorCode::InternalError, "Failed to parse response from device ("},
      {"undecodable body", "garbage-body", -1, false, ErrorCode::InternalError, "Failed to parse response body (3"},
      // A reply of no bytes is a success without a body on the wire.
      {"empty", "empty", -1, true, ErrorCode::UnknownError, ""},
      // One dropped connection: the socket's next attempt answers.
      {"close once", "close", 1, true, ErrorCode::UnknownError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear();
    sim->fault("HMD_STATUS", c.fault, c.count);
    auto status = device->status();
    if (c.ok) {
      EXPECT_TRUE(status) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message.rfind(c.message, 0), 0u) << status.error().message;
  }
  sim->clear();
  // The connection survived every fault.
  EXPECT_TRUE(device->info());
}

TEST_F(DeviceClientTest, GlassesThatCloseEveryRequestGiveTheTransportsError) {
  auto sim = glasses("SIMCLOSE");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMCLOSE", false});
  ASSERT_TRUE(device);
  sim->fault("HMD_STATUS", "close");
  auto status = device->status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().code == ErrorCode::ConnectionLost || status.error().code == ErrorCode::InternalError)
      << vesk::sdk::toString(status.error());
}

TEST_F(DeviceClientTest, SilentGlassesTimeOutTheRequestNotTheWait) {
  auto sim = glasses("SIMSILNT");
  auto client = std::make_shared<internal::DeviceClientImpl>();
  auto device = connect(*client, {sim->address(), "SIMSILNT", false});
  ASSERT_TRUE(device);
  sim->fault("HMD_STATUS", "silent");
  auto& controller = *client->controller();
  auto transport = controller.getTransport("SIMSILNT");
  ASSERT_TRUE(transport);
  auto start = std::chrono::steady_clock::now();
  auto reply = vesk::sdk::internal::wait(
      controller.sendRequestImpl(*transport, pelmora_proto::HMD_STATUS, std::string(), 1, 300ms), 0s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, ErrorCode::InternalError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(DeviceClientTest, SecondConnectionToTheSameSerialReplacesTheFirst) {
  auto sim = glasses("SIMTWICE");
  auto client = IDeviceClient::create();
  auto first = connect(*client, {sim->address(), "SIMTWICE", false});
  auto second = connect(*client, {sim->address(), "SIMTWICE", false});
  ASSERT_TRUE(first && second);
  auto active = client->activeConnections();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], second);
  // Requests name the connection id, so the older object reaches the new transport.
  EXPECT_TRUE(first->info());
  EXPECT_TRUE(second->info());
}

TEST_F(DeviceClientTest, DisconnectedDeviceFailsAtOnceWithConnectionNotFound) {
  auto sim = glasses("SIMGONE1");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMGONE1", false});
  ASSERT_TRUE(device);
  EXPECT_TRUE(client->isConnected(device));
  EXPECT_FALSE(client->isConnected(nullptr));
  client->disconnect(nullptr);
  client->disconnect(device);
  client->disconnect(device); // gone already: no error
  EXPECT_FALSE(client->isConnected(device));
  EXPECT_TRUE(client->activeConnections().empty());
  auto info = device->info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, ErrorCode::InternalError);
  EXPECT_EQ(info.error().message, "Connection not found");
  EXPECT_EQ(device->serial().value(), "SIMGONE1");
}

TEST_F(DeviceClientTest, DestroyedClientLeavesHeldDevicesWithConnectionNotFound) {
  auto sim = glasses("SIMGONE2");
  std::shared_ptr<IDevice> device;
  {
    auto client = IDeviceClient::create();
    device = connect(*client, {sim->address(), "SIMGONE2", false});
    ASSERT_TRUE(device);
  }
  auto status = device->status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Connection not found");
}

TEST_F(DeviceClientTest, DisconnectDuringARunningRequestDoesNotFreeItsTransport) {
  auto sim = glasses("SIMSHARE");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMSHARE", false});
  ASSERT_TRUE(device);
  sim->fault("HMD_STATUS", "delay:400", 1);
  std::thread disconnecter([&] {
    std::this_thread::sleep_for(150ms);
    client->disconnect(device);
  });
  auto status = device->status();
  disconnecter.join();
  // The request kept its transport: it ends with the force-closed socket's
  // error, or with the answer of the socket's own next attempt; either way
  // nothing was freed under it (the address sanitizer build watches that).
  if (!status) {
    EXPECT_TRUE(status.error().code == ErrorCode::ConnectionLost || status.error().code == ErrorCode::InternalError)
        << vesk::sdk::toString(status.error());
  }
  EXPECT_TRUE(client->activeConnections().empty());
  EXPECT_EQ(device->info().error().message, "Connection not found");
}

TEST_F(DeviceClientTest, RequestsRacingDisconnectsAndReconnectsEndCleanly) {
  auto sim = glasses("SIMSTRES");
  auto client = IDeviceClient::create();
  auto device = connect(*client, {sim->address(), "SIMSTRES", false});
  ASSERT_TRUE(device);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        auto status = device->status();
        if (status) {
          answered.fetch_add(1);
        } else {
          EXPECT_TRUE(status.error().code == ErrorCode::ConnectionLost ||
                      status.error().code == ErrorCode::InternalError)
              << vesk::sdk::toString(status.error());
        }
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < deadline) {
    client->disconnect(device);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client->connect({sim->address(), "SIMSTRES", false}));
    std::this_thread::sleep_for(80ms);
  }
  stop = true;
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_GT(answered.load(), 0);
}

TEST_F(DeviceClientTest, SerialsThatAreNotOnePathComponentAreRefusedBeforeAnyFileUse) {
  const char* serials[] = {"../escape", "a/b", "..", "a\\b", "bad\nline"};
  for (const char* serial : serials) {
    SCOPED_TRACE(serial);
    // The glasses report the serial; the client learns it over the plain port.
    SimulatedGlasses sim(tlsOptions(serial));
    auto client = IDeviceClient::create();
    auto device = client->connect({sim.address(), "", false});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code, ErrorCode::BadArgument);
    EXPECT_EQ(device.error().message, "Invalid device serial: not a single path component");
    EXPECT_TRUE(client->activeConnections().empty());
    for (const auto& r : sim.requests()) {
      EXPECT_FALSE(r.tls);
    }
  }
  // Nothing was made outside the certificate directory.
  auto base = vesk::sdk::internal::IOUtils::localDataPath();
  EXPECT_FALSE(std::filesystem::exists(base / "escape"));
  EXPECT_FALSE(std::filesystem::exists(base.parent_path() / "escape"));
}

TEST_F(DeviceClientTest, SessionStopIsConfirmedByTheGlasses) {
  auto sim = glasses("SIMSESS1");
  auto client = std::make_shared<internal::DeviceClientImpl>();
  auto device = connect(*client, {sim->address(), "SIMSESS1", false});
  ASSERT_TRUE(device);
  auto* impl = dynamic_cast<internal::DeviceImpl*>(device.get());
  ASSERT_NE(impl, nullptr);

  pelmora_proto::StartSessionRequest start;
  start.mutable_recording()->mutable_metadata();
  start.set_source(pelmora_proto::SDK);
  auto started = vesk::sdk::internal::wait(impl->co_requestStartSession("SIMSESS1", start).semi(), 20s);
  ASSERT_TRUE(started) << started.error().message;
  auto state = vesk::sdk::internal::wait(impl->requestRecordingState("SIMSESS1", 3), 20s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session_state(), pelmora_proto::SESSION_STATE_STARTED_BY_REQUEST);

  auto stopped = vesk::sdk::internal::wait(impl->requestStopSession("SIMSESS1"), 20s);
  ASSERT_TRUE(stopped) << stopped.error().message;
  state = vesk::sdk::internal::wait(impl->requestRecordingState("SIMSESS1", 3), 20s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session_state(), pelmora_proto::SESSION_STATE_STOPPED_BY_REQUEST);

  // A device error on the stop comes back unchanged, without reconnecting.
  sim->fault("STOP_SESSION", "fail-details:815::not streaming", 1);
  stopped = vesk::sdk::internal::wait(impl->requestStopSession("SIMSESS1"), 20s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::FailedToStopStreaming);
  EXPECT_EQ(stopped.error().message, "not streaming");
  EXPECT_EQ(client->activeConnections().size(), 1u);

  // The stop is sent once: a request sent with a single attempt.
  int stops = 0;
  for (const auto& r : sim->requests()) {
    stops += r.method == "STOP_SESSION" ? 1 : 0;
  }
  EXPECT_EQ(stops, 2);
}

// Glasses behind the fake ADB server: the glasses listen on free ports of
// 127.0.0.1 and the server's forwards relay the device ports there.
class AdbRoadTest : public DeviceClientTest {
 protected:
  void SetUp() override {
    EXPECT_TRUE(TlsClientCertHelper::generateClientCert("SIMUSB01"));
    auto options = tlsOptions("SIMUSB01");
    options.clientCas = {TlsClientCertHelper::getClientCertPath("SIMUSB01").string() +
                         TlsClientCertHelper::kClientCert};
    options.address = "127.0.0.1";
    options.plainPort = 0;
    options.tlsPort = 0;
    sim_ = std::make_unique<SimulatedGlasses>(options);
    adb_ = std::make_unique<vesk::testing::FakeAdbServer>(
        R"({"devices": {"SIMUSB01": {"state": "device", "targets": {"52743": )" + std::to_string(sim_->tlsPort()) +
        ", \"52742\": " + std::to_string(sim_->plainPort()) + "}}}}");
    env_ = std::make_unique<vesk::testing::AdbServerPort>(adb_->port());
    client_ = std::make_shared<internal::DeviceClientImpl>();
    DeviceClientConfig config;
    config.adb_path = "/bin/true"; // the fake server needs no starting
    client_->setDeviceClientConfig(config);
  }

  std::vector<std::string> adbRequestsFor(const std::string& serial) {
    std::vector<std::string> out;
    for (const auto& r : adb_->requests()) {
      if (r.rfind("host-serial:" + serial + ":", 0) == 0) {
        out.push_back(r.substr(13 + serial.size()));
      }
    }
    return out;
  }

  std::unique_ptr<SimulatedGlasses> sim_;
  std::unique_ptr<vesk::testing::FakeAdbServer> adb_;
  std::unique_ptr<vesk::testing::AdbServerPort> env_;
  std::shared_ptr<internal::DeviceClientImpl> client_;
};

TEST_F(AdbRoadTest, ConnectBySerialGoesThroughAFreshForward) {
  auto device = connect(*client_, {"", "SIMUSB01", false});
  ASSERT_TRUE(device);
  auto info = device->info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->serial, "SIMUSB01");
  EXPECT_TRUE(device->status());
  EXPECT_TRUE(sim_->requests().front().tls);
  // Every earlier forward of the glasses goes before the new one is made.
  auto requests = adbRequestsFor("SIMUSB01");
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "get-state");
  EXPECT_EQ(requests[1], "killforward-all");
  EXPECT_EQ(requests[2], "forward:tcp:0;tcp:52743");

  auto cleaned = vesk::sdk::internal::wait(client_->co_disconnectAndCleanup("SIMUSB01").semi(), 20s);
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(client_->activeConnections().empty());
  EXPECT_EQ(adbRequestsFor("SIMUSB01").back(), "killforward-all");
}

TEST_F(AdbRoadTest, UnknownSerialFailsWithTheAdbError) {
  auto device = client_->connect({"", "NOSUCH01", false});
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().code, ErrorCode::Adb);
  EXPECT_NE(device.error().message.find("NOSUCH01"), std::string::npos) << device.error().message;
  // No forward was touched for it.
  for (const auto& r : adbRequestsFor("NOSUCH01")) {
    EXPECT_EQ(r, "get-state");
  }
}

TEST_F(AdbRoadTest, BrokenUsbStopReconnectsAndAsksTheGlassesForTheState) {
  auto device = connect(*client_, {"", "SIMUSB01", false});
  ASSERT_TRUE(device);
  auto* impl = dynamic_cast<internal::DeviceImpl*>(device.get());
  ASSERT_NE(impl, nullptr);
  // The kept streaming configuration tells the stop that it streams over USB.
  HttpStreamingConfig usb;
  usb.streaming_interface = pelmora_proto::USB_NCM;
  impl->setHttpStreamingConfig(usb);
  struct Case {
    const char* name;
    const char* stateBefore; // the glasses' session state when the link breaks
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"stopped", "5", true, ""},
      // The message keeps its trailing blank.
      {"still running", "1", false, "Failed to stop session. Current state: 1 "},
      {"never started", "0", false, "Failed to stop session. Current state: 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->set("session_state", c.stateBefore);
    sim_->fault("STOP_SESSION", "close", 1);
    auto stopped = vesk::sdk::internal::wait(impl->requestStopSession("SIMUSB01"), 20s);
    EXPECT_EQ(stopped.has_value(), c.ok);
    if (!stopped) {
      EXPECT_EQ(stopped.error().code, ErrorCode::InternalError);
      EXPECT_EQ(stopped.error().message, c.message);
    }
    // The old object reaches the re-made connection.
    EXPECT_TRUE(device->status());
  }
}

TEST_F(AdbRoadTest, UsbStreamingStartIsSentOnceAndALostReplyMeansReconnect) {
  auto device = connect(*client_, {"", "SIMUSB01", false});
  ASSERT_TRUE(device);
  auto* impl = dynamic_cast<internal::DeviceImpl*>(device.get());
  ASSERT_NE(impl, nullptr);
  struct Case {
    const char* name;
    pelmora_proto::StreamingInterface interface;
    bool streaming; // an HTTP streaming configuration, else a recording one
    bool ok;
    int starts; // START_SESSION requests the glasses saw
  };
  const Case cases[] = {
      // One attempt; once the link is back the glasses' state confirms the start.
      {"usb streaming", pelmora_proto::USB_NCM, true, true, 1},
      // Three attempts: the socket's second one is answered.
      {"wifi streaming", pelmora_proto::WIFI_STA, true, true, 2},
      // A recording alone never counts as USB streaming.
      {"usb recording", pelmora_proto::USB_RNDIS, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = sim_->requests().size();
    pelmora_proto::StartSessionRequest start;
    start.set_source(pelmora_proto::SDK);
    start.set_streaming_interface(c.interface);
    if (c.streaming) {
      start.mutable_http_streaming()->set_profile_name("profile9");
    } else {
      start.mutable_recording()->mutable_metadata();
    }
    // The glasses took the start before the link broke.
    sim_->set("session_state", "1");
    sim_->fault("START_SESSION", "close", 1);
    auto started = vesk::sdk::internal::wait(impl->co_requestStartSession("SIMUSB01", start).semi(), 20s);
    EXPECT_EQ(started.has_value(), c.ok) << (started ? "" : started.error().message);
    auto requests = sim_->requests();
    int starts = 0;
    for (auto i = before; i < requests.size(); ++i) {
      starts += requests[i].method == "START_SESSION" ? 1 : 0;
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST_F(DeviceClientTest, EmptyTargetWithNothingInReachFailsWithNoDevicesFound) {
  // The browse multicasts: only inside a namespace of the test's own.
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto client = IDeviceClient::create();
    auto start = std::chrono::steady_clock::now();
    auto device = client->connect({});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code, ErrorCode(-4));
    EXPECT_EQ(device.error().message, "No devices found. Check USB connection and USB networking.");
    // Six more attempts, 500 ms apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  });
}

TEST_F(DeviceClientTest, BleRoadNeedsAFactoryAndASerial) {
  struct Case {
    const char* name;
    DeviceTarget target;
    bool controllerFactory;
    bool globalFactory;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no factory", {"", "SER", true}, false, false, ErrorCode::OperationNotAllowed,
       "BLE transport is not supported in this build/configuration"},
      {"address but no serial", {"127.0.0.1", "", true}, false, true, ErrorCode::OperationNotAllowed,
       "BLE connect requires a device serial"},
      {"global factory", {"", "SER", true}, false, true, ErrorCode::AuthenticationFailure, "global"},
      {"own factory wins", {"", "SER", true}, true, true, ErrorCode::BadArgument, "own"},
      {"own factory cleared", {"", "SER", true}, false, true, ErrorCode::AuthenticationFailure, "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::setGlobalBleTransportFactory(
        c.globalFactory ? BleTransportFactory([](const std::string&, bool secondary) {
          EXPECT_TRUE(secondary);
          return tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>(
              tl::unexpected(DeviceControlTransport::Error{ErrorCode::AuthenticationFailure, "global"}));
        })
                        : BleTransportFactory());
    auto client = std::make_shared<internal::DeviceClientImpl>();
    client->controller()->setBleTransportFactory([](const std::string&, bool) {
      return tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>(
          tl::unexpected(DeviceControlTransport::Error{ErrorCode::BadArgument, "own"}));
    });
    if (!c.controllerFactory) {
      client->controller()->setBleTransportFactory({}); // back to the process-wide one
    }
    auto device = client->connect(c.target);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code, c.code);
    EXPECT_EQ(device.error().message, c.message);
  }
  internal::setGlobalBleTransportFactory({});
}

// A transport as a factory would hand one out, carried here over the
// simulated glasses' TLS port: by default it reports kind Ble, keeps the
// disconnect handler and has no local address of its own.
class FactoryTransport final : public DeviceControlTransport {
 public:
  FactoryTransport(std::unique_ptr<TcpControlTransport> tcp, std::shared_ptr<std::function<void()>> handler,
                   ControlTransportKind kind = ControlTransportKind::Ble, boost::asio::ip::address local = {})
      : tcp_(std::move(tcp)), handler_(std::move(handler)), kind_(kind), local_(local) {}
  const std::string& serialNumber() const override { return tcp_->serialNumber(); }
  zelko::SemiFuture<tl::expected<void, Error>> connect() override { return tcp_->connect(); }
  bool connected() const override { return tcp_->connected(); }
  void disconnect() override { tcp_->disconnect(); }
  void forceClose() override { tcp_->forceClose(); }
  ControlTransportKind kind() const override { return kind_; }
  void setDisconnectHandler(const std::function<void()>& handler) override { *handler_ = handler; }
  boost::asio::ip::address localAddress() const override { return local_; }
  zelko::SemiFuture<tl::expected<std::vector<char>, Error>> request(std::vector<char>&& bytes, int attempts,
                                                                    std::chrono::milliseconds timeout) override {
    return tcp_->request(std::move(bytes), attempts, timeout);
  }

 private:
  std::unique_ptr<TcpControlTransport> tcp_;
  std::shared_ptr<std::function<void()>> handler_;
  ControlTransportKind kind_;
  boost::asio::ip::address local_;
};

TEST_F(DeviceClientTest, BleTransportFromTheFactoryIsRegisteredAndItsLinkLossDropsTheConnection) {
  auto sim = glasses("SIMBLE01");
  auto handler = std::make_shared<std::function<void()>>();
  auto client = std::make_shared<internal::DeviceClientImpl>();
  client->controller()->setBleTransportFactory([address = sim->address(), handler](const std::string& serial,
                                                                                   bool secondary) {
    EXPECT_TRUE(secondary);
    using Made = tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>;
    auto socket = vesk::sdk::internal::DeviceClientSocket::create(serial, address, "52743", true, true);
    if (!socket) {
      return Made(tl::unexpected(socket.error()));
    }
    auto tcp = std::make_unique<TcpControlTransport>(std::move(*socket), ControlTransportKind::Network);
    return Made(std::make_unique<FactoryTransport>(std::move(tcp), handler));
  });
  auto device = connect(*client, {"", "SIMBLE01", true});
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->info());
  ASSERT_TRUE(*handler);
  EXPECT_EQ(client->controller()->getTransport("SIMBLE01").value()->localAddress(), boost::asio::ip::address());

  (*handler)(); // the BLE link went away
  EXPECT_TRUE(client->activeConnections().empty());
  EXPECT_EQ(device->info().error().message, "Connection not found");
  // A handler that outlives its controller does nothing.
  client.reset();
  (*handler)();
}

TEST_F(DeviceClientTest, BleScanWithoutScannerOrAdapterIsNotAllowed) {
  auto client = IDeviceClient::create();
  internal::setGlobalBleSerialScanner({});
  auto start = std::chrono::steady_clock::now();
  auto none = client->scanBleDevices(5s, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "BLE scanning is not supported in this build/configuration");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  internal::setGlobalBleSerialScanner([](std::chrono::milliseconds, const std::vector<std::string>&) {
    return std::optional<std::vector<std::string>>();
  });
  auto off = client->scanBleDevices(10ms, {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, ErrorCode::OperationNotAllowed);
  EXPECT_EQ(off.error().message,
            "Bluetooth is unavailable on this host (adapter missing, Bluetooth off, or permission denied)");

  internal::setGlobalBleSerialScanner([](std::chrono::milliseconds, const std::vector<std::string>& filter) {
    return std::optional<std::vector<std::string>>(filter);
  });
  auto seen = client->scanBleDevices(10ms, {"B", "A"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"B", "A"}));
  internal::setGlobalBleSerialScanner({});
}

TEST_F(DeviceClientTest, AConnectWhoseInterfaceWentAwayIsRefusedAndTheReplacedConnectionStaysGone) {
  // The interface monitor reads the host's addresses: only in a namespace of the test's own.
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    auto sim = glasses("SIMGONE1");
    auto client = std::make_shared<internal::DeviceClientImpl>();
    DeviceClientConfig config;
    config.use_tls_v2 = true;
    config.enable_device_monitoring = true;
    client->setDeviceClientConfig(config);
    auto first = connect(*client, {sim->address(), "SIMGONE1", false});
    ASSERT_TRUE(first);

    // The new connection's local end is an address this host no longer has.
    auto handler = std::make_shared<std::function<void()>>();
    client->controller()->setBleTransportFactory([address = sim->address(), handler](const std::string& serial,
                                                                                     bool) {
      using Made = tl::expected<std::unique_ptr<DeviceControlTransport>, DeviceControlTransport::Error>;
      auto socket = vesk::sdk::internal::DeviceClientSocket::create(serial, address, "52743", true, true);
      if (!socket) {
        return Made(tl::unexpected(socket.error()));
      }
      auto tcp = std::make_unique<TcpControlTransport>(std::move(*socket), ControlTransportKind::Network);
      return Made(std::make_unique<FactoryTransport>(std::move(tcp), handler, ControlTransportKind::Usb,
                                                     boost::asio::ip::make_address("10.77.0.99")));
    });
    dovu::logging::testing::CaptureSink::instance().begin();
    auto refused = client->connect({"", "SIMGONE1", true});
    dovu::logging::testing::CaptureSink::instance().end();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ConnectionLost);
    EXPECT_EQ(refused.error().message, "USB interface disappeared during connection");
    auto messages = dovu::logging::testing::CaptureSink::instance().messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Interface disappeared during connect for SIMGONE1"),
              messages.end());
    EXPECT_TRUE(client->activeConnections().empty());
    auto old = first->info();
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, "Connection not found");
  });
}

TEST_F(DeviceClientTest, UsbDevicesComeSortedBySerialThenModelOrWithAdbsError) {
  vesk::testing::FakeAdbServer adb(
      R"({"devices_l": "B0 device usb:1-1 product:p model:Vesk device:d transport_id:1\n)"
      R"(A1 device usb:1-2 product:p model:Vesk_Gen_2 device:d transport_id:2\n)"
      R"(A1 device usb:1-3 product:p model:Pelmora device:d transport_id:3\n"})");
  vesk::testing::AdbServerPort env(adb.port());
  auto client = IDeviceClient::create();
  DeviceClientConfig config;
  config.use_tls_v2 = true;
  config.adb_path = "/bin/true"; // the fake server needs no starting
  client->setDeviceClientConfig(config);
  auto listed = client->usbDevices();
  ASSERT_TRUE(listed) << listed.error().message;
  using Pairs = std::vector<std::tuple<std::string, std::string>>;
  EXPECT_EQ(*listed, (Pairs{{"A1", "Pelmora"}, {"A1", "Vesk_Gen_2"}, {"B0", "Vesk"}}));

  adb.setScenario(R"({"fail": {"host:devices-l": "adb went away"}})");
  auto failed = client->usbDevices();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("adb went away"), std::string::npos) << failed.error().message;
}

TEST_F(DeviceClientTest, BleDevicesAreTheSerialsWithAStoredSecret) {
  using internal::BleClientCredential;
  auto client = IDeviceClient::create();
  auto empty = client->bleDevices();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* serial : {"BLELIST2", "BLELIST1"}) {
    auto dir = BleClientCredential::getClientCredentialPath(serial);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(BleClientCredential::getOrCreateSecret(*dir));
  }
  // A directory without a secret is no pairing.
  auto idOnly = BleClientCredential::getClientCredentialPath("BLELIST3");
  ASSERT_TRUE(idOnly);
  ASSERT_TRUE(BleClientCredential::saveClientId(*idOnly, "12345678-1234-1234-1234-123456789abc"));
  auto listed = client->bleDevices();
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"BLELIST1", "BLELIST2"}));
  for (const char* serial : {"BLELIST1", "BLELIST2", "BLELIST3"}) {
    BleClientCredential::removeLocalClientCredentials(serial);
  }
}

} // namespace
} // namespace pelmora::sdk
