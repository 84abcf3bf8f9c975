#!/usr/bin/python3
"""A peer of the intranet server that sends as fast as it can and never reads.

    intranet_flooder.py --port N --frames ping|subcenter|unknown
                        [--clientid ID] [--username NAME] [--seconds S]

Opens a web socket on 127.0.0.1:N (with the handshake header "Server" when a
client id or user name is given), then sends masked frames without end:
pings, {"action":6} requests (each answered by the server) or
{"action":99} (answered by nothing). Its receive buffer is small and never
read, so what the server sends it stays with the server. Prints "open" after
the handshake, "flooding" once 256 KiB went out, then "end dropped" when the
server cut the connection or "end timeout" after S seconds (default 30).
"""
import argparse
import json
import os
import socket
import struct
import sys
import time


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def frame(opcode, payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--frames", choices=["ping", "subcenter", "unknown"], required=True)
    parser.add_argument("--clientid", default="")
    parser.add_argument("--username", default="")
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", args.port))
    header = ""
    if args.clientid or args.username:
        header = "Server: %s\r\n" % json.dumps({"clientid": args.clientid, "username": args.username},
                                               separators=(",", ":"))
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
               % (args.port, header)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1024)
        if not chunk:
            say("end refused")
            return
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        say("end refused")
        return
    say("open")

    one = {"ping": frame(0x9, b"p" * 125),
           "subcenter": frame(0x1, b'{"action":6}'),
           "unknown": frame(0x1, b'{"action":99}')}[args.frames]
    block = one * (65536 // len(one))
    s.settimeout(0.5)
    sent = 0
    announced = False
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            sent += s.send(block)
        except socket.timeout:
            continue
        except OSError:
            say("end dropped")
            return
        if not announced and sent >= 256 * 1024:
            say("flooding")
            announced = True
    say("end timeout")


if __name__ == "__main__":
    main()
