// The BLE library layer the BLE stack is written against: adapters that scan
// and hand out peripherals, peripherals that connect and expose GATT services
// and characteristics. Handles are shared: copying one refers to the same
// adapter or peripheral. The work is done by a backend: the host's Bluetooth
// daemon over D-Bus (BlueZDbus.h) or, in tests, the fake of testing/ble/.
//
//   auto adapters = SimpleBLE::Safe::Adapter::get_adapters();
//   SimpleBLE::Adapter adapter = (*adapters)[0];
//   adapter.scan_start(); ... adapter.scan_get_results();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace SimpleBLE {

// Raw bytes as the library hands them out.
using ByteArray = std::string;
using BluetoothUUID = std::string;
using BluetoothAddress = std::string;

namespace Exception {
// Every error the library raises derives from this.
class BaseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotConnected : public BaseException {
 public:
  NotConnected() : BaseException("Peripheral is not connected") {}
};
class OperationFailed : public BaseException {
 public:
  using BaseException::BaseException;
};
class ServiceNotFound : public BaseException {
 public:
  explicit ServiceNotFound(const std::string& uuid) : BaseException("Service " + uuid + " not found") {}
};
class CharacteristicNotFound : public BaseException {
 public:
  explicit CharacteristicNotFound(const std::string& uuid)
      : BaseException("Characteristic " + uuid + " not found") {}
};
} // namespace Exception

class Characteristic {
 public:
  Characteristic() = default;
  explicit Characteristic(BluetoothUUID uuid) : uuid_(std::move(uuid)) {}
  const BluetoothUUID& uuid() const { return uuid_; }

 private:
  BluetoothUUID uuid_;
};

// A GATT service of a connected peripheral, or a service entry of an
// advertisement (then with its service data and no characteristics).
class Service {
 public:
  Service() = default;
  Service(BluetoothUUID uuid, ByteArray data, std::vector<Characteristic> characteristics = {})
      : uuid_(std::move(uuid)), data_(std::move(data)), characteristics_(std::move(characteristics)) {}
  const BluetoothUUID& uuid() const { return uuid_; }
  const ByteArray& data() const { return data_; }
  const std::vector<Characteristic>& characteristics() const { return characteristics_; }

 private:
  BluetoothUUID uuid_;
  ByteArray data_;
  std::vector<Characteristic> characteristics_;
};

namespace detail {

// What a backend does for one peripheral. Callbacks may be called on the
// backend's own threads.
class PeripheralBackend {
 public:
  virtual ~PeripheralBackend() = default;
  virtual BluetoothAddress address() = 0;
  virtual void connect_le(const std::vector<BluetoothUUID>& services, const std::vector<BluetoothUUID>& chars) = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() = 0;
  virtual void set_connect_timeout(std::uint32_t ms) = 0;
  virtual std::vector<Service> services() = 0;
  virtual std::map<std::uint16_t, ByteArray> manufacturer_data() = 0;
  virtual std::uint16_t mtu() = 0;
  virtual ByteArray read(const BluetoothUUID& service, const BluetoothUUID& characteristic) = 0;
  virtual void write_request(const BluetoothUUID& service, const BluetoothUUID& characteristic,
                             const ByteArray& data) = 0;
  virtual void notify(const BluetoothUUID& service, const BluetoothUUID& characteristic,
                      std::function<void(ByteArray)> callback) = 0;
  virtual void unsubscribe(const BluetoothUUID& service, const BluetoothUUID& characteristic) = 0;
  virtual void set_callback_on_connected(std::function<void()> callback) = 0;
  virtual void set_callback_on_disconnected(std::function<void()> callback) = 0;
};

class Peripheral;

class AdapterBackend {
 public:
  virtual ~AdapterBackend() = default;
  virtual std::string identifier() = 0;
  virtual std::optional<bool> bluetooth_enabled() = 0;
  virtual void scan_start() = 0;
  virtual void scan_stop() = 0;
  virtual std::vector<std::shared_ptr<PeripheralBackend>> scan_get_results() = 0;
  virtual void set_callback_on_scan_found(std::function<void(std::shared_ptr<PeripheralBackend>)> callback) = 0;
  virtual void set_callback_on_scan_updated(std::function<void(std::shared_ptr<PeripheralBackend>)> callback) = 0;
  virtual std::vector<std::shared_ptr<PeripheralBackend>> retrieve_peripherals(
      const std::vector<BluetoothAddress>& addresses) = 0;
};

} // namespace detail

// A shared handle to one peripheral. A default-constructed handle refers to
// nothing: every operation on it throws Exception::NotConnected.
class Peripheral {
 public:
  Peripheral() = default;
  explicit Peripheral(std::shared_ptr<detail::PeripheralBackend> backend) : backend_(std::move(backend)) {}

  BluetoothAddress address();
  // Connects and discovers the listed services and characteristics (all
  // when both lists are empty). Throws on failure.
  void connect_le(const std::vector<BluetoothUUID>& services, const std::vector<BluetoothUUID>& chars);
  void connect() { connect_le({}, {}); }
  void disconnect();
  bool is_connected();
  void set_connect_timeout(std::uint32_t ms);
  std::vector<Service> services();
  std::map<std::uint16_t, ByteArray> manufacturer_data();
  std::uint16_t mtu();
  ByteArray read(const BluetoothUUID& service, const BluetoothUUID& characteristic);
  void write_request(const BluetoothUUID& service, const BluetoothUUID& characteristic, const ByteArray& data);
  void notify(const BluetoothUUID& service, const BluetoothUUID& characteristic,
              std::function<void(ByteArray)> callback);
  void unsubscribe(const BluetoothUUID& service, const BluetoothUUID& characteristic);
  void set_callback_on_connected(std::function<void()> callback);
  void set_callback_on_disconnected(std::function<void()> callback);

  bool initialized() const { return backend_ != nullptr; }

 private:
  detail::PeripheralBackend& backend();
  std::shared_ptr<detail::PeripheralBackend> backend_;
};

class Adapter {
 public:
  Adapter() = default;
  explicit Adapter(std::shared_ptr<detail::AdapterBackend> backend) : backend_(std::move(backend)) {}

  std::string identifier();
  std::optional<bool> bluetooth_enabled();
  void scan_start();
  void scan_stop();
  std::vector<Peripheral> scan_get_results();
  void set_callback_on_scan_found(std::function<void(Peripheral)> callback);
  void set_callback_on_scan_updated(std::function<void(Peripheral)> callback);
  // The peripherals among `addresses` that the adapter can still resolve.
  std::vector<Peripheral> retrieve_peripherals(const std::vector<BluetoothAddress>& addresses);

 private:
  detail::AdapterBackend& backend();
  std::shared_ptr<detail::AdapterBackend> backend_;
};

// The host's adapters come from a process-wide provider: the D-Bus backend
// unless another one is installed (tests install the fake). The provider
// returns nothing when the query itself fails.
using AdapterProvider = std::function<std::optional<std::vector<Adapter>>()>;
void setAdapterProvider(AdapterProvider provider);

namespace Safe {
// The non-throwing face of an adapter.
class Adapter {
 public:
  explicit Adapter(SimpleBLE::Adapter adapter) : adapter_(std::move(adapter)) {}
  // The host's adapters, or nothing when the query fails.
  static std::optional<std::vector<Adapter>> get_adapters();
  // True or false, or nothing when it cannot be told.
  std::optional<bool> bluetooth_enabled() noexcept;
  operator SimpleBLE::Adapter() const { return adapter_; }

 private:
  SimpleBLE::Adapter adapter_;
};
} // namespace Safe

} // namespace SimpleBLE
