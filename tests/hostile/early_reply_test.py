#!/usr/bin/env python3
"""Replies sent before the request body was read, while the client is still sending it.

    early_reply_test.py path/to/publicador

A handler may answer without reading the body (a form that is not multipart, the request
endpoint's 303, the delete endpoint, a GET that carries a body). The server must not let the close
that follows destroy its reply: closing a socket with unread bytes makes the kernel send a reset,
which discards the reply still in flight at the client. Every case is sent directly and through
HAProxy, configured as the README's reverse proxy example (which relays the body while the reply
comes back), and every reply must arrive whole.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

PROXY_PORT = 8081
BODY = 1 << 20  # what the client sends after the head, whatever the reply says
STORED = 300_000  # a stored file larger than the socket buffers

HAPROXY_CFG = """global
    maxconn 256
defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend front
    bind 127.0.0.1:{port}
    default_backend local
backend local
    server local 127.0.0.1:8080
"""

# Name, request head (the body of BODY bytes follows it), status of the whole reply.
CASES = [
    ("get-stored-file-with-body", "GET /uploads/h/big.bin HTTP/1.1\r\nHost: x\r\n", 200),
    ("get-main-page-with-body", "GET / HTTP/1.1\r\nHost: x\r\n", 200),
    ("publicar-not-multipart", "POST /publicar HTTP/1.1\r\nHost: x\r\n"
     "Content-Type: application/octet-stream\r\n", 400),
    ("crear-without-host", "POST /crear HTTP/1.1\r\nHost: x\r\n"
     "Content-Type: application/octet-stream\r\n", 303),
    ("eliminar", "POST /eliminar HTTP/1.1\r\nHost: x\r\n", 200),
]


def exchange(port, head):
    """Sends `head` with a body of BODY bytes from a thread of its own while reading the reply;
    returns the reply (status, head, body) when it arrived whole, else None."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    request = (head + f"Content-Length: {BODY}\r\n\r\n").encode() + b"b" * BODY

    def send():
        try:
            sock.sendall(request)
        except OSError:
            pass  # the server closed: what it answered is judged below

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        replies = hostile.read_replies(sock, 1, timeout=20)
    finally:
        sender.join(25)
        sock.close()
    return replies[0] if replies else None


def main():
    binary = sys.argv[1]
    checks = hostile.Checks()
    if shutil.which("haproxy") is None:
        print("early_reply_test.py: haproxy is missing; scripts/install-deps.sh installs it")
        return 1
    work = tempfile.mkdtemp(prefix="hostile-proxy-")
    with hostile.Server(binary) as srv:
        os.makedirs(os.path.join(srv.root, "uploads", "h"))
        stored = os.urandom(STORED)
        with open(os.path.join(srv.root, "uploads", "h", "big.bin"), "wb") as f:
            f.write(stored)
        cfg = os.path.join(work, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(HAPROXY_CFG.format(port=PROXY_PORT))
        proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            for name, head, status in CASES:
                for route, port, tries in (("direct", hostile.PORT, 20),
                                           ("proxied", PROXY_PORT, 10)):
                    whole = 0
                    seen = []
                    for _ in range(tries):
                        reply = exchange(port, head)
                        ok = reply is not None and reply[0] == status
                        if ok and name == "get-stored-file-with-body":
                            ok = reply[2] == stored
                        whole += ok
                        if not ok:
                            seen.append(None if reply is None else reply[0])
                    checks.check(f"{name} {route}", whole == tries,
                                 f"{whole} of {tries} replies whole"
                                 + (f"; others: {seen[:5]}" if seen else ""))
        finally:
            proxy.terminate()
            proxy.wait()
            shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
