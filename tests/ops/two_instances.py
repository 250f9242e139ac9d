#!/usr/bin/env python3
"""Two instances of the program behind HAProxy over one shared uploads tree.

Run through two_instances_test.sh, which puts this script in network, mount and PID namespaces of
its own: every interface, mount and process it makes vanishes with it, even when it is killed.

The layout, as on several machines: the balancer and the clients in this namespace; each
instance in a network namespace of its own, reached over a veth pair, with its own working
directory and its own local temporary directory (its spill files); one shared directory mounted
as uploads/ in both working directories.

What it checks:
  1. Concurrent publications of the same names through the balancer, both instances up, while
     readers fetch those names and their listings: every request succeeds; every file read is
     exactly one published version; every listed name is a published name; afterwards each
     folder holds exactly the published names (no hidden or temporary name), each file holds
     one of its published versions, and no spill file is left in either temporary directory.
  2. One instance is killed (SIGKILL) in the middle of the same load plus publications of
     distinct names: every request started after it died succeeds (the balancer sends it to the
     other); every publication that got a receipt is in the tree, whole; reads and listings
     stay as in 1; names that are not published versions may remain only from requests that
     were cut off by the kill, at most one per such request.
  3. The killed instance is started again and the balancer takes it back; the other is drained
     (no new requests), stopped and started again under load as the guide describes: no request
     fails.
"""

import concurrent.futures
import csv
import hashlib
import html
import http.client
import io
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

NETNS_DIR = "/run/netns"
BALANCER = ("127.0.0.1", 8080)
INSTANCES = {"a": "10.231.1", "b": "10.231.2"}  # /24 per veth pair: .1 here, .2 the instance
SHARED_NAMES = [("h1", "uno.bin"), ("h1", "dos.bin"), ("h2", "uno.bin"), ("", "raiz.bin")]
SPILL_SIZE = 33 << 20  # beyond the form's 32 MiB held in memory


def log(*args):
    print(*args, flush=True)


def run(*cmd):
    subprocess.run(cmd, check=True)


class Failure(Exception):
    pass


# --- HTTP through the balancer ---------------------------------------------------------------


def request(method, path, body=None, headers=None, timeout=60):
    """One request on a connection of its own; returns (status, body bytes)."""
    conn = http.client.HTTPConnection(*BALANCER, timeout=timeout)
    try:
        h = {"Connection": "close"}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def publish(host, name, content):
    boundary = "----publicador-ops-" + os.urandom(8).hex()
    parts = io.BytesIO()
    parts.write(
        f'--{boundary}\r\nContent-Disposition: form-data; name="host"\r\n\r\n{host}\r\n'.encode()
    )
    parts.write(
        f'--{boundary}\r\nContent-Disposition: form-data; name="contenido"; '
        f'filename="{name}"\r\nContent-Type: application/octet-stream\r\n\r\n'.encode()
    )
    parts.write(content)
    parts.write(f"\r\n--{boundary}--\r\n".encode())
    return request(
        "POST",
        "/publicar",
        parts.getvalue(),
        {"Content-Type": f"multipart/form-data; boundary={boundary}"},
    )


def url(host, name=""):
    return f"/uploads/{host}/{name}" if host else f"/uploads/{name}"


LISTED = re.compile(rb'<a href="[^"]*">([^<]*)</a>')


def listed_names(page):
    return {html.unescape(m.decode()) for m in LISTED.findall(page)}


# --- The published versions -----------------------------------------------------------------


class Ledger:
    """Every version sent for each name (added before it is sent, so anything stored is known),
    the receipted ones, and the outcome of every request with its start and end times, the name
    it publishes or reads, and for a failed read what went wrong: "short" for a body that stopped
    short of its length, else the status."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}  # (host, name) -> set of sha256
        self.receipted = {}  # (host, name) -> set of sha256
        self.first_receipt = {}  # (host, name) -> time of the first receipt
        self.outcomes = []  # (kind, start, end, ok, detail, key, fault)
        self.bad_reads = []

    def will_send(self, key, digest):
        with self.lock:
            self.sent.setdefault(key, set()).add(digest)

    def done(self, kind, start, ok, detail, key=None, digest=None, fault=None):
        end = time.monotonic()
        with self.lock:
            self.outcomes.append((kind, start, end, ok, detail, key, fault))
            if ok and digest is not None:
                self.receipted.setdefault(key, set()).add(digest)
                self.first_receipt.setdefault(key, end)

    def known(self, key, digest):
        with self.lock:
            return digest in self.sent.get(key, ())

    def published_before(self, key, t):
        with self.lock:
            return key in self.first_receipt and self.first_receipt[key] < t

    def host_published_before(self, host, t):
        with self.lock:
            return any(k[0] == host and w < t for k, w in self.first_receipt.items())

    def names_in(self, host):
        with self.lock:
            return {n for (h, n) in self.sent if h == host}

    def bad(self, what):
        with self.lock:
            self.bad_reads.append(what)

    def tolerated(self, outcome):
        """True for a failed request (an entry of outcomes) that the storage under test may
        excuse; here none."""
        return False


def content_for(key, label, size):
    head = f"{key[0]}/{key[1]} {label}\n".encode()
    return head + os.urandom(max(0, size - len(head)))


def writer(ledger, keys, count, label, sizes, stop):
    rng = random.Random()
    for i in range(count):
        if stop.is_set():
            return
        key = rng.choice(keys)
        content = content_for(key, f"{label}-{i}", sizes(rng))
        digest = hashlib.sha256(content).hexdigest()
        ledger.will_send(key, digest)
        start = time.monotonic()
        try:
            status, body = publish(key[0], key[1], content)
            ok = status == 200 and b'"exito":true' in body
            ledger.done("publish", start, ok, f"{key} {status} {body[:80]!r}", key, digest)
        except (OSError, http.client.HTTPException) as e:
            ledger.done("publish", start, False, f"{key} {e!r}", key)


def reader(ledger, stop):
    rng = random.Random()
    hosts = sorted({h for h, _ in SHARED_NAMES})
    while not stop.is_set():
        start = time.monotonic()
        try:
            if rng.random() < 0.25:
                host = rng.choice(hosts)
                status, body = request("GET", url(host))
                if status == 200:
                    # Every name listed is a published one (or a folder of the root).
                    unknown = {
                        n
                        for n in listed_names(body)
                        if n not in ledger.names_in(host) and not n.endswith("/")
                    }
                    if unknown:
                        ledger.bad(f"listing of {url(host)} shows {sorted(unknown)}")
                # Before the first publication for a host its folder does not exist.
                ok = status == 200 or (status == 404 and not ledger.host_published_before(host, start))
                ledger.done("list", start, ok, f"{url(host)} {status}")
                continue
            key = rng.choice(SHARED_NAMES)
            try:
                status, body = request("GET", url(*key))
            except http.client.IncompleteRead as e:
                ledger.done("read", start, False, f"{url(*key)} short: {len(e.partial)} bytes",
                            key, fault="short")
                continue
            if status == 200:
                if not ledger.known(key, hashlib.sha256(body).hexdigest()):
                    ledger.bad(f"{url(*key)}: {len(body)} bytes that are no published version")
                ledger.done("read", start, True, url(*key), key)
            elif status == 404 and not ledger.published_before(key, start):
                ledger.done("read", start, True, url(*key), key)
            else:
                ledger.done("read", start, False, f"{url(*key)} {status}", key, fault=status)
        except (OSError, http.client.HTTPException) as e:
            ledger.done("read", start, False, f"{e!r}")


def small(rng):
    return rng.randint(1, 256 << 10)


# --- The cluster ----------------------------------------------------------------------------


class Cluster:
    def __init__(self, binary, repo, work):
        self.binary = binary
        self.repo = repo
        self.work = work
        self.shared = os.path.join(work, "shared")
        self.procs = {}
        self.killed = []  # (name, time just before, time just after) of every SIGKILL
        self.haproxy = None

    def setup_network(self):
        run("ip", "link", "set", "lo", "up")
        os.makedirs(NETNS_DIR, exist_ok=True)
        # Names of this namespace's own: nothing is added to the machine's /run/netns.
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "ops-netns", NETNS_DIR)
        for name, net in INSTANCES.items():
            ns = f"pub-{name}"
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", f"veth-{name}", "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            run("ip", "addr", "add", f"{net}.1/24", "dev", f"veth-{name}")
            run("ip", "link", "set", f"veth-{name}", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{net}.2/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")

    def setup_shared(self):
        """Makes the shared tree at self.shared."""
        os.makedirs(self.shared)
        run("mount", "-t", "tmpfs", "ops-shared", self.shared)

    def uploads_of(self, name):
        """Where instance `name` reaches the shared tree: here the one tree for all."""
        return self.shared

    def setup_dirs(self):
        self.setup_shared()
        for name in INSTANCES:
            home = os.path.join(self.work, f"instance-{name}")
            for d in ("templates", "uploads", "tmp"):
                os.makedirs(os.path.join(home, d))
            run("mount", "--bind", "-o", "ro", os.path.join(self.repo, "templates"),
                os.path.join(home, "templates"))
            run("mount", "--bind", self.uploads_of(name), os.path.join(home, "uploads"))
            # Spill files on the instance's own disk, not on the shared tree.
            run("mount", "-t", "tmpfs", f"ops-tmp-{name}", os.path.join(home, "tmp"))

    def tmpdir(self, name):
        return os.path.join(self.work, f"instance-{name}", "tmp")

    def start(self, name):
        home = os.path.join(self.work, f"instance-{name}")
        env = dict(os.environ, TMPDIR=os.path.join(home, "tmp"))
        proc = subprocess.Popen(
            ["ip", "netns", "exec", f"pub-{name}", self.binary],
            cwd=home,
            env=env,
            stdout=subprocess.PIPE,
            text=True,
        )
        line = proc.stdout.readline()
        if "Servidor escuchando" not in line:
            raise Failure(f"instance {name} did not start: {line!r}, status {proc.poll()}")
        self.procs[name] = proc
        log(f"instance {name} (pid {proc.pid}) listens on {INSTANCES[name]}.2:8080")

    def kill(self, name, sig=signal.SIGKILL):
        proc = self.procs.pop(name)
        sent = time.monotonic()
        proc.send_signal(sig)
        proc.wait()
        if sig == signal.SIGKILL:
            self.killed.append((name, sent, time.monotonic()))
        proc.stdout.close()

    def start_balancer(self):
        cfg = os.path.join(self.work, "haproxy.cfg")
        servers = "\n".join(
            f"    server {n} {net}.2:8080" for n, net in INSTANCES.items()
        )
        with open(cfg, "w") as f:
            f.write(HAPROXY_CFG.format(sock=self.stats_socket(), servers=servers))
        run("haproxy", "-c", "-q", "-f", cfg)
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", cfg])
        self.wait_state({n: "UP" for n in INSTANCES})

    def stats_socket(self):
        return os.path.join(self.work, "haproxy.sock")

    def admin(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.stats_socket())
            s.sendall(command.encode() + b"\n")
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def stats(self):
        """Per server: its status, current sessions and total sessions."""
        text = self.admin("show stat").lstrip("# ")
        rows = csv.DictReader(io.StringIO(text))
        return {
            r["svname"]: (r["status"], int(r["scur"] or 0), int(r["stot"] or 0))
            for r in rows
            if r["pxname"] == "publicador" and r["svname"] in INSTANCES
        }

    def wait_state(self, want, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got = {n: s[0] for n, s in self.stats().items()}
                if all(got.get(n, "").startswith(st) for n, st in want.items()):
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Failure(f"balancer did not reach {want}; stats {self.stats()}")

    def stop_all(self):
        for name in list(self.procs):
            self.kill(name)
        if self.haproxy:
            self.haproxy.kill()
            self.haproxy.wait()


HAPROXY_CFG = """\
global
    stats socket {sock} mode 600 level admin
    maxconn 512

defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 3
    # A refused connection (an instance that died) is retried on another instance.
    option redispatch 1

frontend web
    bind 127.0.0.1:8080
    default_backend publicador

backend publicador
    balance leastconn
    # HEAD / costs one open and stat of the page, and fails where the page cannot be found.
    option httpchk
    http-check send meth HEAD uri /
    http-check expect status 200
    timeout check 2s
    default-server check inter 1s fall 2 rise 2
{servers}
"""


# --- Checks ---------------------------------------------------------------------------------


def check_reads(ledger):
    if ledger.bad_reads:
        raise Failure("reads that were not a whole published version:\n  " +
                      "\n  ".join(ledger.bad_reads[:20]))


def tree_report(cluster, ledger):
    """Checks the shared tree: every file is one of the versions sent for its name. Returns the
    names that are not published names (temporary or otherwise) and the receipted publications
    missing, as (host, name, digest)."""
    foreign = []
    for host in sorted({h for h, _ in ledger.sent}):
        folder = os.path.join(cluster.shared, host) if host else cluster.shared
        published = ledger.names_in(host)
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            if os.path.isdir(path) and not host:
                continue  # the root holds the host folders
            if entry not in published:
                foreign.append(os.path.relpath(path, cluster.shared))
                continue
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if not ledger.known((host, entry), digest):
                raise Failure(f"{host}/{entry} holds no version that was published")
    return foreign


def check_receipts_kept(cluster, ledger, distinct):
    """Every distinct-name publication that got a receipt is in the tree with its content."""
    for key in distinct:
        digests = ledger.receipted.get(key)
        if not digests:
            continue
        path = os.path.join(cluster.shared, key[0], key[1])
        try:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            raise Failure(f"{key[0]}/{key[1]} got a receipt and is gone")
        if digest not in digests:
            raise Failure(f"{key[0]}/{key[1]} got a receipt and holds other content")


def spill_files(cluster, name):
    return os.listdir(cluster.tmpdir(name))


def run_load(ledger, writers, readers=3):
    """Runs the writer jobs (callables) beside `readers` readers until the writers end."""
    stop = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(len(writers) + readers) as pool:
        reads = [pool.submit(reader, ledger, stop) for _ in range(readers)]
        try:
            for f in concurrent.futures.as_completed([pool.submit(w, stop) for w in writers]):
                f.result()
        finally:
            stop.set()
        for f in reads:
            f.result()


def failures(ledger, since=0.0):
    return [o for o in ledger.outcomes if not o[3] and o[1] >= since and not ledger.tolerated(o)]


def phase_concurrent(cluster, ledger):
    log("== 1. concurrent publications of the same names, both instances up")
    big = lambda rng: SPILL_SIZE + rng.randint(1, 4096)  # noqa: E731
    writers = [
        (lambda stop, i=i: writer(ledger, SHARED_NAMES, 25, f"w{i}", small, stop))
        for i in range(4)
    ]
    writers.append(lambda stop: writer(ledger, [("h1", "grande.bin")], 2, "big", big, stop))
    run_load(ledger, writers)
    bad = failures(ledger)
    if bad:
        raise Failure(f"{len(bad)} requests failed with both instances up: {bad[:5]}")
    check_reads(ledger)
    foreign = tree_report(cluster, ledger)
    if foreign:
        raise Failure(f"names left that were never published: {foreign}")
    for key in ledger.sent:
        if key not in ledger.receipted:
            raise Failure(f"{key} was never stored")
    for name in INSTANCES:
        if spill_files(cluster, name):
            raise Failure(f"spill files left on instance {name}: {spill_files(cluster, name)}")
    n = sum(1 for o in ledger.outcomes if o[0] == "publish")
    r = sum(1 for o in ledger.outcomes if o[0] != "publish")
    log(f"   {n} publications, {r} reads and listings: all whole, nothing temporary left")


def phase_kill(cluster, ledger):
    log("== 2. instance a killed in the middle of the load, new folders from both")
    # Spread over folders that do not exist yet, so that both instances create them.
    distinct = [(f"k{j % 5}", f"w{i}-{j}.bin") for i in range(4) for j in range(40)]
    killed_at = []

    def killer(stop):
        # Once a quarter of the distinct names got receipts, so that the kill lands mid-load.
        while not stop.is_set() and len([k for k in distinct if k in ledger.receipted]) < 40:
            time.sleep(0.01)
        cluster.kill("a")
        killed_at.append(time.monotonic())
        log("   instance a killed")

    writers = [
        (lambda stop, i=i: writer_list(ledger, distinct[i * 40:(i + 1) * 40], f"k{i}", stop))
        for i in range(4)
    ]
    writers += [
        (lambda stop, i=i: writer(ledger, SHARED_NAMES, 30, f"x{i}", small, stop))
        for i in range(2)
    ]
    writers.append(killer)
    run_load(ledger, writers)
    if not killed_at:
        raise Failure("the load ended before the kill")
    after = failures(ledger, since=killed_at[0])
    if after:
        raise Failure(f"{len(after)} requests started after the kill failed: {after[:5]}")
    cut = failures(ledger)
    check_reads(ledger)
    check_receipts_kept(cluster, ledger, distinct)
    foreign = tree_report(cluster, ledger)
    cut_publications = sum(1 for o in cut if o[0] == "publish")
    if len(foreign) > cut_publications:
        raise Failure(f"names left that were never published: {foreign}, but only "
                      f"{cut_publications} publications were cut off by the kill")
    if spill_files(cluster, "b"):
        raise Failure(f"spill files left on instance b: {spill_files(cluster, 'b')}")
    after_n = sum(1 for o in ledger.outcomes if o[1] >= killed_at[0])
    log(f"   {len(cut)} requests cut off by the kill ({cut_publications} publications); "
        f"{after_n} requests after it all served; every receipted publication is whole; "
        f"{len(foreign)} leftover names from the cut-off ones: {foreign}")
    return foreign


def writer_list(ledger, keys, label, stop):
    for key in keys:
        if stop.is_set():
            return
        writer(ledger, [key], 1, label, small, stop)


def phase_restart(cluster, ledger):
    log("== 3. a back in service; b drained, restarted and put back under load")
    cluster.start("a")
    cluster.wait_state({"a": "UP", "b": "UP"})
    before = cluster.stats()["a"][2]
    for _ in range(10):
        request("GET", "/")
    if cluster.stats()["a"][2] <= before:
        raise Failure("the balancer sends nothing to the restarted instance")
    since = time.monotonic()

    def restart_b(stop):
        time.sleep(0.5)
        cluster.admin("set server publicador/b state drain")
        deadline = time.monotonic() + 30
        while cluster.stats()["b"][1] > 0:
            if time.monotonic() > deadline:
                raise Failure("b kept its sessions while draining")
            time.sleep(0.05)
        cluster.kill("b", signal.SIGTERM)
        cluster.start("b")
        cluster.admin("set server publicador/b state ready")
        cluster.wait_state({"b": "UP"})
        time.sleep(0.5)

    writers = [
        (lambda stop, i=i: writer(ledger, SHARED_NAMES, 30, f"r{i}", small, stop))
        for i in range(3)
    ]
    run_load(ledger, writers + [restart_b])
    bad = failures(ledger, since=since)
    if bad:
        raise Failure(f"{len(bad)} requests failed across the drained restart: {bad[:5]}")
    check_reads(ledger)
    log("   no request failed")


def run_phases(cluster, ledger):
    """Sets up the cluster and runs the three phases, then checks the tree; raises Failure."""
    cluster.setup_network()
    cluster.setup_dirs()
    for name in INSTANCES:
        cluster.start(name)
    cluster.start_balancer()
    phase_concurrent(cluster, ledger)
    leftovers = phase_kill(cluster, ledger)
    phase_restart(cluster, ledger)
    foreign = tree_report(cluster, ledger)
    if len(foreign) > len(leftovers):
        raise Failure(f"names left that were never published: {foreign}")
    check_receipts_kept(cluster, ledger, [k for k in ledger.receipted if k[0].startswith("k")])


def main(cluster_class=Cluster, ledger=None, final_check=None):
    """Runs the phases with a cluster of `cluster_class` and `ledger`, then
    final_check(cluster, ledger) when given; prints PASS or FAIL and the reason."""
    binary, repo, work = sys.argv[1:4]
    cluster = cluster_class(binary, repo, work)
    ledger = ledger or Ledger()
    try:
        run_phases(cluster, ledger)
        if final_check:
            final_check(cluster, ledger)
    except Failure as e:
        log(f"FAIL: {e}")
        return 1
    finally:
        cluster.stop_all()
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
