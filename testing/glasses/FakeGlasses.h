// Runs fake_glasses.py (beside this header) as a loopback peer of the device
// socket: plain or TLS, optionally requiring a client certificate, answering
// the command in each request payload (see the script's description).
//
//   vesk::testing::FakeGlasses glasses(FakeGlassesOptions::tls(pki.serverCert(), pki.serverKey()));
//   auto socket = DeviceClientSocket::create("s", "127.0.0.1", glasses.port(), true, false);
//   glasses.requests();   // every request payload received so far
#pragma once

#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/HexLog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace vesk::testing {

struct FakeGlassesOptions {
  std::filesystem::path cert; // empty: plain TCP
  std::filesystem::path key;
  std::filesystem::path clientCa; // empty: no client certificate asked for
  std::string host = "127.0.0.1";

  static FakeGlassesOptions tls(std::filesystem::path cert, std::filesystem::path key,
                                std::filesystem::path clientCa = {}) {
    FakeGlassesOptions options;
    options.cert = std::move(cert);
    options.key = std::move(key);
    options.clientCa = std::move(clientCa);
    return options;
  }
};

class FakeGlasses {
 public:
  using Options = FakeGlassesOptions;

  FakeGlasses() : FakeGlasses(Options()) {}
  explicit FakeGlasses(const Options& options) {
    const char* source = std::getenv("VESK_SOURCE_DIR");
    std::string script = std::string(source != nullptr ? source : VESK_TEST_SOURCE_DIR) +
                         "/testing/glasses/fake_glasses.py";
    log_ = std::filesystem::temp_directory_path() /
           ("vesk_glasses_" + std::to_string(::getpid()) + "_" + std::to_string(nextPeerFileNumber()) + ".log");
    std::vector<std::string> args = {VESK_TEST_PYTHON, script, "--host", options.host, "--log", log_.string()};
    if (!options.cert.empty()) {
      args.insert(args.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
    }
    if (!options.clientCa.empty()) {
      args.insert(args.end(), {"--client-ca", options.clientCa.string()});
    }
    process_ = std::make_unique<ChildProcess>(args);
    std::string line = process_->waitForLine("READY ", std::chrono::seconds(20));
    port_ = line.substr(line.find("READY ") + 6);
  }
  ~FakeGlasses() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  const std::string& port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // The request payloads received so far, in order.
  std::vector<std::string> requests() const { return readHexLog(log_); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path log_;
  std::string port_;
};

} // namespace vesk::testing
