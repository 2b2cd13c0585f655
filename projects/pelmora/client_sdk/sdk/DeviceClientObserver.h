// What an application hears about devices without asking: glasses found on
// a new network interface, glasses gone with their interface, and
// connections that dropped. Every handler defaults to doing nothing; they
// run on the thread that noticed the event, never under an SDK lock.
#pragma once

#include <projects/pelmora/client_sdk/sdk/DeviceTarget.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pelmora::sdk {

class IDevice;

enum class ConnectionState { CONNECTED = 0, DISCONNECTED = 1 };

class DeviceClientObserver {
 public:
  virtual ~DeviceClientObserver() = default;
  virtual void onDeviceDiscovered(DeviceTarget /*target*/) {}
  virtual void onDeviceDisappeared(std::string /*serial*/) {}
  virtual void onConnectionStateChanged(const std::shared_ptr<IDevice>& /*device*/, ConnectionState /*state*/) {}
  virtual void onDeviceClientFailure(const std::shared_ptr<IDevice>& /*device*/, std::int32_t /*code*/,
                                     std::string /*message*/) {}
};

} // namespace pelmora::sdk
