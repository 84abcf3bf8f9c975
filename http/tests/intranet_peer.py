#!/usr/bin/python3
"""A peer of the intranet server, for tests.

    intranet_peer.py --url ws://127.0.0.1:PORT [--clientid ID] [--username NAME]
                     [--no-header] [--no-pong] [--bind ADDRESS]

Sends the handshake header "Server" ({"clientid", "username"}) unless
--no-header. Each line of standard input is sent as one text frame, except
"close" (normal close) and "big N" (one text frame of N bytes, a job
submission {"action":1,"data":{"pad":"xx..."}}). Prints one line per event: "open", "text FRAME",
"ping PAYLOAD", "closed CODE". --no-pong leaves pings unanswered; --bind
connects from that local (loopback) address.
"""
import argparse
import asyncio
import json
import sys

import websockets
import websockets.frames
import websockets.legacy.framing
from websockets.legacy.client import WebSocketClientProtocol


def apply_mask(data, mask):
    """The library's masking without its C part (not packaged here): byte by
    byte in Python, a big frame took minutes on a loaded machine."""
    out = bytearray(data)
    for i in range(4):
        out[i::4] = out[i::4].translate(bytes(b ^ mask[i] for b in range(256)))
    return bytes(out)


websockets.frames.apply_mask = apply_mask
websockets.legacy.framing.apply_mask = apply_mask


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Peer(WebSocketClientProtocol):
    answer_pings = True

    async def pong(self, data=b""):
        say("ping " + bytes(data).decode("utf-8", "replace"))
        if self.answer_pings:
            await super().pong(data)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--clientid", default="")
    parser.add_argument("--username", default="")
    parser.add_argument("--no-header", action="store_true")
    parser.add_argument("--no-pong", action="store_true")
    parser.add_argument("--bind", default="")
    args = parser.parse_args()
    Peer.answer_pings = not args.no_pong
    headers = {}
    if not args.no_header:
        headers["Server"] = json.dumps({"clientid": args.clientid, "username": args.username},
                                       separators=(",", ":"))
    loop = asyncio.get_running_loop()
    extra = {"local_addr": (args.bind, 0)} if args.bind else {}
    async with websockets.connect(args.url, extra_headers=headers, create_protocol=Peer,
                                  ping_interval=None, max_size=None, **extra) as ws:
        say("open")

        async def reader():
            try:
                async for frame in ws:
                    say("text " + (frame if isinstance(frame, str) else frame.decode()))
            except websockets.ConnectionClosed:
                pass
            say("closed %s" % ws.close_code)

        task = asyncio.ensure_future(reader())
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line or task.done():
                break
            line = line.rstrip("\n")
            if line == "close":
                break
            if line.startswith("big "):
                head, tail = '{"action":1,"data":{"pad":"', '"}}'
                line = head + "x" * (int(line[4:]) - len(head) - len(tail)) + tail
            if line:
                try:
                    await ws.send(line)
                except websockets.ConnectionClosed:
                    break
        if not task.done():
            await ws.close()
        await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (OSError, websockets.InvalidHandshake) as e:
        say("failed %s" % e)
