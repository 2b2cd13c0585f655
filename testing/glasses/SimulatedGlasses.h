// Runs simulated_glasses.py (beside this header): one pair of
// second-generation glasses on a loopback address of its own, on the real
// control ports 52742 (plain) and 52743 (TLS, server certificate from the
// test PKI, client certificates required when given). Faults are switched
// while it runs; every request it received can be read back.
//
//   vesk::testing::TestPki pki;
//   vesk::testing::SimulatedGlasses glasses({.serial = "SIM1", .cert = pki.serverCert(), .key = pki.serverKey()});
//   glasses.fault("HMD_STATUS", "fail-nobody", 1);
//   client->connect({.ip = glasses.address(), .serial = "SIM1"});
//   glasses.requests().front().method;   // "HMD_VERSION": the probe
#pragma once

#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/Command.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace vesk::testing {

struct SimulatedGlassesOptions {
  std::string serial;
  std::filesystem::path cert; // empty: only the plain port listens
  std::filesystem::path key;
  std::vector<std::filesystem::path> clientCas; // empty: no client certificate asked for
  std::vector<std::string> faults; // METHOD=KIND, for the whole run
  std::string address; // empty: a loopback address no other test process uses
  int plainPort = 52742;
  int tlsPort = 52743;
};

// One request as the glasses logged it.
struct LoggedRequest {
  int port = 0;
  bool tls = false;
  std::string method; // name, or the number when the schema has no name for it
  std::uint32_t seq = 0;
  std::uint32_t version = 0;
  std::string body; // bytes
  std::string raw; // the whole serialized Request
};

class SimulatedGlasses {
 public:
  using Options = SimulatedGlassesOptions;

  explicit SimulatedGlasses(Options options) : options_(std::move(options)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_glasses_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    stateDir_ = pattern;
    start();
  }
  ~SimulatedGlasses() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }
  SimulatedGlasses(const SimulatedGlasses&) = delete;
  SimulatedGlasses& operator=(const SimulatedGlasses&) = delete;

  const std::string& address() const { return address_; }
  // The ports listening (the chosen ones when the options asked for 0).
  int plainPort() const { return plainPort_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& serial() const { return options_.serial; }
  const std::filesystem::path& stateDir() const { return stateDir_; }

  // The next `count` requests of `method` ("*": any) meet the fault; a
  // negative count: all of them until clear().
  void fault(const std::string& method, const std::string& kind, int count = -1) {
    control("fault " + method + " " + kind + (count >= 0 ? " " + std::to_string(count) : ""));
  }
  void clear() { control("clear"); }
  // Sets one state value; `json` is its JSON text.
  void set(const std::string& key, const std::string& json) { control("set " + key + " " + json); }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(stateDir_ / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line);
      LoggedRequest r;
      r.port = entry["port"];
      r.tls = entry["tls"];
      r.method = entry["method"];
      r.seq = entry["seq"];
      r.version = entry["version"];
      r.body = unhex(entry["body"]);
      r.raw = unhex(entry["raw"]);
      out.push_back(std::move(r));
    }
    return out;
  }

  // The methods of the requests logged from the `first`-th on (a count taken
  // earlier from requests().size()).
  std::set<std::string> methodsSince(std::size_t first) const {
    auto all = requests();
    std::set<std::string> out;
    for (std::size_t i = first; i < all.size(); ++i) {
      out.insert(all[i].method);
    }
    return out;
  }

  // Everything the program printed (connection ends, handshake failures).
  std::string output() { return process_->output(); }

  // Decodes a captured request body as `message` with Python's pure protobuf
  // (nothing shared with the C++ side) and returns one "field=value" line per
  // named field: bytes in hex, repeated fields as a Python list, "<absent>"
  // for a singular field that was not sent. Empty when Python failed.
  static std::string decode(const std::string& message, const std::string& body,
                            const std::vector<std::string>& fields) {
    std::string script = "import sys; sys.path.insert(0, '" + protoPythonDir() +
                         "'); import vesk_pelmora_pb2 as pb; m = pb." + message +
                         "(); m.ParseFromString(bytes.fromhex(sys.argv[1]));";
    for (const auto& f : fields) {
      script += " d = m.DESCRIPTOR.fields_by_name['" + f + "'];" + " v = getattr(m, '" + f +
                "') if d.label == d.LABEL_REPEATED or m.HasField('" + f + "') else '<absent>';" + " print('" + f +
                "=' + (v.hex() if isinstance(v, bytes) else str(list(v) if d.label == d.LABEL_REPEATED else v)));";
    }
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char c : body) {
      hex.push_back(kDigits[c >> 4]);
      hex.push_back(kDigits[c & 0xf]);
    }
    auto r = runCommand("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " VESK_TEST_PYTHON " -c \"" + script + "\" '" +
                        hex + "'");
    return r.status == 0 ? r.output : std::string();
  }

  // Bytes from the hex text the glasses keep in their state.
  static std::string fromHex(const std::string& hex) { return unhex(hex); }

  // The directory of the generated protocol classes for Python.
  static std::string protoPythonDir() { return std::string(VESK_TEST_BINARY_DIR) + "/projects/pelmora/proto/python"; }

 private:
  static std::string script() {
    const char* source = std::getenv("VESK_SOURCE_DIR");
    return std::string(source != nullptr ? source : VESK_TEST_SOURCE_DIR) + "/testing/glasses/simulated_glasses.py";
  }

  // 127.a.b.c from the process id and a counter, so that test programs
  // running side by side never meet on the fixed ports.
  static std::string uniqueAddress(int attempt) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::uint32_t n = ((pid & 0x3fffff) << 2) + static_cast<std::uint32_t>(attempt);
    n = n % 0xfffffd + 2; // never 127.0.0.0 or 127.0.0.1
    return "127." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
           std::to_string(n & 0xff);
  }

  void start() {
    for (int attempt = 0; attempt < 64; ++attempt) {
      address_ = options_.address.empty() ? uniqueAddress(counter()++) : options_.address;
      std::vector<std::string> args = {VESK_TEST_PYTHON,
                                       script(),
                                       "--address",
                                       address_,
                                       "--plain-port",
                                       std::to_string(options_.plainPort),
                                       "--tls-port",
                                       std::to_string(options_.tlsPort),
                                       "--state-dir",
                                       stateDir_.string(),
                                       "--proto-dir",
                                       protoPythonDir(),
                                       "--serial",
                                       options_.serial};
      if (!options_.cert.empty()) {
        args.insert(args.end(), {"--cert", options_.cert.string(), "--key", options_.key.string()});
      }
      for (const auto& ca : options_.clientCas) {
        args.insert(args.end(), {"--client-ca", ca.string()});
      }
      for (const auto& f : options_.faults) {
        args.insert(args.end(), {"--fault", f});
      }
      process_ = std::make_unique<ChildProcess>(args);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        std::string out = process_->output();
        if (out.find("READY ") != std::string::npos) {
          std::string line = process_->waitForLine("READY ", std::chrono::seconds(1));
          std::istringstream words(line.substr(line.find("READY ") + 6));
          std::string readyAddress;
          words >> readyAddress >> plainPort_ >> tlsPort_;
          return;
        }
        if (out.find("BIND FAILED") != std::string::npos || out.find("Traceback") != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!options_.address.empty() || process_->output().find("BIND FAILED") == std::string::npos) {
        throw std::runtime_error("simulated glasses did not start: " + process_->output());
      }
    }
    throw std::runtime_error("no free loopback address for the simulated glasses");
  }

  void control(const std::string& line) {
    process_->writeStdin(line + "\n");
    process_->waitForLine("ACK " + std::to_string(++acks_), std::chrono::seconds(10));
  }

  static std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  Options options_;
  std::filesystem::path stateDir_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  int acks_ = 0;
};

} // namespace vesk::testing
