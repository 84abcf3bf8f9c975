#!/usr/bin/python3
"""Loopback HTTP server for the second line's update tests.

Usage: nbs_update_server.py ROOT   (prints the port it listens on, then serves)

  /answer/<status>/<file>  status <status>, body ROOT/<file> ("-": empty body)
  /files/<name>            ROOT/<name> with its Content-Length
  /gate/<gate>/<name>      status 200, half of ROOT/<name>, then the rest once
                           the file ROOT/<gate> exists (at most 30 s)
  /silent/<name>           headers only, then nothing
  /short/<name>            announces the whole length, sends half, closes
  /nolength/<name>         ROOT/<name> without Content-Length
  /big                     a 2 MiB body with status 200
Every request line (path and query) is appended to ROOT/requests.log.
"""
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_file(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def head(self, status, length=None, close=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close or length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        parts = urllib.parse.urlsplit(self.path).path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        try:
            if kind == "answer":
                body = b"" if parts[3] == "-" else self.read_file(parts[3])
                self.head(int(parts[2]), len(body))
                self.wfile.write(body)
            elif kind == "files":
                body = self.read_file(parts[2])
                self.head(200, len(body))
                self.wfile.write(body)
            elif kind == "gate":
                body = self.read_file(parts[3])
                self.head(200, len(body))
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                gate = os.path.join(ROOT, os.path.basename(parts[2]))
                for _ in range(600):
                    if os.path.exists(gate):
                        break
                    time.sleep(0.05)
                self.wfile.write(body[half:])
            elif kind == "silent":
                self.head(200, 1000)
                self.wfile.flush()
                time.sleep(60)
            elif kind == "short":
                body = self.read_file(parts[2])
                self.head(200, len(body), close=True)
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
            elif kind == "nolength":
                body = self.read_file(parts[2])
                self.head(200, None)
                self.wfile.write(body)
            elif kind == "big":
                body = b"x" * (2 * 1024 * 1024)
                self.head(200, len(body))
                self.wfile.write(body)
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except FileNotFoundError:
            self.head(404, 0)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
