#!/usr/bin/env python3
"""Memory and latency of the server while it sends big directory listings.

Runs the built server (a scratch working directory, its own temporary directory) in a private
network namespace, with a directory of --names entries (100,000 by default, names of 35 bytes: a
listing of some 8.8 MB) at /uploads/h/. Scenarios:

  stalled-N   N clients send "GET /uploads/h/" and never read: the server's peak RSS above the
              idle server once it has done all it can for them; then every client reads its reply,
              which must be the same listing as a lone client gets
  latency     4 clients fetch the listing in a loop while a probe sends "GET /" on a new
              connection every 20 ms: p50, p99 and the worst probe time, beside the same probe
              on the idle server

  bench/listing_load.py [--binary build/publicador] [--only stalled-40,latency] [--rounds N]
                        [--names N] [--seconds S]
"""

import hashlib
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import serverproc

MiB = 1024 * 1024
PORT = 8080
LISTING = b"GET /uploads/h/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
MAIN = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
PAGE = b"<!doctype html><title>main</title><p>listing benchmark</p>\n"

ALL = ["stalled-40", "latency"]
GOALS = {
    "stalled-40": ("peak above idle MiB", 128),
    "latency": ("p99 ms", 50),
}


class Server:
    """The server in a scratch directory of its own, with the listing's directory; with it, the
    server runs, and afterwards nothing of either is left."""

    def __init__(self, binary, names):
        self.root = root = tempfile.mkdtemp(prefix="listing-load-")
        try:
            self._start(binary, names)
        except BaseException:
            shutil.rmtree(root, ignore_errors=True)
            raise

    def _start(self, binary, names):
        root = self.root
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp)
        os.makedirs(os.path.join(root, "templates"))
        with open(os.path.join(root, "templates", "interfaz_principal.html"), "wb") as f:
            f.write(PAGE)
        listing = os.path.join(root, "uploads", "h")
        os.makedirs(listing)
        for i in range(names):
            # 35 bytes, in an order that is not the directory's own.
            name = f"document-{i:06d}-{(i * 7919) % 100000:05d}-abcdefghi.dat"
            os.close(os.open(os.path.join(listing, name), os.O_CREAT | os.O_WRONLY, 0o644))
        env = dict(os.environ, TMPDIR=self.tmp)
        self.proc = subprocess.Popen([binary], cwd=root, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        if not self.proc.stdout.readline():
            raise RuntimeError("the server did not start")
        time.sleep(0.2)

    def rss_mib(self):
        return serverproc.status_kib(self.proc.pid, "VmRSS") / 1024

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        serverproc.stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


def read_reply(sock):
    """One reply (Content-Length or chunked) from `sock`: (status, body)."""
    data = serverproc.recv_until(sock, b"\r\n\r\n")
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    fields = head.lower()
    buf = bytearray(rest)

    def need(n):
        while len(buf) < n:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed inside a reply")
            buf.extend(chunk)

    if b"transfer-encoding: chunked" not in fields:
        length = 0
        for line in fields.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        need(length)
        return status, bytes(buf[:length])
    body = bytearray()
    pos = 0
    while True:
        while buf.find(b"\r\n", pos) < 0:
            need(len(buf) + 1)
        end = buf.find(b"\r\n", pos)
        size = int(bytes(buf[pos:end]).split(b";")[0], 16)
        need(end + 2 + size + 2)
        body += buf[end + 2:end + 2 + size]
        pos = end + 2 + size + 2
        if size == 0:
            return status, bytes(body)


def fetch(request):
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall(request)
        return read_reply(s)


def probe_ms():
    t0 = time.perf_counter()
    status, _ = fetch(MAIN)
    if status != 200:
        raise RuntimeError(f"GET / answered {status}")
    return (time.perf_counter() - t0) * 1000


def stalled(server, count):
    status, reference = fetch(LISTING)
    if status != 200:
        raise RuntimeError(f"listing answered {status}")
    serverproc.wait_idle(server.proc.pid)
    idle = server.rss_mib()
    socks = []
    try:
        with serverproc.PeakSampler(server.proc.pid) as sampler:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
                s.sendall(LISTING)
                socks.append(s)
            serverproc.wait_idle(server.proc.pid)
            alive = probe_ms()
        held = server.rss_mib() - idle
        digest = hashlib.sha256(reference).digest()
        for s in socks:
            status, body = read_reply(s)
            if status != 200 or hashlib.sha256(body).digest() != digest:
                raise RuntimeError(f"a stalled reader got {status}, {len(body)} bytes")
    finally:
        for s in socks:
            s.close()
    return {"peak above idle MiB": sampler.peak_mib() - idle, "idle MiB": idle,
            "held after MiB": held, "listing MB": len(reference) / 1e6, "GET / ms": alive}


def fetch_loop(stop_at):
    # A new connection per listing, read to its end into one buffer: the clients take as little
    # of the machine's CPU as they can, which they share with the server.
    buf = bytearray(1 << 20)
    request = LISTING.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    while time.monotonic() < stop_at:
        with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
            s.sendall(request)
            n = s.recv_into(buf)
            if not buf[:n].startswith(b"HTTP/1.1 200 "):
                raise SystemExit(1)
            while n:
                n = s.recv_into(buf)


def probes(seconds):
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(probe_ms())
        time.sleep(0.02)
    times.sort()
    return times


def latency(server, seconds):
    quiet = probes(2)
    stop_at = time.monotonic() + seconds + 1
    loaders = [multiprocessing.Process(target=fetch_loop, args=(stop_at,)) for _ in range(4)]
    for p in loaders:
        p.start()
    time.sleep(0.5)
    loaded = probes(seconds)
    for p in loaders:
        p.join()
    if any(p.exitcode != 0 for p in loaders):
        raise RuntimeError("a listing client failed")

    def pct(times, q):
        return times[min(len(times) - 1, int(q * len(times)))]

    return {"p99 ms": pct(loaded, 0.99), "p50 ms": pct(loaded, 0.5), "max ms": loaded[-1],
            "probes": len(loaded), "idle p99 ms": pct(quiet, 0.99)}


def run_scenario(name, args):
    with Server(args.binary, args.names) as server:
        if name.startswith("stalled-"):
            return stalled(server, int(name.split("-")[1]))
        return latency(server, args.seconds)


def main():
    parser = serverproc.bench_arguments(__doc__, ALL)
    parser.add_argument("--names", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    if not args.in_namespace:
        return serverproc.run_in_namespace(__file__, [
            "--binary", os.path.abspath(args.binary), "--only", args.only,
            "--rounds", str(args.rounds), "--names", str(args.names),
            "--seconds", str(args.seconds)])

    def goal_of(name):
        return GOALS["stalled-40"] if name.startswith("stalled-") else GOALS.get(name)

    return serverproc.report_rounds([n for n in args.only.split(",") if n], goal_of,
                                    args.rounds, lambda name: run_scenario(name, args))


if __name__ == "__main__":
    sys.exit(main())
