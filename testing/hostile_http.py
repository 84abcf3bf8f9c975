#!/usr/bin/python3
"""An HTTP peer that answers with whatever bytes, pauses and endings a test
scripts: interim floods, drips, oversize heads in one write, resets.

    hostile_http.py --script FILE [--record FILE] [--address 127.0.0.1]
                    [--tls-dir DIR]

Listens on ADDRESS (loopback) on a port the system chooses, prints
"listening PORT", then "ready", and serves until standard input closes.
Every request's first line is appended to the record file when its head has
arrived.

With --tls-dir it speaks HTTPS with DIR/server.pem and DIR/server.key; what
is missing there is made with openssl: a test CA (ca.pem, ca.key; one that
is there signs) and the server's certificate for 127.0.0.1.

The script (JSON, read again whenever the file changes) maps a path prefix
to the steps of the answer; the longest prefix that matches wins, and an
unmatched path gets a 404:

    {"/drip/": [STEP, ...], ...}

STEP, a list:
    ["send", TEXT]            TEXT's bytes (latin-1), in one write
    ["fill", TEXT, N]         TEXT repeated N times, in one write
    ["sleep", SECONDS]
    ["await", PATH, SECONDS]  until the file PATH exists (the test's signal to
                              go on), at most SECONDS
    ["repeat", N, [STEP...]]  the steps N times
    ["close"]                 a TCP close (FIN; over TLS without close_notify);
                              the answer ends
    ["reset"]                 a close with SO_LINGER 0 (RST); the answer ends
    ["tlsclose"]              TLS close_notify, the connection left open until
                              the client closes it (at most 5 s); the answer ends
Without a last "close", "reset" or "tlsclose" the connection closes in order
(over TLS: close_notify, then FIN). A write to a client that has gone ends
the answer quietly. A sleep is cut short when standard input closes, so the
peer never outlives its test long.
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

stopping = threading.Event()


class Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.raw = None
        self.routes = {}

    def steps_for(self, path):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    raw = f.read()
            except OSError:
                raw = b""
            if raw != self.raw:
                self.raw = raw
                try:
                    self.routes = json.loads(raw.decode("utf-8")) if raw else {}
                except ValueError:
                    self.routes = {}
            best = None
            for prefix in self.routes:
                if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
                    best = prefix
            if best is None:
                return [["send", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]]
            return self.routes[best]


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > 65536:
            return None
        data += piece
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(folder, exist_ok=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not os.path.exists(os.path.join(folder, "ca.pem")):
        openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem",
                "-subj", "/CN=Hostile HTTP Test CA", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    if not os.path.exists(os.path.join(folder, "server.pem")):
        san = "subjectAltName=IP:127.0.0.1"
        openssl("req", *key, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1", "-addext", san)
        with open(os.path.join(folder, "server-ext.cnf"), "w") as f:
            f.write(san + "\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2",
                "-extfile", "server-ext.cnf")


def tls_close(conn):
    """Sends close_notify without waiting for the client's."""
    if not isinstance(conn, ssl.SSLSocket):
        return
    conn.setblocking(False)
    try:
        for _ in range(100):
            try:
                conn.unwrap()
                return
            except ssl.SSLWantWriteError:
                select.select([], [conn], [], 0.1)
            except ssl.SSLWantReadError:
                return  # ours is out; the client's is not waited for
    except OSError:
        pass
    finally:
        conn.setblocking(True)


def run(conn, steps):
    """False once the answer has ended (closed, reset or the client gone)."""
    for step in steps:
        kind = step[0]
        if kind == "send":
            conn.sendall(step[1].encode("latin-1"))
        elif kind == "fill":
            conn.sendall(step[1].encode("latin-1") * int(step[2]))
        elif kind == "sleep":
            if stopping.wait(float(step[1])):
                return False
        elif kind == "await":
            deadline = time.monotonic() + float(step[2])
            while not os.path.exists(step[1]) and time.monotonic() < deadline:
                if stopping.wait(0.01):
                    return False
        elif kind == "repeat":
            for _ in range(int(step[1])):
                if not run(conn, step[2]):
                    return False
        elif kind == "close":
            conn.shutdown(socket.SHUT_WR)
            return False
        elif kind == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        elif kind == "tlsclose":
            tls_close(conn)
            return False
    return True


def serve(conn, script, record, record_lock, tls):
    try:
        if tls:
            conn.settimeout(10)
            conn = tls.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
        line = read_head(conn)
        if line is None:
            return
        if record:
            with record_lock, open(record, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        parts = line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        if run(conn, script.steps_for(path)):
            tls_close(conn)
            conn.shutdown(socket.SHUT_WR)
        # Let the client read to the end before the socket goes.
        conn.settimeout(5)
        while conn.fileno() >= 0 and conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", default="")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--tls-dir", default="")
    args = parser.parse_args()
    script = Script(args.script)
    tls = None
    if args.tls_dir:
        make_certificates(args.tls_dir)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(args.tls_dir, "server.pem"),
                            os.path.join(args.tls_dir, "server.key"))
    record_lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, 0))
    listener.listen(64)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, script, args.record, record_lock, tls),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("listening %d" % listener.getsockname()[1], flush=True)
    print("ready", flush=True)
    sys.stdin.read()
    stopping.set()
    listener.close()


if __name__ == "__main__":
    main()
