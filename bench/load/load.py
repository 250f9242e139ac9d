#!/usr/bin/env python3
"""Side-by-side load benchmark of the service and, when installed, nginx and h2o.

Builds the fixtures that the chosen workloads read, starts every server on them (ours on 8080,
nginx on 8081, h2o on 8082, and for the large upload a plain durable receiver on 8083), runs each
workload for each of them in turn, round after round, and prints the figures with the ratio
ours / best anchor and the goals. Meant to run on loopback in a network namespace of its own
(run.sh sets that up). Python 3 standard library only, and the system's cc for the small-upload
baseline (durable_floor.c).
"""

import argparse
import dataclasses
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import form_memory  # noqa: E402  (bench/form_memory.py: the multipart framing of an upload)
import serverproc  # noqa: E402  (bench/serverproc.py, beside this folder)

PORTS = {"ours": 8080, "nginx": 8081, "h2o": 8082, "recv-sync": 8083}
PAGE_PATH = "templates/interfaz_principal.html"
MiB = 1 << 20
UPLOAD_TIMEOUT = 60  # seconds an upload may go without progress before it counts as failed


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Fixtures


def write_random(path, size):
    """Writes `size` random bytes to `path` (and its folders), unless an earlier workload did."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        block = os.urandom(MiB)
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def write_folder(path, count):
    """A folder of `count` empty files with names of 20 bytes, in no particular order."""
    os.makedirs(path)
    for i in range(count):
        os.mknod(os.path.join(path, f"entry-{i:05d}-{(i * 7919) % 100000:05d}.dat"))


def write_page(root):
    page = b"<!DOCTYPE html>\n<html><head><title>load</title></head><body>\n"
    line = b"<p>" + b"x" * 70 + b"</p>\n"
    while len(page) + len(line) + 15 <= 4096:
        page += line
    page += b"</body></html>\n"
    page += b" " * (4096 - len(page))
    os.makedirs(os.path.join(root, "templates"))
    with open(os.path.join(root, PAGE_PATH), "wb") as f:
        f.write(page)


def warm(path):
    """Reads a file so that it is in the page cache before a timed transfer."""
    with open(path, "rb", buffering=0) as f:
        while f.read(8 * MiB):
            pass


def source_pieces(path, offset, piece=8 * MiB):
    """The bytes of `path` from `offset` to its end and then from its start up to `offset`."""
    with open(path, "rb") as f:
        for start, end in ((offset, os.path.getsize(path)), (0, offset)):
            f.seek(start)
            left = end - start
            while left > 0:
                chunk = f.read(min(piece, left))
                if not chunk:
                    return
                yield chunk
                left -= len(chunk)


def stored_exact(stored, source, offset=0):
    """True when the file `stored` holds, byte for byte, what an upload of `source` from `offset`
    sent (see source_pieces)."""
    try:
        if os.path.getsize(stored) != os.path.getsize(source):
            return False
        with open(stored, "rb") as f:
            return all(f.read(len(chunk)) == chunk for chunk in source_pieces(source, offset))
    except OSError:
        return False


def clear(path):
    """Makes way for a stored file: its folder exists, the file does not."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)


# ---------------------------------------------------------------------------------------------
# Participants: the servers and the baselines, a column each in the table


def proc_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            total += serverproc.cpu_ticks(pid)
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


class Participant:
    """What the workloads run against. A baseline (`baseline_of` some workloads) takes part in
    those only; an anchor counts in the ratio ours / best anchor."""
    name = ""
    anchor = False
    takes_uploads = True
    baseline_of = ()

    def __init__(self, root):
        self.root = root

    def takes_part(self, workload):
        if self.baseline_of:
            return workload in self.baseline_of
        return self.takes_uploads or not WORKLOADS[workload].uploads

    def start(self):
        pass

    def stop(self):
        pass

    def pids(self):
        """The processes whose CPU time and memory count."""
        return []

    def upload(self, host, name, source, offset=0):
        """Stores the bytes of `source` (from `offset`, see source_pieces) as the file `name` for
        `host`; true when that was acknowledged."""
        raise NotImplementedError


class Server(Participant):
    page = "/" + PAGE_PATH  # the 4 KiB page's path

    def __init__(self, root):
        super().__init__(root)
        self.port = PORTS[self.name]
        self.proc = None

    def command(self):
        raise NotImplementedError

    def start(self):
        for attempt in range(6):
            log_path = os.path.join(self.root, "tmp", f"{self.name}.log")
            with open(log_path, "ab") as log_file:
                self.proc = subprocess.Popen(self.command(), cwd=self.root,
                                             stdout=subprocess.DEVNULL, stderr=log_file,
                                             start_new_session=True)
            if serverproc.wait_listening(self.port, self.proc):
                time.sleep(0.2)  # workers up
                return
            self.stop()
            log(f"  {self.name} did not start (attempt {attempt + 1}); see {log_path}")
            time.sleep(5)
        raise RuntimeError(f"{self.name} does not start")

    def stop(self):
        if self.proc is None:
            return
        serverproc.stop(self.proc)
        self.proc = None

    def pids(self):
        return [self.proc.pid] + proc_children(self.proc.pid)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def upload_framing(self, host, name, size):
        """What goes before and after the file's bytes on the wire: a PUT of them here."""
        return (f"PUT /uploads/{host}/{name} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode(), b""

    def upload(self, host, name, source, offset=0):
        size = os.path.getsize(source)
        head, tail = self.upload_framing(host, name, size)
        try:
            with socket.create_connection(("127.0.0.1", self.port), UPLOAD_TIMEOUT) as s, \
                    open(source, "rb") as f:
                s.sendall(head)
                for start, count in ((offset, size - offset), (0, offset)):
                    if count:
                        s.sendfile(f, start, count)
                s.sendall(tail)
                status = form_memory.read_status(s)
        except OSError as e:
            log(f"  upload of {host}/{name} to {self.name}: {e}")
            return False
        return 200 <= status < 300


class Ours(Server):
    name = "ours"
    page = "/"

    def __init__(self, root, binary):
        self.binary = os.path.abspath(binary)
        super().__init__(root)

    def command(self):
        return [self.binary]

    def upload_framing(self, host, name, size):
        part = form_memory.form_head(name, host)
        tail = form_memory.FORM_TAIL
        return form_memory.request_head(len(part) + size + len(tail)) + part, tail


class Nginx(Server):
    name = "nginx"
    anchor = True

    def command(self):
        conf = os.path.join(self.root, "tmp", "nginx.conf")
        tmp = os.path.join(self.root, "tmp")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
user root;
worker_processes 2;
worker_rlimit_nofile 20000;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 16384; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    open_file_cache off;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.root};
        location /uploads/ {{
            autoindex on;
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 0;
        }}
    }}
}}
""")
        return ["nginx", "-p", tmp, "-c", conf]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # nginx's own graceful stop
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        super().stop()

    def pids(self):
        return proc_children(self.proc.pid)  # the workers; the master idles


class H2o(Server):
    name = "h2o"
    anchor = True
    takes_uploads = False

    def command(self):
        conf = os.path.join(self.root, "tmp", "h2o.conf")
        with open(conf, "w") as f:
            f.write(f"""
user: root
num-threads: 2
max-connections: 16384
http1-request-timeout: 300
listen:
  host: 127.0.0.1
  port: {self.port}
hosts:
  default:
    paths:
      /:
        file.dir: {self.root}
        file.dirlisting: ON
""")
        return ["h2o", "-c", conf]


class RecvSync(Server):
    """recv_sync.py: reads a PUT's body into the W5 target and flushes it once at the end."""
    name = "recv-sync"
    baseline_of = ("W5",)

    def command(self):
        return [sys.executable, os.path.join(HERE, "recv_sync.py"), "--port", str(self.port),
                "--target", os.path.join(self.root, W5_TARGET)]


class Disk(Participant):
    """The disk's own write and flush of the uploaded bytes: dd from the page cache, then
    fdatasync (W5: the flush timed on its own too); for W9 32 of them at once, each its file as
    its client sends it, conv=fdatasync."""
    name = "P0 disk"
    baseline_of = ("W5", "W9")
    flush_seconds = None  # of the last upload from offset 0: its flush alone, the disk's part

    def upload(self, host, name, source, offset=0):
        target = os.path.join(self.root, "uploads", host, name)
        dd = ["dd", f"if={source}", f"of={target}", "bs=1M", "status=none"]
        if offset == 0:
            # conv=fdatasync, with the flush at the end timed on its own.
            if subprocess.run(dd, timeout=600).returncode != 0:
                return False
            t0 = time.monotonic()
            fd = os.open(target, os.O_WRONLY)
            try:
                os.fdatasync(fd)
            finally:
                os.close(fd)
            self.flush_seconds = time.monotonic() - t0
            return True
        # The bytes from `offset` to the end, then those before it behind them (see
        # source_pieces); the flush at the end covers both.
        size = os.path.getsize(source)
        runs = [dd + ["iflag=skip_bytes", f"skip={offset}"],
                dd + ["iflag=count_bytes", f"count={offset}", "oflag=seek_bytes",
                      f"seek={size - offset}", "conv=notrunc,fdatasync"]]
        return all(subprocess.run(r, timeout=600).returncode == 0 for r in runs)


class DurableFloor(Participant):
    """The least work of a durable store under W6's load, with no HTTP: durable_floor.c, compiled
    at start with the system's cc into the fixture directory. As many workers as wrk has
    connections, each in turn writing a file under a temporary name in the target folder,
    fdatasync, rename over the next of the names, and a flush of the folder shared by group
    commit."""
    name = "P0 durable"
    baseline_of = ("W6",)

    def start(self):
        self.binary = os.path.join(self.root, "tmp", "durable_floor")
        subprocess.run(["cc", "-O2", "-pthread", "-o", self.binary,
                        os.path.join(HERE, "durable_floor.c")], check=True)

    def publish(self, folder, source, names, workers, seconds):
        """Publications for `seconds`: their rate, latencies and CPU time per publication."""
        os.makedirs(folder, exist_ok=True)
        out = subprocess.run([self.binary, folder, source, str(names), str(workers), str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 120).stdout.split()
        figures = dict(zip(out[::2], out[1::2]))
        count = int(figures.get("publications", 0))
        if not count:
            return {"requests": 0, "errors": 1}
        return {"requests": count, "req/s": count / float(figures["seconds"]),
                "p50 ms": float(figures["p50_ms"]), "p99 ms": float(figures["p99_ms"]),
                "srv CPU us/req": float(figures["cpu_s"]) * 1e6 / count,
                "errors": int(figures["errors"])}


# ---------------------------------------------------------------------------------------------
# Load generators and measurement

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def run_wrk(url, connections, seconds, script=None, env=None):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s", "--latency"]
    if script:
        cmd += ["-s", os.path.join(HERE, script)]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+),\s+([\d.]+)(\w+) read", out)
    if not m or m.group(1) == "0":
        return {"requests": 0, "errors": 1}  # nothing answered within the run
    size = float(m.group(4)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30,
                                "TB": 1 << 40}.get(m.group(5), 1)
    elapsed = float(m.group(2)) * {"ms": 1e-3, "s": 1, "m": 60}.get(m.group(3), 1)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result = {"requests": int(m.group(1)), "req/s": float(rate.group(1)) if rate else 0.0,
              "MB/s": size / elapsed / 1e6}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
        if m:
            result[f"p{pct} ms"] = float(m.group(1)) * UNITS[m.group(2)]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    result["errors"] = errors
    return result


class Watch:
    """Over a `with` block: the CPU time that a participant's processes used and, with `memory`,
    their RSS before the block and its peak within it."""

    def __init__(self, participant, memory=False):
        self.pids = participant.pids()
        self.sampler = serverproc.PeakSampler(self.pids) if memory and self.pids else None

    def __enter__(self):
        if self.sampler:
            self.idle = serverproc.status_kib(self.pids, "VmRSS")
            self.sampler.__enter__()
        self.cpu = cpu_seconds(self.pids)
        return self

    def __exit__(self, *exc):
        self.cpu = cpu_seconds(self.pids) - self.cpu
        if self.sampler:
            self.sampler.__exit__(*exc)

    def figures(self):
        """srv CPU s, and the RSS figures where they were watched; nothing for a baseline that
        has no process of its own."""
        if not self.pids:
            return {}
        result = {"srv CPU s": self.cpu}
        if self.sampler:
            result.update({"peak RSS MiB": self.sampler.peak / 1024,
                           "idle RSS MiB": self.idle / 1024,
                           "RSS growth MiB": (self.sampler.peak - self.idle) / 1024})
        return result


def timed_wrk(server, path, connections, args, memory=False, script=None, env=None):
    """A wrk run against `path`, with the server's CPU time per request (and its memory)."""
    with Watch(server, memory) as watch:
        result = run_wrk(server.url(path), connections, args.seconds, script, env)
    figures = watch.figures()
    cpu = figures.pop("srv CPU s")
    if result["requests"]:
        result["srv CPU us/req"] = cpu * 1e6 / result["requests"]
    result.update(figures)
    return result


class Uploads:
    """Within a `with` block: `count` clients at once, each uploading `source` as a file of its
    own under `host`, from an offset of its own so that no two files hold the same bytes at the
    same place; each once, or with `repeat` again and again until the block ends."""

    def __init__(self, participant, host, count, source, repeat=False):
        self.participant = participant
        self.host = host
        self.source = source
        self.size = os.path.getsize(source)
        self.repeat = repeat
        self.names = [f"u{i:02d}.bin" for i in range(count)]
        self.offsets = [i * self.size // count for i in range(count)]
        self.stored = self.failed = 0
        self.seconds = 0.0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._client, args=(i,), daemon=True)
                         for i in range(count)]

    def paths(self, root):
        return [os.path.join(root, "uploads", self.host, n) for n in self.names]

    def _client(self, i):
        while True:
            ok = self.participant.upload(self.host, self.names[i], self.source, self.offsets[i])
            with self._lock:
                self.stored += ok
                self.failed += not ok
                self.seconds = time.monotonic() - self._t0
            if not ok or not self.repeat or self._stop.is_set():
                return

    def __enter__(self):
        self._t0 = time.monotonic()
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        deadline = time.monotonic() + 600
        for t in self._threads:
            t.join(max(0, deadline - time.monotonic()))

    def figures(self):
        """MB/s over all of them, from the first byte to the last reply."""
        return {"MB/s": self.stored * self.size / self.seconds / 1e6 if self.seconds else 0.0,
                "errors": self.failed}


def idle_connections(server, count):
    """Opens `count` keep-alive connections, one request each, and leaves them idle."""
    request = f"GET {server.page} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(request)
        data = serverproc.recv_until(s, b"\r\n\r\n")
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        conns.append(s)
    return conns


# ---------------------------------------------------------------------------------------------
# Workloads. Each is one function, run(participant, args), that returns the figures of one round
# (a dict; "errors" counts failed requests or transfers), with its definition above it:
#   about     one line, shown while it runs
#   figures   (figure, better, goals...): better is "hi", "lo" or "info" (no ratio); a goal is
#             a bound for ours, either a number or (factor, participant): ours / theirs
#   fixture   fixture(args) writes what it reads (the 4 KiB page is always there)
#   uploads   only servers that take uploads take part (and the workload's baselines)


@dataclasses.dataclass
class Workload:
    about: str
    run: object
    figures: list
    fixture: object = None
    uploads: bool = False


WORKLOADS = {}


def workload(name, about, figures, fixture=None, uploads=False):
    def define(run):
        WORKLOADS[name] = Workload(about, run, figures, fixture, uploads)
        return run
    return define


def fixture_path(args, *parts):
    return os.path.join(args.root, *parts)


W5_TARGET = "uploads/h1/upload.bin"
RSS_FIGURES = [("peak RSS MiB", "lo"), ("idle RSS MiB", "info")]


@workload("W1", "GET of the 4 KiB main page, wrk -t2 -c64",
          [("req/s", "hi", (1.0, "h2o")), ("p50 ms", "lo"), ("p99 ms", "lo"),
           ("srv CPU us/req", "lo", (1.0, "h2o"))])
def w1(server, args):
    return timed_wrk(server, server.page, 64, args)


@workload("W2", "GET of a 1 MiB file, wrk -t2 -c16",
          [("MB/s", "hi"), ("req/s", "hi"), ("p99 ms", "lo"), ("srv CPU us/req", "lo")],
          fixture=lambda args: write_random(fixture_path(args, "uploads/fx/m1.bin"), MiB))
def w2(server, args):
    return timed_wrk(server, "/uploads/fx/m1.bin", 16, args)


@workload("W3", "one GET of a large file, curl",
          [("s", "lo"), ("MB/s", "hi"), ("srv CPU s", "lo")],
          fixture=lambda args: write_random(fixture_path(args, "uploads/fx/big.bin"),
                                            args.big_mib * MiB))
def w3(server, args):
    warm(fixture_path(args, "uploads/fx/big.bin"))
    with Watch(server) as watch:
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w",
                              "%{time_total} %{size_download}", server.url("/uploads/fx/big.bin")],
                             capture_output=True, text=True, timeout=600).stdout.split()
    if len(out) != 2 or int(out[1]) != args.big_mib * MiB:
        return {"errors": 1}
    seconds = float(out[0])
    return {"s": seconds, "MB/s": int(out[1]) / seconds / 1e6, **watch.figures()}


@workload("W4", "listing of a folder of 10,000 entries, wrk -t2 -c8",
          [("req/s", "hi"), ("p50 ms", "lo"), ("srv CPU us/req", "lo")],
          fixture=lambda args: write_folder(fixture_path(args, "uploads/list"), 10_000))
def w4(server, args):
    return timed_wrk(server, "/uploads/list/", 8, args)


@workload("W5", "one large upload (ours: multipart POST; nginx and recv-sync: PUT)",
          [("s", "lo", (0.85, "recv-sync"), (1.0, "nginx")), ("flush s", "info"), ("MB/s", "hi"),
           *RSS_FIGURES,
           ("RSS growth MiB", "lo", 8), ("srv CPU s", "lo")],
          fixture=lambda args: write_random(fixture_path(args, "src/upload.bin"),
                                            args.upload_mib * MiB),
          uploads=True)
def w5(participant, args):
    source = fixture_path(args, "src/upload.bin")
    target = fixture_path(args, W5_TARGET)
    warm(source)
    clear(target)
    os.sync()  # no write-back left from the one before
    with Watch(participant, memory=True) as watch:
        t0 = time.monotonic()
        ok = participant.upload("h1", "upload.bin", source)
        seconds = time.monotonic() - t0
    if not ok or not stored_exact(target, source):
        return {"errors": 1}
    result = {"s": seconds, "MB/s": os.path.getsize(source) / seconds / 1e6, **watch.figures()}
    if isinstance(participant, Disk):
        result["flush s"] = participant.flush_seconds  # the disk alone
    return result


@workload("W6", "4 KiB uploads, wrk -t2 -c32, 512 names rewritten in turn",
          [("req/s", "hi", (1.0, "nginx")), ("p50 ms", "lo"), ("p99 ms", "lo"),
           ("srv CPU us/req", "lo", (1.5, "nginx"))],
          fixture=lambda args: write_random(fixture_path(args, "src/small.bin"), 4096),
          uploads=True)
def w6(server, args):
    if isinstance(server, DurableFloor):
        return server.publish(fixture_path(args, "uploads/w6"), fixture_path(args, "src/small.bin"),
                              512, 32, args.seconds)
    env = dict(os.environ, LOAD_BODY=fixture_path(args, "src/small.bin"))
    if isinstance(server, Ours):
        env.update(LOAD_MODE="post", LOAD_PATH="/publicar?host=w6")
    else:
        env.update(LOAD_MODE="put", LOAD_PATH="/uploads/w6/")
    return timed_wrk(server, "/", 32, args, script="uploads.lua", env=env)


@workload("W7", "idle keep-alive connections, one request each, freshly started server",
          [("RSS B/conn", "lo"), ("RSS open MiB", "lo"), ("RSS before MiB", "info"),
           ("open s", "info"), ("still open", "info")])
def w7(server, args):
    server.stop()
    server.start()
    # One request first, on connections that then close: what the first request touches once
    # (code, each worker's first allocations) is not a cost per connection.
    for s in idle_connections(server, 4):
        s.close()
    time.sleep(0.5)
    pids = server.pids()
    before = serverproc.status_kib(pids, "VmRSS")
    t0 = time.monotonic()
    conns = idle_connections(server, args.idle)
    opened = time.monotonic() - t0
    time.sleep(1)
    after = serverproc.status_kib(pids, "VmRSS")
    # A connection that the server closed is readable (end of stream).
    poller = select.poll()
    for s in conns:
        poller.register(s, select.POLLIN)
    readable = len(poller.poll(0))
    for s in conns:
        s.close()
    return {"RSS B/conn": (after - before) * 1024 / args.idle, "RSS open MiB": after / 1024,
            "RSS before MiB": before / 1024, "open s": opened,
            "still open": len(conns) - readable}


@workload("W8", "listing of a folder of 100,000 entries, wrk -t2 -c8",
          [("req/s", "hi", (2.0, "h2o")), ("p50 ms", "lo"), ("srv CPU us/req", "lo"),
           *RSS_FIGURES, ("RSS growth MiB", "lo", 64)],
          fixture=lambda args: write_folder(fixture_path(args, "uploads/big"), 100_000))
def w8(server, args):
    return timed_wrk(server, "/uploads/big/", 8, args, memory=True)


def large_source(args):
    write_random(fixture_path(args, "src/large.bin"), args.large_mib * MiB)


@workload("W9", "32 large uploads at once (ours: multipart POST; nginx: PUT)",
          [("MB/s", "hi", (1.0, "nginx")), ("s", "lo"), *RSS_FIGURES,
           ("RSS growth MiB", "lo", 64), ("bad files", "lo", 0), ("srv CPU s", "lo")],
          fixture=large_source, uploads=True)
def w9(server, args):
    source = fixture_path(args, "src/large.bin")
    uploads = Uploads(server, "w9", 32, source)
    paths = uploads.paths(args.root)
    for path in paths:
        clear(path)
    warm(source)
    os.sync()
    with Watch(server, memory=True) as watch, uploads:
        pass
    bad = sum(not stored_exact(p, source, o) for p, o in zip(paths, uploads.offsets))
    for path in paths:
        clear(path)
    return {**uploads.figures(), "s": uploads.seconds, "bad files": bad, **watch.figures()}


@workload("W10", "GET of the main page, wrk -t2 -c64, alone and then beside 8 large uploads",
          [("p99 ratio", "lo", 2.0), ("p99 ms", "lo"), ("p99 ms alone", "info"),
           ("req/s", "hi"), ("req/s alone", "info"), ("upload MB/s", "info")],
          fixture=large_source, uploads=True)
def w10(server, args):
    source = fixture_path(args, "src/large.bin")
    warm(source)
    os.sync()
    alone = timed_wrk(server, server.page, 64, args)
    with Uploads(server, "w10", 8, source, repeat=True) as uploads:
        time.sleep(0.5)  # the uploads under way
        beside = timed_wrk(server, server.page, 64, args)
    for path in uploads.paths(args.root):
        clear(path)
    upload = uploads.figures()
    if "p99 ms" not in alone or "p99 ms" not in beside:
        return {"errors": 1 + upload["errors"]}
    return {"p99 ratio": beside["p99 ms"] / alone["p99 ms"], "p99 ms": beside["p99 ms"],
            "p99 ms alone": alone["p99 ms"], "req/s": beside["req/s"],
            "req/s alone": alone["req/s"], "upload MB/s": upload["MB/s"],
            "errors": alone["errors"] + beside["errors"] + upload["errors"]}


@workload("W11", "GET of the main page, 16 requests pipelined per connection, wrk -t2 -c64",
          [("req/s", "hi", (1.0, "h2o")), ("srv CPU us/req", "lo")])
def w11(server, args):
    env = dict(os.environ, LOAD_DEPTH="16")
    return timed_wrk(server, server.page, 64, args, script="pipeline.lua", env=env)


# ---------------------------------------------------------------------------------------------
# Report


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, int):
        return f"{v:,}"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def goal_text(goal, better, medians):
    """A goal for ours, what ours reached and whether that meets it."""
    sign = ">=" if better == "hi" else "<="
    ours = medians.get("ours")
    if isinstance(goal, tuple):
        bound, of = goal
        theirs = medians.get(of)
        label = f"{sign} {bound} x {of}"
        value = ours / theirs if ours is not None and theirs else None
        reached = f": {fmt(value)}"
    else:
        bound, label, value, reached = goal, f"{sign} {goal}", ours, ""
    if value is None:
        return f"{label}: -"
    met = value >= bound if better == "hi" else value <= bound
    return f"{label}{reached} {'met' if met else 'NOT met'}"


def report(results, participants, only):
    shown = [p for p in participants if any((w, p.name) in results for w in only)]
    names = [p.name for p in shown]
    print()
    print("| workload | figure | better | " + " | ".join(names) + " | ours / best anchor | goal |")
    print("|---|---|---|" + "---|" * len(names) + "---|---|")
    for name in only:
        for figure, better, *goals in WORKLOADS[name].figures:
            medians = {}
            for n in names:
                values = [r[figure] for r in results.get((name, n), []) if figure in r]
                medians[n] = statistics.median(values) if values else None
            if all(v is None for v in medians.values()):
                continue
            ratio = "-"
            anchors = [medians[p.name] for p in shown if p.anchor and medians[p.name] is not None]
            if better != "info" and medians.get("ours") is not None and anchors:
                best = max(anchors) if better == "hi" else min(anchors)
                if best:
                    ratio = f"{medians['ours'] / best:.2f}"
            goal = "; ".join(goal_text(g, better, medians) for g in goals) or "-"
            print(f"| {name} | {figure} | {better} | " +
                  " | ".join(fmt(medians[n]) for n in names) + f" | {ratio} | {goal} |")
    errors = {k: sum(r.get("errors", 0) for r in v) for k, v in results.items()}
    for (name, participant), n in sorted(errors.items()):
        if n:
            print(f"\nwarning: {name} {participant}: {n} failed requests or transfers")
    print("\nMedians over the rounds; MB = 10^6 bytes; srv CPU = user + system time of the "
          "server's processes (nginx: its workers); goals are for ours.")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--ours", help="the service's binary (started in the fixture directory)")
    p.add_argument("--anchors", default="nginx,h2o",
                   help="other servers to run beside it, those installed (default nginx,h2o)")
    p.add_argument("--only", default=",".join(WORKLOADS), help="workloads, e.g. W1,W7")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    p.add_argument("--big-mib", type=int, default=512, help="size of the W3 file")
    p.add_argument("--upload-mib", type=int, default=1024, help="size of the W5 upload")
    p.add_argument("--large-mib", type=int, default=100, help="size of each W9 and W10 upload")
    p.add_argument("--idle", type=int, default=5000, help="W7 connections")
    p.add_argument("--keep-fixtures", action="store_true")
    args = p.parse_args()
    args.only = [w.strip().upper() for w in args.only.split(",") if w.strip()]
    for w in args.only:
        if w not in WORKLOADS:
            p.error(f"unknown workload {w}")
    for tool in ("wrk", "curl"):
        if shutil.which(tool) is None:
            p.error(f"{tool} is missing (run.sh --install installs it)")

    for name, port in PORTS.items():
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                p.error(f"port {port} ({name}) is taken")

    args.root = tempfile.mkdtemp(prefix="load-bench-")
    participants = []
    try:
        t0 = time.monotonic()
        write_page(args.root)
        os.makedirs(os.path.join(args.root, "tmp"))
        for w in args.only:
            if WORKLOADS[w].fixture:
                WORKLOADS[w].fixture(args)
        log(f"fixtures in {args.root} ({time.monotonic() - t0:.1f} s)")
        if args.ours:
            participants.append(Ours(args.root, args.ours))
        for name in [a.strip() for a in args.anchors.split(",") if a.strip()]:
            cls = {"nginx": Nginx, "h2o": H2o}.get(name)
            if cls is None:
                p.error(f"unknown server {name}")
            if shutil.which(name) is None:
                log(f"{name} is not installed: left out")
                continue
            participants.append(cls(args.root))
        if not participants:
            p.error("nothing to measure")
        if "W6" in args.only and shutil.which("cc") is None:
            log("cc is not installed: P0 durable left out")
        participants += [b(args.root) for b in (RecvSync, Disk, DurableFloor)
                         if any(w in args.only for w in b.baseline_of)
                         and (b is not DurableFloor or shutil.which("cc"))]
        for s in participants:
            s.start()
            if isinstance(s, Server):
                log(f"started {s.name} (pid {s.proc.pid}) on port {s.port}")

        results = {}
        for name in args.only:
            log(f"== {name}: {WORKLOADS[name].about}")
            for rnd in range(1, args.rounds + 1):
                for s in participants:
                    if not s.takes_part(name):
                        continue
                    r = WORKLOADS[name].run(s, args)
                    results.setdefault((name, s.name), []).append(r)
                    shown = ", ".join(f"{k} {fmt(v)}" for k, v in r.items()
                                      if k not in ("requests",))
                    log(f"  {name} round {rnd} {s.name}: {shown}")
        report(results, participants, args.only)
    finally:
        for s in participants:
            s.stop()
        if args.keep_fixtures:
            log(f"fixtures kept in {args.root}")
        else:
            shutil.rmtree(args.root, ignore_errors=True)


if __name__ == "__main__":
    main()
