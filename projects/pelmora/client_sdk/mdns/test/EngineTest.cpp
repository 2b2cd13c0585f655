// The engine against an independent mDNS implementation, inside a network
// namespace of the test's own: a veth pair 10.77.0.1 (ours) <-> 10.77.0.2 (peer).
#include <projects/pelmora/client_sdk/mdns/MDnsResolver.h>
#include <projects/pelmora/client_sdk/mdns/mDNS.h>

#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/ChildProcess.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vesk::testing::ChildProcess;

std::string peerScript() {
  return std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py";
}

std::vector<int> occupyDescriptors(int count) {
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) {
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

struct ResolverCase {
  const char* what;
  int extraDescriptors; // pushes the engine's sockets past 1024
};

TEST(MdnsEngine, ResolverFindsServicesAnnouncedByAnIndependentPeer) {
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    ChildProcess peer({VESK_TEST_PYTHON, peerScript(), "announce", "--address", "10.77.0.2", "--type",
                       "_x._tcp.local.", "--host", "h1", "--instance", "box-1:6768", "--instance", "box-2:6769"});
    peer.waitForLine("ready", 20s);
    for (const auto& c : {ResolverCase{"few descriptors", 0}, ResolverCase{"descriptors above 1024", 1100}}) {
      auto held = occupyDescriptors(c.extraDescriptors);
      pelmora::mdns::MDnsResolver resolver(5353, std::string_view("10.77.0.1"), "_x._tcp.local");
      auto found = resolver.discoverServices(1500ms);
      ASSERT_EQ(found.size(), 2u) << c.what;
      EXPECT_EQ(found.at("box-1"), (pelmora::mdns::MDnsResolver::ServiceInfo{"10.77.0.2", 6768})) << c.what;
      EXPECT_EQ(found.at("box-2").port, 6769) << c.what;
      auto host = resolver.resolveHost("h1.local", 1000ms);
      ASSERT_TRUE(host) << c.what;
      EXPECT_EQ(*host, "10.77.0.2");
      auto missing = resolver.resolveService("box-9", 100ms);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().code, pelmora::mdns::MDnsResolver::kTimeout);
      EXPECT_EQ(missing.error().message, "Failed to resolve service");
      for (int fd : held) {
        ::close(fd);
      }
    }
  });
}

TEST(MdnsEngine, ResponderIsFoundByAnIndependentBrowser) {
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    mdns_cpp::mDNS engine(5353);
    engine.setServiceHostname("h1");
    engine.setServiceName("_y._tcp.local.");
    engine.setServicePort(6768);
    engine.setInterfaceAddress("10.77.0.1");
    engine.startService();
    ChildProcess browser({VESK_TEST_PYTHON, peerScript(), "browse", "--address", "10.77.0.2", "--type",
                          "_y._tcp.local.", "--seconds", "2"});
    browser.waitForLine("done", 30s);
    EXPECT_NE(browser.output().find("found h1._y._tcp.local. 10.77.0.1 6768 h1.local."), std::string::npos)
        << browser.output();
    engine.stop();
    EXPECT_FALSE(engine.isServiceRunning());
  });
}

TEST(MdnsEngine, NoSocketWhenThePreferredAddressIsAbsentAndStopIsPrompt) {
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    std::vector<std::string> lines;
    mdns_cpp::Logger::setLoggerSink([&](const std::string& line) { lines.push_back(line); });
    {
      mdns_cpp::mDNS engine(5353);
      engine.setInterfaceAddress("10.99.0.1");
      bool called = false;
      engine.listen([&](mdns_cpp::Entry, mdns_cpp::Record) { return called = true; });
      engine.stop();
      EXPECT_FALSE(called);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to open any client sockets"), lines.end());
    lines.clear();
    mdns_cpp::mDNS engine(5353);
    engine.listen([](mdns_cpp::Entry, mdns_cpp::Record) { return false; });
    std::this_thread::sleep_for(100ms);
    auto before = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the wake pipe ends the 5 s wait";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopped reading mDNS query replies"), lines.end());
    mdns_cpp::Logger::useDefaultSink();
  });
}

} // namespace
