// Finds the instances of one DNS-SD service type on the local networks, and
// their hosts' addresses, from the records an mDNS query loop hears.
//
//   pelmora::mdns::MDnsResolver resolver(5353, std::nullopt, "_x._tcp.local");
//   auto found = resolver.discoverServices(std::chrono::milliseconds(200));
//   // found["box-1"] == ServiceInfo{"192.168.1.10", 6768}
#pragma once

#include <projects/pelmora/client_sdk/mdns/mDNS.h>

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelmora {

// A device-side error: a code of the second-generation error codes and a text.
struct Error {
  std::int32_t code = 0;
  std::string message;
};

namespace mdns {

class MDnsResolver {
 public:
  // Codes of the second-generation error codes used by the lookups.
  static constexpr std::int32_t kTimeout = 5;
  static constexpr std::int32_t kCancelled = 48;

  struct ServiceInfo {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const ServiceInfo&) const = default;
  };
  using Clock = std::chrono::steady_clock;
  struct ServiceEntry {
    std::string host;
    std::uint16_t port = 0;
    Clock::time_point expiresAt;
  };
  struct AddressEntry {
    std::string address;
    Clock::time_point expiresAt;
  };
  struct CacheEntry {
    std::unordered_map<std::string, ServiceEntry> services;
    std::unordered_map<std::string, AddressEntry> addresses;
  };

  // Starts listening at once; a preferred address limits the engine to that
  // interface. `serviceType` is given without its final ".".
  MDnsResolver(int port, std::optional<std::string_view> preferredAddress, std::string_view serviceType);
  ~MDnsResolver();
  MDnsResolver(const MDnsResolver&) = delete;
  MDnsResolver& operator=(const MDnsResolver&) = delete;

  // Ends every waiting lookup and stops the resolver for good.
  void cancelDiscovery();
  // The host's address, from the cache or the next record naming it;
  // TIMEOUT or CANCELLED otherwise.
  tl::expected<std::string, Error> resolveHost(std::string_view host, std::chrono::milliseconds timeout);
  tl::expected<std::pair<std::string, std::uint16_t>, Error> resolveService(std::string_view instance,
                                                                             std::chrono::milliseconds timeout);
  // Waits the whole duration (unless cancelled), then reports instance -> where.
  std::unordered_map<std::string, ServiceInfo> discoverServices(std::chrono::milliseconds duration);
  std::unordered_map<std::string, std::vector<ServiceInfo>> discoverServicesAllAddresses(
      std::chrono::milliseconds duration);

  // Record handlers, called on the engine's worker.
  void addHostAddress(const mdns_cpp::Entry& entry, const std::string& address);
  void addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::ARecord& record);
  void addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::AaaaRecord& record);
  void addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::SrvRecord& record);

 private:
  // False when cancelled while waiting.
  bool waitWindow(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration);

  std::string serviceType;
  std::mutex mutex; // guards everything below but the engine
  std::condition_variable changed;
  bool cancelled = false;
  std::unordered_map<std::string, CacheEntry> cache;
  std::multimap<std::string, std::promise<std::string>> pendingHosts;
  std::multimap<std::string, std::promise<std::pair<std::string, std::uint16_t>>> pendingServices;
  mdns_cpp::mDNS engine;
};

namespace detail {
// True for an IPv6 literal in fe80::/10 (a "%" scope suffix is no literal).
bool isIpv6LinkLocal(std::string_view text);
} // namespace detail

} // namespace mdns
} // namespace pelmora
