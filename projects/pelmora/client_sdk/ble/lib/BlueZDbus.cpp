#include <projects/pelmora/client_sdk/ble/lib/BlueZDbus.h>

#include <systemd/sd-bus.h>

namespace SimpleBLE::bluez {
namespace {

// Whether the bluetooth daemon's object manager answers on the bus.
std::optional<std::vector<Adapter>> listAdapters(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                              &error, &reply, "");
  sd_bus_error_free(&error);
  if (rc < 0) {
    return std::nullopt;
  }
  sd_bus_message_unref(reply);
  // Adapters over this bus are not driven yet: report none rather than
  // adapters that could not scan or connect.
  return std::vector<Adapter>{};
}

} // namespace

std::optional<std::vector<Adapter>> systemAdapters() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    return std::nullopt;
  }
  auto adapters = listAdapters(bus);
  sd_bus_unref(bus);
  return adapters;
}

std::optional<std::vector<Adapter>> adaptersOnBus(const std::string& busAddress) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) {
    return std::nullopt;
  }
  if (sd_bus_set_address(bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return std::nullopt;
  }
  auto adapters = listAdapters(bus);
  sd_bus_unref(bus);
  return adapters;
}

} // namespace SimpleBLE::bluez
