"""What the hostile-load tests share: the built program started in a scratch working directory of
its own, raw sockets to it, and its memory read from /proc. Python 3 standard library only.

Each test file in this folder is run by ctest in a network namespace of its own
(tests/support/in_netns.sh), since the program always listens on port 8080:

    tests/support/in_netns.sh python3 tests/hostile/<name>.py path/to/publicador

A test file is a list of checks; each prints one line, and the file exits 1 when any failed.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "bench"))

# Memory figures and the stop helper are the benchmarks' own.
from serverproc import PeakSampler, recv_until, status_kib, stop, wait_idle  # noqa: E402,F401

PORT = 8080
PAGE = b"<!doctype html><title>main</title><p>main page of the hostile tests</p>\n"


class Server:
    """The program in a scratch working directory with a page of its own and TMPDIR beside it.

    with Server(binary) as srv:   # started, listening
        srv.pid, srv.root, srv.tmpdir, srv.stderr_text()
    """

    def __init__(self, binary, env=None, tmpdir=None, preexec_fn=None):
        self.binary = os.path.realpath(binary)
        self.root = tempfile.mkdtemp(prefix="hostile-")
        os.makedirs(os.path.join(self.root, "templates"))
        with open(os.path.join(self.root, "templates", "interfaz_principal.html"), "wb") as f:
            f.write(PAGE)
        self.tmpdir = tmpdir or os.path.join(self.root, "tmp")
        os.makedirs(self.tmpdir, exist_ok=True)
        self.env = dict(os.environ, TMPDIR=self.tmpdir, **(env or {}))
        self.preexec_fn = preexec_fn
        self.proc = None
        self._err = None

    def start(self):
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [self.binary], cwd=self.root, env=self.env, stdout=subprocess.PIPE,
            stderr=self._err, preexec_fn=self.preexec_fn)
        banner = self.proc.stdout.readline()
        if b"Servidor escuchando" not in banner:
            raise RuntimeError("the program did not start: " + self.stderr_text())
        return self

    @property
    def pid(self):
        return self.proc.pid

    def rss_kib(self):
        return status_kib(self.pid, "VmRSS")

    def stderr_text(self):
        if self._err is None:
            return ""
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc is not None:
            stop(self.proc, sig)
            self.proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def connect(timeout=10.0):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_replies(sock, count, timeout=5.0):
    """Reads up to `count` complete replies (status line, fields, Content-Length or chunked body);
    returns the list of (status, head bytes, body bytes) that arrived before the peer closed or
    `timeout` passed without a byte."""
    sock.settimeout(timeout)
    data = b""
    replies = []
    while len(replies) < count:
        reply, rest = _take_reply(data)
        if reply is not None:
            replies.append(reply)
            data = rest
            continue
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return replies


def _take_reply(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None, data
    head = data[:end]
    status = int(head.split(b" ", 2)[1])
    length = 0
    chunked = False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        elif name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    body_start = end + 4
    if not chunked:
        if len(data) < body_start + length:
            return None, data
        return (status, head, data[body_start:body_start + length]), data[body_start + length:]
    pos, body = body_start, b""
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            return None, data
        size = int(data[pos:line_end].split(b";")[0], 16)
        if size == 0:
            trailer_end = data.find(b"\r\n\r\n", line_end)
            if trailer_end < 0 and data[line_end:line_end + 4] != b"\r\n\r\n":
                return None, data
            stop_at = line_end + 4 if data[line_end:line_end + 4] == b"\r\n\r\n" else trailer_end + 4
            return (status, head, body), data[stop_at:]
        if len(data) < line_end + 2 + size + 2:
            return None, data
        body += data[line_end + 2:line_end + 2 + size]
        pos = line_end + 2 + size + 2


def multipart(fields, boundary="hostileboundary"):
    """A multipart/form-data body from (name, filename or None, bytes) triples; returns
    (content type, body)."""
    out = b""
    for name, filename, value in fields:
        disposition = f'form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        out += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode()
        out += value + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", out


class Checks:
    """Collects named results: check(name, ok, detail) prints a line; finish() exits."""

    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
        if not ok:
            self.failed.append(name)

    def finish(self):
        if self.failed:
            print(f"{len(self.failed)} failed: " + ", ".join(self.failed))
            sys.exit(1)
        sys.exit(0)
