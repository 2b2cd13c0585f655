#!/usr/bin/python3
"""Plays the local ADB server on a loopback port, with devices this machine
does not have, for the host-protocol client's tests.

Requests are four hex digits of length and the text; replies are "OKAY" or
"FAIL" with a length-prefixed payload, as the host protocol has them. What
the server answers comes from the JSON file given by --scenario, read again
for every request (tests rewrite it while the server runs):

  {
    "version": "0029",                 # payload of host:version
    "devices_l": "...",                # payload of host:devices-l, verbatim
    "track": ["...", {"delay_ms": 200, "payload": "..."}],
                                       # payloads of host:track-devices, in
                                       # order; the connection then stays open
    "devices": {                       # what the devices answer
      "SERIAL": {
        "state": "device",             # host-serial:S:get-state
        "product": "...",              # host-serial:S:get-product
        "props": {"name": "value"},    # shell:getprop NAME -> value + "\\n"
        "ip": {"usb0": "usb0 UP 1.2.3.4/24 \\n"},
                                       # shell:ip -f inet -br address show dev X
        "shell": {"command": "output"},
        "targets": {"52743": 40001}    # forwarded device port -> loopback port
      }
    },
    "fail": {"request": "message"},    # FAIL with the message
    "raw": {"request": "bytes"},       # these bytes (latin-1) verbatim, then close
    "stall": ["request"]               # never answered; the connection stays open
  }

A serial missing from "devices" is answered as the real server does:
FAIL "device 'S' not found". Forwards are real: "forward:tcp:L;tcp:R" binds
127.0.0.1:L (0 picks a free port) and relays each connection to the loopback
port that "targets" names for R (or closes it when none is named);
"list-forward" lists every forward. Every request received, on any
connection, is appended to --log as one line of hex. Prints
"READY <port>" once listening.
"""
import argparse
import json
import socket
import sys
import threading
import time


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def payload(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return b"%04x" % len(data) + data


def okay(data=b""):
    return b"OKAY" + payload(data)


def fail(message):
    return b"FAIL" + payload(message)


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.forwards = []  # [serial, local port, remote port, listener]

    def scenario(self):
        try:
            with open(self.args.scenario) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, request):
        with self.lock, open(self.args.log, "a") as f:
            f.write(request.hex() + "\n")

    def read_request(self, conn):
        header = read_exactly(conn, 4)
        if header is None:
            return None
        try:
            length = int(header.decode("ascii"), 16)
        except ValueError:
            return None
        body = read_exactly(conn, length) if length else b""
        if body is None:
            return None
        self.log(body)
        return body.decode("latin-1")

    def serve(self, conn):
        try:
            request = self.read_request(conn)
            if request is None:
                return
            self.answer(conn, request)
        except OSError:
            pass
        finally:
            conn.close()

    def hold(self, conn):
        # Reads until the client goes, so the connection stays open.
        while conn.recv(4096):
            pass

    def answer(self, conn, request):
        sc = self.scenario()
        devices = sc.get("devices", {})
        if request in sc.get("stall", []):
            self.hold(conn)
            return
        if request in sc.get("raw", {}):
            conn.sendall(sc["raw"][request].encode("latin-1"))
            return
        if request in sc.get("fail", {}):
            conn.sendall(fail(sc["fail"][request]))
            return
        if request == "host:version":
            conn.sendall(okay(sc.get("version", "0029")))
        elif request == "host:devices-l":
            conn.sendall(okay(sc.get("devices_l", "")))
        elif request == "host:track-devices":
            updates = sc.get("track", [""])
            conn.sendall(b"OKAY")
            for update in updates:
                if isinstance(update, dict):
                    time.sleep(update.get("delay_ms", 0) / 1000.0)
                    update = update.get("payload", "")
                conn.sendall(payload(update))
            self.hold(conn)
        elif request == "host:list-forward":
            conn.sendall(okay(self.forward_listing()))
        elif request.startswith("host-serial:"):
            self.serial_request(conn, request[len("host-serial:"):], devices)
        elif request.startswith("host:transport:"):
            serial = request[len("host:transport:"):]
            if serial not in devices:
                conn.sendall(fail("device '%s' not found" % serial))
                return
            conn.sendall(b"OKAY")
            service = self.read_request(conn)
            if service is None:
                return
            sc = self.scenario()
            if service in sc.get("stall", []):
                self.hold(conn)
                return
            if service in sc.get("fail", {}):
                conn.sendall(fail(sc["fail"][service]))
                return
            if not service.startswith("shell:"):
                conn.sendall(fail("unknown service"))
                return
            conn.sendall(b"OKAY" + self.shell(devices[serial], service[len("shell:"):]).encode("latin-1"))
        else:
            conn.sendall(fail("unknown host service"))

    def shell(self, device, command):
        if command.startswith("getprop "):
            return device.get("props", {}).get(command[len("getprop "):], "") + "\n"
        prefix = "ip -f inet -br address show dev "
        if command.startswith(prefix):
            name = command[len(prefix):]
            return device.get("ip", {}).get(name, 'Device "%s" does not exist.\n' % name)
        return device.get("shell", {}).get(command, "")

    def serial_request(self, conn, rest, devices):
        # The serial ends at the first ':'.
        serial, _, command = rest.partition(":")
        if serial not in devices:
            conn.sendall(fail("device '%s' not found" % serial))
            return
        device = devices[serial]
        if command == "get-state":
            conn.sendall(okay(device.get("state", "device")))
        elif command == "get-product":
            conn.sendall(okay(device.get("product", "unknown")))
        elif command == "list-forward":
            conn.sendall(okay(self.forward_listing()))
        elif command == "killforward-all":
            with self.lock:
                kept = []
                for forward in self.forwards:
                    if forward[0] == serial:
                        forward[3].close()
                    else:
                        kept.append(forward)
                self.forwards = kept
            conn.sendall(b"OKAYOKAY")
        elif command.startswith("forward:"):
            spec = command[len("forward:"):]
            local, _, remote = spec.partition(";")
            if not local.startswith("tcp:") or not remote.startswith("tcp:"):
                conn.sendall(fail("cannot parse forward '%s'" % spec))
                return
            try:
                local_port = int(local[4:])
                remote_port = int(remote[4:])
            except ValueError:
                conn.sendall(fail("cannot parse forward '%s'" % spec))
                return
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                listener.bind(("127.0.0.1", local_port))
            except OSError as e:
                listener.close()
                conn.sendall(fail("cannot bind listener: %s" % e))
                return
            listener.listen(8)
            bound = listener.getsockname()[1]
            with self.lock:
                self.forwards.append([serial, bound, remote_port, listener])
            target = device.get("targets", {}).get(str(remote_port))
            threading.Thread(target=self.relay_listener, args=(listener, target), daemon=True).start()
            reply = b"OKAYOKAY"
            if local_port == 0:
                reply += payload(str(bound))
            conn.sendall(reply)
        else:
            conn.sendall(fail("unknown host service"))

    def forward_listing(self):
        with self.lock:
            return "".join("%s tcp:%d tcp:%d\n" % (s, l, r) for s, l, r, _ in self.forwards)

    def relay_listener(self, listener, target):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            if target is None:
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", int(target)))
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=server.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
