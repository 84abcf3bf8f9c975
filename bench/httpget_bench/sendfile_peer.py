#!/usr/bin/python3
"""A local HTTP peer for httpget_bench: every GET gets the one file, sent by
the kernel (sendfile), with its Content-Length; the connection closes after
it. Prints "port N" and "ready" on standard output, and ends when its
standard input closes (its starter ended).

    sendfile_peer.py FILE
"""

import os
import socket
import sys
import threading


def serve(client, path):
    with client:
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = client.recv(4096)
            if not data:
                return
            head += data
        with open(path, "rb") as body:
            size = os.fstat(body.fileno()).st_size
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
            client.sendfile(body)
        client.shutdown(socket.SHUT_WR)
        while client.recv(65536):
            pass


def main():
    path = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    print("ready", flush=True)

    def watch_starter():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_starter, daemon=True).start()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, path), daemon=True).start()


if __name__ == "__main__":
    main()
