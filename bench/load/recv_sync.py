#!/usr/bin/env python3
"""The plainest durable upload receiver, the baseline of the large-upload workload.

Takes one connection at a time on 127.0.0.1:PORT and one request on it: reads the body
(Content-Length) from the socket into TARGET in pieces of 1 MiB, flushes the file once at the end
(fdatasync), then answers as the service does, 200 with a one-line JSON receipt (the host value
is the name of TARGET's folder), and closes the connection. Python 3 standard library only.

  recv_sync.py --port 8083 --target DIR/upload.bin
"""

import argparse
import email.utils
import json
import os
import re
import socket
import time

PIECE = 1 << 20


def read_head(conn):
    """The request head up to its blank line, and what came after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > 65536:
            raise ConnectionError("no request head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def reply(conn, status, content_type, body):
    conn.sendall(f"HTTP/1.1 {status}\r\nDate: {email.utils.formatdate(usegmt=True)}\r\n"
                 f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                 f"Connection: close\r\n\r\n".encode() + body)


def receive(conn, target):
    head, rest = read_head(conn)
    length = re.search(rb"\r\ncontent-length:[ \t]*(\d+)", head, re.I)
    if length is None:
        reply(conn, "411 Length Required", "text/plain", b"length required\n")
        return
    if re.search(rb"\r\nexpect:[ \t]*100-continue", head, re.I):
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    left = int(length.group(1)) - len(rest)
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        write_all(fd, rest)
        piece = memoryview(bytearray(PIECE))
        while left > 0:
            n = conn.recv_into(piece, min(PIECE, left))
            if n == 0:
                raise ConnectionError("body cut short")
            write_all(fd, piece[:n])
            left -= n
        os.fdatasync(fd)
    finally:
        os.close(fd)
    host = os.path.basename(os.path.dirname(target))
    receipt = {"exito": True, "fecha": time.strftime("%Y-%m-%d %H:%M:%S"), "host": host,
               "ip": "127.0.0.1", "url": "http://127.0.0.1/"}
    reply(conn, "200 OK", "application/json",
          json.dumps(receipt, separators=(",", ":")).encode() + b"\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target", required=True, help="the file every body is written to")
    args = p.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.target)), exist_ok=True)
    with socket.create_server(("127.0.0.1", args.port)) as listener:
        while True:
            conn, _ = listener.accept()
            conn.settimeout(60)  # a client that stops sending frees the receiver
            with conn:
                try:
                    receive(conn, args.target)
                except OSError:
                    pass  # the client went away: the next one


if __name__ == "__main__":
    main()
