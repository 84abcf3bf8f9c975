#!/usr/bin/python3
"""HTTP peer for the httpstack tests: answers whose head or trailer section
is long, endless-looking or slow.

Listens on 127.0.0.1 on a port chosen by the system, prints it, then serves
until stdin closes. Every answer is chunked, its body "hello", and the
connection closes behind it.

Routes:
  /trailers?bytes=N&width=W  N bytes of trailer lines "X-T: ..." of W bytes each
                             (CR LF included; default 8)
  /trickle?lines=N&ms=M      N trailer lines, M ms apart
  /head?bytes=N              a head with N bytes of "X-H: ..." lines
  /sizeline?bytes=N          the first chunk's size line N bytes long (an
                             extension), all in one write
"""
import socket
import sys
import threading
import time
import urllib.parse


def lines(total, width):
    """Header lines of `width` bytes (CR LF included) adding up to `total`."""
    line = b"X-T: " + b"1" * (width - 7) + b"\r\n"
    block = line * max(1, 65536 // len(line))
    sent = 0
    while sent + len(block) <= total:
        yield block
        sent += len(block)
    if total - sent >= len(line):
        yield line * ((total - sent) // len(line))


def serve(conn):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            piece = conn.recv(4096)
            if not piece:
                return
            request += piece
        target = request.split(b" ", 2)[1].decode()
        url = urllib.parse.urlsplit(target)
        query = {k: int(v[0]) for k, v in urllib.parse.parse_qs(url.query).items()}
        chunked_head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
        body = b"5\r\nhello\r\n0\r\n"
        try:
            if url.path == "/trailers":
                conn.sendall(chunked_head + b"\r\n" + body)
                for block in lines(query.get("bytes", 0), query.get("width", 8)):
                    conn.sendall(block)
                conn.sendall(b"\r\n")
            elif url.path == "/trickle":
                conn.sendall(chunked_head + b"\r\n" + body)
                for _ in range(query.get("lines", 0)):
                    conn.sendall(b"X-T: 1\r\n")
                    time.sleep(query.get("ms", 0) / 1000.0)
                conn.sendall(b"\r\n")
            elif url.path == "/head":
                conn.sendall(chunked_head)
                for block in lines(query.get("bytes", 0), 8):
                    conn.sendall(block.replace(b"X-T", b"X-H"))
                conn.sendall(b"\r\n" + body + b"\r\n")
            elif url.path == "/sizeline":
                extension = b"5;" + b"e" * (query.get("bytes", 2) - 2)
                conn.sendall(chunked_head + b"\r\n" + extension + b"\r\nhello\r\n0\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass  # the client gave up, as it should past its limits


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # the test closes stdin (or ends the process) to stop


if __name__ == "__main__":
    main()
