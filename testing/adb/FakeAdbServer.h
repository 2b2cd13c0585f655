// ADB servers for tests. FakeAdbServer runs fake_adb_server.py (beside this
// header) on a free loopback port, answering from a JSON scenario the test
// can rewrite at any time (see the script for its keys) and recording every
// request. RealAdbServer starts Debian's `adb` server on a free port and
// kills it with the object. AdbServerPort points ANDROID_ADB_SERVER_PORT at
// a port for its lifetime, which is how the SDK's ADB client finds a server.
//
//   vesk::testing::FakeAdbServer adb(R"({"devices_l": "ABC device usb:1 model:Vesk x\n"})");
//   vesk::testing::AdbServerPort env(adb.port());
//   ... adb.requests();   // every request text received so far, in order
#pragma once

#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/HexLog.h>
#include <testing/sdk/Command.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::testing {

class FakeAdbServer {
 public:
  explicit FakeAdbServer(const std::string& scenarioJson = "{}") {
    const char* source = std::getenv("VESK_SOURCE_DIR");
    std::string script =
        std::string(source != nullptr ? source : VESK_TEST_SOURCE_DIR) + "/testing/adb/fake_adb_server.py";
    std::string stem = "vesk_adb_" + std::to_string(::getpid()) + "_" + std::to_string(nextPeerFileNumber());
    scenario_ = std::filesystem::temp_directory_path() / (stem + ".json");
    log_ = std::filesystem::temp_directory_path() / (stem + ".log");
    setScenario(scenarioJson);
    std::ofstream(log_).close();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VESK_TEST_PYTHON, script, "--scenario", scenario_.string(), "--log", log_.string()});
    std::string line = process_->waitForLine("READY ", std::chrono::seconds(20));
    port_ = line.substr(line.find("READY ") + 6);
  }
  ~FakeAdbServer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(scenario_, ec);
    std::filesystem::remove(log_, ec);
  }
  FakeAdbServer(const FakeAdbServer&) = delete;
  FakeAdbServer& operator=(const FakeAdbServer&) = delete;

  const std::string& port() const { return port_; }

  // Replaces the scenario; the next request reads the new one.
  void setScenario(const std::string& json) {
    std::filesystem::path next = scenario_;
    next += ".next";
    std::ofstream(next) << json;
    std::filesystem::rename(next, scenario_);
  }

  // The request texts received so far, in order.
  std::vector<std::string> requests() const { return readHexLog(log_); }
  void clearRequests() { std::ofstream(log_, std::ios::trunc).close(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path scenario_;
  std::filesystem::path log_;
  std::string port_;
};

// A loopback TCP port that was free a moment ago.
inline std::string freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// ANDROID_ADB_SERVER_PORT set to `port` (or unset) for the object's
// lifetime; the earlier value comes back after.
class AdbServerPort {
 public:
  explicit AdbServerPort(const std::optional<std::string>& port) {
    if (const char* old = std::getenv(kName)) {
      old_ = old;
    }
    if (port) {
      ::setenv(kName, port->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~AdbServerPort() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  AdbServerPort(const AdbServerPort&) = delete;
  AdbServerPort& operator=(const AdbServerPort&) = delete;

 private:
  static constexpr const char* kName = "ANDROID_ADB_SERVER_PORT";
  std::optional<std::string> old_;
};

// Debian's adb server on a free loopback port, killed with the object.
class RealAdbServer {
 public:
  RealAdbServer() : port_(freeLoopbackPort()) {
    CommandResult started = runCommand("adb -P " + port_ + " start-server");
    if (started.status != 0) {
      throw std::runtime_error("adb start-server failed: " + started.output);
    }
  }
  ~RealAdbServer() { runCommand("adb -P " + port_ + " kill-server"); }
  RealAdbServer(const RealAdbServer&) = delete;
  RealAdbServer& operator=(const RealAdbServer&) = delete;

  const std::string& port() const { return port_; }

 private:
  std::string port_;
};

} // namespace vesk::testing
