// The ADB controller against the fake ADB server (glasses this machine does
// not have) and Debian's adb server: listings with mode and lock state,
// properties, addresses, forwards, waiting, every failure reply, and caller
// text that must never reach the wire.
#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbController.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbShell.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>

#include <libraries/logging/Level.h>
#include <testing/adb/FakeAdbServer.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>
#include <zelko/coro/Task.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>

#include <vesk.pb.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::DeviceMode;
using vesk::sdk::ErrorCode;
using vesk::sdk::Result;
using vesk::testing::AdbServerPort;
using vesk::testing::FakeAdbServer;
using vesk::testing::RealAdbServer;
using dovu::logging::testing::CaptureSink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename T>
T run(zelko::coro::Task<T>&& task) {
  return zelko::coro::blockingWait(std::move(task).scheduleOn(Executor::instance().get()));
}

std::unique_ptr<AdbController> makeController() {
  // The fake server needs no starting: any command that succeeds will do.
  auto controller = run(AdbController::create("/bin/true"));
  if (!controller) {
    throw std::runtime_error(controller.error().message);
  }
  return std::move(*controller);
}

template <typename T>
void expectError(const Result<T>& result, ErrorCode code, const std::string& message, const std::string& what) {
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().code, code) << what;
  EXPECT_EQ(result.error().message, message) << what;
}

const std::string kPermissionMessage =
    std::string("Insufficient permissions to access the device over adb. Please follow the troubleshooting steps at ") +
    AdbController::kTroubleshootingUrl + " to enable access to the device.";

class Controller : public ::testing::Test {
 protected:
  FakeAdbServer server_;
  AdbServerPort env_{server_.port()};
  std::unique_ptr<AdbController> adb_ = makeController();
};

// Lines that do not fit (an emulator, an unauthorized device without a
// model, a model word at the line's end, a cut-off last line) are skipped
// and the lines after them still read; each listed device gets its mode and
// lock state, and one that cannot answer keeps the defaults.
TEST_F(Controller, ListsGlassesWithModeAndLockState) {
  server_.setScenario(R"({
    "devices_l": "emulator-5554 device product:sdk model:sdk_phone device:emu transport_id:9\n)"
                  R"(UNAUTH1 unauthorized usb:1-4 transport_id:5\n)"
                  R"(G1AAA device usb:1-1 product:p model:Vesk device:d transport_id:1\n)"
                  R"(PHONE1 device usb:1-5 product:p model:Pixel device:d transport_id:6\n)"
                  R"(LOWER1 device usb:1-6 product:p model:vesk device:d transport_id:7\n)"
                  R"(ENDS1 device usb:1-7 product:p model:Vesk\n)"
                  R"(G2BBB offline usb:1-2 product:p model:Pelmora device:d transport_id:2\n)"
                  R"(G3CCC recovery usb:1-3 product:p model:Vesk_Gen_2 device:d transport_id:3\n)"
                  R"(G4DDD device usb:1-8 product:p model:Vesk device:d transport_id:8",
    "devices": {
      "G1AAA": {"props": {"ro.boot.partnermode": "0", "ro.boot.devicemode": "prototype", "ro.boot.flash.locked": "0"}},
      "G3CCC": {"props": {"ro.boot.partnermode": "1", "ro.boot.flash.locked": "1"}}
    }})");
  CaptureSink::instance().begin();
  auto devices = run(adb_->co_devices());
  CaptureSink::instance().end();
  ASSERT_TRUE(devices) << devices.error().message;
  struct Expected {
    std::string serial;
    std::string model;
    AdbDeviceState state;
    DeviceMode mode;
    bool locked;
  };
  const std::vector<Expected> expected = {
      {"G1AAA", "Vesk", AdbDeviceState::Device, DeviceMode::Prototype, false},
      {"G2BBB", "Pelmora", AdbDeviceState::Offline, DeviceMode::Research, true},
      {"G3CCC", "Vesk_Gen_2", AdbDeviceState::Unsupported, DeviceMode::Partner, true},
  };
  ASSERT_EQ(devices->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const AdbDevice& d = (*devices)[i];
    EXPECT_EQ(d.serial, expected[i].serial);
    EXPECT_EQ(d.model, expected[i].model) << d.serial;
    EXPECT_EQ(d.state, expected[i].state) << d.serial;
    EXPECT_EQ(d.mode, expected[i].mode) << d.serial;
    EXPECT_EQ(d.locked, expected[i].locked) << d.serial;
  }
  bool warned = false;
  for (const auto& line : CaptureSink::instance().lines()) {
    warned |= line.channel == "VeskSdk:AdbController" && line.message == "Unsupported device state: recovery" &&
              line.level == static_cast<int>(dovu::logging::Level::Warning);
  }
  EXPECT_TRUE(warned);
  // A partner-mode device settles its mode without the second property:
  // G3CCC is asked last, and only for its partner mode and its lock.
  std::vector<std::string> requests = server_.requests();
  auto g3 = std::find(requests.begin(), requests.end(), "host:transport:G3CCC");
  ASSERT_NE(g3, requests.end());
  EXPECT_EQ(std::vector<std::string>(g3, requests.end()),
            (std::vector<std::string>{"host:transport:G3CCC", "shell:getprop ro.boot.partnermode",
                                      "host:transport:G3CCC", "shell:getprop ro.boot.flash.locked"}));
}

TEST_F(Controller, EmptyListingReadsNoProperties) {
  auto devices = run(adb_->co_devices());
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"host:devices-l"});
}

TEST_F(Controller, ModeAndLockFromProperties) {
  struct Case {
    std::string partnerMode;
    std::string deviceMode;
    std::string flashLocked;
    DeviceMode mode;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"1", "prototype", "1", DeviceMode::Partner, true},
      {"x1x", "", "01", DeviceMode::Partner, true},
      {"0", "prototype", "0", DeviceMode::Prototype, false},
      {"", "partner", "", DeviceMode::Partner, false},
      {"0", "prototype\\r", "0", DeviceMode::Research, false},
      {"0", "Prototype", "0", DeviceMode::Research, false},
      {"0", "", "2", DeviceMode::Research, false},
  };
  for (const Case& c : cases) {
    server_.setScenario(fmt::format(
        R"({{"devices": {{"G1": {{"props": {{"ro.boot.partnermode": "{}", "ro.boot.devicemode": "{}",
            "ro.boot.flash.locked": "{}"}}}}}}}})",
        c.partnerMode, c.deviceMode, c.flashLocked));
    auto mode = run(adb_->co_getDeviceMode("G1"));
    auto locked = run(adb_->co_isLocked("G1"));
    ASSERT_TRUE(mode && locked) << c.partnerMode << "/" << c.deviceMode;
    EXPECT_EQ(*mode, c.mode) << c.partnerMode << "/" << c.deviceMode;
    EXPECT_EQ(*locked, c.locked) << c.flashLocked;
  }
}

TEST_F(Controller, PropertiesShellAndState) {
  server_.setScenario(R"({"devices": {"G1": {"state": "device", "product": "gen1",
      "props": {"ro.product.model": "Vesk", "two": "a\n", "ro.boot.adb.rootable": "1", "service.adb.root": "1"},
      "shell": {"echo hi": "hi\n"}}}})");
  auto model = run(adb_->co_getModelName("G1"));
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "Vesk");
  auto two = run(adb_->co_getProperty("G1", "two")); // only one line feed goes
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "a\n");
  auto missing = run(adb_->co_getProperty("G1", "not.set"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  auto root = run(adb_->co_isRootEnabled("G1"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  auto shell = run(adb_->co_shellCommand("G1", "echo hi"));
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, "hi\n");
  auto state = run(adb_->co_getState("G1"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "device");
  auto product = run(adb_->co_getProduct("G1"));
  ASSERT_TRUE(product);
  EXPECT_EQ(*product, "gen1");
  auto version = run(adb_->co_version());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "0029");
}

TEST_F(Controller, StreamingAddress) {
  struct Case {
    vesk_proto::StreamingInterface interface;
    std::string output; // of the device's ip tool, keyed by the interface asked for
    std::string asked;
    bool ok;
    ErrorCode code;
    std::string text;
  };
  const std::string parseError = "Error parsing response from IP command";
  const std::vector<Case> cases = {
      {vesk_proto::USB_NCM, "usb0             UP             192.168.42.129/24 10.1.2.3/8 \n", "usb0", true, {},
       "192.168.42.129"},
      {vesk_proto::USB_RNDIS, "rndis0 UP 10.0.0.7/30\n", "rndis0", true, {}, "10.0.0.7"},
      {vesk_proto::USB_RNDIS, "rndis0 DOWN 10.0.0.7/30\n", "rndis0", false, ErrorCode::Adb,
       "Cannot obtain IP address of the device"},
      {vesk_proto::USB_NCM, "usb0 UNKNOWN 10.0.0.7/30\n", "usb0", false, ErrorCode::Adb,
       "Cannot obtain IP address of the device"},
      {vesk_proto::USB_NCM, "usb0 DOWN \n", "usb0", false, ErrorCode::InternalError, parseError},
      {vesk_proto::USB_NCM, "", "usb0", false, ErrorCode::InternalError, parseError},
      {vesk_proto::USB_NCM, "usb0 UP 999.1.2.3/24\n", "usb0", false, ErrorCode::InternalError, parseError},
      {vesk_proto::WIFI_STA, "", "UNKNOWN", false, ErrorCode::InternalError, parseError},
      {static_cast<vesk_proto::StreamingInterface>(77), "", "UNKNOWN", false, ErrorCode::InternalError, parseError},
  };
  for (const Case& c : cases) {
    std::string ip = c.output.empty() ? "{}" : fmt::format(R"({{"{}": "{}"}})", c.asked, c.output);
    for (std::size_t at = ip.find('\n'); at != std::string::npos; at = ip.find('\n')) {
      ip.replace(at, 1, "\\n");
    }
    server_.setScenario(R"({"devices": {"G1": {"ip": )" + ip + "}}}");
    server_.clearRequests();
    auto address = run(adb_->co_getStreamingIpAddress("G1", c.interface));
    EXPECT_EQ(server_.requests().back(), "shell:ip -f inet -br address show dev " + c.asked);
    if (c.ok) {
      ASSERT_TRUE(address) << c.output << ": " << address.error().message;
      EXPECT_EQ(*address, c.text);
    } else {
      expectError(address, c.code, c.text, c.output);
    }
  }
}

// Stands in for the glasses' control port behind a forward: greets the
// first connection and closes.
class Greeter {
 public:
  Greeter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("greeter cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) {
        (void)::write(client, "hello", 5);
        ::close(client);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string readAllFrom(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST_F(Controller, ForwardsAndClearsPorts) {
  Greeter glasses;
  server_.setScenario(fmt::format(R"({{"devices": {{"G1": {{"targets": {{"52743": {}}}}}, "G2": {{}}}}}})",
                                  glasses.port()));
  auto port = run(adb_->co_forwardTcpPort("G1", 0, 52743));
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_GT(std::stoi(*port), 0);
  // The forward is real: the local port reaches the device's port.
  EXPECT_EQ(readAllFrom(std::stoi(*port)), "hello");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"host-serial:G1:forward:tcp:0;tcp:52743",
                                                          "host-serial:G1:list-forward"}));

  // A second forward makes the listing ambiguous.
  expectError(run(adb_->co_forwardTcpPort("G2", 0, 52742)), ErrorCode::Adb,
              "Unexpected response from adb list-forward", "two forwards");
  ASSERT_TRUE(run(adb_->co_clearForwardingPorts("G2")));
  ASSERT_TRUE(run(adb_->co_clearForwardingPorts("G1")));
  auto again = run(adb_->co_forwardTcpPort("G1", 0, 52742));
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(run(adb_->co_clearForwardingPorts("G1")));

  expectError(run(adb_->co_forwardTcpPort("NOPE", 0, 52743)), ErrorCode::Adb, "device 'NOPE' not found", "unknown");
  for (auto [local, remote] : std::vector<std::pair<int, int>>{{-1, 52743}, {65536, 1}, {0, 0}, {0, 65536}}) {
    expectError(run(adb_->co_forwardTcpPort("G1", local, remote)), ErrorCode::Adb,
                fmt::format("Invalid port forward tcp:{} to tcp:{}", local, remote), "ports");
  }
}

// Every failure and malformed reply arrives as the ADB error, with the
// server's text where it sent one.
TEST_F(Controller, FailuresAndMalformedRepliesAreAdbErrors) {
  server_.setScenario(R"({
    "devices": {"G1": {}},
    "fail": {"host:version": "no version for you", "host:devices-l": "listing failed",
             "host-serial:G1:killforward-all": "cannot kill", "shell:getprop ro.product.model": "shell refused"},
    "raw": {"host-serial:G1:get-state": "OKAYzzzz", "host-serial:G1:get-product": "HUH?",
            "host-serial:G1:list-forward": "OKAY0008G1 tcp:1"}
  })");
  expectError(run(adb_->co_version()), ErrorCode::Adb, "no version for you", "version");
  expectError(run(adb_->co_devices()), ErrorCode::Adb, "listing failed", "devices");
  expectError(run(adb_->co_clearForwardingPorts("G1")), ErrorCode::Adb, "cannot kill", "killforward");
  expectError(run(adb_->co_getModelName("G1")), ErrorCode::Adb, "shell refused", "getprop");
  expectError(run(adb_->co_getState("G1")), ErrorCode::Adb, "Malformed length in ADB reply: \"zzzz\"", "state");
  expectError(run(adb_->co_getProduct("G1")), ErrorCode::Adb, "Unexpected response from ADB server", "product");
  expectError(run(adb_->co_forwardTcpPort("G1", 0, 5)), ErrorCode::Adb, "Unexpected response from adb list-forward",
              "listing");
  expectError(run(adb_->co_getState("G9")), ErrorCode::Adb, "device 'G9' not found", "unknown serial");
}

TEST_F(Controller, NoPermissionsFailsTheWholeListing) {
  server_.setScenario(R"({"devices_l":
      "G1AAA device usb:1-1 product:p model:Vesk device:d transport_id:1\nG2BBB no permissions (missing udev rules?); see [x] usb:1-2 transport_id:2\n",
      "track": ["G1AAA\tdevice\nG2BBB\tno permissions (missing udev rules?)\n"]})");
  expectError(run(adb_->co_devices()), ErrorCode::Adb, kPermissionMessage, "devices");
  expectError(run(adb_->co_waitForDevices("G1AAA", 5s)), ErrorCode::Adb, kPermissionMessage, "wait");
}

// Caller text that could end a word of a request and start one of its own
// is refused before anything is sent.
TEST_F(Controller, BadSerialsAndNamesNeverReachTheWire) {
  server_.setScenario(R"({"devices": {"G1": {}}})");
  const std::vector<std::string> serials = {
      "",      "a;b",      "a:b", "a b", "a\tb",       std::string("a\0b", 3), "a\nb", "G1\r",
      "G1;reboot", "host:version", "G1 ", "\x7f", "G1:get-state"};
  const std::string expectedPrefix = "Invalid serial number \"";
  for (const std::string& serial : serials) {
    std::vector<std::pair<std::string, Result<std::string>>> results;
    auto keep = [&](const char* name, auto result) {
      results.emplace_back(name, result ? Result<std::string>("value") : tl::unexpected(result.error()));
    };
    keep("getState", run(adb_->co_getState(serial)));
    keep("getProduct", run(adb_->co_getProduct(serial)));
    keep("clear", run(adb_->co_clearForwardingPorts(serial)));
    keep("forward", run(adb_->co_forwardTcpPort(serial, 0, 52743)));
    keep("shell", run(adb_->co_shellCommand(serial, "id")));
    keep("getprop", run(adb_->co_getProperty(serial, "ro.product.model")));
    keep("mode", run(adb_->co_getDeviceMode(serial)));
    keep("locked", run(adb_->co_isLocked(serial)));
    keep("ip", run(adb_->co_getStreamingIpAddress(serial, vesk_proto::USB_NCM)));
    keep("wait", run(adb_->co_waitForDevices(serial, 1s)));
    for (const auto& [name, result] : results) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().code, ErrorCode::Adb) << name;
      EXPECT_EQ(result.error().message.rfind(expectedPrefix, 0), 0u) << name << ": " << result.error().message;
    }
  }
  for (const std::string& name :
       std::vector<std::string>{"ro.x;reboot", "ro x", "ro.x\n", std::string("ro\0x", 4), "", "a:b"}) {
    auto result = run(adb_->co_getProperty("G1", name));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("Invalid property name \"", 0), 0u) << result.error().message;
  }
  for (const std::string& command : {std::string(), std::string("id\0; reboot", 11)}) {
    auto result = run(adb_->co_shellCommand("G1", command));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("Invalid shell command \"", 0), 0u) << result.error().message;
  }
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().front();
}

TEST_F(Controller, WaitsForADeviceToComeOnline) {
  struct Case {
    std::string scenario;
    std::string serial;
    bool ok;
    std::chrono::milliseconds atLeast;
  };
  const std::vector<Case> cases = {
      {R"({"track": ["G1\tdevice\n"]})", "G1", true, 0ms},
      // An emulator's line does not hide the device after it.
      {R"({"track": ["emulator-5554\tdevice\nG1\tdevice\n"]})", "G1", true, 0ms},
      {R"({"track": ["G1\toffline\n", {"delay_ms": 300, "payload": "G2\tdevice\nG1\tdevice\n"}]})", "G1", true, 250ms},
      {R"({"track": ["", {"delay_ms": 100, "payload": "G1\tunauthorized\n"},
                      {"delay_ms": 100, "payload": "G1\tdevice\n"}]})", "G1", true, 150ms},
      {R"({"track": ["G1\toffline\n"]})", "G1", false, 400ms},
      {R"({"track": ["G10\tdevice\nXG1\tdevice\n"]})", "G1", false, 400ms},
  };
  for (const Case& c : cases) {
    server_.setScenario(c.scenario);
    auto started = Clock::now();
    auto result = run(adb_->co_waitForDevices(c.serial, 500ms));
    auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, c.atLeast) << c.scenario;
    if (c.ok) {
      EXPECT_TRUE(result) << c.scenario << ": " << result.error().message;
    } else {
      expectError(result, ErrorCode::TimedOut, "Device G1 did not come online within 500 ms", c.scenario);
      EXPECT_LT(elapsed, 3s);
    }
  }
  // The controller answers again afterwards.
  server_.setScenario("{}");
  EXPECT_TRUE(run(adb_->co_version()));
}

TEST_F(Controller, WaitForDevicesCanBeCancelled) {
  server_.setScenario(R"({"track": ["G1\toffline\n"]})");
  auto started = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return run(adb_->co_waitForDevices("G1", 60s)); });
  std::this_thread::sleep_for(300ms);
  adb_->cancelWaitForDevices();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  expectError(waiting.get(), ErrorCode::Adb, "Waiting for the ADB server was cancelled", "cancelled");
  EXPECT_LT(Clock::now() - started, 10s);
  // The default wait goes through the same path.
  auto again = std::async(std::launch::async, [&] { return run(adb_->co_waitForDevices("G1")); });
  std::this_thread::sleep_for(300ms);
  adb_->cancelWaitForDevices();
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(again.get());
  server_.setScenario("{}");
  EXPECT_TRUE(run(adb_->co_version()));
}

// Waits from several threads while another cancels again and again: every
// wait ends, cancelled or timed out, and the controller still answers.
TEST_F(Controller, WaitsAndCancelsFromManyThreads) {
  server_.setScenario(R"({"track": ["G1\toffline\n"]})");
  std::atomic<bool> done{false};
  std::atomic<int> ended{0};
  std::atomic<int> unexpected{0};
  std::thread canceller([&] {
    while (!done) {
      adb_->cancelWaitForDevices();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto result = run(adb_->co_waitForDevices("G1", 2s));
        bool known = !result && (result.error().message == "Waiting for the ADB server was cancelled" ||
                                 result.error().code == ErrorCode::TimedOut);
        unexpected += known ? 0 : 1;
        ++ended;
      }
    });
  }
  auto started = Clock::now();
  for (auto& waiter : waiters) {
    waiter.join();
  }
  done = true;
  canceller.join();
  EXPECT_EQ(ended.load(), 40);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_LT(Clock::now() - started, 60s);
  server_.setScenario("{}");
  EXPECT_TRUE(run(adb_->co_version()));
}

TEST(ControllerCreation, FailsWhenTheServerCannotStart) {
  for (const std::string path : {"/bin/false", "/no/such/adb/for/vesk"}) {
    auto controller = run(AdbController::create(path));
    expectError(controller, ErrorCode::Adb, "Failed to start ADB server, please make sure adb is installed", path);
  }
}

// Debian's adb server, started by the controller itself on the port of the
// environment and stopped by the test.
TEST(ControllerWithRealServer, VersionEmptyListingAndVerbatimFailure) {
  const std::string port = vesk::testing::freeLoopbackPort();
  AdbServerPort env(port);
  struct Stop {
    std::string port;
    ~Stop() { vesk::testing::runCommand("adb -P " + port + " kill-server"); }
  } stop{port};
  auto created = run(AdbController::create("adb"));
  ASSERT_TRUE(created) << created.error().message;
  AdbController& adb = **created;
  auto version = run(adb.co_version());
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->size(), 4u);
  auto devices = run(adb.co_devices());
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_TRUE(devices->empty());
  expectError(run(adb.co_getState("NO_SUCH_GLASSES")), ErrorCode::Adb, "device 'NO_SUCH_GLASSES' not found", "state");
  expectError(run(adb.co_getModelName("NO_SUCH_GLASSES")), ErrorCode::Adb, "device 'NO_SUCH_GLASSES' not found",
              "getprop");
  auto tool = run(adb.co_adbShellCommand(AdbShell::kNoSerial, {"devices"}, 20s));
  ASSERT_TRUE(tool) << tool.error().message;
  EXPECT_NE(tool->find("List of devices attached"), std::string::npos);
}

} // namespace
