#!/usr/bin/env python3
"""Big directory listings from hostile clients: readers that never read do not make the program
hold a page each without bound, and the main page is answered while listings are formed.

    tests/support/in_netns.sh python3 tests/hostile/listing_test.py path/to/publicador
"""

import hashlib
import os
import sys
import threading
import time

import hostile

NAMES = 20_000
LISTING = b"GET /uploads/h/ HTTP/1.1\r\nHost: t\r\n\r\n"
MAIN = b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
MiB = 1024 * 1024


def make_directory(root):
    path = os.path.join(root, "uploads", "h")
    os.makedirs(path)
    for i in range(NAMES):
        # Names of 150 bytes, a page of some 6.4 MB: more than the kernel's socket buffers (up to
        # 4 MiB on the sending side) take in from a reader that never reads.
        name = f"{i:06d}-" + "n" * 139 + ".txt"
        os.close(os.open(os.path.join(path, name), os.O_CREAT | os.O_WRONLY, 0o644))


def read_listing(sock, timeout=20):
    """One reply of chunked coding, read to its last chunk: (status, body); (0, b"") when none
    arrives."""
    sock.settimeout(timeout)
    data = bytearray()
    try:
        while not data.endswith(b"\r\n0\r\n\r\n"):
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 ") or not data.endswith(b"\r\n0\r\n\r\n"):
        return (int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0), b""
    body = bytearray()
    pos = 0
    while True:
        end = rest.index(b"\r\n", pos)
        size = int(rest[pos:end], 16)
        if size == 0:
            return int(head.split(b" ", 2)[1]), bytes(body)
        body += rest[end + 2:end + 2 + size]
        pos = end + 2 + size + 2


def stalled_readers(checks, srv, reference):
    """Readers in two batches: the first may fill the part of the memory budget that pages may
    take; the second then costs next to nothing, since their pages are not held in memory."""
    batch = 12
    readers = []
    rss = [srv.rss_kib()]
    try:
        for _ in range(2):
            for _ in range(batch):
                s = hostile.connect()
                s.sendall(LISTING)
                readers.append(s)
            hostile.wait_idle(srv.pid)
            rss.append(srv.rss_kib())
        first, second = (rss[1] - rss[0]) / 1024, (rss[2] - rss[1]) / 1024
        page_mib = len(reference) / MiB
        # Held whole, the second batch would add batch * page_mib (some 73 MiB).
        checks.check("a second batch of stalled readers adds little memory",
                     second < batch * page_mib / 2,
                     f"first batch {first:.0f} MiB, second {second:.0f} MiB, "
                     f"page {page_mib:.1f} MiB")
        t0 = time.monotonic()
        with hostile.connect() as s:
            s.sendall(MAIN)
            replies = hostile.read_replies(s, 1)
        checks.check("the main page is answered beside the stalled readers",
                     len(replies) == 1 and replies[0][0] == 200 and time.monotonic() - t0 < 1)
        want = hashlib.sha256(reference).digest()
        bad = 0
        for s in readers:
            status, body = read_listing(s)
            if status != 200 or hashlib.sha256(body).digest() != want:
                bad += 1
        checks.check("every stalled reader gets the whole listing once it reads", bad == 0,
                     f"{bad} of {len(readers)} wrong")
    finally:
        for s in readers:
            s.close()
    deadline = time.monotonic() + 5
    while os.listdir(srv.tmpdir) and time.monotonic() < deadline:
        time.sleep(0.05)
    checks.check("nothing is left in the temporary directory", not os.listdir(srv.tmpdir),
                 str(os.listdir(srv.tmpdir)))


def main_page_beside_listings(checks, srv):
    """Four clients fetch the listing again and again while the main page is asked for."""
    stop = threading.Event()
    failures = []

    def fetch_loop():
        buf = bytearray(1 << 20)
        request = LISTING.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
        try:
            while not stop.is_set():
                with hostile.connect() as s:
                    s.sendall(request)
                    n = s.recv_into(buf)
                    if not buf[:n].startswith(b"HTTP/1.1 200 "):
                        failures.append(bytes(buf[:40]))
                    while n:
                        n = s.recv_into(buf)
        except OSError as e:
            failures.append(str(e))

    loaders = [threading.Thread(target=fetch_loop) for _ in range(4)]
    for t in loaders:
        t.start()
    worst = 0.0
    statuses = set()
    try:
        time.sleep(0.3)
        for _ in range(20):
            t0 = time.monotonic()
            with hostile.connect() as s:
                s.sendall(MAIN)
                replies = hostile.read_replies(s, 1)
            worst = max(worst, time.monotonic() - t0)
            statuses.add(replies[0][0] if replies else None)
            time.sleep(0.05)
    finally:
        stop.set()
        for t in loaders:
            t.join()
    checks.check("the main page is answered promptly while listings are formed",
                  statuses == {200} and worst < 1, f"worst {worst * 1000:.0f} ms, {statuses}")
    checks.check("the listing clients were served", not failures, str(failures[:3]))


def main():
    checks = hostile.Checks()
    # Freed memory held back by the address checker would count as held by the program.
    options = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=0"}
    with hostile.Server(sys.argv[1], env=env) as srv:
        make_directory(srv.root)
        with hostile.connect() as s:
            s.sendall(LISTING)
            status, reference = read_listing(s)
        checks.check("a lone client gets the listing", reference.count(b"\n") == NAMES + 4,
                     f"{len(reference)} bytes")
        if reference:
            stalled_readers(checks, srv, reference)
            main_page_beside_listings(checks, srv)
    checks.finish()


if __name__ == "__main__":
    main()
