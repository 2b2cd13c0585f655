#include <projects/pelmora/client_sdk/mdns/MDnsResolver.h>

#include <libraries/logging/Log.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

DOVU_LOG_CHANNEL("mDnsResolver");

namespace pelmora::mdns {
namespace {

using Clock = MDnsResolver::Clock;

Clock::time_point expiryOf(std::uint64_t ttl, Clock::time_point now) {
  return now + std::chrono::seconds(ttl == 0 ? 30 : ttl);
}

bool expired(Clock::time_point expiresAt, Clock::time_point now) {
  return now >= expiresAt;
}

tl::unexpected<Error> failure(std::int32_t code, const char* message) {
  return tl::unexpected(Error{code, message});
}

// Takes a waiting element out after its wait ended without a value. The
// value's arrival and the element's removal happen together under the
// resolver's lock, so a future that is still not ready means the element
// is still there. True when it was taken out (its future then holds a
// broken promise, not a value).
template <typename Map, typename Future>
bool forgetWaiter(Map& pending, const std::string& key, const typename Map::mapped_type* mine, Future& future) {
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    return false;
  }
  auto [first, last] = pending.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (&it->second == mine) {
      pending.erase(it);
      return true;
    }
  }
  return false;
}

// Adds a waiting element under `key`, releases `lock` and waits for its
// value; TIMEOUT with `timeoutMessage` when none came in time.
template <typename Map>
auto awaitValue(std::unique_lock<std::mutex>& lock, Map& pending, const std::string& key,
                std::chrono::milliseconds timeout, const char* timeoutMessage)
    -> tl::expected<decltype(std::declval<typename Map::mapped_type&>().get_future().get()), Error> {
  auto element = pending.emplace(key, typename Map::mapped_type());
  auto* mine = &element->second;
  auto future = mine->get_future();
  lock.unlock();
  if (future.wait_for(timeout) != std::future_status::ready) {
    DOVU_LOGI("Timeout!");
    lock.lock();
    if (forgetWaiter(pending, key, mine, future)) {
      return failure(MDnsResolver::kTimeout, timeoutMessage);
    }
    lock.unlock();
  }
  return future.get();
}

// Hands every live service whose host has a live address in the same
// sender's entry to `visit`; expired services are removed on the way, and
// expired addresses too when `dropExpiredAddresses`.
template <typename Cache, typename Visit>
void visitLiveServices(Cache& cache, Clock::time_point now, bool dropExpiredAddresses, Visit&& visit) {
  for (auto& [sender, entry] : cache) {
    for (auto service = entry.services.begin(); service != entry.services.end();) {
      if (expired(service->second.expiresAt, now)) {
        service = entry.services.erase(service);
        continue;
      }
      auto address = entry.addresses.find(service->second.host);
      if (address != entry.addresses.end()) {
        if (!expired(address->second.expiresAt, now)) {
          visit(service->first, MDnsResolver::ServiceInfo{address->second.address, service->second.port});
        } else if (dropExpiredAddresses) {
          entry.addresses.erase(address);
        }
      }
      ++service;
    }
  }
}

} // namespace

bool detail::isIpv6LinkLocal(std::string_view text) {
  in6_addr address{};
  std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) {
    return false;
  }
  return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

MDnsResolver::MDnsResolver(int port, std::optional<std::string_view> preferredAddress, std::string_view type)
    : serviceType(fmt::format("{}.", type)), engine(port) {
  if (preferredAddress) {
    engine.setInterfaceAddress(*preferredAddress);
  }
  engine.listen([this](mdns_cpp::Entry entry, mdns_cpp::Record record) {
    if (const auto* a = std::get_if<mdns_cpp::ARecord>(&record)) {
      DOVU_LOGD("Received A record: {} -> {}", entry.name, a->address);
      addRecord(entry, *a);
    } else if (const auto* aaaa = std::get_if<mdns_cpp::AaaaRecord>(&record)) {
      DOVU_LOGD("Received AAAA record: {} -> {}", entry.name, aaaa->address);
      addRecord(entry, *aaaa);
    } else if (const auto* srv = std::get_if<mdns_cpp::SrvRecord>(&record)) {
      DOVU_LOGD("Received SRV record: {} -> {}:{} ({})", entry.name, srv->name, srv->port, srv->priority);
      addRecord(entry, *srv);
    }
    return false;
  });
}

MDnsResolver::~MDnsResolver() {
  cancelDiscovery();
  engine.stop();
}

void MDnsResolver::cancelDiscovery() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    DOVU_LOGI("Cancelling mDNS discovery: {} host requests, {} service requests pending", pendingHosts.size(),
              pendingServices.size());
    for (auto& [key, promise] : pendingHosts) {
      promise.set_value(std::string());
    }
    for (auto& [key, promise] : pendingServices) {
      promise.set_value({std::string(), 0});
    }
    pendingHosts.clear();
    pendingServices.clear();
  }
  changed.notify_all();
}

void MDnsResolver::addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::ARecord& record) {
  addHostAddress(entry, record.address);
}

void MDnsResolver::addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::AaaaRecord& record) {
  addHostAddress(entry, record.address);
}

void MDnsResolver::addHostAddress(const mdns_cpp::Entry& entry, const std::string& address) {
  if (detail::isIpv6LinkLocal(address)) {
    DOVU_LOGD("Ignoring IPv6 link-local address {} for host {}", address, entry.name);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = Clock::now();
  auto& sender = cache[entry.sender];
  sender.addresses.try_emplace(entry.name, AddressEntry{address, expiryOf(entry.ttl, now)});
  auto [hostFirst, hostLast] = pendingHosts.equal_range(entry.name);
  for (auto it = hostFirst; it != hostLast; ++it) {
    it->second.set_value(address);
  }
  pendingHosts.erase(hostFirst, hostLast);
  for (auto it = sender.services.begin(); it != sender.services.end();) {
    if (it->second.host != entry.name) {
      ++it;
      continue;
    }
    if (expired(it->second.expiresAt, now)) {
      it = sender.services.erase(it);
      continue;
    }
    auto [first, last] = pendingServices.equal_range(it->first);
    for (auto waiting = first; waiting != last; ++waiting) {
      waiting->second.set_value({address, it->second.port});
    }
    pendingServices.erase(first, last);
    ++it;
  }
}

void MDnsResolver::addRecord(const mdns_cpp::Entry& entry, const mdns_cpp::SrvRecord& record) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = Clock::now();
  const auto at = entry.name.find(serviceType);
  if (at == std::string::npos || entry.name.size() - at != serviceType.size()) {
    return;
  }
  const std::string instance = at == 0 ? entry.name : entry.name.substr(0, at - 1);
  auto& sender = cache[entry.sender];
  sender.services.try_emplace(instance, ServiceEntry{record.name, record.port, expiryOf(entry.ttl, now)});
  auto address = sender.addresses.find(record.name);
  if (address == sender.addresses.end()) {
    return;
  }
  if (expired(address->second.expiresAt, now)) {
    sender.addresses.erase(address);
    return;
  }
  auto [first, last] = pendingServices.equal_range(instance);
  for (auto waiting = first; waiting != last; ++waiting) {
    waiting->second.set_value({address->second.address, record.port});
  }
  pendingServices.erase(first, last);
}

tl::expected<std::string, Error> MDnsResolver::resolveHost(std::string_view host, std::chrono::milliseconds timeout) {
  const std::string key = fmt::format("{}.", host);
  std::unique_lock<std::mutex> lock(mutex);
  if (cancelled) {
    return failure(kCancelled, "mDNS resolver is stopped");
  }
  const auto now = Clock::now();
  for (auto& [sender, entry] : cache) {
    auto found = entry.addresses.find(key);
    if (found == entry.addresses.end()) {
      continue;
    }
    if (expired(found->second.expiresAt, now)) {
      entry.addresses.erase(found);
      continue;
    }
    DOVU_LOGI("Resolved host {} to {} from cache", host, found->second.address);
    return found->second.address;
  }
  engine.query(serviceType);
  auto waited = awaitValue(lock, pendingHosts, key, timeout, "Failed to resolve host");
  if (!waited) {
    return tl::unexpected(std::move(waited.error()));
  }
  std::string address = std::move(*waited);
  if (address.empty()) {
    return failure(kCancelled, "mDNS discovery cancelled");
  }
  DOVU_LOGI("Resolved host {} to {}", host, address);
  return address;
}

tl::expected<std::pair<std::string, std::uint16_t>, Error> MDnsResolver::resolveService(
    std::string_view instance, std::chrono::milliseconds timeout) {
  const std::string key(instance);
  std::unique_lock<std::mutex> lock(mutex);
  if (cancelled) {
    return failure(kCancelled, "mDNS resolver is stopped");
  }
  const auto now = Clock::now();
  for (auto& [sender, entry] : cache) {
    auto service = entry.services.find(key);
    if (service == entry.services.end()) {
      continue;
    }
    auto address = entry.addresses.find(service->second.host);
    if (address == entry.addresses.end()) {
      continue;
    }
    if (expired(address->second.expiresAt, now)) {
      entry.addresses.erase(address);
      continue;
    }
    if (expired(service->second.expiresAt, now)) {
      entry.services.erase(service);
      continue;
    }
    DOVU_LOGI("Resolved service {} to {}:{} from cache", instance, address->second.address, service->second.port);
    return std::make_pair(address->second.address, service->second.port);
  }
  engine.query(serviceType);
  auto waited = awaitValue(lock, pendingServices, key, timeout, "Failed to resolve service");
  if (!waited) {
    return tl::unexpected(std::move(waited.error()));
  }
  auto value = std::move(*waited);
  if (value.first.empty()) {
    return failure(kCancelled, "mDNS discovery cancelled");
  }
  DOVU_LOGI("Resolved service {} to {}:{}", instance, value.first, value.second);
  return value;
}

bool MDnsResolver::waitWindow(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration) {
  engine.query(serviceType);
  const auto deadline = Clock::now() + duration;
  while (!cancelled && Clock::now() < deadline) {
    changed.wait_until(lock, deadline);
  }
  return !cancelled;
}

std::unordered_map<std::string, MDnsResolver::ServiceInfo> MDnsResolver::discoverServices(
    std::chrono::milliseconds duration) {
  std::unordered_map<std::string, ServiceInfo> result;
  std::unique_lock<std::mutex> lock(mutex);
  if (waitWindow(lock, duration)) {
    visitLiveServices(cache, Clock::now(), true, [&](const std::string& instance, ServiceInfo info) {
      result[instance] = std::move(info);
    });
  }
  return result;
}

std::unordered_map<std::string, std::vector<MDnsResolver::ServiceInfo>> MDnsResolver::discoverServicesAllAddresses(
    std::chrono::milliseconds duration) {
  std::unordered_map<std::string, std::vector<ServiceInfo>> result;
  std::unique_lock<std::mutex> lock(mutex);
  if (waitWindow(lock, duration)) {
    visitLiveServices(cache, Clock::now(), false, [&](const std::string& instance, ServiceInfo info) {
      result[instance].push_back(std::move(info));
    });
  }
  return result;
}

} // namespace pelmora::mdns
