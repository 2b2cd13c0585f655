#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>

#include <mutex>

#include <projects/pelmora/client_sdk/ble/lib/BlueZDbus.h>

namespace SimpleBLE {

detail::PeripheralBackend& Peripheral::backend() {
  if (!backend_) {
    throw Exception::NotConnected();
  }
  return *backend_;
}

BluetoothAddress Peripheral::address() {
  return backend().address();
}
void Peripheral::connect_le(const std::vector<BluetoothUUID>& services, const std::vector<BluetoothUUID>& chars) {
  backend().connect_le(services, chars);
}
void Peripheral::disconnect() {
  backend().disconnect();
}
bool Peripheral::is_connected() {
  return backend_ && backend_->is_connected();
}
void Peripheral::set_connect_timeout(std::uint32_t ms) {
  backend().set_connect_timeout(ms);
}
std::vector<Service> Peripheral::services() {
  return backend().services();
}
std::map<std::uint16_t, ByteArray> Peripheral::manufacturer_data() {
  return backend().manufacturer_data();
}
std::uint16_t Peripheral::mtu() {
  return backend().mtu();
}
ByteArray Peripheral::read(const BluetoothUUID& service, const BluetoothUUID& characteristic) {
  return backend().read(service, characteristic);
}
void Peripheral::write_request(const BluetoothUUID& service, const BluetoothUUID& characteristic,
                               const ByteArray& data) {
  backend().write_request(service, characteristic, data);
}
void Peripheral::notify(const BluetoothUUID& service, const BluetoothUUID& characteristic,
                        std::function<void(ByteArray)> callback) {
  backend().notify(service, characteristic, std::move(callback));
}
void Peripheral::unsubscribe(const BluetoothUUID& service, const BluetoothUUID& characteristic) {
  backend().unsubscribe(service, characteristic);
}
void Peripheral::set_callback_on_connected(std::function<void()> callback) {
  backend().set_callback_on_connected(std::move(callback));
}
void Peripheral::set_callback_on_disconnected(std::function<void()> callback) {
  backend().set_callback_on_disconnected(std::move(callback));
}

detail::AdapterBackend& Adapter::backend() {
  if (!backend_) {
    throw Exception::OperationFailed("Adapter is not initialized");
  }
  return *backend_;
}

std::string Adapter::identifier() {
  return backend().identifier();
}
std::optional<bool> Adapter::bluetooth_enabled() {
  return backend().bluetooth_enabled();
}
void Adapter::scan_start() {
  backend().scan_start();
}
void Adapter::scan_stop() {
  backend().scan_stop();
}
std::vector<Peripheral> Adapter::scan_get_results() {
  std::vector<Peripheral> out;
  for (auto& p : backend().scan_get_results()) {
    out.emplace_back(std::move(p));
  }
  return out;
}
void Adapter::set_callback_on_scan_found(std::function<void(Peripheral)> callback) {
  if (!callback) {
    backend().set_callback_on_scan_found(nullptr);
    return;
  }
  backend().set_callback_on_scan_found(
      [cb = std::move(callback)](std::shared_ptr<detail::PeripheralBackend> p) { cb(Peripheral(std::move(p))); });
}
void Adapter::set_callback_on_scan_updated(std::function<void(Peripheral)> callback) {
  if (!callback) {
    backend().set_callback_on_scan_updated(nullptr);
    return;
  }
  backend().set_callback_on_scan_updated(
      [cb = std::move(callback)](std::shared_ptr<detail::PeripheralBackend> p) { cb(Peripheral(std::move(p))); });
}
std::vector<Peripheral> Adapter::retrieve_peripherals(const std::vector<BluetoothAddress>& addresses) {
  std::vector<Peripheral> out;
  for (auto& p : backend().retrieve_peripherals(addresses)) {
    out.emplace_back(std::move(p));
  }
  return out;
}

namespace {
struct ProviderSlot {
  std::mutex mutex; // guards provider
  AdapterProvider provider;
};
ProviderSlot& providerSlot() {
  static ProviderSlot slot;
  return slot;
}
} // namespace

void setAdapterProvider(AdapterProvider provider) {
  auto& slot = providerSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  std::swap(slot.provider, provider);
}

namespace Safe {

std::optional<std::vector<Adapter>> Adapter::get_adapters() {
  AdapterProvider provider;
  {
    auto& slot = providerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    provider = slot.provider;
  }
  std::optional<std::vector<SimpleBLE::Adapter>> adapters;
  try {
    adapters = provider ? provider() : bluez::systemAdapters();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!adapters) {
    return std::nullopt;
  }
  std::vector<Adapter> out;
  for (auto& a : *adapters) {
    out.emplace_back(std::move(a));
  }
  return out;
}

std::optional<bool> Adapter::bluetooth_enabled() noexcept {
  try {
    return adapter_.bluetooth_enabled();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace Safe
} // namespace SimpleBLE
