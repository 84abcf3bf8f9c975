#!/usr/bin/python3
"""A scripted intranet server, for the intranet client's tests.

    fake_intranet_server.py [--port 0]

Prints "listening PORT", then one line per event: "connect HEADER" (the
handshake header "Server"), "text FRAME" (a frame from the client), "ping
PAYLOAD", "disconnect". Commands on standard input, one per line:
    send TEXT        one text frame to every client
    burst N SCENE    N scene states of scenes SCENE0 to SCENE<N-1> at once
    cycle N K SCENE  N scene states at once, state i of scene SCENE<i % K>
                     with status i
    drop             close every connection (the server keeps listening)
"""
import argparse
import asyncio
import json
import sys

import websockets
from websockets.legacy.server import WebSocketServerProtocol

clients = set()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Server(WebSocketServerProtocol):
    async def pong(self, data=b""):
        say("ping " + bytes(data).decode("utf-8", "replace"))
        await super().pong(data)


async def handler(ws, path=None):
    say("connect " + ws.request_headers.get("Server", ""))
    clients.add(ws)
    try:
        async for frame in ws:
            say("text " + (frame if isinstance(frame, str) else frame.decode()))
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)
        say("disconnect")


def scene(n, sceneid):
    return json.dumps({"action": 0, "data": {"sceneid": sceneid, "jobid": "j%d" % n, "status": n,
                                             "process": str(n), "outputdir": ""}},
                      separators=(",", ":"))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = await websockets.serve(handler, "127.0.0.1", args.port, create_protocol=Server,
                                    ping_interval=None, max_size=None)
    port = list(server.sockets)[0].getsockname()[1]
    say("listening %d" % port)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.rstrip("\n")
        if line.startswith("send "):
            for ws in list(clients):
                await ws.send(line[5:])
        elif line.startswith("burst "):
            _, n, sceneid = line.split(" ")
            for ws in list(clients):
                for i in range(int(n)):
                    await ws.send(scene(i, sceneid + str(i)))
        elif line.startswith("cycle "):
            _, n, k, sceneid = line.split(" ")
            frames = [scene(i, sceneid + str(i % int(k))) for i in range(int(n))]
            for ws in list(clients):
                for frame in frames:
                    await ws.send(frame)
        elif line == "drop":
            for ws in list(clients):
                await ws.close()
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
