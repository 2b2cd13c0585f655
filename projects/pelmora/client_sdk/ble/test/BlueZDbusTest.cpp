// The D-Bus backend against the Bluetooth daemon's mock template on a
// private bus, with the glasses' GATT service and characteristic added.
#include <projects/pelmora/client_sdk/ble/BLETransport.h>
#include <projects/pelmora/client_sdk/ble/CompanionManager.h>
#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>
#include <projects/pelmora/client_sdk/ble/lib/BlueZDbus.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The mock bus in a child process; it ends when its stdin closes.
class MockBus {
 public:
  MockBus() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(VESK_TEST_SOURCE_DIR) + "/testing/ble/bluez_mock.py";
    char* argv[] = {const_cast<char*>(VESK_TEST_PYTHON), script.data(), nullptr};
    if (posix_spawn(&pid_, VESK_TEST_PYTHON, &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[512];
    if (fgets(line, sizeof line, f) != nullptr) {
      address_ = line;
      while (!address_.empty() && address_.back() == '\n') {
        address_.pop_back();
      }
    }
    ready_ = fgets(line, sizeof line, f) != nullptr && std::string(line) == "READY\n";
    fclose(f);
  }
  ~MockBus() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& address() const { return address_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
  bool ready_ = false;
};

} // namespace

TEST(BlueZDbus, AdapterScanConnectAndGattOverTheMockDaemon) {
  MockBus bus;
  ASSERT_TRUE(bus.ready()) << "mock bus did not start";
  auto adapters = SimpleBLE::bluez::adaptersOnBus(bus.address());
  ASSERT_TRUE(adapters.has_value());
  ASSERT_EQ(adapters->size(), 1u);
  SimpleBLE::Adapter adapter = (*adapters)[0];
  EXPECT_EQ(adapter.identifier(), "hci0");
  EXPECT_EQ(adapter.bluetooth_enabled(), true);

  adapter.scan_start();
  auto results = adapter.scan_get_results();
  adapter.scan_stop();
  ASSERT_EQ(results.size(), 1u);
  auto glasses = results[0];
  EXPECT_EQ(glasses.address(), "11:22:33:44:55:66");
  EXPECT_EQ(glasses.manufacturer_data().at(0x5D3E), "1WM123");
  EXPECT_EQ(adapter.retrieve_peripherals({"11:22:33:44:55:66"}).size(), 1u);
  EXPECT_TRUE(adapter.retrieve_peripherals({"00:00:00:00:00:00"}).empty());

  // The companion manager's filter recognises the advertisement.
  struct Events : pelmora::ble::DeviceHandler {
    void onScanResult(const std::string& s) override { serials.push_back(s); }
    void onScanStopped() override {}
    void onPairResult(const std::string&) override {}
    void onSecondaryClientApproved() override {}
    void onSecondaryClientRejected() override {}
    std::vector<std::string> serials;
  } events;
  {
    pelmora::ble::CompanionManager manager(adapter, &events, "", false, "");
    manager.onScanResult(glasses);
    EXPECT_TRUE(manager.getSupportsCcsNotifications("1WM123"));
  }
  EXPECT_EQ(events.serials, std::vector<std::string>{"1WM123"});

  // The GATT transport: notifications are not served here, so it reads.
  pelmora::ble::BLETransport transport(glasses, true);
  transport.open();
  EXPECT_EQ(transport.getMtu(), 95);
  transport.send({0x80, 0x00, 'h', 'i'});
  EXPECT_EQ(transport.receive(), (pelmora::ble::Bytes{0x80, 0x00, 'h', 'i'}));
  transport.close();
  EXPECT_FALSE(glasses.is_connected());
  EXPECT_THROW(glasses.read("0000f3a1-0000-1000-8000-00805f9b34fb", "nope"), SimpleBLE::Exception::BaseException);
}

TEST(BlueZDbus, UnreachableBusIsNoAdapterList) {
  EXPECT_FALSE(SimpleBLE::bluez::adaptersOnBus("unix:path=/nonexistent/vesk-bus").has_value());
}
