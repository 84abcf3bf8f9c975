#!/usr/bin/python3
"""HTTP and HTTPS peer for the IWebClient tests: one handler, a route per case.

Listens on 127.0.0.1 on ports chosen by the system: two plain listeners
("plain", "plain2") and one TLS listener per --tls NAME:CERT:KEY. Prints
"NAME PORT" per listener, then "ready", and serves until stdin closes.

Routes (files come from --root):
  /file/NAME            the file, with Content-Length
  /chunked/NAME         the file in chunks of varying size
  /nolength/NAME        the file without a length; the connection ends it
  /slow/NAME            the file in 64 KiB pieces, 20 ms apart
  /splithead/NAME       the file, its head (with a 6000-byte header) in small pieces
  /lowercase/NAME       the file, header names in lower case
  /interim/NAME         "100 Continue" first, then the file
  /bytes?n=N            N bytes of a pattern without a length
  /echo                 JSON of the request: method, path, headers, body
  /status/CODE          that status with a short body
  /truncated            announces 1000 bytes, sends 100, closes
  /silent               reads the request, never answers (at most 20 s)
  /late?ms=N            reads the request, answers "late" after N ms
  /redirect?to=LOCATION 302 to LOCATION (as given: relative or absolute)
  /loop                 302 to itself
  /raw/NAME             the bytes of the file NAME as the whole answer, head
                        included, then the connection closes
  /interims             40 "102 Processing" heads, 10 ms apart, then the answer
  /trailerflood         "hello" chunked, then trailer lines until the client
                        gives up (at most 64 MiB)
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def file_bytes(self, name):
        path = os.path.join(self.root, os.path.basename(urllib.parse.unquote(name)))
        with open(path, "rb") as f:
            return f.read()

    def answer(self, code, body, headers=(), length=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        name = parts[2] if len(parts) > 2 else ""
        body = self.read_body()
        try:
            getattr(self, "route_" + kind, self.route_missing)(name, query, body)
        except FileNotFoundError:
            self.answer(404, b"no such file")

    def route_missing(self, name, query, body):
        self.answer(404, b"no such route")

    def route_file(self, name, query, body):
        self.answer(200, self.file_bytes(name), [("Content-Type", "application/octet-stream")])

    def route_chunked(self, name, query, body):
        data = self.file_bytes(name)
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        pos, size = 0, 1
        while pos < len(data):
            piece = data[pos:pos + size]
            self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
            pos += len(piece)
            size = size * 3 + 7 if size < 60000 else 1
        self.wfile.write(b"0\r\nX-Trailer: done\r\n\r\n")

    def route_nolength(self, name, query, body):
        self.close_connection = True
        self.answer(200, self.file_bytes(name), [("Connection", "close")], length=False)

    def route_slow(self, name, query, body):
        data = self.file_bytes(name)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for pos in range(0, len(data), 65536):
                self.wfile.write(data[pos:pos + 65536])
                self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            self.close_connection = True

    def route_splithead(self, name, query, body):
        data = self.file_bytes(name)
        head = ("HTTP/1.1 200 OK\r\nX-Filler: %s\r\nContent-Length: %d\r\n\r\n"
                % ("f" * 6000, len(data))).encode()
        for pos in range(0, len(head), 1000):
            self.wfile.write(head[pos:pos + 1000])
            self.wfile.flush()
            time.sleep(0.01)
        self.wfile.write(data)

    def route_lowercase(self, name, query, body):
        data = self.file_bytes(name)
        self.wfile.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(data) + data)

    def route_interim(self, name, query, body):
        self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        self.wfile.flush()
        self.route_file(name, query, body)

    def route_bytes(self, name, query, body):
        n = int(query["n"][0])
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        pattern = bytes(range(256)) * 256
        while n > 0:
            piece = pattern[:min(n, len(pattern))]
            self.wfile.write(piece)
            n -= len(piece)

    def route_echo(self, name, query, body):
        echo = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        self.answer(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])

    def route_status(self, name, query, body):
        code = int(name)
        self.answer(code, b'{"status": %d}' % code, [("Content-Type", "application/json")])

    def route_truncated(self, name, query, body):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"t" * 100)
        self.wfile.flush()

    def route_silent(self, name, query, body):
        self.close_connection = True
        self.connection.settimeout(20)
        try:
            self.connection.recv(1)  # returns when the client gives up
        except OSError:
            pass

    def route_late(self, name, query, body):
        time.sleep(int(query["ms"][0]) / 1000.0)
        self.answer(200, b"late")

    def route_redirect(self, name, query, body):
        self.answer(302, b"moved", [("Location", query["to"][0])])

    def route_raw(self, name, query, body):
        self.close_connection = True
        self.wfile.write(self.file_bytes(name))
        self.wfile.flush()

    def route_trailerflood(self, name, query, body):
        self.close_connection = True
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n")
            lines = b"X-T: 1\r\n" * 8192
            for _ in range((64 << 20) // len(lines)):
                self.wfile.write(lines)
            self.wfile.write(b"\r\n")
        except OSError:
            pass

    def route_interims(self, name, query, body):
        self.close_connection = True
        try:
            for _ in range(40):
                self.wfile.write(b"HTTP/1.1 102 Processing\r\n\r\n")
                self.wfile.flush()
                time.sleep(0.01)
            self.answer(200, b"ok")
        except OSError:
            pass

    def route_loop(self, name, query, body):
        self.answer(302, b"again", [("Location", "/loop/")])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass  # refused hand-shakes and dropped clients are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--tls", action="append", default=[])
    args = parser.parse_args()
    Handler.root = args.root

    listeners = [("plain", Server(("127.0.0.1", 0), Handler)),
                 ("plain2", Server(("127.0.0.1", 0), Handler))]
    for entry in args.tls:
        name, cert, key = entry.split(":", 2)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server(("127.0.0.1", 0), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        listeners.append((name, server))
    for name, server in listeners:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(name, server.server_address[1])
    print("ready", flush=True)
    sys.stdin.read()  # the test closes stdin (or ends the process) to stop


if __name__ == "__main__":
    main()
