#!/usr/bin/env python3
"""Peak memory of the server while it reads uploads.

Runs the built server (a scratch working directory, its own temporary directory) in a private
network namespace and drives multipart uploads to /publicar over loopback, while it samples the
server's RSS every 5 ms and reads its high-water mark. Scenarios:

  concurrent-N   N uploads of 31 MiB each, all in flight at once: every connection sends its
                 first 30 MiB, waits for all the others to have done so, then sends the rest.
                 Each body fits one request's 32 MiB memory budget, so only the process-wide
                 ceiling keeps them from holding it all (a body declared longer than the budget
                 goes to its spill file from the start and would not test the ceiling)
  header         one form with a single part header of 44,030,000 bytes and a small file
  stalled-text-N    N clients each send a form whose text field "host" is 40 MiB long, and stop
                    1 KiB before the value's end; peak RSS once the server has read all they sent
  stalled-header-N  the same with a part header line of 40 MiB
  single-SIZE    one upload of SIZE (1 GiB, 4 GiB): peak RSS above the idle server, and its time

Each scenario checks the replies (200 each), the stored sizes and that no spill file is left.

  bench/form_memory.py [--binary build/publicador] [--only concurrent-32,header,...] [--rounds N]
"""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import serverproc

MiB = 1024 * 1024
PORT = 8080
BOUNDARY = b"bench-form-memory-7d2f"
UPLOAD = 31 * MiB
HEADER_SIZE = 44_030_000
HELD_BEFORE_BARRIER = 30 * MiB  # what each concurrent upload has sent before they go on together

STALLED_SIZE = 40 * MiB
STALLED_HELD_BACK = 1024

ALL = ["concurrent-32", "concurrent-256", "header", "stalled-text-20", "stalled-text-60",
       "stalled-header-20", "single-1GiB", "single-4GiB"]
GOALS = {
    "concurrent-32": ("peak RSS MiB", 320),
    "concurrent-256": ("peak RSS MiB", 400),
    "header": ("peak RSS MiB", HEADER_SIZE / MiB + 40),
    "stalled-text-20": ("peak RSS MiB", 320),
    "stalled-text-60": ("peak RSS MiB", 400),
    "stalled-header-20": ("peak RSS MiB", 320),
    "single-1GiB": ("peak above idle MiB", 34),
    "single-4GiB": ("peak above idle MiB", 34),
}


class Server:
    def __init__(self, binary, root):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=self.tmp)
        self.proc = subprocess.Popen([binary], cwd=root, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the server did not start")
        time.sleep(0.2)

    def rss_mib(self):
        return serverproc.status_kib(self.proc.pid, "VmRSS") / 1024

    def spill_files(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("multipart-")]

    def stop(self):
        serverproc.stop(self.proc)


def form_head(name="f.bin", host="bench"):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n" +
            host.encode() + b"\r\n--" + BOUNDARY +
            b"\r\nContent-Disposition: form-data; name=\"contenido\"; filename=\"" +
            name.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")


FORM_TAIL = b"\r\n--" + BOUNDARY + b"--\r\n"


def request_head(length):
    return (b"POST /publicar HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
            b"boundary=" + BOUNDARY + b"\r\nContent-Length: " + str(length).encode() +
            b"\r\nConnection: close\r\n\r\n")


def read_status(sock):
    data = serverproc.recv_until(sock, b"\r\n", 4096)
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def payload():
    # Random bytes hold no delimiter in practice; repeated so that building a body is cheap.
    block = os.urandom(MiB)
    return memoryview(block)


def upload(size, name, block, barrier=None, results=None, index=0):
    head = form_head(name)
    body_length = len(head) + size + len(FORM_TAIL)
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(request_head(body_length) + head)
            sent = 0
            first = min(size, HELD_BEFORE_BARRIER if barrier is not None else 64 * 1024)
            while sent < first:
                n = min(len(block), first - sent)
                s.sendall(block[:n])
                sent += n
            if barrier is not None:
                barrier.wait()
            while sent < size:
                n = min(len(block) - sent % len(block), size - sent)
                start = sent % len(block)
                s.sendall(block[start:start + n])
                sent += n
            s.sendall(FORM_TAIL)
            status = read_status(s)
    except OSError as e:
        print(f"  upload {index}: {e}", file=sys.stderr)
    if results is not None:
        results[index] = status
    return status


def concurrent(server, count):
    block = payload()
    barrier = threading.Barrier(count)
    results = [0] * count
    threads = [threading.Thread(target=upload, args=(UPLOAD, f"c{i}.bin", block, barrier,
                                                      results, i)) for i in range(count)]
    t0 = time.perf_counter()
    with serverproc.PeakSampler(server.proc.pid) as sampler:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    seconds = time.perf_counter() - t0
    bad = [r for r in results if r != 200]
    stored = [os.path.getsize(os.path.join(server.root, "uploads", "bench", f"c{i}.bin"))
              for i in range(count)]
    if bad or any(s != UPLOAD for s in stored):
        raise RuntimeError(f"{len(bad)} replies not 200, stored sizes {set(stored)}")
    return {"peak RSS MiB": sampler.peak_mib(), "s": seconds}


def header(server):
    pad = b"X-Pad: " + b"a" * (HEADER_SIZE - 7)
    body = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"nota\"\r\n" + pad +
            b"\r\n\r\nvalue\r\n" + form_head("h.bin") + b"small" + FORM_TAIL)
    with serverproc.PeakSampler(server.proc.pid) as sampler:
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(request_head(len(body)) + body)
            status = read_status(s)
    if status != 200:
        raise RuntimeError(f"status {status}")
    return {"peak RSS MiB": sampler.peak_mib()}


def stalled_body(kind):
    """The first part of a form whose text value (or part header line) is STALLED_SIZE long, up
    to STALLED_HELD_BACK bytes before its end, and the length of the whole body."""
    if kind == "text":
        head = b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n"
        rest = b"\r\n" + form_head("s.bin") + b"small" + FORM_TAIL
    else:
        head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"nota\"\r\n"
                b"X-Pad: ")
        rest = b"\r\n\r\nvalue\r\n" + form_head("s.bin") + b"small" + FORM_TAIL
    return head, len(head) + STALLED_SIZE + len(rest)


def unsent(sock):
    # Bytes still in the socket's send queue: the server has not read them yet.
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def stalled(server, kind, count):
    head, length = stalled_body(kind)
    filler = memoryview(b"a" * MiB)
    socks = []

    def send(index):
        s = socks[index]
        try:
            s.sendall(request_head(length) + head)
            left = STALLED_SIZE - STALLED_HELD_BACK
            while left > 0:
                n = min(left, len(filler))
                s.sendall(filler[:n])
                left -= n
        except OSError:
            pass  # answered early (a form refused as too large) and closed

    with serverproc.PeakSampler(server.proc.pid) as sampler:
        for _ in range(count):
            socks.append(socket.create_connection(("127.0.0.1", PORT)))
        threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The server has read what each client sent, or answered and closed.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(unsent(s) > 0 for s in socks):
            time.sleep(0.05)
        time.sleep(0.5)
        spill_files = len(server.spill_files())
        rss = server.rss_mib()
    answered = 0
    for s in socks:
        s.setblocking(False)
        try:
            answered += 1 if s.recv(64).startswith(b"HTTP/1.1 400") else 0
        except OSError:
            pass
        s.close()
    return {"peak RSS MiB": sampler.peak_mib(), "RSS at rest MiB": rss,
            "spill files": spill_files, "refused 400": answered}


def single(server, size):
    block = payload()
    idle = server.rss_mib()
    t0 = time.perf_counter()
    with serverproc.PeakSampler(server.proc.pid) as sampler:
        status = upload(size, "big.bin", block)
    seconds = time.perf_counter() - t0
    stored = os.path.getsize(os.path.join(server.root, "uploads", "bench", "big.bin"))
    if status != 200 or stored != size:
        raise RuntimeError(f"status {status}, stored {stored}")
    return {"peak above idle MiB": sampler.peak_mib() - idle, "idle MiB": idle, "s": seconds}


def run_scenario(name, binary):
    root = tempfile.mkdtemp(prefix="form-memory-")
    try:
        server = Server(binary, root)
        try:
            if name.startswith("concurrent-"):
                result = concurrent(server, int(name.split("-")[1]))
            elif name == "header":
                result = header(server)
            elif name.startswith("stalled-"):
                _, kind, count = name.split("-")
                result = stalled(server, kind, int(count))
            else:
                result = single(server, int(name.split("-")[1][:-3]) * 1024 * MiB)
            deadline = time.monotonic() + 5
            while server.spill_files() and time.monotonic() < deadline:
                time.sleep(0.05)
            if server.spill_files():
                raise RuntimeError(f"spill files left: {server.spill_files()}")
            return result
        finally:
            server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = serverproc.bench_arguments(__doc__, ALL)
    args = parser.parse_args()
    if not args.in_namespace:
        return serverproc.run_in_namespace(__file__, [
            "--binary", os.path.abspath(args.binary), "--only", args.only,
            "--rounds", str(args.rounds)])
    return serverproc.report_rounds([n for n in args.only.split(",") if n], GOALS.get,
                                    args.rounds, lambda name: run_scenario(name, args.binary))


if __name__ == "__main__":
    sys.exit(main())
