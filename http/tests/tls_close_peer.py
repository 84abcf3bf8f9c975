#!/usr/bin/python3
"""A TLS peer whose answers end with the connection, in the ways a TLS
connection can end, for the download reader's tests (loopback only).

    tls_close_peer.py --tls-dir DIR [--bytes N]

Serves with DIR/server.pem and DIR/server.key (fake_webapi.py makes them),
prints "listening PORT", then "ready", and serves until standard input
closes. Every answer is "200 OK" without a length, then by the path:
    /plain-close/...   half of N bytes, then a TCP close without TLS's
                       close_notify
    /notify-wait/...   N bytes, close_notify, then it waits (up to 5 s) for
                       the client's close before it closes TCP
    /notify-close/...  N bytes, close_notify and the TCP close
"""
import argparse
import socket
import ssl
import sys
import threading
import time

stopping = threading.Event()


def serve(conn, ctx, size):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            data = s.recv(4096)
            if not data:
                return
            head += data
        path = head.split(b" ")[1].decode("latin-1")
        body = bytes((i * 7 + i // 251) % 256 for i in range(size))
        s.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        if path.startswith("/plain-close/"):
            s.sendall(body[: size // 2])
            time.sleep(0.2)
            s.close()   # no unwrap: no close_notify
        elif path.startswith("/notify-wait/"):
            s.sendall(body)
            raw = s.unwrap()
            raw.settimeout(5)
            try:
                raw.recv(1)
            except OSError:
                pass
            raw.close()
        else:
            s.sendall(body)
            s.unwrap().close()
    except (OSError, ssl.SSLError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--bytes", type=int, default=1 << 20)
    args = parser.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls_dir + "/server.pem", args.tls_dir + "/server.key")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print("listening %d" % listener.getsockname()[1], flush=True)
    print("ready", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), stopping.set()), daemon=True).start()
    while not stopping.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=serve, args=(conn, ctx, args.bytes), daemon=True).start()


if __name__ == "__main__":
    main()
