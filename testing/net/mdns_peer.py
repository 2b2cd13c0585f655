#!/usr/bin/python3
"""An independent mDNS peer for tests, run inside a test's network namespace.

announce: registers service instances and prints "ready" once they are announced;
          runs until killed.  Each --instance is NAME:PORT (server name HOST.local.).
          With --every S it also multicasts the records every S seconds, as
          glasses do, so that a short browse window hears them.
browse:   browses one service type for --seconds and prints one line per instance:
          "found NAME ADDRESS PORT".
"""
import argparse
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf
from zeroconf._protocol.outgoing import DNSOutgoing
from zeroconf.const import _FLAGS_AA, _FLAGS_QR_RESPONSE


def announce(args):
    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    infos = []
    for spec in args.instance:
        name, port = spec.rsplit(":", 1)
        info = ServiceInfo(args.type, f"{name}.{args.type}", addresses=[socket.inet_aton(args.advertise or args.address)],
                           port=int(port), server=f"{args.host}.local.")
        if not args.no_register:
            zc.register_service(info, allow_name_change=False)
        infos.append(info)
    print("ready", flush=True)
    try:
        while True:
            if args.every <= 0:
                time.sleep(1)
                continue
            out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
            for info in infos:
                out.add_answer_at_time(info.dns_pointer(), 0)
                out.add_answer_at_time(info.dns_service(), 0)
                for record in info.dns_addresses():
                    out.add_answer_at_time(record, 0)
            zc.send(out)
            time.sleep(args.every)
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
    parser.add_argument("--every", type=float, default=0.0)
    # zeroconf refuses to register service names over 15 characters (the
    # recording manager's is 16); such records are only multicast (--every).
    parser.add_argument("--no-register", action="store_true")
    parser.add_argument("--advertise", default="", help="the address the A record names (default --address)")
    args = parser.parse_args()
    announce(args) if args.mode == "announce" else browse(args)


if __name__ == "__main__":
    sys.exit(main())
