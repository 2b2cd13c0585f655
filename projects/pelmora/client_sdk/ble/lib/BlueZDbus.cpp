#include <projects/pelmora/client_sdk/ble/lib/BlueZDbus.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <variant>

#include <systemd/sd-bus.h>

namespace SimpleBLE::bluez {
namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattServiceIface = "org.bluez.GattService1";
constexpr const char* kGattCharIface = "org.bluez.GattCharacteristic1";

// The property values this backend reads; anything else is skipped.
using ByteMap16 = std::map<std::uint16_t, std::string>;
using ByteMapS = std::map<std::string, std::string>;
using Value = std::variant<std::monostate, std::string, bool, std::uint32_t, std::vector<std::string>, ByteMap16,
                           ByteMapS>;
using Properties = std::map<std::string, Value>;
using Objects = std::map<std::string, std::map<std::string, Properties>>;

struct BusError : Exception::OperationFailed {
  BusError(const std::string& what, int rc) : OperationFailed(what + " failed: " + std::to_string(-rc)) {}
};

void check(int rc, const std::string& what) {
  if (rc < 0) {
    throw BusError(what, rc);
  }
}

std::string readBytes(sd_bus_message* m) {
  const void* data = nullptr;
  size_t size = 0;
  check(sd_bus_message_read_array(m, 'y', &data, &size), "read bytes");
  return std::string(static_cast<const char*>(data), size);
}

// Reads the value of a variant whose container is already entered.
Value readVariantBody(sd_bus_message* m, const char* contents) {
  std::string sig = contents;
  if (sig == "s" || sig == "o") {
    const char* s = nullptr;
    check(sd_bus_message_read_basic(m, sig[0], &s), "read string");
    return std::string(s);
  }
  if (sig == "b") {
    int b = 0;
    check(sd_bus_message_read_basic(m, 'b', &b), "read bool");
    return b != 0;
  }
  if (sig == "q") {
    std::uint16_t q = 0;
    check(sd_bus_message_read_basic(m, 'q', &q), "read uint16");
    return static_cast<std::uint32_t>(q);
  }
  if (sig == "u") {
    std::uint32_t u = 0;
    check(sd_bus_message_read_basic(m, 'u', &u), "read uint32");
    return u;
  }
  if (sig == "ay") {
    return readBytes(m);
  }
  if (sig == "as") {
    std::vector<std::string> out;
    check(sd_bus_message_enter_container(m, 'a', "s"), "enter as");
    const char* s = nullptr;
    while (sd_bus_message_read_basic(m, 's', &s) > 0) {
      out.emplace_back(s);
    }
    check(sd_bus_message_exit_container(m), "exit as");
    return out;
  }
  if (sig == "a{qv}" || sig == "a{sv}") {
    const bool byNumber = sig[2] == 'q';
    ByteMap16 numbered;
    ByteMapS named;
    check(sd_bus_message_enter_container(m, 'a', byNumber ? "{qv}" : "{sv}"), "enter dict");
    while (sd_bus_message_enter_container(m, 'e', byNumber ? "qv" : "sv") > 0) {
      std::uint16_t q = 0;
      const char* s = nullptr;
      check(byNumber ? sd_bus_message_read_basic(m, 'q', &q) : sd_bus_message_read_basic(m, 's', &s), "read key");
      char type = 0;
      const char* inner = nullptr;
      check(sd_bus_message_peek_type(m, &type, &inner), "peek");
      if (inner != nullptr && std::string(inner) == "ay") {
        check(sd_bus_message_enter_container(m, 'v', "ay"), "enter v");
        std::string bytes = readBytes(m);
        check(sd_bus_message_exit_container(m), "exit v");
        if (byNumber) {
          numbered[q] = bytes;
        } else {
          named[s] = bytes;
        }
      } else {
        check(sd_bus_message_skip(m, "v"), "skip v");
      }
      check(sd_bus_message_exit_container(m), "exit entry");
    }
    check(sd_bus_message_exit_container(m), "exit dict");
    if (byNumber) {
      return numbered;
    }
    return named;
  }
  check(sd_bus_message_skip(m, contents), "skip");
  return std::monostate{};
}

Properties readProperties(sd_bus_message* m) {
  Properties props;
  check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter props");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    check(sd_bus_message_read_basic(m, 's', &name), "read prop name");
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, &type, &contents), "peek prop");
    check(sd_bus_message_enter_container(m, 'v', contents), "enter prop");
    props[name] = readVariantBody(m, contents);
    check(sd_bus_message_exit_container(m), "exit prop");
    check(sd_bus_message_exit_container(m), "exit prop entry");
  }
  check(sd_bus_message_exit_container(m), "exit props");
  return props;
}

// One connection to the bus, shared by an adapter and its peripherals;
// sd-bus objects are not thread-safe, so every call takes the lock.
struct Bus {
  std::mutex mutex; // guards bus
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus != nullptr) {
      sd_bus_flush_close_unref(bus);
    }
  }

  Objects managedObjects() {
    std::lock_guard<std::mutex> lock(mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus, kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &error,
                                &reply, "");
    std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    if (rc < 0) {
      throw Exception::OperationFailed("GetManagedObjects failed: " + message);
    }
    Objects objects;
    try {
      check(sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}"), "enter objects");
      while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        const char* path = nullptr;
        check(sd_bus_message_read_basic(reply, 'o', &path), "read path");
        auto& interfaces = objects[path];
        check(sd_bus_message_enter_container(reply, 'a', "{sa{sv}}"), "enter interfaces");
        while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
          const char* iface = nullptr;
          check(sd_bus_message_read_basic(reply, 's', &iface), "read interface");
          interfaces[iface] = readProperties(reply);
          check(sd_bus_message_exit_container(reply), "exit interface");
        }
        check(sd_bus_message_exit_container(reply), "exit interfaces");
        check(sd_bus_message_exit_container(reply), "exit object");
      }
    } catch (...) {
      sd_bus_message_unref(reply);
      throw;
    }
    sd_bus_message_unref(reply);
    return objects;
  }

  // A method call without arguments or with one optional a{sv} of one entry.
  void call(const std::string& path, const char* iface, const char* method) {
    std::lock_guard<std::mutex> lock(mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call_method(bus, kService, path.c_str(), iface, method, &error, nullptr, "");
    std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    if (rc < 0) {
      throw Exception::OperationFailed(std::string(method) + " failed: " + message);
    }
  }

  std::string readValue(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus, kService, path.c_str(), kGattCharIface, "ReadValue", &error, &reply, "a{sv}", 0);
    std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    if (rc < 0) {
      throw Exception::OperationFailed("ReadValue failed: " + message);
    }
    std::string out;
    try {
      out = readBytes(reply);
    } catch (...) {
      sd_bus_message_unref(reply);
      throw;
    }
    sd_bus_message_unref(reply);
    return out;
  }

  void writeValue(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_method_call(bus, &m, kService, path.c_str(), kGattCharIface, "WriteValue"), "new call");
    int rc = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (rc >= 0) {
      rc = sd_bus_message_append(m, "a{sv}", 1, "type", "s", "request");
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (rc >= 0) {
      rc = sd_bus_call(bus, m, 0, &error, nullptr);
    }
    std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    if (rc < 0) {
      throw Exception::OperationFailed("WriteValue failed: " + message);
    }
  }
};

template <class T>
const T* get(const Properties& props, const std::string& name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : std::get_if<T>(&it->second);
}

class BluezPeripheral : public detail::PeripheralBackend {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, Properties props)
      : bus_(std::move(bus)), path_(std::move(path)), props_(std::move(props)) {}

  BluetoothAddress address() override {
    auto* a = get<std::string>(props_, "Address");
    return a ? *a : std::string();
  }
  void connect_le(const std::vector<BluetoothUUID>&, const std::vector<BluetoothUUID>&) override {
    std::function<void()> connected, disconnected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected = onConnected_;
      disconnected = onDisconnected_;
    }
    try {
      bus_->call(path_, kDeviceIface, "Connect");
    } catch (...) {
      if (disconnected) {
        disconnected();
      }
      throw;
    }
    connected_ = true;
    if (connected) {
      connected();
    }
  }
  void disconnect() override {
    bus_->call(path_, kDeviceIface, "Disconnect");
    connected_ = false;
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cb = onDisconnected_;
    }
    if (cb) {
      cb();
    }
  }
  bool is_connected() override { return connected_; }
  void set_connect_timeout(std::uint32_t) override {}
  std::vector<Service> services() override {
    auto objects = bus_->managedObjects();
    std::vector<Service> out;
    const std::string prefix = path_ + "/";
    for (const auto& [path, interfaces] : objects) {
      auto svc = interfaces.find(kGattServiceIface);
      if (path.rfind(prefix, 0) != 0 || svc == interfaces.end()) {
        continue;
      }
      std::vector<Characteristic> chars;
      for (const auto& [cpath, cifaces] : objects) {
        auto c = cifaces.find(kGattCharIface);
        if (c == cifaces.end()) {
          continue;
        }
        auto* owner = get<std::string>(c->second, "Service");
        auto* uuid = get<std::string>(c->second, "UUID");
        if (owner && *owner == path && uuid) {
          chars.emplace_back(*uuid);
          charPaths_[std::string(path) + "|" + *uuid] = cpath;
        }
      }
      auto* uuid = get<std::string>(svc->second, "UUID");
      servicePaths_[uuid ? *uuid : std::string()] = path;
      out.emplace_back(uuid ? *uuid : std::string(), std::string(), std::move(chars));
    }
    if (out.empty()) {
      // Not connected or not resolved: the advertisement's service entries.
      auto* uuids = get<std::vector<std::string>>(props_, "UUIDs");
      auto* data = get<ByteMapS>(props_, "ServiceData");
      if (uuids) {
        for (const auto& u : *uuids) {
          std::string d;
          if (data) {
            auto it = data->find(u);
            if (it != data->end()) {
              d = it->second;
            }
          }
          out.emplace_back(u, d);
        }
      }
    }
    return out;
  }
  std::map<std::uint16_t, ByteArray> manufacturer_data() override {
    auto* m = get<ByteMap16>(props_, "ManufacturerData");
    return m ? *m : std::map<std::uint16_t, ByteArray>{};
  }
  std::uint16_t mtu() override {
    for (const auto& [key, path] : charPaths_) {
      auto objects = bus_->managedObjects();
      auto it = objects.find(path);
      if (it != objects.end()) {
        auto c = it->second.find(kGattCharIface);
        if (c != it->second.end()) {
          if (auto* v = get<std::uint32_t>(c->second, "MTU")) {
            return static_cast<std::uint16_t>(*v);
          }
        }
      }
      break;
    }
    return 23;
  }
  ByteArray read(const BluetoothUUID& service, const BluetoothUUID& characteristic) override {
    return bus_->readValue(characteristicPath(service, characteristic));
  }
  void write_request(const BluetoothUUID& service, const BluetoothUUID& characteristic,
                     const ByteArray& data) override {
    bus_->writeValue(characteristicPath(service, characteristic), data);
  }
  // Notifications need a signal loop this backend does not run; the GATT
  // transport then reads the characteristic instead.
  void notify(const BluetoothUUID&, const BluetoothUUID&, std::function<void(ByteArray)>) override {
    throw Exception::OperationFailed("Notifications are not supported over this D-Bus backend");
  }
  void unsubscribe(const BluetoothUUID&, const BluetoothUUID&) override {}
  void set_callback_on_connected(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onConnected_ = std::move(callback);
  }
  void set_callback_on_disconnected(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onDisconnected_ = std::move(callback);
  }

 private:
  std::string characteristicPath(const std::string& service, const std::string& characteristic) {
    if (servicePaths_.find(service) == servicePaths_.end()) {
      services();
    }
    auto s = servicePaths_.find(service);
    if (s == servicePaths_.end()) {
      throw Exception::ServiceNotFound(service);
    }
    auto c = charPaths_.find(s->second + "|" + characteristic);
    if (c == charPaths_.end()) {
      throw Exception::CharacteristicNotFound(characteristic);
    }
    return c->second;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  Properties props_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_; // guards the callbacks
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;
  std::map<std::string, std::string> servicePaths_; // service UUID -> object path
  std::map<std::string, std::string> charPaths_;    // service path|char UUID -> object path
};

class BluezAdapter : public detail::AdapterBackend {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  std::string identifier() override { return path_.substr(path_.rfind('/') + 1); }
  std::optional<bool> bluetooth_enabled() override {
    try {
      auto objects = bus_->managedObjects();
      auto& props = objects.at(path_).at(kAdapterIface);
      if (auto* powered = get<bool>(props, "Powered")) {
        return *powered;
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  void scan_start() override { bus_->call(path_, kAdapterIface, "StartDiscovery"); }
  void scan_stop() override { bus_->call(path_, kAdapterIface, "StopDiscovery"); }
  std::vector<std::shared_ptr<detail::PeripheralBackend>> scan_get_results() override { return devices({}); }
  // Found and updated sightings are collected by polling here.
  void set_callback_on_scan_found(std::function<void(std::shared_ptr<detail::PeripheralBackend>)>) override {}
  void set_callback_on_scan_updated(std::function<void(std::shared_ptr<detail::PeripheralBackend>)>) override {}
  std::vector<std::shared_ptr<detail::PeripheralBackend>> retrieve_peripherals(
      const std::vector<BluetoothAddress>& addresses) override {
    return devices(addresses);
  }

 private:
  std::vector<std::shared_ptr<detail::PeripheralBackend>> devices(const std::vector<BluetoothAddress>& only) {
    std::vector<std::shared_ptr<detail::PeripheralBackend>> out;
    for (auto& [path, interfaces] : bus_->managedObjects()) {
      auto dev = interfaces.find(kDeviceIface);
      if (dev == interfaces.end()) {
        continue;
      }
      auto* adapter = get<std::string>(dev->second, "Adapter");
      auto* address = get<std::string>(dev->second, "Address");
      if (!adapter || *adapter != path_ || !address) {
        continue;
      }
      if (!only.empty() && std::find(only.begin(), only.end(), *address) == only.end()) {
        continue;
      }
      out.push_back(std::make_shared<BluezPeripheral>(bus_, path, dev->second));
    }
    return out;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
};

std::optional<std::vector<Adapter>> listAdapters(const std::shared_ptr<Bus>& bus) {
  Objects objects;
  try {
    objects = bus->managedObjects();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<Adapter> adapters;
  for (const auto& [path, interfaces] : objects) {
    if (interfaces.count(kAdapterIface) > 0) {
      adapters.emplace_back(std::make_shared<BluezAdapter>(bus, path));
    }
  }
  return adapters;
}

} // namespace

std::optional<std::vector<Adapter>> systemAdapters() {
  auto bus = std::make_shared<Bus>();
  if (sd_bus_open_system(&bus->bus) < 0) {
    bus->bus = nullptr;
    return std::nullopt;
  }
  return listAdapters(bus);
}

std::optional<std::vector<Adapter>> adaptersOnBus(const std::string& busAddress) {
  auto bus = std::make_shared<Bus>();
  if (sd_bus_new(&bus->bus) < 0) {
    bus->bus = nullptr;
    return std::nullopt;
  }
  if (sd_bus_set_address(bus->bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus->bus, 1) < 0 ||
      sd_bus_start(bus->bus) < 0) {
    return std::nullopt;
  }
  return listAdapters(bus);
}

} // namespace SimpleBLE::bluez
