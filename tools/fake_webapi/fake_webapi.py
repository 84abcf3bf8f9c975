#!/usr/bin/python3
"""A stand-in for the farm's web API, for tests and tools (loopback only).

    fake_webapi.py --script FILE --record FILE [--tls-dir DIR]
                   [--listen KIND:ADDRESS:PORT]...

KIND is "http", "https" (certificate signed by the test CA) or "untrusted"
(a self-signed certificate); PORT 0 lets the system choose. Without
--listen: one http and one https listener on 127.0.0.1. Prints
"listening KIND ADDRESS PORT" per listener, then "ready", and serves until
standard input closes.

--tls-dir DIR holds the test CA and certificates; missing ones are made with
openssl: ca.pem/ca.key, server.pem/server.key (signed by the CA, for every
listen address and 127.0.0.1), untrusted.pem/untrusted.key.

Every request is appended to the record file as one JSON line when it
arrives: time (epoch seconds), listener, port, method, path (decoded), raw
path, query (name -> value), headers (lower-case names), body (text).

The script (JSON, read again whenever the file changes) chooses answers:

    {"routes": [
        {"path": "/api/web/v1/job/list",        exact path, or
         "prefix": "/files/",                    a path prefix
         "method": "POST",                       optional
         "agent": "Chrome",                      optional: User-Agent contains it
         "headers": {"content-type": "utf-8"},   optional: each header contains it
         "responses": [ANSWER, ...]              used in turn, the last repeats
         or "response": ANSWER}
     ],
     "default": ANSWER}                          when no route matches (404)

ANSWER: {"status": 200, "reason": TEXT (the status line's reason phrase),
         "json": VALUE or "body": TEXT, "headers": {...},
         "cookies": ["a=1; Path=/", ...] (one Set-Cookie header each),
         "delay": SECONDS (unanswered if the client hangs up meanwhile),
         "close": true (close the connection unanswered),
         "bom": true (a UTF-8 byte-order mark before a "json" or "body"
                answer, a job's start and status answers included),
         "echo": true (answer {"ret": 0, "data": the request as recorded}),
         "big": {"bytes": N, "chunked": false} (a job list of N bytes or a
                few more, {"ret": 0, "data": {"jobs": [...]}}, made while it
                is sent; chunked: without Content-Length),
         "inflating": {"coding": "gzip" or "deflate", "bytes": N} (a body of
                N zero bytes sent compressed with that Content-Encoding,
                whatever the request asked for; the compressed stream, about
                N / 1000 bytes, is made while it is sent),
         "chunked": {"coding": "chunked", "chunks": N, "size": S, "tail": TEXT}
                (status 200 with that Transfer-Encoding, N chunks of S bytes,
                then TEXT as it is, then the connection closes: a cut in a
                size line is "3e8\r"; a size line without end N 0 and a
                long tail),
         "job_start": JOB, "job_status": {"format": "map" or "list"},
         "file": FILE}

Server-side jobs (state kept in memory, ids "J1", "J2"...):
  JOB = {"polls": N (status asks before the job ends, default 1),
         "status": 2 or 3 (how it ends, default 2), "layers": N (default 1),
         "members": ["a", "b"] (one job per member, answered as
                    {"data": {"a": {"id": ...}, "b": {"id": ...}}}),
         "first_id": N (numeric ids from N on, for this route's jobs,
                        instead of "J1"...),
         "id_form": "e0", ".0", "E" or "e0000000" (numeric ids written as
                    12e0, 12.0, 1.2E1 or 1.2e0000001 in the start answer;
                    any other text is put behind the digits),
         "ret": N (a start that fails: {"ret": N, "msg": "failed"}, no job)}
  A start request's form fields "polls" and "status" override the route's.
  job_status reads the form field "ids" (comma-separated) and answers
  {"ret": 0, "data": {ID: {"status", "path", "layers"}}} ("map") or
  {"ret": 0, "data": [{"id", "status", "path", "layers"}]} ("list"); a job
  still running reports status 1; unknown ids are left out.

Files: FILE = {"root": FOLDER, "cookie": TEXT (answer 403 unless the Cookie
  header equals it), "truncate": N (announce the whole length, send N bytes,
  close)}; the name is the decoded path after the route's prefix, looked up
  inside FOLDER only.
"""
import argparse
import json
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 64 * 1024 * 1024


class Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.data = {}
        self.counters = {}

    def load(self):
        # Compared by content: a rewrite within one clock tick still counts.
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except OSError:
            raw = None
        if raw != self.stamp:
            self.stamp = raw
            self.counters = {}
            try:
                self.data = json.loads(raw.decode("utf-8")) if raw else {}
            except ValueError:
                self.data = {}

    def answer_for(self, method, path, headers):
        with self.lock:
            self.load()
            for index, route in enumerate(self.data.get("routes", [])):
                if "path" in route and route["path"] != path:
                    continue
                if "prefix" in route and not path.startswith(route["prefix"]):
                    continue
                if "method" in route and route["method"].upper() != method:
                    continue
                if "agent" in route and route["agent"] not in headers.get("user-agent", ""):
                    continue
                if any(v not in headers.get(k.lower(), "") for k, v in route.get("headers", {}).items()):
                    continue
                if "responses" in route:
                    answers = route["responses"]
                    n = self.counters.get(index, 0)
                    self.counters[index] = n + 1
                    return answers[min(n, len(answers) - 1)]
                return route.get("response", {})
            return self.data.get("default", {"status": 404, "body": "not found"})


class Jobs:
    def __init__(self):
        self.lock = threading.Lock()
        self.next = 0
        self.numeric = {}  # first_id -> the next numeric id of its routes
        self.jobs = {}

    def start(self, spec, form):
        if spec.get("ret", 0) != 0:
            return {"ret": spec["ret"], "msg": "failed"}
        polls = int(form.get("polls", spec.get("polls", 1)))
        status = int(form.get("status", spec.get("status", 2)))
        layers = spec.get("layers", 1)
        with self.lock:
            def new():
                self.next += 1
                if "first_id" in spec:
                    first = int(spec["first_id"])
                    jid = self.numeric.get(first, first)
                    self.numeric[first] = jid + 1
                else:
                    jid = "J%d" % self.next
                self.jobs[str(jid)] = {"polls": polls, "seen": 0, "status": status, "layers": layers}
                return jid
            members = spec.get("members")
            if members:
                return {"ret": 0, "data": {m: {"id": new()} for m in members}}
            return {"ret": 0, "data": {"id": new()}}

    def status(self, spec, form):
        ids = [i for i in form.get("ids", "").split(",") if i]
        entries = []
        with self.lock:
            for jid in ids:
                job = self.jobs.get(jid)
                if job is None:
                    continue
                job["seen"] += 1
                done = job["seen"] >= job["polls"]
                entries.append((jid, {"status": job["status"] if done else 1,
                                      "path": "/out/" + jid, "layers": job["layers"]}))
        if spec.get("format") == "list":
            return {"ret": 0, "data": [dict(e, id=int(jid) if jid.isdigit() else jid)
                                       for jid, e in entries]}
        return {"ret": 0, "data": {jid: e for jid, e in entries}}


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if not self.file:
            return
        with self.lock:
            self.file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.file.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None
    recorder = None
    jobs = Jobs()

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
            self.request.settimeout(None)
        super().setup()

    def wait_unless_hung_up(self, seconds):
        """Sleeps; True as soon as the client closes the connection (no one
        waits for the answer, and a test that waits until every connection
        is closed need not wait out the delay)."""
        end = time.monotonic() + seconds
        with socket.socket(fileno=os.dup(self.connection.fileno())) as raw:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                readable, _, _ = select.select([raw], [], [], left)
                if not readable:
                    continue
                try:
                    if raw.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
                time.sleep(max(0, end - time.monotonic()))  # bytes of a next request: they wait
                return False

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_HEAD(self):
        self.route("HEAD")

    def route(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        parts = urllib.parse.urlsplit(self.path)
        entry = {
            "time": time.time(),
            "listener": self.server.kind,
            "port": self.server.server_address[1],
            "method": method,
            "path": urllib.parse.unquote(parts.path),
            "rawpath": parts.path,
            "rawquery": parts.query,
            "query": dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        self.recorder.write(entry)
        answer = self.script.answer_for(method, entry["path"], entry["headers"])
        delay = float(answer.get("delay", 0))
        if delay > 0 and self.wait_unless_hung_up(delay):
            self.close_connection = True
            return
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        form.update(entry["query"])
        if "file" in answer:
            self.send_file(answer["file"], entry)
            return
        if "big" in answer:
            self.send_big(answer["big"])
            return
        if "inflating" in answer:
            self.send_inflating(answer["inflating"])
            return
        if "chunked" in answer:
            self.send_chunked(answer["chunked"])
            return
        id_form = None
        if "job_start" in answer:
            id_form = answer["job_start"].get("id_form")
            answer = dict(answer, json=self.jobs.start(answer["job_start"], form))
        elif "job_status" in answer:
            answer = dict(answer, json=self.jobs.status(answer["job_status"], form))
        if answer.get("echo"):
            payload = json.dumps({"ret": 0, "data": entry}).encode()
            ctype = "application/json"
        elif "json" in answer:
            payload = json.dumps(answer["json"]).encode()
            if id_form:
                payload = re.sub(rb'"id": (\d+)', lambda m: b'"id": ' + written(m.group(1), id_form), payload)
            ctype = "application/json"
        else:
            payload = answer.get("body", "").encode()
            ctype = "text/html"
        if answer.get("bom"):
            payload = b"\xef\xbb\xbf" + payload
        self.send_response(int(answer.get("status", 200)), answer.get("reason"))
        headers = {"Content-Type": ctype}
        headers.update(answer.get("headers", {}))
        for name, value in headers.items():
            self.send_header(name, value)
        for cookie in answer.get("cookies", []):
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(payload)


    def send_big(self, spec):
        head = b'{"ret": 0, "data": {"jobs": ['
        job = b'{"id": 100000, "name": "job-0000000000", "status": 3, "progress": "50%"},'
        tail = b'{"id": 1}]}}'
        count = max(0, int(spec["bytes"]) - len(head) - len(tail) + len(job) - 1) // len(job)
        chunked = spec.get("chunked", False)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(head) + count * len(job) + len(tail)))
        self.end_headers()
        block = job * 4096

        def out(data):
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)

        try:
            out(head)
            left = count
            while left > 0:
                n = min(left, 4096)
                out(block if n == 4096 else job * n)
                left -= n
            out(tail)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True  # the client stopped reading

    def send_chunked(self, spec):
        self.close_connection = True
        out = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: %s\r\n\r\n"
               % spec.get("coding", "chunked")).encode()
        size = int(spec.get("size", 1000))
        for i in range(int(spec.get("chunks", 0))):
            out += b"%x\r\n" % size + bytes([0x61 + i % 26]) * size + b"\r\n"
        out += spec.get("tail", "").encode("latin-1")
        try:
            self.wfile.write(out)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_inflating(self, spec):
        # One compressed block of 1 MiB of zeros, flushed so that it depends
        # on nothing before it: the stream is that block over and over.
        gzip_coding = spec.get("coding", "gzip") == "gzip"
        total = int(spec["bytes"])
        unit = 1 << 20
        blocks, rest = divmod(total, unit)
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31 if gzip_coding else 15)
        head = compressor.compress(b"\0" * unit) + compressor.flush(zlib.Z_FULL_FLUSH)
        block = compressor.compress(b"\0" * unit) + compressor.flush(zlib.Z_FULL_FLUSH)
        header = head[:len(head) - len(block)]
        last = compressor.compress(b"\0" * rest) + compressor.flush(zlib.Z_FULL_FLUSH) if rest else b""
        # The final empty block; the trailer is computed below.
        final = b"\x03\x00"
        trailer_size = 8 if gzip_coding else 4
        length = len(header) + blocks * len(block) + len(last) + len(final) + trailer_size
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Encoding", "gzip" if gzip_coding else "deflate")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        try:
            self.wfile.write(header)
            check = 0 if gzip_coding else 1
            zeros = b"\0" * unit
            for _ in range(blocks):
                self.wfile.write(block)
                check = zlib.crc32(zeros, check) if gzip_coding else zlib.adler32(zeros, check)
            self.wfile.write(last)
            tail = b"\0" * rest
            check = zlib.crc32(tail, check) if gzip_coding else zlib.adler32(tail, check)
            self.wfile.write(final)
            if gzip_coding:
                self.wfile.write(struct.pack("<II", check, total & 0xFFFFFFFF))
            else:
                self.wfile.write(struct.pack(">I", check))
        except OSError:
            self.close_connection = True  # the client stopped reading

    def send_file(self, spec, entry):
        name = os.path.basename(entry["path"])
        path = os.path.join(spec.get("root", "."), name)
        if "cookie" in spec and self.headers.get("Cookie", "") != spec["cookie"]:
            self.send_error(403)
            return
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        limit = int(spec.get("truncate", size))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        with open(path, "rb") as f:
            while sent < limit:
                block = f.read(min(1 << 20, limit - sent))
                if not block:
                    break
                self.wfile.write(block)
                sent += len(block)
        if limit < size:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def written(digits, form):
    """A number's digits in another JSON form of the same value."""
    if form == "E":
        return digits[:1] + b"." + digits[1:] + b"E" + str(len(digits) - 1).encode()
    if form == "e0000000":  # as "E", the exponent zero-padded to seven digits
        return digits[:1] + b"." + digits[1:] + b"e" + b"%07d" % (len(digits) - 1)
    return digits + form.encode()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped peers are part of the tests


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder, addresses):
    os.makedirs(folder, exist_ok=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not os.path.exists(os.path.join(folder, "ca.pem")):
        openssl(folder, "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem",
                "-subj", "/CN=Fake Web API Test CA", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    san = "subjectAltName=" + ",".join("IP:" + a for a in sorted(set(addresses) | {"127.0.0.1"}))
    if not os.path.exists(os.path.join(folder, "server.pem")):
        openssl(folder, "req", *key, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1", "-addext", san)
        with open(os.path.join(folder, "ext.cnf"), "w") as f:
            f.write(san + "\nbasicConstraints=CA:FALSE\n")
        openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    if not os.path.exists(os.path.join(folder, "untrusted.pem")):
        openssl(folder, "req", "-x509", *key, "-keyout", "untrusted.key", "-out", "untrusted.pem",
                "-subj", "/CN=127.0.0.1", "-addext", san, "-days", "2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", default="")
    parser.add_argument("--tls-dir", default="")
    parser.add_argument("--listen", action="append", default=[])
    args = parser.parse_args()

    listens = args.listen or ["http:127.0.0.1:0", "https:127.0.0.1:0"]
    Handler.script = Script(args.script)
    Handler.recorder = Recorder(args.record)

    specs = []
    for spec in listens:
        kind, address, port = spec.split(":")
        if kind not in ("http", "https", "untrusted"):
            sys.exit("unknown listener kind " + kind)
        specs.append((kind, address, int(port)))
    if any(kind != "http" for kind, _, _ in specs):
        if not args.tls_dir:
            sys.exit("--tls-dir is needed for TLS listeners")
        make_certificates(args.tls_dir, [a for _, a, _ in specs])

    servers = []
    for kind, address, port in specs:
        server = Server((address, port), Handler)
        server.kind = kind
        if kind != "http":
            name = "server" if kind == "https" else "untrusted"
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(args.tls_dir, name + ".pem"),
                                    os.path.join(args.tls_dir, name + ".key"))
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        print("listening %s %s %d" % (kind, address, server.server_address[1]), flush=True)
    print("ready", flush=True)
    sys.stdin.read()
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
