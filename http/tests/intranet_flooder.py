#!/usr/bin/python3
"""A peer of the intranet server that sends as fast as it can and never reads.

    intranet_flooder.py --port N --frames KIND [--clientid ID] [--username NAME]
                        [--seconds S] [--rounds R] [--bind ADDRESS]

Opens a web socket on 127.0.0.1:N (with the handshake header "Server" when a
client id or user name is given), then sends masked frames of one KIND
without end: "ping", "subcenter" ({"action":6}, each answered by the server),
"unknown" ({"action":99}, answered by nothing), "repair" or "autodownload"
(actions 3 and 7: a web API request each; "bigrepair" a repair of 300 KiB),
"submit" or "folder" (actions 1 and 8: a signal to the host each). Its receive buffer is small and never
read, so what the server sends it stays with the server. Prints "open" after
the handshake, "flooding" once 256 KiB went out, then "end dropped" when the
server cut the connection or "end timeout" after S seconds (default 30).
With --rounds R a dropped connection is opened again, R connections in all
("reconnect" before each new one); the last one's end is printed. --bind
connects from that local (loopback) address.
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
    if len(payload) < 126:
        return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked
    if len(payload) < 65536:
        return bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", len(payload)) + mask + masked
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", len(payload)) + mask + masked


def repair(pad=0):
    data = {"intranetuser": "alice", "jobid": "FLOOD", "jobname": "n", "framelist": "1-100",
            "jobtype": "t", "splitrender": "0", "splitblock": "1", "projectid": "P",
            "projectname": "PN"}
    if pad:
        data["pad"] = "x" * pad
    return json.dumps({"action": 3, "data": data}, separators=(",", ":")).encode()


FRAMES = {
    "ping": (0x9, b"p" * 125),
    "subcenter": (0x1, b'{"action":6}'),
    "unknown": (0x1, b'{"action":99}'),
    "repair": (0x1, repair()),
    "bigrepair": (0x1, repair(300 * 1024)),
    "autodownload": (0x1, b'{"action":7,"data":{"id":"FLOOD","list":[1,2,3,4,5,6,7,8]}}'),
    "submit": (0x1, b'{"action":1,"data":{"job":"FLOOD","pad":"' + b"x" * 200 + b'"}}'),
    "folder": (0x1, b'{"action":8,"data":{"id":"FLOOD"}}'),
}


def connect(args):
    """The socket after the handshake, or None when it was refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if args.bind:
        s.bind((args.bind, 0))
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
            return None
        head += chunk
    return s if head.startswith(b"HTTP/1.1 101") else None


def flood(s, block, end, announced):
    """Sends until the server cuts the connection (True) or the time ends."""
    s.settimeout(0.5)
    sent = 0
    while time.monotonic() < end:
        try:
            sent += s.send(block)
        except socket.timeout:
            continue
        except OSError:
            return True
        if not announced[0] and sent >= 256 * 1024:
            say("flooding")
            announced[0] = True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--frames", choices=sorted(FRAMES), required=True)
    parser.add_argument("--clientid", default="")
    parser.add_argument("--username", default="")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--bind", default="")
    args = parser.parse_args()

    one = frame(*FRAMES[args.frames])
    block = one * max(1, 65536 // len(one))
    end = time.monotonic() + args.seconds
    announced = [False]
    for round_ in range(args.rounds):
        if round_:
            say("reconnect")
        s = connect(args)
        if s is None:
            say("end refused")
            return
        if not round_:
            say("open")
        if not flood(s, block, end, announced):
            say("end timeout")
            return
        s.close()
    say("end dropped")


if __name__ == "__main__":
    main()
