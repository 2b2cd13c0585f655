// The resolver's cache and waiting lookups under many threads. The engine
// is pointed at an address no interface has, so it opens no socket and
// nothing goes on the network; records are fed as its worker would.
#include <projects/pelmora/client_sdk/mdns/MDnsResolver.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pelmora::mdns::MDnsResolver;

TEST(MdnsResolverStress, LookupsRecordsAndCancellationInterleave) {
  mdns_cpp::Logger::setLoggerSink([](const std::string&) {});
  MDnsResolver resolver(5353, std::string_view("203.0.113.77"), "_x._tcp.local");
  constexpr int kHosts = 16;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string host = "h" + std::to_string((t + i) % kHosts) + ".local";
        if (i % 2 == 0) {
          auto address = resolver.resolveHost(host, 20ms);
          (address ? answered : failed)++;
          if (address) {
            EXPECT_EQ(*address, "10.0.0." + std::to_string((t + i) % kHosts + 1));
          }
        } else {
          auto service = resolver.resolveService("box-" + std::to_string(i % kHosts), 10ms);
          if (service) {
            EXPECT_EQ(service->second, 6000 + i % kHosts);
          }
        }
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int n = (t * 7 + i) % kHosts;
        mdns_cpp::Entry a{"h" + std::to_string(n) + ".local.", mdns_cpp::EntryType::Answer, 120,
                          "10.0.0.9:5353"};
        resolver.addRecord(a, mdns_cpp::ARecord{"10.0.0." + std::to_string(n + 1)});
        mdns_cpp::Entry srv{"box-" + std::to_string(n) + "._x._tcp.local.", mdns_cpp::EntryType::Answer, 120,
                            "10.0.0.9:5353"};
        resolver.addRecord(srv, mdns_cpp::SrvRecord{0, 0, static_cast<std::uint16_t>(6000 + n), a.name});
        std::this_thread::sleep_for(100us);
      }
    });
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    resolver.cancelDiscovery();
  });
  for (auto& thread : threads) {
    thread.join();
  }
  canceller.join();
  EXPECT_GT(answered.load(), 0);
  auto after = resolver.resolveHost("h1.local", 10ms);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "mDNS resolver is stopped");
  mdns_cpp::Logger::useDefaultSink();
}

} // namespace
