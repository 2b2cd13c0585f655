#include <projects/pelmora/client_sdk/ble/BLETransport.h>

#include <algorithm>
#include <future>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("BLETransport");

namespace pelmora::ble {

struct BLETransport::Inbox {
  std::mutex mutex; // guards queue, closed and notificationSeen
  std::condition_variable ready;
  std::deque<Bytes> queue;
  bool closed = false;
  bool notificationSeen = false;
};

BLETransport::BLETransport(SimpleBLE::Peripheral peripheral, bool useNotifications)
    : peripheral_(std::move(peripheral)), useNotifications_(useNotifications), inbox_(std::make_shared<Inbox>()) {}

BLETransport::~BLETransport() {
  if (subscribed_) {
    // The library may still hold the callback; it only refers to the inbox
    // through a weak reference, so nothing reaches this object afterwards.
    try {
      peripheral_.unsubscribe(kControlServiceUuid, kControlCharacteristicUuid);
    } catch (const std::exception&) {
    }
  }
}

std::int32_t BLETransport::writeSizeForMtu(std::uint16_t mtu) {
  return std::clamp<std::int32_t>(mtu, 25, 517) - 5;
}

bool BLETransport::connectPeripheral(bool serviceFiltered) {
  struct Shared {
    std::promise<bool> promise;
    std::atomic<bool> settled{false};
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->promise.get_future();
  peripheral_.set_callback_on_disconnected([shared] {
    if (!shared->settled.exchange(true)) {
      shared->promise.set_value(false);
    }
  });
  peripheral_.set_callback_on_connected([shared] {
    if (!shared->settled.exchange(true)) {
      shared->promise.set_value(true);
    }
  });
  try {
    if (serviceFiltered) {
      peripheral_.connect_le({kControlServiceUuid}, {kControlCharacteristicUuid});
    } else {
      peripheral_.connect_le({}, {});
    }
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to connect: {}", e.what());
    peripheral_.set_callback_on_connected(nullptr);
    peripheral_.set_callback_on_disconnected(nullptr);
    return false;
  }
  bool connected = future.get();
  peripheral_.set_callback_on_connected(nullptr);
  peripheral_.set_callback_on_disconnected(nullptr);
  return connected;
}

bool BLETransport::hasControlCharacteristic() {
  for (const auto& service : peripheral_.services()) {
    if (service.uuid() != kControlServiceUuid) {
      continue;
    }
    for (const auto& c : service.characteristics()) {
      if (c.uuid() == kControlCharacteristicUuid) {
        return true;
      }
    }
  }
  return false;
}

void BLETransport::open() {
  auto failConnect = [this] {
    auto address = peripheral_.address();
    DOVU_LOGI("Failed to connect to peripheral {}", address);
    throw TransportOpenError("Failed to connect to peripheral " + address);
  };
  if (!connectPeripheral(true)) {
    failConnect();
  }
  if (!hasControlCharacteristic()) {
    DOVU_LOGW("Service-filtered discovery missed expected characteristic; retrying full discovery");
    try {
      peripheral_.disconnect();
    } catch (const std::exception& e) {
      DOVU_LOGW("Failed to disconnect before full-discovery retry: {}", e.what());
    }
    if (!connectPeripheral(false)) {
      failConnect();
    }
  }
  writeSize_ = writeSizeForMtu(peripheral_.mtu());

  auto services = peripheral_.services();
  auto service = std::find_if(services.begin(), services.end(),
                              [](const SimpleBLE::Service& s) { return s.uuid() == kControlServiceUuid; });
  if (service == services.end()) {
    DOVU_LOGE("Failed to find expected service");
    throw TransportOpenError("Expected BLE service not found on peripheral");
  }
  const auto& chars = service->characteristics();
  if (std::none_of(chars.begin(), chars.end(),
                   [](const SimpleBLE::Characteristic& c) { return c.uuid() == kControlCharacteristicUuid; })) {
    DOVU_LOGE("Failed to find expected characteristic");
    throw TransportOpenError("BLE service found but expected characteristic is missing");
  }

  if (!useNotifications_) {
    DOVU_LOGI("Using CCS polling receive path");
    return;
  }
  try {
    std::weak_ptr<Inbox> weak = inbox_;
    peripheral_.notify(kControlServiceUuid, kControlCharacteristicUuid, [weak](SimpleBLE::ByteArray value) {
      auto inbox = weak.lock();
      if (!inbox) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->queue.emplace_back(value.begin(), value.end());
      }
      inbox->ready.notify_one();
    });
    subscribed_ = true;
    DOVU_LOGI("Subscribed to CCS notifications");
  } catch (const std::exception& e) {
    DOVU_LOGW("Failed to subscribe to CCS notifications: {}", e.what());
  }
}

void BLETransport::close() {
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->closed = true;
    notificationPathActive_.exchange(false);
  }
  inbox_->ready.notify_all();
  if (subscribed_) {
    try {
      peripheral_.unsubscribe(kControlServiceUuid, kControlCharacteristicUuid);
    } catch (const std::exception& e) {
      DOVU_LOGW("Failed to unsubscribe from CCS notifications: {}", e.what());
    }
    subscribed_ = false;
  }
  peripheral_.disconnect();
}

void BLETransport::send(const Bytes& data) {
  peripheral_.write_request(kControlServiceUuid, kControlCharacteristicUuid,
                            SimpleBLE::ByteArray(data.begin(), data.end()));
}

Bytes BLETransport::receive() {
  if (notificationPathActive_.load() || subscribed_) {
    return receiveNotification();
  }
  return receivePolling();
}

Bytes BLETransport::receiveNotification() {
  std::unique_lock<std::mutex> lock(inbox_->mutex);
  bool seen = inbox_->notificationSeen;
  auto timeout = seen ? notificationTimeout : firstNotificationTimeout;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ready = inbox_->ready.wait_until(lock, deadline, [&] { return !inbox_->queue.empty() || inbox_->closed; });
  if (!ready) {
    DOVU_LOGW("CCS notification timed out after {}s{}",
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
              seen ? "" : " (device accepted the subscription but never pushed)");
    return {};
  }
  if (inbox_->queue.empty()) {
    return {};
  }
  inbox_->notificationSeen = true;
  Bytes value = std::move(inbox_->queue.front());
  inbox_->queue.pop_front();
  return value;
}

Bytes BLETransport::receivePolling() {
  auto value = peripheral_.read(kControlServiceUuid, kControlCharacteristicUuid);
  return Bytes(value.begin(), value.end());
}

std::int32_t BLETransport::getMtu() {
  return writeSize_;
}

void BLETransport::activateNotifications() {
  if (!useNotifications_) {
    DOVU_LOGI("CCS notification receive path not advertised; continuing with polling");
    return;
  }
  if (!subscribed_) {
    DOVU_LOGW("Cannot activate CCS notifications because subscription is not active");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->queue.clear();
    notificationPathActive_.store(true);
  }
  DOVU_LOGI("Activated CCS notification receive path");
}

} // namespace pelmora::ble
