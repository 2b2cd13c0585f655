// Makes simulated glasses findable the way real ones are: an independent
// mDNS peer (testing/net/mdns_peer.py) announces both control-service kinds
// for each serial, naming the glasses' own address. Use inside a network
// namespace of the test's own (testing/net/NetworkNamespace.h) with the
// announcing address on the far end of a veth pair.
//
//   vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
//   SimulatedGlasses sim({... .address = "127.0.0.2"});
//   auto peer = vesk::testing::announceGlasses("10.77.0.2", "127.0.0.2", {"SIM1"});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <testing/sdk/ChildProcess.h>

namespace vesk::testing {

// The glasses' control service and the two kinds a device must announce.
inline constexpr const char* kGlassesControlServiceType = "_vesk-control._tcp.local.";
inline const std::vector<std::string>& glassesControlServiceKinds() {
  static const std::vector<std::string> kinds = {"VeskControl", "VeskControlTls"};
  return kinds;
}

// Announces each serial from `address`, its A record naming `advertised`;
// the records are also multicast every 50 ms so short browse windows hear
// them. Returns once the peer is announcing; it stops with the process object.
inline std::unique_ptr<ChildProcess> announceGlasses(const std::string& address, const std::string& advertised,
                                                     const std::vector<std::string>& serials) {
  std::string host = "glasses-" + advertised;
  for (char& c : host) {
    if (c == '.' || c == ':') {
      c = '-';
    }
  }
  std::vector<std::string> args = {VESK_TEST_PYTHON,
                                   std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py",
                                   "announce",
                                   "--address",
                                   address,
                                   "--type",
                                   kGlassesControlServiceType,
                                   "--host",
                                   host,
                                   "--every",
                                   "0.05",
                                   "--advertise",
                                   advertised};
  for (const auto& serial : serials) {
    for (const auto& kind : glassesControlServiceKinds()) {
      args.push_back("--instance");
      args.push_back(kind + "-" + serial + ":52743");
    }
  }
  auto peer = std::make_unique<ChildProcess>(args);
  peer->waitForLine("ready", std::chrono::seconds(20));
  return peer;
}

} // namespace vesk::testing
