#!/usr/bin/python3
"""Plays a pair of glasses on a loopback port for the device socket's tests.

Frames in both directions are a 4-byte big-endian length and the payload.
Each request payload is a command in ASCII:

  echo:<bytes>          reply <bytes>
  size:<n>              reply n bytes of 'x'
  slow:<ms>:<bytes>     wait ms milliseconds, then reply <bytes>
  silent                read on, never reply
  empty                 reply a frame of length 0
  length:<n>            send only a length prefix of n (signed, may be
                        negative or huge), then read on
  close-mid-header      send two bytes of a length prefix, then close
  close-mid-body        announce 100 bytes, send 10, then close
  anything else         echoed back

With --cert/--key the port speaks TLS; with --client-ca a client
certificate chaining to that file is required. Every request is appended
to --log as one line of hex. Prints "READY <port>" once listening.
"""
import argparse
import socket
import ssl
import struct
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


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def server_context(cert, key, client_cas):
    """The server side of TLS 1.2 and later with `cert`; with `client_cas`,
    a client certificate chaining to one of them is required. None without
    `cert`."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if client_cas:
        context.verify_mode = ssl.CERT_REQUIRED
        for ca in client_cas:
            context.load_verify_locations(ca)
    return context


class Glasses:
    def __init__(self, args):
        self.args = args
        self.log_lock = threading.Lock()

    def log(self, payload):
        if self.args.log:
            with self.log_lock, open(self.args.log, "a") as f:
                f.write(payload.hex() + "\n")

    def serve(self, conn):
        try:
            while True:
                header = read_exactly(conn, 4)
                if header is None:
                    return
                (length,) = struct.unpack(">i", header)
                if length < 0 or length > 1_000_000:
                    return
                payload = read_exactly(conn, length)
                if payload is None:
                    return
                self.log(payload)
                if not self.answer(conn, payload):
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def answer(self, conn, payload):
        """Replies to one request; False ends the connection."""
        command, _, rest = payload.partition(b":")
        if command == b"echo":
            conn.sendall(frame(rest))
        elif command == b"size":
            conn.sendall(frame(b"x" * int(rest)))
        elif command == b"slow":
            delay, _, body = rest.partition(b":")
            time.sleep(int(delay) / 1000.0)
            conn.sendall(frame(body))
        elif payload == b"silent":
            pass
        elif payload == b"empty":
            conn.sendall(frame(b""))
        elif command == b"length":
            conn.sendall(struct.pack(">i", int(rest)))
        elif payload == b"close-mid-header":
            conn.sendall(b"\x00\x00")
            return False
        elif payload == b"close-mid-body":
            conn.sendall(struct.pack(">I", 100) + b"y" * 10)
            return False
        else:
            conn.sendall(frame(payload))
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--log")
    args = parser.parse_args()

    context = server_context(args.cert, args.key, [args.client_ca] if args.client_ca else [])

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    print("READY %d" % listener.getsockname()[1], flush=True)

    glasses = Glasses(args)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError) as e:
                print("HANDSHAKE FAILED %s" % e, flush=True)
                conn.close()
                continue
        threading.Thread(target=glasses.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
