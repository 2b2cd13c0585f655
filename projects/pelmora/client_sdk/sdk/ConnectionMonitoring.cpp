// Device monitoring of the controller: interface changes, the per-interface
// mDNS look for glasses, dropped links and the observer.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <projects/pelmora/client_sdk/mdns/MDnsResolver.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/NetworkInterfaceMonitor.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>

#include <libraries/logging/Log.h>

#include <algorithm>
#include <exception>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceController");

namespace pelmora::sdk {
namespace {

constexpr int kInterfaceAttempts = 6;
constexpr std::chrono::milliseconds kFirstWindow{500};
constexpr std::chrono::milliseconds kLongestWindow{4000};
constexpr std::chrono::milliseconds kAttemptPause{500};

// The serial of an instance "kind-SERIAL.rest": after the first '-', up to
// the first '.' after it.
std::string serialOf(const std::string& instance) {
  auto dash = instance.find('-');
  auto dot = instance.find('.', dash + 1);
  return instance.substr(dash + 1, dot == std::string::npos ? std::string::npos : dot - dash - 1);
}

} // namespace

void DeviceController::setObserver(std::shared_ptr<DeviceClientObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void DeviceController::stopMonitoringLocked(std::unique_lock<std::mutex>& lock) {
  // The monitor's thread takes mutex_ in its callbacks: it is joined with
  // mutex_ released.
  auto monitor = std::move(monitor_);
  if (monitor) {
    lock.unlock();
    monitor->stop();
    lock.lock();
  }
}

void DeviceController::stopMonitoring() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopMonitoringLocked(lock);
}

void DeviceController::setDeviceMonitoringEnabled(bool enabled) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopMonitoringLocked(lock);
  if (!enabled) {
    return;
  }
  auto monitor = std::make_shared<internal::NetworkInterfaceMonitor>(
      [this](const internal::NormalizedAddress& address) { onInterfaceAdded(address); },
      [this](const internal::NormalizedAddress& address) { onInterfaceRemoved(address); });
  monitor_ = monitor;
  lock.unlock();
  monitor->start();
}

void DeviceController::onInterfaceAdded(const internal::NormalizedAddress& address) {
  if (address.storage.ss_family == AF_INET6) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (discoveryStopping_ || !discoveringInterfaces_.insert(address).second) {
    return;
  }
  discoveryThreads_.emplace_back([this, address] { runInterfaceDiscovery(address); });
}

void DeviceController::runInterfaceDiscovery(internal::NormalizedAddress address) {
  const std::string text = address.toString();
  std::string serial;
  std::string deviceAddress;
  try {
    auto window = kFirstWindow;
    for (int attempt = 1; attempt <= kInterfaceAttempts; ++attempt) {
      std::shared_ptr<internal::NetworkInterfaceMonitor> monitor;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (discoveryStopping_) {
          break;
        }
        monitor = monitor_;
      }
      if (monitor && !monitor->isAddressPresent(address)) {
        DOVU_LOGD("Interface {} gone, stopping mDNS discovery", text);
        break;
      }
      try {
        mdns::MDnsResolver resolver(5353, text, kRecordingManagerServiceType);
        {
          std::lock_guard<std::mutex> lock(resolversMutex_);
          activeResolvers_.insert(&resolver);
        }
        {
          // A stop that came before the registration would be missed.
          std::lock_guard<std::mutex> lock(mutex_);
          if (discoveryStopping_) {
            resolver.cancelDiscovery();
          }
        }
        auto found = resolver.discoverServices(window);
        {
          std::lock_guard<std::mutex> lock(resolversMutex_);
          activeResolvers_.erase(&resolver);
        }
        std::vector<std::string> names;
        for (const auto& [name, info] : found) {
          names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
          if (name.find('-') != std::string::npos) {
            serial = serialOf(name);
            deviceAddress = found.at(name).address;
            break;
          }
        }
      } catch (const std::exception& e) {
        DOVU_LOGD("mDNS attempt {} for {}: {}", attempt, text, e.what());
      }
      if (!serial.empty() || attempt == kInterfaceAttempts) {
        break;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      discoveryWake_.wait_for(lock, kAttemptPause, [this] { return discoveryStopping_; });
      window = std::min(window * 2, kLongestWindow);
    }
  } catch (const std::exception& e) {
    DOVU_LOGE("mDNS discovery thread exception: {}", e.what());
  } catch (...) {
    DOVU_LOGE("mDNS discovery thread unknown exception");
  }
  std::shared_ptr<DeviceClientObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discoveringInterfaces_.erase(address);
    if (!serial.empty()) {
      interfaceDevices_[address] = serial;
      observer = observer_.lock();
    }
  }
  if (serial.empty()) {
    DOVU_LOGD("No Vesk device found on new interface {}", text);
    return;
  }
  DOVU_LOGI("Discovered device {} on interface {}", serial, text);
  if (!observer) {
    return;
  }
  // An exception must not leave this thread: it would end the process.
  try {
    observer->onDeviceDiscovered(DeviceTarget{deviceAddress, serial, false});
  } catch (const std::exception& e) {
    DOVU_LOGE("mDNS discovery thread exception: {}", e.what());
  } catch (...) {
    DOVU_LOGE("mDNS discovery thread unknown exception");
  }
}

void DeviceController::stopDiscoveryThreads() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discoveryStopping_ = true;
    threads.swap(discoveryThreads_);
  }
  discoveryWake_.notify_all();
  {
    std::lock_guard<std::mutex> lock(resolversMutex_);
    for (auto* resolver : activeResolvers_) {
      resolver->cancelDiscovery();
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void DeviceController::onInterfaceRemoved(const internal::NormalizedAddress& address) {
  std::vector<std::shared_ptr<IDevice>> dropped;
  // Let go after the lock: a socket joins its I/O thread when it goes.
  std::vector<std::shared_ptr<DeviceControlTransport>> closed;
  std::string disappeared;
  std::shared_ptr<DeviceClientObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const auto& local = it->second.localAddress;
      if (!local.is_unspecified() && internal::NormalizedAddress::fromAsioAddress(local) == address) {
        DOVU_LOGI("Interface monitor: device {} disconnected (interface removed: {})", it->first,
                  address.toString());
        if (it->second.transport) {
          it->second.transport->forceClose();
        }
        closed.push_back(std::move(it->second.transport));
        dropped.push_back(it->second.device);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto device = interfaceDevices_.find(address);
    if (device != interfaceDevices_.end()) {
      if (dropped.empty()) {
        disappeared = device->second;
      }
      interfaceDevices_.erase(device);
    }
    observer = observer_.lock();
  }
  closed.clear();
  if (!observer) {
    return;
  }
  for (const auto& device : dropped) {
    try {
      observer->onConnectionStateChanged(device, ConnectionState::DISCONNECTED);
    } catch (const std::exception& e) {
      DOVU_LOGE("Disconnect callback exception: {}", e.what());
    } catch (...) {
      DOVU_LOGE("Disconnect callback unknown exception");
    }
  }
  if (!disappeared.empty()) {
    try {
      observer->onDeviceDisappeared(disappeared);
    } catch (const std::exception& e) {
      DOVU_LOGE("Disappeared callback exception: {}", e.what());
    } catch (...) {
      DOVU_LOGE("Disappeared callback unknown exception");
    }
  }
}

void DeviceController::onBleDisconnect(const std::string& connectionId) {
  std::shared_ptr<IDevice> device;
  std::shared_ptr<DeviceClientObserver> observer;
  std::shared_ptr<DeviceControlTransport> transport;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(connectionId);
    if (found == connections_.end()) {
      return;
    }
    DOVU_LOGI("BLE device {} disconnected", connectionId);
    device = found->second.device;
    transport = std::move(found->second.transport);
    connections_.erase(found);
    observer = observer_.lock();
  }
  // The news comes on a thread of the BLE stack, possibly the transport's own
  // worker: the transport, which joins that worker when it goes, is let go on
  // the SDK executor.
  vesk::sdk::internal::Executor::instance()->add([transport = std::move(transport)]() mutable { transport.reset(); });
  if (!device || !observer) {
    return;
  }
  try {
    observer->onConnectionStateChanged(device, ConnectionState::DISCONNECTED);
  } catch (const std::exception& e) {
    DOVU_LOGE("BLE disconnect callback exception: {}", e.what());
  } catch (...) {
    DOVU_LOGE("BLE disconnect callback unknown exception");
  }
}

} // namespace pelmora::sdk
