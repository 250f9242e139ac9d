"""Form memory under clients that stop halfway: every byte a form holds counts against the
process-wide ceiling, text values and part headers as well as file contents.

Stalled clients send long "host" values and stop short of their end until the ceiling is full.
Then the server has kept well under what they sent, the values beyond the ceiling lie in spill
files, an ordinary publication and a long text value still go through, a long part header is
refused, and when the stalled clients go their spill files go with them.

    tests/support/in_netns.sh python3 tests/hostile/form_memory_test.py path/to/publicador
"""

import fcntl
import os
import struct
import sys
import termios
import time

from hostile import Checks, Server, connect, multipart, read_replies

BINARY = sys.argv[1]
checks = Checks()

MiB = 1024 * 1024
STALLED = 16
VALUE = 32 * MiB  # 16 x 32 MiB: far more than the ceiling gives bodies being read
BOUNDARY = "formmemory"


def request(body, content_type, path="/publicar"):
    return (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def unsent(sock):
    # Bytes still in the socket's send queue: the server has not read them yet.
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def publish(fields, timeout=30.0):
    content_type, body = multipart(fields, BOUNDARY)
    with connect(timeout) as s:
        s.sendall(request(body, content_type))
        replies = read_replies(s, 1, timeout)
    return replies[0] if replies else (None, b"", b"")


def long_header():
    """Sends a form whose only part has a header line longer than a stalled value, so longer than
    the room they leave; returns (status, body)."""
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"host\"\r\nX-Pad: ".encode() +
            b"p" * (VALUE + MiB) + f"\r\n\r\nh\r\n--{BOUNDARY}--\r\n".encode())
    with connect() as s:
        s.sendall(request(body, f"multipart/form-data; boundary={BOUNDARY}"))
        replies = read_replies(s, 1, 10)
    return (replies[0][0], replies[0][2]) if replies else (None, b"")


def spill_files(srv):
    return [n for n in os.listdir(srv.tmpdir) if n.startswith("multipart-")]


# Memory that AddressSanitizer holds back after it was freed (the values that moved to spill files)
# would count as growth: a small quarantine keeps the figure about the program's own memory.
ASAN = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"

with Server(BINARY, env={"ASAN_OPTIONS": ASAN}) as srv:
    idle_kib = srv.rss_kib()
    # Each stalled form: a "host" value of VALUE bytes, all but its last KiB sent.
    content_type, whole = multipart([("host", None, b"h" * VALUE), ("contenido", "f", b"x")],
                                    BOUNDARY)
    whole = request(whole, content_type)
    sent_part = whole[:whole.index(b"h" * 64) + VALUE - 1024]
    stalled = []
    for _ in range(STALLED):
        s = connect()
        s.sendall(sent_part)
        stalled.append(s)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and any(unsent(s) > 0 for s in stalled):
        time.sleep(0.05)
    time.sleep(0.3)
    grown_mib = (srv.rss_kib() - idle_kib) / 1024
    sent_mib = STALLED * VALUE / MiB
    checks.check("stalled clients' bytes were all read", all(unsent(s) == 0 for s in stalled))
    # What is over the ceiling waits in spill files, not in memory.
    checks.check("text values over the ceiling lie in spill files", len(spill_files(srv)) >= 2,
                 f"{len(spill_files(srv))} spill files")
    checks.check("memory grew well under what the clients sent", grown_mib < 0.6 * sent_mib,
                 f"{grown_mib:.0f} MiB for {sent_mib:.0f} MiB sent")

    status, _, body = publish([("host", None, b"ordinaria"), ("contenido", "a.txt", b"hola")])
    checks.check("an ordinary publication goes through a full ceiling", status == 200,
                 f"{status} {body[:80]!r}")
    status, _, body = publish([("host", None, b"larga"), ("nota", None, b"n" * (2 * MiB)),
                               ("contenido", "b.txt", b"adios")])
    stored = os.path.join(srv.root, "uploads", "larga", "b.txt")
    checks.check("a long text value goes through it by its spill file",
                 status == 200 and os.path.exists(stored), f"{status} {body[:80]!r}")
    status, body = long_header()
    checks.check("a long part header over the ceiling is refused",
                 status == 400 and b"parsear" in body, f"{status} {body!r}")

    for s in stalled:
        s.close()
    deadline = time.monotonic() + 10
    while spill_files(srv) and time.monotonic() < deadline:
        time.sleep(0.05)
    checks.check("the stalled forms' spill files go with them", not spill_files(srv),
                 str(spill_files(srv)))

    # The ceiling is given back: what was refused is read again on an idle server (and the form
    # then lacks its file).
    status, body = long_header()
    checks.check("the same header on an idle server is read as before",
                 status == 400 and b"Archivo no recibido" in body, f"{status} {body!r}")

checks.finish()
