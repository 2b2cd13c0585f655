// A device-client observer for tests: records every event as a line of text
// ("discovered SERIAL IP", "disappeared SERIAL", "state SERIAL N") and the
// devices of connection-state changes, and lets the test wait for them.
//
//   auto observer = std::make_shared<vesk::testing::RecordingObserver>();
//   client->setObserver(observer);
//   ASSERT_TRUE(observer->waitFor(1, 10s));
#pragma once

#include <projects/pelmora/client_sdk/sdk/DeviceClientObserver.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::testing {

class RecordingObserver : public pelmora::sdk::DeviceClientObserver {
 public:
  void onDeviceDiscovered(pelmora::sdk::DeviceTarget target) override {
    add("discovered " + target.serial + " " + target.ip, nullptr);
  }
  void onDeviceDisappeared(std::string serial) override { add("disappeared " + serial, nullptr); }
  void onConnectionStateChanged(const std::shared_ptr<pelmora::sdk::IDevice>& device,
                                pelmora::sdk::ConnectionState state) override {
    add("state " + device->connectionId() + " " + std::to_string(static_cast<int>(state)), device);
  }
  // The devices of the connection-state changes, in order.
  std::vector<std::shared_ptr<pelmora::sdk::IDevice>> devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
  }
  // Whether `count` events arrived within `limit`.
  bool waitFor(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event, const std::shared_ptr<pelmora::sdk::IDevice>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    if (device) {
      devices_.push_back(device);
    }
    changed_.notify_all();
  }
  std::mutex mutex_; // guards events_ and devices_
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<pelmora::sdk::IDevice>> devices_;
};

} // namespace vesk::testing
