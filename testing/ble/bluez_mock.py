#!/usr/bin/python3
"""A private D-Bus bus with the Bluetooth daemon's mock template on it, one
adapter, and one pair of glasses with the control service and characteristic
as GATT objects. The characteristic echoes: ReadValue returns what the last
WriteValue wrote. Prints the bus address on the first line, then "READY",
and runs until stdin closes."""

import os
import subprocess
import sys
import tempfile

import dbus
import dbusmock

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={tmp}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

SERVICE = "0000f3a1-0000-1000-8000-00805f9b34fb"
CHARACTERISTIC = "4e677936-744f-35dd-fe59-d57b65f6bd69"


def main():
    serial = sys.argv[1] if len(sys.argv) > 1 else "1WM123"
    tmp = tempfile.mkdtemp(prefix="vesk_bus_")
    config = os.path.join(tmp, "bus.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(tmp=tmp))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--print-address", "--nofork"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    mock = None
    try:
        mock, _ = dbusmock.DBusTestCase.spawn_server_template("bluez5", {}, subprocess.DEVNULL, system_bus=True)
        bus = dbus.bus.BusConnection(address)
        root = bus.get_object("org.bluez", "/")
        control = dbus.Interface(root, "org.bluez.Mock")
        control.AddAdapter("hci0", "host")
        # The template's discovery expects a filter to have been set once.
        dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1").SetDiscoveryFilter(
            dbus.Dictionary({}, signature="sv"))
        device = control.AddDevice("hci0", "11:22:33:44:55:66", "Glasses")
        dev_obj = bus.get_object("org.bluez", device)
        dev_mock = dbus.Interface(dev_obj, dbusmock.MOCK_IFACE)
        # The template's own property updates cannot carry dictionaries, so
        # the advertisement data is set from inside the mock.
        dev_mock.AddMethod("org.bluez.Device1", "MockSetAdvertisement", "ay", "",
                           "self.props['org.bluez.Device1']['UUIDs'] = dbus.Array(['%s'], signature='s', variant_level=1)\n"
                           "self.props['org.bluez.Device1']['ManufacturerData'] = dbus.Dictionary("
                           "{dbus.UInt16(0x5D3E): dbus.Array(args[0], signature='y', variant_level=1)},"
                           " signature='qv', variant_level=1)\n"
                           "self.props['org.bluez.Device1']['ServiceData'] = dbus.Dictionary("
                           "{'%s': dbus.Array([dbus.Byte(0), dbus.Byte(8)], signature='y', variant_level=1)},"
                           " signature='sv', variant_level=1)" % (SERVICE, SERVICE))
        dbus.Interface(dev_obj, "org.bluez.Device1").MockSetAdvertisement(
            dbus.Array([dbus.Byte(ord(c)) for c in serial], signature="y"))
        root_mock = dbus.Interface(root, dbusmock.MOCK_IFACE)
        service_path = device + "/service0001"
        char_path = service_path + "/char0002"
        root_mock.AddObject(service_path, "org.bluez.GattService1",
                            {"UUID": SERVICE, "Device": dbus.ObjectPath(device), "Primary": True}, [])
        root_mock.AddObject(char_path, "org.bluez.GattCharacteristic1",
                            {"UUID": CHARACTERISTIC, "Service": dbus.ObjectPath(service_path),
                             "Value": dbus.Array([], signature="y"), "MTU": dbus.UInt16(100)},
                            [("ReadValue", "a{sv}", "ay",
                              "ret = self.props['org.bluez.GattCharacteristic1']['Value']"),
                             ("WriteValue", "aya{sv}", "",
                              "self.props['org.bluez.GattCharacteristic1']['Value'] = dbus.Array(args[0], signature='y')")])
        # The object manager lists objects added this way too.
        print(address, flush=True)
        print("READY", flush=True)
        sys.stdin.read()
    finally:
        if mock is not None:
            mock.terminate()
            mock.wait()
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
