#!/usr/bin/python3
"""Local web API peer for the launcher's tests (127.0.0.1 only).

Answers per path from a JSON script and records every request as one JSON
line. Script: {"/path": {"status": 200, "json": {...}} | {"file": PATH} |
{"status": 404} | {"stall": true}}. Paths are matched decoded, without the
query. Prints "port N" on its first line.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--script', required=True)
    parser.add_argument('--log', required=True)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *a):
            pass

        def answer(self):
            parts = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(parts.path)
            length = min(int(self.headers.get('Content-Length') or 0), 1 << 20)
            body = self.rfile.read(length) if length else b''
            with lock:
                with open(args.log, 'a', encoding='utf-8') as log:
                    log.write(json.dumps({
                        'method': self.command, 'path': path, 'query': parts.query,
                        'content_type': self.headers.get('Content-Type', ''),
                        'body': body.decode('utf-8', 'replace')}) + '\n')
                with open(args.script, encoding='utf-8') as f:
                    route = json.load(f).get(path, {'status': 404})
            if route.get('stall'):
                self.send_response(200)
                self.send_header('Content-Length', '1000000')
                self.end_headers()
                self.wfile.write(b'x' * 10)
                self.wfile.flush()
                time.sleep(route.get('seconds', 30))
                return
            if 'file' in route:
                with open(route['file'], 'rb') as f:
                    data = f.read()
                ctype = 'application/octet-stream'
            elif 'json' in route:
                data = json.dumps(route['json']).encode('utf-8')
                ctype = 'application/json'
            else:
                data = route.get('text', '').encode('utf-8')
                ctype = 'text/plain'
            self.send_response(route.get('status', 200))
            self.send_header('Content-Type', ctype)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = answer
        do_POST = answer

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    print('port', server.server_address[1], flush=True)
    # Ends with its parent: stdin closes when the test goes away.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == '__main__':
    main()
