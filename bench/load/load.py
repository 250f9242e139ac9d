#!/usr/bin/env python3
"""Side-by-side load benchmark of the service and, when installed, nginx and h2o.

Builds one fixture tree, starts every server on it (ours on 8080, nginx on 8081, h2o on 8082),
runs each workload for each server in turn, round after round, and prints the figures with the
ratio ours / best other server. Meant to run on loopback in a network namespace of its own
(run.sh sets that up). Python 3 standard library only.
"""

import argparse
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import serverproc  # noqa: E402  (bench/serverproc.py, beside this folder)

PORTS = {"ours": 8080, "nginx": 8081, "h2o": 8082}
PAGE_PATH = "templates/interfaz_principal.html"
MiB = 1 << 20

WORKLOADS = {
    "W1": "GET of the 4 KiB main page, wrk -t2 -c64",
    "W2": "GET of a 1 MiB file, wrk -t2 -c16",
    "W3": "one GET of a large file, curl",
    "W4": "listing of a directory of 10,000 entries, wrk -t2 -c8",
    "W5": "one large upload, curl (ours: multipart POST; nginx: PUT)",
    "W6": "4 KiB uploads, wrk -t2 -c32, 512 names rewritten in turn",
    "W7": "idle keep-alive connections, one request each, freshly started server",
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Fixtures


def write_random(path, size):
    with open(path, "wb") as f:
        block = os.urandom(MiB)
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def build_fixtures(root, args):
    os.makedirs(os.path.join(root, "templates"))
    page = b"<!DOCTYPE html>\n<html><head><title>load</title></head><body>\n"
    line = b"<p>" + b"x" * 70 + b"</p>\n"
    while len(page) + len(line) + 15 <= 4096:
        page += line
    page += b"</body></html>\n"
    page += b" " * (4096 - len(page))
    with open(os.path.join(root, PAGE_PATH), "wb") as f:
        f.write(page)
    fx = os.path.join(root, "uploads", "fx")
    os.makedirs(fx)
    write_random(os.path.join(fx, "m1.bin"), MiB)
    write_random(os.path.join(fx, "big.bin"), args.big_mib * MiB)
    listing = os.path.join(root, "uploads", "list")
    os.makedirs(listing)
    for i in range(10000):
        open(os.path.join(listing, f"entry-{i:05d}-{(i * 7919) % 100000:05d}.dat"), "wb").close()
    for host in ("h1", "w6"):
        os.makedirs(os.path.join(root, "uploads", host))
    src = os.path.join(root, "src")
    os.makedirs(src)
    write_random(os.path.join(src, "small.bin"), 4096)
    if "W5" in args.only:
        write_random(os.path.join(src, "upload.bin"), args.upload_mib * MiB)
    os.makedirs(os.path.join(root, "tmp"))


def warm(path):
    """Reads a file so that it is in the page cache before a timed transfer."""
    with open(path, "rb", buffering=0) as f:
        while f.read(8 * MiB):
            pass


# ---------------------------------------------------------------------------------------------
# Servers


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
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


class Server:
    name = ""
    uploads = False

    def __init__(self, root):
        self.root = root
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
        """The processes whose CPU time and memory count."""
        return [self.proc.pid] + proc_children(self.proc.pid)

    def url(self, workload):
        paths = {"W1": "/" + PAGE_PATH, "W2": "/uploads/fx/m1.bin", "W3": "/uploads/fx/big.bin",
                 "W4": "/uploads/list/", "W7": "/" + PAGE_PATH}
        return f"http://127.0.0.1:{self.port}{paths[workload]}"


class Ours(Server):
    name = "ours"
    uploads = True

    def __init__(self, root, binary):
        self.binary = os.path.abspath(binary)
        super().__init__(root)

    def command(self):
        return [self.binary]

    def url(self, workload):
        if workload in ("W1", "W7"):
            return f"http://127.0.0.1:{self.port}/"
        return super().url(workload)


class Nginx(Server):
    name = "nginx"
    uploads = True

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


# ---------------------------------------------------------------------------------------------
# Load generators

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def run_wrk(url, threads, connections, seconds, script=None, env=None):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    result = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result["req/s"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+),\s+([\d.]+)(\w+) read", out)
    result["requests"] = int(m.group(1)) if m else 0
    if m:
        size = float(m.group(4)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30,
                                    "TB": 1 << 40}.get(m.group(5), 1)
        elapsed = float(m.group(2)) * {"ms": 1e-3, "s": 1, "m": 60}.get(m.group(3), 1)
        result["MB/s"] = size / elapsed / 1e6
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


def timed_wrk(server, url, threads, connections, seconds, script=None, env=None):
    pids = server.pids()
    cpu0 = cpu_seconds(pids)
    r = run_wrk(url, threads, connections, seconds, script, env)
    cpu = cpu_seconds(pids) - cpu0
    if r["requests"]:
        r["srv CPU us/req"] = cpu * 1e6 / r["requests"]
    return r


def curl_get(url):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{size_download}",
                          url], capture_output=True, text=True, timeout=600).stdout.split()
    return float(out[0]), int(out[1])


def idle_connections(server, count):
    """Opens `count` keep-alive connections, one request each, and leaves them idle."""
    host, rest = server.url("W7")[len("http://"):].split("/", 1)
    request = f"GET /{rest} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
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
# Workloads: each returns a dict of figures for one server and one round, or None when the
# server does not take part.


def w1(server, args):
    return timed_wrk(server, server.url("W1"), 2, 64, args.seconds)


def w2(server, args):
    return timed_wrk(server, server.url("W2"), 2, 16, args.seconds)


def w3(server, args):
    warm(os.path.join(args.root, "uploads", "fx", "big.bin"))
    pids = server.pids()
    cpu0 = cpu_seconds(pids)
    seconds, size = curl_get(server.url("W3"))
    cpu = cpu_seconds(pids) - cpu0
    if size != args.big_mib * MiB:
        return {"errors": 1}
    return {"s": seconds, "MB/s": size / seconds / 1e6, "srv CPU s": cpu}


def w4(server, args):
    return timed_wrk(server, server.url("W4"), 2, 8, args.seconds)


def w5(server, args):
    if not server.uploads:
        return None
    source = os.path.join(args.root, "src", "upload.bin")
    warm(source)
    target = os.path.join(args.root, "uploads", "h1", "upload.bin")
    if os.path.exists(target):
        os.unlink(target)
    pids = server.pids()
    idle = serverproc.status_kib(pids, "VmRSS")
    serverproc.reset_peak(pids)
    cpu0 = cpu_seconds(pids)
    base = f"http://127.0.0.1:{server.port}"
    if server.name == "ours":
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
               "-F", "host=h1", "-F", f"contenido=@{source};filename=upload.bin",
               base + "/publicar"]
    else:
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
               "-T", source, base + "/uploads/h1/upload.bin"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout.split()
    cpu = cpu_seconds(pids) - cpu0
    peak = serverproc.status_kib(pids, "VmHWM")
    ok = len(out) == 2 and out[1].startswith("2") and \
        os.path.exists(target) and os.path.getsize(target) == args.upload_mib * MiB
    if not ok:
        return {"errors": 1}
    seconds = float(out[0])
    return {"s": seconds, "MB/s": args.upload_mib * MiB / seconds / 1e6,
            "peak RSS MiB": peak / 1024, "idle RSS MiB": idle / 1024, "srv CPU s": cpu}


def w6(server, args):
    if not server.uploads:
        return None
    env = dict(os.environ, LOAD_BODY=os.path.join(args.root, "src", "small.bin"))
    if server.name == "ours":
        env.update(LOAD_MODE="post", LOAD_PATH="/publicar?host=w6")
    else:
        env.update(LOAD_MODE="put", LOAD_PATH="/uploads/w6/")
    return timed_wrk(server, f"http://127.0.0.1:{server.port}/", 2, 32, args.seconds,
                     os.path.join(HERE, "uploads.lua"), env)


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


RUNNERS = {"W1": w1, "W2": w2, "W3": w3, "W4": w4, "W5": w5, "W6": w6, "W7": w7}

# (workload, figure, better): "hi", "lo" or "info" (no ratio).
FIGURES = [
    ("W1", "req/s", "hi"), ("W1", "p50 ms", "lo"), ("W1", "p99 ms", "lo"),
    ("W1", "srv CPU us/req", "lo"),
    ("W2", "MB/s", "hi"), ("W2", "req/s", "hi"), ("W2", "p99 ms", "lo"),
    ("W2", "srv CPU us/req", "lo"),
    ("W3", "s", "lo"), ("W3", "MB/s", "hi"), ("W3", "srv CPU s", "lo"),
    ("W4", "req/s", "hi"), ("W4", "p50 ms", "lo"), ("W4", "srv CPU us/req", "lo"),
    ("W5", "s", "lo"), ("W5", "MB/s", "hi"), ("W5", "peak RSS MiB", "lo"),
    ("W5", "idle RSS MiB", "info"), ("W5", "srv CPU s", "lo"),
    ("W6", "req/s", "hi"), ("W6", "p50 ms", "lo"), ("W6", "p99 ms", "lo"),
    ("W6", "srv CPU us/req", "lo"),
    ("W7", "RSS B/conn", "lo"), ("W7", "RSS open MiB", "lo"), ("W7", "RSS before MiB", "info"),
    ("W7", "open s", "info"), ("W7", "still open", "info"),
]


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def report(results, servers, only):
    names = [s.name for s in servers]
    print()
    print("| workload | figure | better | " + " | ".join(names) + " | ours / best other |")
    print("|---|---|---|" + "---|" * len(names) + "---|")
    for workload, figure, better in FIGURES:
        if workload not in only:
            continue
        medians = {}
        for n in names:
            values = [r[figure] for r in results.get((workload, n), []) if figure in r]
            medians[n] = statistics.median(values) if values else None
        if all(v is None for v in medians.values()):
            continue
        ratio = "-"
        others = [v for n, v in medians.items() if n != "ours" and v is not None]
        if better != "info" and medians.get("ours") is not None and others:
            best = max(others) if better == "hi" else min(others)
            if best:
                ratio = f"{medians['ours'] / best:.2f}"
        print(f"| {workload} | {figure} | {better} | " +
              " | ".join(fmt(medians[n]) for n in names) + f" | {ratio} |")
    errors = {k: sum(r.get("errors", 0) for r in v) for k, v in results.items()}
    for (workload, name), n in sorted(errors.items()):
        if n:
            print(f"\nwarning: {workload} {name}: {n} failed requests or transfers")
    print("\nMedians over the rounds; MB = 10^6 bytes; srv CPU = user + system time of the "
          "server's processes (nginx: its workers).")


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
    servers = []
    try:
        t0 = time.monotonic()
        build_fixtures(args.root, args)
        log(f"fixtures in {args.root} ({time.monotonic() - t0:.1f} s)")
        if args.ours:
            servers.append(Ours(args.root, args.ours))
        for name in [a.strip() for a in args.anchors.split(",") if a.strip()]:
            cls = {"nginx": Nginx, "h2o": H2o}.get(name)
            if cls is None:
                p.error(f"unknown server {name}")
            if shutil.which(name) is None:
                log(f"{name} is not installed: left out")
                continue
            servers.append(cls(args.root))
        if not servers:
            p.error("nothing to measure")
        for s in servers:
            s.start()
            log(f"started {s.name} (pid {s.proc.pid}) on port {s.port}")

        results = {}
        for workload in args.only:
            log(f"== {workload}: {WORKLOADS[workload]}")
            for rnd in range(1, args.rounds + 1):
                for s in servers:
                    r = RUNNERS[workload](s, args)
                    if r is None:
                        continue
                    results.setdefault((workload, s.name), []).append(r)
                    shown = ", ".join(f"{k} {fmt(v)}" for k, v in r.items()
                                      if k not in ("requests",))
                    log(f"  {workload} round {rnd} {s.name}: {shown}")
        report(results, servers, args.only)
    finally:
        for s in servers:
            s.stop()
        if args.keep_fixtures:
            log(f"fixtures kept in {args.root}")
        else:
            shutil.rmtree(args.root, ignore_errors=True)


if __name__ == "__main__":
    main()
