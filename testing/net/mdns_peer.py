#!/usr/bin/python3
"""An independent mDNS peer for tests, run inside a test's network namespace.

announce: registers service instances and prints "ready" once they are announced;
          runs until killed.  Each --instance is NAME:PORT (server name HOST.local.).
browse:   browses one service type for --seconds and prints one line per instance:
          "found NAME ADDRESS PORT".
"""
import argparse
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def announce(args):
    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    for spec in args.instance:
        name, port = spec.rsplit(":", 1)
        info = ServiceInfo(args.type, f"{name}.{args.type}", addresses=[socket.inet_aton(args.address)],
                           port=int(port), server=f"{args.host}.local.")
        zc.register_service(info, allow_name_change=False)
    print("ready", flush=True)
    try:
        while True:
            time.sleep(1)
    finally:
        zc.close()


def browse(args):
    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc_, type_, name):
            names.add(name)

        def update_service(self, zc_, type_, name):
            names.add(name)

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, args.type, Listener())
    time.sleep(args.seconds)
    for name in sorted(names):
        info = zc.get_service_info(args.type, name, timeout=2000)
        if info is None:
            print(f"unresolved {name}", flush=True)
            continue
        addresses = [socket.inet_ntoa(a) for a in info.addresses if len(a) == 4]
        print(f"found {name} {addresses[0] if addresses else '-'} {info.port} {info.server}", flush=True)
    print("done", flush=True)
    zc.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["announce", "browse"])
    parser.add_argument("--address", required=True)
    parser.add_argument("--type", required=True)
    parser.add_argument("--host", default="peer")
    parser.add_argument("--instance", action="append", default=[])
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    announce(args) if args.mode == "announce" else browse(args)


if __name__ == "__main__":
    sys.exit(main())
