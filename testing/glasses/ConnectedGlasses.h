// Simulated glasses that trust this host's client certificate, the SDK set up
// to trust the test CA, and a device object connected to them through the
// device client: the starting point of device-operation tests. Also decodes
// captured request bodies with python3's pure-Python protobuf, an
// independent reader of what went on the wire.
//
//   vesk::testing::ConnectedGlasses sim("SIMWIFI1");
//   sim.device->scanWifi();
//   auto fields = vesk::testing::decodeWithPython("WifiScanRequest", sim.glasses->requests().back().body);
//
// Include in a test program that also includes testing/sdk/TempHome.h once.
#pragma once

#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>

#include <testing/glasses/SimulatedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>
#include <testing/tls/TestPki.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <libraries/logging/Channel.h>

namespace vesk::testing {

// Runs `operation` with every channel at Trace and returns what it returned
// and every line it logged: the place to look for secrets that leaked.
template <typename Operation>
auto withEveryLogLine(Operation&& operation) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  auto previous = dovu::logging::globalLogLevel();
  dovu::logging::setGlobalLogLevel(dovu::logging::Level::Trace);
  sink.begin();
  auto result = std::forward<Operation>(operation)();
  sink.end();
  dovu::logging::setGlobalLogLevel(previous);
  return std::make_pair(std::move(result), sink.lines());
}

// The test CA, made once per program and handed to the SDK through its
// environment, as `./dev.sh run --simulated` does.
inline TestPki& sharedTestPki() {
  static TestPki* pki = [] {
    auto* made = new TestPki();
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", made->caCert().c_str(), 1);
    return made;
  }();
  return *pki;
}

struct ConnectedGlasses {
  // Options of glasses with the test CA's server certificate that trust the
  // client certificate this host makes for `serial`.
  static SimulatedGlasses::Options trustingOptions(const std::string& serial) {
    auto& pki = sharedTestPki();
    using vesk::sdk::internal::TlsClientCertHelper;
    if (!TlsClientCertHelper::generateClientCert(serial)) {
      throw std::runtime_error("no client certificate for " + serial);
    }
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki.serverCert();
    options.key = pki.serverKey();
    options.clientCas = {TlsClientCertHelper::getClientCertPath(serial).string() + TlsClientCertHelper::kClientCert};
    return options;
  }

  explicit ConnectedGlasses(const std::string& serial, std::vector<std::string> faults = {}) {
    auto options = trustingOptions(serial);
    options.faults = std::move(faults);
    glasses = std::make_unique<SimulatedGlasses>(options);
    client = pelmora::sdk::IDeviceClient::create();
    auto connected = client->connect({glasses->address(), serial, false});
    if (!connected) {
      throw std::runtime_error("connect failed: " + connected.error().message);
    }
    device = *connected;
  }

  // Requests of one method, in the order the glasses received them.
  std::vector<LoggedRequest> requestsOf(const std::string& method) const {
    std::vector<LoggedRequest> out;
    for (auto& r : glasses->requests()) {
      if (r.method == method) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::unique_ptr<SimulatedGlasses> glasses;
  std::shared_ptr<pelmora::sdk::IDeviceClient> client;
  std::shared_ptr<pelmora::sdk::IDevice> device;
};

// The message `type` (of package pelmora_proto) read from `bytes` by python's
// pure-Python protobuf, printed in text format: exactly the fields present on
// the wire, unknown numbers as "N: value". Throws when python cannot parse it.
inline std::string decodeWithPython(const std::string& type, const std::string& bytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_decode_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  std::filesystem::path dir = pattern;
  {
    std::ofstream(dir / "body.bin", std::ios::binary) << bytes;
  }
  std::string script =
      "import os, sys\n"
      "os.environ['PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION'] = 'python'\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import vesk_pelmora_pb2 as pb\n"
      "from google.protobuf import text_format\n"
      "m = getattr(pb, sys.argv[2])()\n"
      "m.MergeFromString(open(sys.argv[3], 'rb').read())\n"
      "sys.stdout.write(text_format.MessageToString(m, print_unknown_fields=True))\n";
  {
    std::ofstream(dir / "decode.py") << script;
  }
  auto result = runCommand("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " + std::string(VESK_TEST_PYTHON) + " '" +
                           (dir / "decode.py").string() + "' '" + SimulatedGlasses::protoPythonDir() + "' '" + type +
                           "' '" + (dir / "body.bin").string() + "'");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (result.status != 0) {
    throw std::runtime_error("python could not decode " + type + ": " + result.output);
  }
  return result.output;
}

} // namespace vesk::testing
