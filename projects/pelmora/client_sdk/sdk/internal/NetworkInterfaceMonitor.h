// Watches the host's network addresses and reports each one that appears or
// disappears. Route-netlink notifications only trigger a fresh read of the
// whole address list, which is compared with the list known before.
//
//   NetworkInterfaceMonitor monitor(onAdded, onRemoved);
//   monitor.start();   // addresses present now are never reported
#pragma once

#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace pelmora::sdk::internal {

class NetworkInterfaceMonitor {
 public:
  using Callback = std::function<void(const NormalizedAddress&)>;

  NetworkInterfaceMonitor(Callback onAdded, Callback onRemoved);
  ~NetworkInterfaceMonitor();
  NetworkInterfaceMonitor(const NetworkInterfaceMonitor&) = delete;
  NetworkInterfaceMonitor& operator=(const NetworkInterfaceMonitor&) = delete;

  // Does nothing when running; a failure is logged and leaves it stopped.
  void start();
  // Joins the monitor thread; never call it from a callback.
  void stop();
  bool isAddressPresent(const NormalizedAddress& address) const;
  // Every IPv4 and IPv6 address of the host but loopback ones.
  static std::set<NormalizedAddress> enumerateAllAddresses();

 private:
  struct PlatformState;
  void processInterfaceChange(std::set<NormalizedAddress> fresh);
  void run();

  Callback onAdded_;
  Callback onRemoved_;
  mutable std::mutex mutex_; // guards knownAddresses_
  std::set<NormalizedAddress> knownAddresses_;
  std::atomic<bool> running_{false};
  std::unique_ptr<PlatformState> platformState_;
};

} // namespace pelmora::sdk::internal
