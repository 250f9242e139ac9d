#!/usr/bin/env python3
"""Request heads held by clients that stop before the end: the memory stays under the ceiling.

    head_memory_test.py path/to/publicador

A head may be up to 1 MiB long, and every connection reads its own: without a ceiling, a few
hundred clients that each send most of a long head and then stop would hold as many MiB. The
server charges what a head takes beyond its first 4 KiB to the process's memory ceiling and,
while the ceiling is full, stops reading such heads (their clients' sending stalls) instead of
growing. Short requests need no more than 4 KiB and go on being answered, and once the stalled
clients go away a long head is read whole again.
"""

import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

CLIENTS = 600
HEAD = (1 << 20) - 1024  # each client's head stops 1 KiB before the largest head allowed
CEILING_MIB = 256


def long_head(i, size):
    start = f"GET /h{i} HTTP/1.1\r\nHost: x\r\nX: ".encode()
    return start + b"v" * (size - len(start))


def push(socks, payloads, seconds):
    """Sends what the sockets take of their payloads until all is sent or nothing moved for
    `seconds`; returns the bytes sent."""
    sent = [0] * len(socks)
    for s in socks:
        s.setblocking(False)
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < seconds:
        pending = [s for s, n, p in zip(socks, sent, payloads) if n < len(p)]
        if not pending:
            break
        _, writable, _ = select.select([], pending, [], 0.2)
        for s in writable:
            i = socks.index(s)
            try:
                n = s.send(payloads[i][sent[i]:sent[i] + 262144])
            except BlockingIOError:
                continue
            sent[i] += n
            quiet_since = time.monotonic()
    return sum(sent)


def main():
    checks = hostile.Checks()
    # Freed buffers stay out of the sanitizer's quarantine, so that RSS shows what is held.
    asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    with hostile.Server(sys.argv[1], env={"ASAN_OPTIONS": asan}) as srv:
        idle_kib = srv.rss_kib()
        socks = [hostile.connect() for _ in range(CLIENTS)]
        payloads = [long_head(i, HEAD) for i in range(CLIENTS)]
        with hostile.PeakSampler(srv.pid) as peak:
            sent = push(socks, payloads, 2.0)
            # A short request is answered meanwhile.
            probe = hostile.connect()
            probe.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            replies = hostile.read_replies(probe, 1, timeout=5)
            probe.close()
        grown_mib = (peak.peak - idle_kib) / 1024
        checks.check("short request answered while long heads wait",
                     len(replies) == 1 and replies[0][0] == 200)
        # The sanitizer's own memory comes on top of the buffers: the bound is generous, far
        # below what the clients offered.
        checks.check("memory stays near the ceiling", grown_mib < CEILING_MIB * 1.5,
                     f"peak RSS grew {grown_mib:.0f} MiB while clients sent {sent / 2**20:.0f} MiB")
        for s in socks:
            s.close()
        time.sleep(0.5)
        # With the stalled clients gone, a long head is read whole again (and refused as too
        # long only because it is: here it fits and the route answers). What the gone clients sent
        # before closing is still read to its end, through the same ceiling, before their
        # connections see the close: on a loaded machine that takes a while, hence the long wait.
        c = hostile.connect()
        c.sendall(long_head(0, 512 * 1024) + b"\r\n\r\n")
        replies = hostile.read_replies(c, 1, timeout=60)
        c.close()
        checks.check("long head read once the memory is free",
                     len(replies) == 1 and replies[0][0] == 200,
                     f"got {[r[0] for r in replies]}")
    checks.finish()


if __name__ == "__main__":
    main()
