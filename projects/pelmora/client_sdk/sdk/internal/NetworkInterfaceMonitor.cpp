#include <projects/pelmora/client_sdk/sdk/internal/NetworkInterfaceMonitor.h>

#include <libraries/logging/Log.h>

#include <ifaddrs.h>

#include <vector>

DOVU_LOG_CHANNEL("PelmoraSdk:InterfaceMonitor");

namespace pelmora::sdk::internal {

std::set<NormalizedAddress> NetworkInterfaceMonitor::enumerateAllAddresses() {
  std::set<NormalizedAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    DOVU_LOGW("getifaddrs failed");
    return addresses;
  }
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    auto address = NormalizedAddress::fromSockaddr(entry->ifa_addr);
    if (address.length != 0 && !address.isLoopback()) {
      addresses.insert(address);
    }
  }
  freeifaddrs(list);
  return addresses;
}

bool NetworkInterfaceMonitor::isAddressPresent(const NormalizedAddress& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return knownAddresses_.count(address) != 0;
}

void NetworkInterfaceMonitor::processInterfaceChange(std::set<NormalizedAddress> fresh) {
  std::vector<NormalizedAddress> added;
  std::vector<NormalizedAddress> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& address : fresh) {
      if (knownAddresses_.count(address) == 0) {
        added.push_back(address);
      }
    }
    for (const auto& address : knownAddresses_) {
      if (fresh.count(address) == 0) {
        removed.push_back(address);
      }
    }
    knownAddresses_ = std::move(fresh);
  }
  for (const auto& address : removed) {
    DOVU_LOGI("Interface removed: {}", address.toString());
    if (onRemoved_) {
      onRemoved_(address);
    }
  }
  for (const auto& address : added) {
    DOVU_LOGI("Interface added: {}", address.toString());
    if (onAdded_) {
      onAdded_(address);
    }
  }
}

} // namespace pelmora::sdk::internal
