// The bottom of the BLE chain: byte strings over the glasses' control
// characteristic, one GATT write per string, received by notification (when
// the glasses advertise it and the subscription holds) or by reading.
//
//   BLETransport t(peripheral, /*useNotifications=*/true);
//   t.open();                      // TransportOpenError on failure
//   t.send(bytes); auto reply = t.receive();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <projects/pelmora/client_sdk/ble/Transport.h>
#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>

namespace pelmora::ble {

class BLETransport : public Transport {
 public:
  BLETransport(SimpleBLE::Peripheral peripheral, bool useNotifications);
  ~BLETransport() override;

  void open() override;
  void close() override;
  void send(const Bytes& data) override;
  Bytes receive() override;
  std::int32_t getMtu() override;
  void activateNotifications() override;

  Bytes receiveNotification();
  Bytes receivePolling();

  // The write size for an ATT MTU: clamped to [25, 517], minus 5.
  static std::int32_t writeSizeForMtu(std::uint16_t mtu);

  // Receive waits; tests shorten them.
  std::chrono::milliseconds firstNotificationTimeout{8000};
  std::chrono::milliseconds notificationTimeout{20000};

 private:
  // What the library's notification callback refers to: outlives the
  // transport when the library keeps the callback, and is cut off on
  // destruction so a late notification reaches nothing.
  struct Inbox;

  bool connectPeripheral(bool serviceFiltered);
  bool hasControlCharacteristic();
  void onNotification(SimpleBLE::ByteArray value);

  SimpleBLE::Peripheral peripheral_;
  bool useNotifications_;
  bool subscribed_ = false;
  std::int32_t writeSize_ = 0;
  std::atomic<bool> notificationPathActive_{false};
  std::shared_ptr<Inbox> inbox_;
};

} // namespace pelmora::ble
