#!/usr/bin/env python3
"""Framing and smuggling cases against the built program, over a real socket.

    wire_table.py path/to/publicador [-k SUBSTRING] [-v] [--show] [-j CONNECTIONS]

Run it in a network namespace of its own (tests/support/in_netns.sh): the program always listens
on port 8080. It starts the program in a scratch working directory, sends every case of the table
on a connection of its own, reads the replies with a strict parser, and checks the replies, their
number and whether the server closed the connection.

Every case ends with an echo probe: "GET /a/../probe-<n>", whose 301 names "/probe-<n>" in its
Location, so the replies show which requests the server read. Where a case carries a body, a
smuggled request ("GET /a/../smuggled") hides in it: a reply naming "/smuggled" means the server
read part of a body as a request. Sources: RFC 9110 and RFC 9112 (sections cited per family),
and the published request-smuggling research (CL.TE, TE.CL, TE.TE obfuscations, chunk-size and
line-ending desyncs).

Cases in PENDING_MENDS state the sound behaviour of a mend that is not in the server yet: while
such a case fails it is reported as an expected failure (XFAIL); once it passes, the run fails with
XPASS until its name is taken out of the list, so that it is checked strictly from then on.
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

PORT = 8080

# How long a connection that should stay open must stay quiet after its last reply, and how long
# one that should close may take to do so; no case may take longer than CASE_DEADLINE_S.
QUIET_S = 0.15
CLOSE_WAIT_S = 5.0
CASE_DEADLINE_S = 20.0

# Cases whose expectations are mends the server does not have yet (see the module comment).
PENDING_MENDS: set[str] = set()

PAGE = b"<!doctype html><title>main</title><p>main page of the wire table</p>\n"
DATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d{4} \d\d:\d\d:\d\d GMT"
)
TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
STATUS_LINE = re.compile(rb"(HTTP/1\.[01]) ([1-5]\d\d) ([\t\x20-\x7e\x80-\xff]*)")


# --------------------------------------------------------------------------------------------
# A strict reader of replies (RFC 9112 sections 4 to 7)


class BadReply(Exception):
    """The bytes received are not a well-formed sequence of replies."""


class NeedMore(Exception):
    """The bytes end inside a reply."""


@dataclass
class Reply:
    version: str
    status: int
    reason: str
    fields: list
    body: bytes
    raw: bytes

    def get(self, name):
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        return values[0] if values else None

    def count(self, name):
        return sum(1 for n, _ in self.fields if n.lower() == name.lower())

    def summary(self):
        s = f"{self.status}"
        if self.get("Location") is not None:
            s += f" {self.get('Location')}"
        if (self.get("Connection") or "").lower() == "close":
            s += " [close]"
        return s


def read_line(data, pos, eof, what):
    """A line ending in CRLF; a bare CR or LF anywhere is an error."""
    end = data.find(b"\r\n", pos)
    if end < 0:
        stray = re.search(rb"[\r\n]", data[pos:])
        if stray and not (stray.group() == b"\r" and pos + stray.start() == len(data) - 1):
            raise BadReply(f"bare {stray.group()!r} in {what} at byte {pos + stray.start()}")
        if eof:
            raise BadReply(f"the stream ends inside {what} at byte {pos}")
        raise NeedMore
    line = data[pos:end]
    if b"\r" in line or b"\n" in line:
        raise BadReply(f"bare CR or LF in {what} at byte {pos}")
    return line, end + 2


def parse_reply(data, pos, eof, head_request):
    """Parses one reply starting at `pos`; returns (reply, next position)."""
    start = pos
    line, pos = read_line(data, pos, eof, "the status line")
    m = STATUS_LINE.fullmatch(line)
    if not m:
        raise BadReply(f"malformed status line {line!r}")
    version, status, reason = m.group(1).decode(), int(m.group(2)), m.group(3).decode("latin-1")
    fields = []
    while True:
        line, pos = read_line(data, pos, eof, "the header section")
        if not line:
            break
        if line[:1] in (b" ", b"\t"):
            raise BadReply(f"obs-fold in a reply: {line!r}")
        name, colon, value = line.partition(b":")
        if not colon or not TOKEN.fullmatch(name):
            raise BadReply(f"malformed field line {line!r}")
        value = value.strip(b" \t")
        if re.search(rb"[\x00-\x08\x0a-\x1f\x7f]", value):
            raise BadReply(f"control byte in field {line!r}")
        fields.append((name.decode(), value.decode("latin-1")))
    reply = Reply(version, status, reason, fields, b"", b"")
    lengths = reply.count("Content-Length")
    te = reply.get("Transfer-Encoding")
    if lengths > 1 or reply.count("Transfer-Encoding") > 1:
        raise BadReply("repeated Content-Length or Transfer-Encoding in a reply")
    if lengths and te is not None:
        raise BadReply("a reply with both Content-Length and Transfer-Encoding")
    if te is not None and te != "chunked":
        raise BadReply(f"reply transfer coding {te!r}")
    if lengths and not re.fullmatch(r"\d+", reply.get("Content-Length")):
        raise BadReply(f"reply Content-Length {reply.get('Content-Length')!r}")

    if 100 <= status < 200:
        if fields or status != 100:
            raise BadReply("an interim reply other than a bare 100 Continue")
    elif head_request or status in (204, 304):
        if te is not None:
            raise BadReply("Transfer-Encoding on a reply without a body")
    elif te is not None:
        if version != "HTTP/1.1":
            raise BadReply("chunked reply to an HTTP/1.0 client")
        body = b""
        while True:
            line, pos = read_line(data, pos, eof, "a chunk-size line")
            if not re.fullmatch(rb"[0-9a-fA-F]{1,16}", line):
                raise BadReply(f"reply chunk-size line {line!r}")
            size = int(line, 16)
            if size == 0:
                break
            if len(data) < pos + size + 2:
                if eof:
                    raise BadReply("the stream ends inside a reply chunk")
                raise NeedMore
            body += data[pos : pos + size]
            if data[pos + size : pos + size + 2] != b"\r\n":
                raise BadReply("reply chunk data not followed by CRLF")
            pos += size + 2
        line, pos = read_line(data, pos, eof, "the end of a chunked reply")
        if line:
            raise BadReply(f"trailer field in a reply: {line!r}")
        reply.body = body
    elif lengths:
        n = int(reply.get("Content-Length"))
        if len(data) < pos + n:
            if eof:
                raise BadReply(f"the stream ends after {len(data) - pos} of {n} body bytes")
            raise NeedMore
        reply.body = data[pos : pos + n]
        pos += n
    else:
        # Delimited by the end of the connection: only a reply that says it closes may do so.
        if version == "HTTP/1.1" and (reply.get("Connection") or "").lower() != "close":
            raise BadReply("a reply without length or chunking that does not close")
        if not eof:
            raise NeedMore
        reply.body = data[pos:]
        pos = len(data)
    if not 100 <= status < 200 and not is_own(reply):
        date = reply.get("Date")
        if date is None or not DATE.fullmatch(date.encode()):
            raise BadReply(f"missing or malformed Date: {date!r}")
    reply.raw = data[start:pos]
    return reply, pos


def is_own(reply):
    """One of the server's own replies: exactly these two fields, no Date."""
    return [n for n, _ in reply.fields] == ["Content-Type", "Connection"] and reply.get(
        "Connection"
    ) == "close" and reply.get("Content-Type") == "text/plain; charset=utf-8"


def parse_replies(data, eof, heads):
    """Every complete reply in `data`; `heads[i]` says whether reply i answers a HEAD (a 100
    Continue takes no slot). Returns (replies, complete) where complete is False when the bytes
    end inside a reply and more may come."""
    replies = []
    pos = 0
    slot = 0
    while pos < len(data):
        head = heads[slot] if slot < len(heads) else False
        try:
            reply, pos = parse_reply(data, pos, eof, head)
        except NeedMore:
            return replies, False
        replies.append(reply)
        if reply.status != 100:
            slot += 1
    return replies, True


def check_the_reader():
    """The reader must refuse what a lenient one would take; a reader that accepts anything
    would let every case pass."""
    date = b"Date: Wed, 16 Dec 2026 08:00:00 GMT\r\n"
    rows = [
        (True, False, b"HTTP/1.1 200 OK\r\n" + date + b"Content-Length: 2\r\n\r\nhi"),
        (True, True, b"HTTP/1.1 200 OK\r\n" + date + b"Content-Length: 2\r\n\r\n"),
        (True, False, b"HTTP/1.1 200 OK\r\n" + date
         + b"Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\n" + date + b"Content-Length: 0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200\r\n" + date + b"Content-Length: 0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date + b"Content-Length: 0\r\n x\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date
         + b"Content-Length: 0\r\nContent-Length: 0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date
         + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date
         + b"Transfer-Encoding: chunked\r\n\r\n2\r\nhi\n0\r\n\r\n"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date + b"\r\nno length and no close"),
        (False, False, b"HTTP/1.1 200 OK\r\n" + date + b"Content-Length: 9\r\n\r\nshort"),
    ]
    for ok, head, data in rows:
        try:
            replies, complete = parse_replies(data, True, [head])
            accepted = complete and len(replies) == 1
        except BadReply:
            accepted = False
        if accepted != ok:
            sys.exit(f"wire_table: the reply reader {'refuses' if ok else 'accepts'} {data!r}")


# --------------------------------------------------------------------------------------------
# Expectations


@dataclass
class Want:
    """One expected reply."""

    status: int
    location: str = None
    body: bytes = None  # the exact body, when given
    head: bool = False  # the reply answers a HEAD
    own: bytes = None  # the exact bytes of one of the server's own replies
    version: str = "HTTP/1.1"
    connection: str = None  # the exact Connection field; None: absent, unless the server closes
    fields: dict = field(default_factory=dict)  # further exact fields; None means absent


def anchor(target, reason="Moved Permanently"):
    esc = target.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    esc = esc.replace('"', "&#34;").replace("'", "&#39;")
    return f'<a href="{esc}">{reason}</a>.\n\n'.encode("latin-1")


def moved(target, method="GET", location=None, **kw):
    """The route table's redirect: 301, Location (the target with bytes beyond ASCII escaped),
    and the anchor body for GET."""
    body = anchor(target) if method == "GET" else b""
    if location is None:
        location = target
    fields = {"Content-Type": "text/html; charset=utf-8" if method in ("GET", "HEAD") else None}
    fields.update(kw.pop("fields", {}))
    return Want(301, location=location, body=body, head=method == "HEAD", fields=fields, **kw)


def own(status_line, detail=None, body=None):
    """The exact bytes of one of the server's own replies."""
    text = status_line + (": " + detail if detail else "")
    head = (f"HTTP/1.1 {text}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n")
    return Want(int(status_line[:3]), own=(head + (text if detail else body or text)).encode())


BAD = own("400 Bad Request")
NO_HOST = own("400 Bad Request", "missing required Host header")
BAD_HOST = own("400 Bad Request", "malformed Host header")
BAD_NAME = own("400 Bad Request", "invalid header name")
BAD_TE = own("501 Not Implemented", body="Unsupported transfer encoding")
BAD_VERSION = own("505 HTTP Version Not Supported", "unsupported protocol version")
TOO_LARGE = own("431 Request Header Fields Too Large")


def empty(status=200, **kw):
    """An empty reply of a handler (the delete endpoint, the request endpoint with a host)."""
    return Want(status, body=b"", fields={"Content-Length": "0"}, **kw)


def page(**kw):
    return Want(200, body=b"" if kw.get("head") else PAGE, **kw)


def see_other():
    """The request endpoint without a host value: 303 to "/" (no body for POST)."""
    return Want(303, location="/", body=b"", fields={"Content-Type": None})


CONTINUE = Want(100, own=b"HTTP/1.1 100 Continue\r\n\r\n")

OPEN = "open"  # the probe is answered and the connection stays open
ATE = "ate"  # the probe is read as part of the case (a body, trailers): no reply, stays open
CLOSED = "closed"  # the server closes after the listed replies; the probe is not answered
EOF = "eof"  # the client half-closes after sending; the listed replies come, then the end


class AnyOf:
    """A reply that may take one of several forms (where the behaviour leaves the choice)."""

    def __init__(self, *wants):
        self.wants = wants
        self.head = wants[0].head
        self.status = wants[0].status


@dataclass
class Case:
    name: str
    send: bytes
    want: list
    after: str
    index: int = 0
    # Offsets at which the bytes (with the probe) are cut into pieces sent apart, so that the
    # server reads them in separate turns; none: one write.
    cuts: tuple = ()


# --------------------------------------------------------------------------------------------
# The table


class Table:
    def __init__(self):
        self.cases = []

    def add(self, name, send, want, after=OPEN, cuts=()):
        if isinstance(send, str):
            send = send.encode("latin-1")
        if any(c.name == name for c in self.cases):
            raise ValueError(f"duplicate case name {name}")
        self.cases.append(Case(name, send, list(want), after, len(self.cases), tuple(cuts)))


def req(line, *fields, body=b"", host="x"):
    """A request: its line, a Host field unless host is None, the fields and the body."""
    head = line + "\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    for f in fields:
        head += f + "\r\n"
    head += "\r\n"
    if isinstance(body, str):
        body = body.encode("latin-1")
    return head.encode("latin-1") + body


SMUGGLED = "GET /a/../smuggled HTTP/1.1\r\nHost: s\r\n\r\n"


def build_table():
    t = Table()
    smuggled = SMUGGLED
    n_smuggled = len(smuggled)

    # ---- Basics and pipelining (RFC 9112 section 9.3.2) ----------------------------------------
    t.add("basic/probe-alone", b"", [])
    t.add("basic/get-page", req("GET / HTTP/1.1"), [page()])
    t.add("basic/head-page", req("HEAD / HTTP/1.1"), [page(head=True)])
    t.add("basic/get-crear", req("GET /crear HTTP/1.1"), [empty()])
    t.add("basic/post-eliminar-empty", req("POST /eliminar HTTP/1.1", "Content-Length: 0"),
          [empty()])
    t.add("basic/redirect-slash", req("GET /uploads HTTP/1.1"), [moved("/uploads/")])
    t.add("basic/redirect-query", req("GET //crear?a=1&b=%32 HTTP/1.1"),
          [moved("/crear?a=1&b=%32")])
    t.add("basic/post-redirect-no-body",
          req("POST /a/./b HTTP/1.1", "Content-Length: 3", body="abc"),
          [moved("/a/b", method="POST", fields={"Content-Length": "0", "Content-Type": None})])
    t.add("basic/head-redirect", req("HEAD /x/../y HTTP/1.1"), [moved("/y", method="HEAD")])
    for n in (2, 3, 10, 50):
        reqs = "".join(f"GET /a/../p{i} HTTP/1.1\r\nHost: x\r\n\r\n" for i in range(n))
        t.add(f"pipeline/{n}-gets", reqs, [moved(f"/p{i}") for i in range(n)])
    t.add("pipeline/mixed-methods",
          req("HEAD / HTTP/1.1") + req("GET / HTTP/1.1") + req("HEAD /z/.. HTTP/1.1")
          + req("POST /eliminar HTTP/1.1", "Content-Length: 5", body="hello")
          + req("OPTIONS * HTTP/1.1") + req("PUT /crear HTTP/1.1", "Content-Length: 0")
          + req("DELETE /eliminar HTTP/1.1"),
          [page(head=True), page(), moved("/", method="HEAD"), empty(), empty(), empty(), empty()])
    t.add("pipeline/head-then-get-same-length",
          req("HEAD / HTTP/1.1") + req("GET / HTTP/1.1"), [page(head=True), page()])
    t.add("pipeline/bodies-between",
          req("POST /eliminar HTTP/1.1", "Content-Length: 11", body="hello world")
          + req("POST /crear HTTP/1.1", "Content-Type: application/x-www-form-urlencoded",
                "Content-Length: 6", body="host=h")
          + req("POST /crear HTTP/1.1", "Content-Type: application/x-www-form-urlencoded",
                "Transfer-Encoding: chunked", body="3\r\nhos\r\n3\r\nt=h\r\n0\r\n\r\n")
          + req("POST /crear HTTP/1.1", "Content-Type: application/x-www-form-urlencoded",
                "Content-Length: 3", body="a=b"),
          [empty(), empty(), empty(), see_other()])

    # ---- Line ends and blank lines (RFC 9112 sections 2.2, 2.3) -------------------------------
    t.add("lines/bare-lf-head", "GET /x/../lf HTTP/1.1\nHost: x\n\n", [moved("/lf")])
    t.add("lines/bare-lf-mixed", "GET /x/../lf HTTP/1.1\r\nHost: x\nX: y\r\n\n", [moved("/lf")])
    t.add("lines/bare-cr-ends-line", "GET / HTTP/1.1\rHost: x\r\n\r\n", [BAD], CLOSED)
    t.add("lines/bare-cr-in-field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", [BAD], CLOSED)
    t.add("lines/bare-cr-after-name", "GET / HTTP/1.1\r\nHost: x\r\nX\r: b\r\n\r\n", [BAD], CLOSED)
    t.add("lines/cr-cr-lf", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", [BAD], CLOSED)
    t.add("lines/blank-line-before-request", "\r\n" + req("GET / HTTP/1.1").decode(), [BAD],
          CLOSED)
    t.add("lines/lf-before-request", "\n" + req("GET / HTTP/1.1").decode(), [BAD], CLOSED)
    post0 = req("POST /eliminar HTTP/1.1", "Content-Length: 0")
    for name, gap, wants, after in [
        ("crlf", b"\r\n", [empty()], OPEN),
        ("crlfcrlf", b"\r\n\r\n", [empty()], OPEN),
        ("lflf", b"\n\n", [empty()], OPEN),
        ("four-lf", b"\n\n\n\n", [empty()], OPEN),
        ("five-lf", b"\n\n\n\n\n", [empty(), BAD], CLOSED),
        ("six-crlf", b"\r\n\r\n\r\n", [empty(), BAD], CLOSED),
    ]:
        t.add(f"lines/after-post-{name}", post0 + gap, wants, after)
    t.add("lines/after-get-crlf", req("GET /crear HTTP/1.1") + b"\r\n", [empty(), BAD], CLOSED)

    # ---- Request line (RFC 9112 section 3) -----------------------------------------------------
    bad_lines = {
        "two-spaces-before-target": "GET  /a HTTP/1.1",
        "two-spaces-before-version": "GET /a  HTTP/1.1",
        "trailing-space": "GET /a HTTP/1.1 ",
        "leading-space": " GET /a HTTP/1.1",
        "tab-separators": "GET\t/a\tHTTP/1.1",
        "no-version": "GET /a",
        "no-target": "GET HTTP/1.1",
        "lowercase-version": "GET /a http/1.1",
        "version-1-10": "GET /a HTTP/1.10",
        "version-1": "GET /a HTTP/1",
        "version-01-1": "GET /a HTTP/01.1",
        "version-letters": "GET /a HTTP/X.Y",
        "version-suffix": "GET /a HTTP/1.1x",
        "space-in-target": "GET /a b HTTP/1.1",
        "method-paren": "G(T /a HTTP/1.1",
        "method-colon": "GET: /a HTTP/1.1",
        "method-slash": "GE/T /a HTTP/1.1",
        "method-nonascii": "G\xc9T /a HTTP/1.1",
        "garbage": "HELLO",
        "empty-line-only": "",
        "bad-escape": "GET /a%zz HTTP/1.1",
        "short-escape": "GET /a%2 HTTP/1.1",
    }
    for name, line in bad_lines.items():
        t.add(f"request-line/{name}", line + "\r\nHost: x\r\n\r\n", [BAD], CLOSED)
    t.add("request-line/version-1-2", req("GET /a/../v12 HTTP/1.2"), [moved("/v12")])
    t.add("request-line/lowercase-method", req("get /a/../m HTTP/1.1"), [moved("/m", method="get")])
    t.add("request-line/long-method", req("X" * 5000 + " /a/../m HTTP/1.1"),
          [moved("/m", method="X" * 5000)])
    t.add("request-line/fragment-byte", req("GET /a/../f#x HTTP/1.1"), [moved("/f%23x")])
    t.add("request-line/high-bytes", req("GET /a/../\xe9 HTTP/1.1"), [moved("/%E9")])

    # ---- Versions: HTTP/0.9, HTTP/2 (RFC 9112 section 2.3, RFC 9113 section 3.4) -------------
    t.add("version/http09-simple-request", "GET /\r\n", [BAD], CLOSED)
    t.add("version/http09-simple-request-lf", "GET /\n\n", [BAD], CLOSED)
    t.add("version/http09-declared", req("GET / HTTP/0.9"), [BAD_VERSION], CLOSED)
    t.add("version/http2", req("GET / HTTP/2.0"), [BAD_VERSION], CLOSED)
    t.add("version/http3", req("GET / HTTP/3.0"), [BAD_VERSION], CLOSED)
    t.add("version/http2-no-host", req("GET / HTTP/2.0", host=None), [BAD_VERSION], CLOSED)
    preface_400 = Want(400, body=b"", fields={"Content-Length": "0"})
    t.add("version/h2-preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", [preface_400], CLOSED)
    t.add("version/h2-preface-and-settings",
          b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00",
          [preface_400], CLOSED)
    t.add("version/h2-preface-with-host", req("PRI * HTTP/2.0"), [preface_400], CLOSED)
    t.add("version/pri-path-http2", req("PRI / HTTP/2.0"), [BAD_VERSION], CLOSED)
    t.add("version/pri-star-http11", req("PRI * HTTP/1.1"), [preface_400], CLOSED)
    t.add("version/h2c-upgrade-ignored",
          req("GET /a/../up HTTP/1.1", "Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c",
              "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA"), [moved("/up")])
    t.add("version/websocket-upgrade-ignored",
          req("GET /a/../ws HTTP/1.1", "Connection: Upgrade", "Upgrade: websocket",
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"),
          [moved("/ws")])

    # ---- HTTP/1.0 and Connection (RFC 9112 section 9.3, RFC 9110 section 7.6.1) --------------
    def v10(**kw):
        return dict(version="HTTP/1.0", **kw)

    t.add("connection/http10-closes", req("GET /crear HTTP/1.0", host=None),
          [empty(**v10())], CLOSED)
    t.add("connection/http10-keep-alive", req("GET /crear HTTP/1.0", "Connection: keep-alive"),
          [empty(**v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-case", req("GET /crear HTTP/1.0", "connection: Keep-Alive"),
          [empty(**v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-list",
          req("GET /crear HTTP/1.0", "Connection: foo, keep-alive"),
          [empty(**v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-and-close",
          req("GET /crear HTTP/1.0", "Connection: keep-alive, close"), [empty(**v10())], CLOSED)
    t.add("connection/http10-keep-alive-redirect",
          req("GET /q/../r HTTP/1.0", "Connection: keep-alive"),
          [moved("/r", **v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-post-body",
          req("POST /eliminar HTTP/1.0", "Connection: keep-alive", f"Content-Length: {n_smuggled}",
              body=smuggled), [empty(**v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-page", req("GET / HTTP/1.0", "Connection: keep-alive"),
          [page(**v10(connection="keep-alive"))])
    t.add("connection/http10-keep-alive-on-second-line",
          req("GET /crear HTTP/1.0", "Connection: foo", "Connection: keep-alive"),
          [empty(**v10(connection="keep-alive"))])
    t.add("connection/close", req("GET /crear HTTP/1.1", "Connection: close"), [empty()], CLOSED)
    t.add("connection/close-case", req("GET /crear HTTP/1.1", "CONNECTION: CLOSE"), [empty()],
          CLOSED)
    t.add("connection/close-in-list", req("GET /crear HTTP/1.1", "Connection: te, close"),
          [empty()], CLOSED)
    t.add("connection/close-with-spaces", req("GET /crear HTTP/1.1", "Connection:   close  "),
          [empty()], CLOSED)
    t.add("connection/close-folded", req("GET /crear HTTP/1.1", "Connection: te,", " close"),
          [empty()], CLOSED)
    t.add("connection/closed-is-not-close", req("GET /crear HTTP/1.1", "Connection: closed"),
          [empty()])
    t.add("connection/close-quoted-is-not-close", req("GET /crear HTTP/1.1", 'Connection: "close"'),
          [empty()])
    t.add("connection/keep-alive-then-close-lines",
          req("GET /crear HTTP/1.1", "Connection: keep-alive", "Connection: close"), [empty()],
          CLOSED)
    t.add("connection/close-on-second-line-after-other-token",
          req("GET /crear HTTP/1.1", "Connection: te", "Connection: close"), [empty()], CLOSED)
    t.add("connection/close-then-keep-alive-lines",
          req("GET /crear HTTP/1.1", "Connection: close", "Connection: keep-alive"), [empty()],
          CLOSED)
    t.add("connection/close-redirect", req("GET /a/../c HTTP/1.1", "Connection: close"),
          [moved("/c")], CLOSED)
    t.add("connection/close-in-pipeline",
          req("GET /a/../one HTTP/1.1") + req("GET /a/../two HTTP/1.1", "Connection: close")
          + req("GET /a/../three HTTP/1.1"), [moved("/one"), moved("/two")], CLOSED)
    t.add("connection/close-with-body-drained",
          req("POST /eliminar HTTP/1.1", "Connection: close", f"Content-Length: {n_smuggled}",
              body=smuggled), [empty()], CLOSED)

    # ---- Content-Length (RFC 9110 section 8.6, RFC 9112 section 6.3) --------------------------
    # The delete endpoint reads no body, so the server drains it; the request endpoint reads a
    # URL-encoded body, and answers 200 when it finds a host value and 303 when it does not.
    def eliminar(*fields, body=b"", line="POST /eliminar HTTP/1.1", host="x"):
        return req(line, *fields, body=body, host=host)

    form = "Content-Type: application/x-www-form-urlencoded"

    def crear(*fields, body=b"", line="POST /crear HTTP/1.1"):
        return req(line, form, *fields, body=body)

    cl = f"Content-Length: {n_smuggled}"
    t.add("length/body-holds-request", eliminar(cl, body=smuggled), [empty()])
    t.add("length/zero-then-request", eliminar("Content-Length: 0", body=smuggled),
          [empty(), moved("/smuggled")])
    t.add("length/shorter-than-body", eliminar("Content-Length: 4", body="abcd" + smuggled),
          [empty(), moved("/smuggled")])
    t.add("length/read-by-handler", crear("Content-Length: 6", body="host=h"), [empty()])
    t.add("length/read-by-handler-no-host", crear("Content-Length: 3", body="a=b"), [see_other()])
    t.add("length/longer-than-sent", eliminar("Content-Length: 1000", body=smuggled),
          [empty(connection="close")], EOF)
    t.add("length/longer-than-sent-handler", crear("Content-Length: 1000", body="host=h&"),
          [Want(303, location="/", body=b"", connection="close")], EOF)
    t.add("length/on-get", eliminar(cl, body=smuggled, line="GET /crear HTTP/1.1"), [empty()])
    t.add("length/on-head", eliminar(cl, body=smuggled, line="HEAD / HTTP/1.1"),
          [page(head=True)])
    t.add("length/on-redirect", eliminar(cl, body=smuggled, line="POST /a/../r HTTP/1.1"),
          [moved("/r", method="POST", fields={"Content-Length": "0"})])
    t.add("length/http10-closes", eliminar(cl, body=smuggled, line="POST /eliminar HTTP/1.0"),
          [empty(version="HTTP/1.0")], CLOSED)
    t.add("length/two-equal-lines", eliminar(cl, cl, body=smuggled), [empty()])
    t.add("length/two-equal-lines-other-case", eliminar(cl, cl.lower(), body=smuggled), [empty()])
    t.add("length/two-lines-equal-after-ows",
          eliminar(cl, f"Content-Length:   {n_smuggled}\t", body=smuggled), [empty()])
    t.add("length/leading-zeros", eliminar(f"Content-Length: 000{n_smuggled}", body=smuggled),
          [empty()])
    t.add("length/ows-around", eliminar(f"Content-Length: \t{n_smuggled} \t", body=smuggled),
          [empty()])
    t.add("length/folded-value", eliminar("Content-Length:", f" {n_smuggled}", body=smuggled),
          [empty()])
    t.add("length/lowercase-name", eliminar(cl.lower(), body=smuggled), [empty()])
    t.add("length/int64-max", eliminar("Content-Length: 9223372036854775807", body=smuggled),
          [empty()], CLOSED)
    t.add("length/underscore-name-is-not-length",
          eliminar(f"Content_Length: {n_smuggled}", body=smuggled), [empty(), moved("/smuggled")])
    bad_lengths = {
        "two-differing-lines": [cl, "Content-Length: 5"],
        "two-lines-leading-zero": [cl, f"Content-Length: 0{n_smuggled}"],
        "list-of-equal": [f"Content-Length: {n_smuggled}, {n_smuggled}"],
        "list-of-differing": [f"Content-Length: 5, {n_smuggled}"],
        "plus-sign": [f"Content-Length: +{n_smuggled}"],
        "minus-sign": ["Content-Length: -1"],
        "hex": ["Content-Length: 0x2d"],
        "exponent": ["Content-Length: 4e1"],
        "decimal-point": [f"Content-Length: {n_smuggled}.0"],
        "inner-space": ["Content-Length: 4 5"],
        "inner-tab": ["Content-Length: 4\t5"],
        "empty": ["Content-Length:"],
        "only-spaces": ["Content-Length:    "],
        "letters": ["Content-Length: abc"],
        "trailing-letter": [f"Content-Length: {n_smuggled}x"],
        "int64-max-plus-one": ["Content-Length: 9223372036854775808"],
        "twenty-digits": ["Content-Length: 18446744073709551616"],
        "uint64-wrap-to-small": ["Content-Length: 18446744073709551661"],
        "nonascii-digit": ["Content-Length: \xd9\xa3"],
        "folded-into-two-numbers": [f"Content-Length: {n_smuggled}", " 5"],
        "quoted": [f'Content-Length: "{n_smuggled}"'],
        "nul-after": [f"Content-Length: {n_smuggled}\x00"],
    }
    for name, fields in bad_lengths.items():
        t.add(f"length/{name}", eliminar(*fields, body=smuggled), [BAD], CLOSED)
    t.add("length/space-before-colon", eliminar(f"Content-Length : {n_smuggled}", body=smuggled),
          [BAD_NAME], CLOSED)
    t.add("length/tab-before-colon", eliminar(f"Content-Length\t: {n_smuggled}", body=smuggled),
          [BAD], CLOSED)

    # ---- Transfer-Encoding (RFC 9112 sections 6.1, 6.3, 7) -------------------------------------
    one_chunk = f"{n_smuggled:x}\r\n{smuggled}\r\n0\r\n\r\n"
    te = "Transfer-Encoding: chunked"
    t.add("te/chunked-body-holds-request", eliminar(te, body=one_chunk), [empty()])
    t.add("te/chunked-read-by-handler", crear(te, body="6\r\nhost=h\r\n0\r\n\r\n"), [empty()])
    for name, value in {"Chunked": "Chunked", "upper": "CHUNKED", "mixed": "cHuNkEd",
                        "leading-space": "   chunked", "leading-tab": "\tchunked",
                        "trailing-space": "chunked   ", "trailing-tab": "chunked\t"}.items():
        t.add(f"te/accepted-{name}", eliminar(f"Transfer-Encoding: {value}", body=one_chunk),
              [empty()])
    t.add("te/accepted-lowercase-name", eliminar("transfer-encoding: chunked", body=one_chunk),
          [empty()])
    t.add("te/accepted-folded", eliminar("Transfer-Encoding:", " chunked", body=one_chunk),
          [empty()])
    refused_codings = {
        "chunked-twice-in-list": "chunked, chunked",
        "gzip-then-chunked": "gzip, chunked",
        "chunked-then-gzip": "chunked, gzip",
        "identity": "identity",
        "identity-then-chunked": "identity, chunked",
        "chunked-then-identity": "chunked, identity",
        "with-parameter": "chunked;q=1",
        "with-space-parameter": "chunked ; q=1",
        "prefixed": "xchunked",
        "suffixed": "chunkedx",
        "truncated": "chunke",
        "quoted": '"chunked"',
        "leading-comma": ",chunked",
        "trailing-comma": "chunked,",
        "inner-space": "chun ked",
        "doubled": "chunkedchunked",
        "nonascii": "chunk\xe9d",
        "empty": "",
        "cow": "cow",
        "compress": "compress",
        "deflate": "deflate",
    }
    for name, value in refused_codings.items():
        t.add(f"te/refused-{name}", eliminar(f"Transfer-Encoding: {value}", body=one_chunk),
              [BAD_TE], CLOSED)
    t.add("te/refused-two-lines", eliminar(te, te, body=one_chunk), [BAD_TE], CLOSED)
    t.add("te/refused-two-lines-identity", eliminar(te, "Transfer-Encoding: identity",
                                                    body=one_chunk), [BAD_TE], CLOSED)
    t.add("te/refused-two-lines-empty-second", eliminar(te, "Transfer-Encoding:", body=one_chunk),
          [BAD_TE], CLOSED)
    t.add("te/refused-folded-list", eliminar(te, " , identity", body=one_chunk), [BAD_TE], CLOSED)
    t.add("te/refused-on-get", eliminar("Transfer-Encoding: gzip", line="GET /crear HTTP/1.1"),
          [BAD_TE], CLOSED)
    t.add("te/space-before-colon", eliminar("Transfer-Encoding : chunked", body=one_chunk),
          [BAD_NAME], CLOSED)
    t.add("te/tab-before-colon", eliminar("Transfer-Encoding\t: chunked", body=one_chunk),
          [BAD], CLOSED)
    t.add("te/vertical-tab-in-value", eliminar("Transfer-Encoding: \x0bchunked", body=one_chunk),
          [BAD], CLOSED)
    t.add("te/nul-in-value", eliminar("Transfer-Encoding: chunked\x00", body=one_chunk),
          [BAD], CLOSED)
    t.add("te/underscore-name-is-not-te", eliminar("Transfer_Encoding: chunked", body=one_chunk),
          [empty(), BAD], CLOSED)
    t.add("te/on-get", eliminar(te, body=one_chunk, line="GET /crear HTTP/1.1"), [empty()])
    # A Transfer-Encoding line folded into another field is that field's value, not framing.
    t.add("te/hidden-in-fold", eliminar("X: a", " Transfer-Encoding: chunked", cl, body=smuggled),
          [empty()])
    t.add("te/form-feed-before-value", eliminar("Transfer-Encoding:\x0cchunked", body=one_chunk),
          [BAD], CLOSED)

    # Both framings at once: chunked wins and the connection closes after the reply (RFC 9112
    # section 6.3 item 3). CL.TE: a front end that frames by length would pass the tail on.
    cl_te_body = "0\r\n\r\n" + smuggled
    t.add("cl-te/length-first", eliminar("Content-Length: 50", te, body=cl_te_body),
          [empty()], CLOSED)
    t.add("cl-te/te-first", eliminar(te, "Content-Length: 50", body=cl_te_body), [empty()], CLOSED)
    t.add("cl-te/length-zero", eliminar("Content-Length: 0", te, body=one_chunk), [empty()],
          CLOSED)
    t.add("cl-te/length-malformed", eliminar("Content-Length: x", te, body=one_chunk), [empty()],
          CLOSED)
    t.add("cl-te/two-lengths", eliminar("Content-Length: 5", "Content-Length: 6", te,
                                        body=one_chunk), [empty()], CLOSED)
    t.add("cl-te/read-by-handler", crear("Content-Length: 3", te,
                                         body="6\r\nhost=h\r\n0\r\n\r\n" + smuggled),
          [empty()], CLOSED)
    t.add("cl-te/te-named-in-connection",
          eliminar("Content-Length: 50", te, "Connection: Transfer-Encoding", body=cl_te_body),
          [empty()], CLOSED)
    t.add("cl-te/obfuscated-te", eliminar("Content-Length: 5", "Transfer-Encoding: xchunked",
                                          body=cl_te_body), [BAD_TE], CLOSED)
    t.add("cl-te/te-with-space-before-colon",
          eliminar("Content-Length: 5", "Transfer-Encoding : chunked", body=cl_te_body),
          [BAD_NAME], CLOSED)
    # TE.CL: a front end that frames by chunks, a back end by length.
    te_cl_body = one_chunk
    t.add("te-cl/length-short", eliminar(te, "Content-Length: 4", body=te_cl_body), [empty()],
          CLOSED)
    t.add("te-cl/length-first", eliminar("Content-Length: 4", te, body=te_cl_body), [empty()],
          CLOSED)
    t.add("te-cl/length-long", eliminar(te, "Content-Length: 1000", body=te_cl_body), [empty()],
          CLOSED)
    # HTTP/1.0 knows no transfer coding: the field is not used for framing, no 501 is sent, and
    # (RFC 9112 section 6.1) the framing counts as faulty, even with a Content-Length, so the
    # connection closes after the reply: a front end that does decode the chunks would
    # otherwise read a different request boundary. Refusing it with 400 would do as well.
    http10_te_faulty = AnyOf(empty(version="HTTP/1.0"), BAD)
    t.add("te/http10-unknown-coding-closes",
          eliminar("Transfer-Encoding: gzip", line="POST /eliminar HTTP/1.0"), [http10_te_faulty],
          CLOSED)
    t.add("te/http10-keep-alive-with-length-closes",
          eliminar(te, "Connection: keep-alive", "Content-Length: 5",
                   line="POST /eliminar HTTP/1.0", body="0\r\n\r\n" + smuggled),
          [http10_te_faulty], CLOSED)
    t.add("te/http10-keep-alive-without-length-closes",
          eliminar(te, "Connection: keep-alive", line="POST /eliminar HTTP/1.0", body=one_chunk),
          [http10_te_faulty], CLOSED)

    # ---- Chunked bodies (RFC 9112 section 7.1) -------------------------------------------------
    def chunked_eliminar(body):
        return eliminar(te, body=body)

    def chunked_crear(body):
        return crear(te, body=body)

    good_bodies = {
        "one-chunk": "6\r\nhost=h\r\n0\r\n\r\n",
        "byte-chunks": "".join(f"1\r\n{c}\r\n" for c in "host=h") + "0\r\n\r\n",
        "uppercase-hex": "A\r\nhost=h&a=b\r\n0\r\n\r\n",
        "lowercase-hex": "a\r\nhost=h&a=b\r\n0\r\n\r\n",
        "leading-zeros": "0000000000000000000006\r\nhost=h\r\n0\r\n\r\n",
        "zeros-in-last-chunk": "6\r\nhost=h\r\n000\r\n\r\n",
        "extension": "6;name=value\r\nhost=h\r\n0\r\n\r\n",
        "extension-no-value": "6;name\r\nhost=h\r\n0\r\n\r\n",
        "extension-empty": "6;\r\nhost=h\r\n0\r\n\r\n",
        "extension-quoted": '6;a="x;\\"y\\""\r\nhost=h\r\n0\r\n\r\n',
        "extension-bws": "6 ; a = b\r\nhost=h\r\n0\r\n\r\n",
        "extension-tab": "6\t;a=b\tc\r\nhost=h\r\n0\r\n\r\n",
        "extensions-many": "6;a=1;b=2;c\r\nhost=h\r\n0;d=4\r\n\r\n",
        "extension-high-bytes": "6;a=\xff\xfe\r\nhost=h\r\n0\r\n\r\n",
        "extension-near-limit": "6;" + "e" * 4000 + "\r\nhost=h\r\n0\r\n\r\n",
        "trailing-space-in-size": "6  \r\nhost=h\r\n0\r\n\r\n",
        "trailer": "6\r\nhost=h\r\n0\r\nX-Trailer: 1\r\n\r\n",
        "trailers-framing-names": "6\r\nhost=h\r\n0\r\nContent-Length: 99\r\n"
                                  "Transfer-Encoding: gzip\r\nHost: other\r\n\r\n",
        "trailer-looks-like-request": "6\r\nhost=h\r\n0\r\n" + smuggled,
        "empty-then-chunks": "3\r\nhos\r\n3\r\nt=h\r\n0\r\n\r\n",
        "bare-lf-size-lines": "6\nhost=h\r\n0\n\n",
        "bare-lf-trailer": "6\r\nhost=h\r\n0\r\nX: y\n\r\n",
        "size-line-crlf-then-data-crlf": "3\r\nhos\r\n0003\r\nt=h\r\n0\r\n\r\n",
    }
    for name, body in good_bodies.items():
        t.add(f"chunked/{name}", chunked_crear(body), [empty()])
    t.add("chunked/drained-with-request-inside", chunked_eliminar(one_chunk), [empty()])
    t.add("chunked/drained-request-split-over-chunks",
          chunked_eliminar("".join(f"1\r\n{c}\r\n" for c in smuggled) + "0\r\n\r\n"), [empty()])
    t.add("chunked/line-end-after-body-skipped", chunked_eliminar(one_chunk + "\r\n"), [empty()])
    t.add("chunked/no-final-line-end-eats-probe", chunked_eliminar("0\r\n"), [empty()], ATE)
    t.add("chunked/trailer-section-holds-probe", chunked_eliminar("0\r\nX: y\r\n"), [empty()], ATE)

    # Malformed bodies: the reply says close and nothing after the body is read. The publish
    # endpoint reads its form first (its 400); the delete endpoint's body is drained before its
    # reply goes out, so the server's own 400 replaces it.
    boundary = "wire"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"contenido\"; "
            f"filename=\"f.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--{boundary}--\r\n")
    mp = f"Content-Type: multipart/form-data; boundary={boundary}"

    def publicar(body):
        return req("POST /publicar HTTP/1.1", mp, te, body=body)

    rejected = Want(400, connection="close")
    drained_bad = BAD
    bad_bodies = {
        "size-0x-prefix": "0x6\r\nhost=h\r\n0\r\n\r\n",
        "size-plus": "+6\r\nhost=h\r\n0\r\n\r\n",
        "size-minus": "-6\r\nhost=h\r\n0\r\n\r\n",
        "size-leading-space": " 6\r\nhost=h\r\n0\r\n\r\n",
        "size-leading-tab": "\t6\r\nhost=h\r\n0\r\n\r\n",
        "size-inner-space": "6 6\r\nhost=h\r\n0\r\n\r\n",
        "size-trailing-letter": "6g\r\nhost=h\r\n0\r\n\r\n",
        "size-underscore": "0_6\r\nhost=h\r\n0\r\n\r\n",
        "size-empty": "\r\nhost=h\r\n0\r\n\r\n",
        "size-nonascii": "\xd9\xa6\r\nhost=h\r\n0\r\n\r\n",
        "size-overflow-17-digits": "10000000000000006\r\nhost=h\r\n0\r\n\r\n",
        "size-overflow-many-digits": "fffffffffffffffffff\r\n" + smuggled + "\r\n0\r\n\r\n",
        "size-bare-cr": "6\rhost=h\r\n0\r\n\r\n",
        "size-cr-cr-lf": "6\r\r\nhost=h\r\n0\r\n\r\n",
        "size-nul": "6\x00\r\nhost=h\r\n0\r\n\r\n",
        "size-vertical-tab": "6\x0b\r\nhost=h\r\n0\r\n\r\n",
        "extension-control-byte": "6;a=\x01\r\nhost=h\r\n0\r\n\r\n",
        "extension-bare-cr": "6;a\rb\r\nhost=h\r\n0\r\n\r\n",
        "extension-del": "6;a=\x7f\r\nhost=h\r\n0\r\n\r\n",
        "extension-over-limit": "6;" + "e" * 4100 + "\r\nhost=h\r\n0\r\n\r\n",
        "data-then-letters": "6\r\nhost=hXX0\r\n\r\n",
        "data-then-cr-letter": "6\r\nhost=h\rX0\r\n\r\n",
        "data-too-long-for-size": "3\r\nhost=h\r\n0\r\n\r\n",
        "last-chunk-bare-cr-end": "6\r\nhost=h\r\n0\r\n\rX",
    }
    for name, body in bad_bodies.items():
        t.add(f"chunked/bad-{name}/publicar", publicar(body + smuggled), [rejected], CLOSED)
    for name in ("size-0x-prefix", "size-overflow-17-digits", "data-then-letters",
                 "extension-over-limit", "size-bare-cr"):
        t.add(f"chunked/bad-{name}/eliminar", chunked_eliminar(bad_bodies[name] + smuggled),
              [drained_bad], CLOSED)
    t.add("chunked/bad-trailers-over-limit/eliminar",
          chunked_eliminar("6\r\nhost=h\r\n0\r\nX: " + "t" * 1052672 + "\r\n\r\n" + smuggled),
          [drained_bad], CLOSED)
    # A size the body never reaches: everything after, the probe too, is body; then the end.
    for name, size in {"max-16-digits": "ffffffffffffffff", "int64-max": "7fffffffffffffff",
                       "int64-min": "8000000000000000", "large": "fffffff"}.items():
        t.add(f"chunked/huge-size-{name}", chunked_eliminar(f"{size}\r\n{smuggled}"),
              [empty(connection="close")], EOF)
    t.add("chunked/data-cut-short", chunked_eliminar(f"ff\r\n{smuggled}"),
          [empty(connection="close")], EOF)

    # Chunk data must end in CRLF. A chunk declared one byte longer than its data takes the CR
    # as data when a bare LF is accepted after it: a front end that reads CRLF strictly sees
    # another body (RFC 9112 section 7.1).
    half = len(part) // 2
    t.add("chunked/data-then-bare-lf/publicar",
          publicar(f"{half:x}\r\n{part[:half]}\n{len(part) - half:x}\r\n{part[half:]}\r\n0\r\n\r\n"
                   + smuggled), [Want(400, connection="close")], CLOSED)
    t.add("chunked/data-then-bare-lf/eliminar",
          chunked_eliminar("5\r\nhello\n0\r\n\r\n" + smuggled),
          [AnyOf(empty(connection="close"), Want(400, connection="close"))], CLOSED)
    t.add("chunked/size-one-too-long-swallows-cr",
          publicar(f"{half + 1:x}\r\n{part[:half]}\r\n{len(part) - half:x}\r\n{part[half:]}\r\n"
                   f"0\r\n\r\n" + smuggled), [Want(400, connection="close")], CLOSED)
    t.add("chunked/publicar-well-formed",
          publicar(f"{half:x}\r\n{part[:half]}\r\n{len(part) - half:x}\r\n{part[half:]}\r\n"
                   "0\r\n\r\n"), [Want(200, fields={"Content-Type": "application/json"})])

    # ---- Drain thresholds (unread bodies below 262,144 bytes are read and dropped) -------------
    def filled(n):
        """n bytes of body whose last bytes are a request."""
        return "z" * (n - n_smuggled) + smuggled

    for n, after in ((262143, OPEN), (262144, CLOSED), (262145, CLOSED)):
        t.add(f"drain/length-{n}", eliminar(f"Content-Length: {n}", body=filled(n)), [empty()],
              after)
        t.add(f"drain/length-{n}-http10-keep-alive",
              eliminar(f"Content-Length: {n}", "Connection: keep-alive",
                       line="POST /eliminar HTTP/1.0", body=filled(n)),
              [empty(version="HTTP/1.0", connection="keep-alive" if after == OPEN else "close")],
              after)
    t.add("drain/length-262144-redirect",
          eliminar("Content-Length: 262144", line="POST /x/../y HTTP/1.1", body=filled(262144)),
          [moved("/y", method="POST", fields={"Content-Length": "0"})], CLOSED)
    t.add("drain/length-262143-redirect",
          eliminar("Content-Length: 262143", line="POST /x/../y HTTP/1.1", body=filled(262143)),
          [moved("/y", method="POST", fields={"Content-Length": "0"})])
    for n, after in ((262144, OPEN), (262145, CLOSED)):
        body = filled(n)
        one = f"{n:x}\r\n{body}\r\n0\r\n\r\n"
        many = "".join(f"{len(body[i:i + 100]):x}\r\n{body[i:i + 100]}\r\n"
                       for i in range(0, n, 100)) + "0\r\n\r\n"
        t.add(f"drain/chunked-{n}-one-chunk", chunked_eliminar(one), [empty()], after)
        t.add(f"drain/chunked-{n}-small-chunks", chunked_eliminar(many), [empty()], after)
    # OPTIONS * reads 4,096 bytes of a body itself; the rest is drained as for any request.
    for n, after in ((262144 + 4095, OPEN), (262144 + 4096, CLOSED)):
        t.add(f"drain/options-star-length-{n}",
              eliminar(f"Content-Length: {n}", line="OPTIONS * HTTP/1.1", body=filled(n)),
              [empty()], after)

    # ---- Field lines (RFC 9112 section 5, RFC 9110 section 5.5) --------------------------------
    def get_with(*fields, line="GET /a/../f HTTP/1.1", host="x"):
        return req(line, *fields, host=host)

    f_ok = [moved("/f")]
    for name in ("Host", "X-Any", "Content-Type", "Connection", "Expect", "Range", "Cookie"):
        t.add(f"fields/space-before-colon-{name.lower()}", get_with(f"{name} : v"), [BAD_NAME],
              CLOSED)
    t.add("fields/spaces-before-colon", get_with("X   : v"), [BAD_NAME], CLOSED)
    t.add("fields/space-inside-name", get_with("X Y: v"), [BAD_NAME], CLOSED)
    t.add("fields/space-inside-name-and-slash", get_with("X Y/: v"), [BAD], CLOSED)
    t.add("fields/leading-space-before-name-first", "GET /a/../f HTTP/1.1\r\n Host: x\r\n\r\n",
          [BAD], CLOSED)
    t.add("fields/no-colon", get_with("X-No-Colon"), [BAD], CLOSED)
    t.add("fields/empty-name", get_with(": v"), [BAD], CLOSED)
    t.add("fields/name-with-slash", get_with("X/Y: v"), [BAD], CLOSED)
    t.add("fields/name-with-quote", get_with('X"Y: v'), [BAD], CLOSED)
    t.add("fields/name-with-brace", get_with("X{Y}: v"), [BAD], CLOSED)
    t.add("fields/name-nonascii", get_with("X\xe9: v"), [BAD], CLOSED)
    t.add("fields/name-all-token-bytes", get_with("!#$%&'*+-.^_`|~09AZaz: v"), f_ok)
    t.add("fields/empty-value", get_with("X:"), f_ok)
    t.add("fields/value-with-colons", get_with("X: a:b:c"), f_ok)
    t.add("fields/value-high-bytes", get_with("X: \x80\xff\xe9"), f_ok)
    t.add("fields/value-tab-inside", get_with("X: a\tb"), f_ok)
    t.add("fields/obs-fold-space", get_with("X: a", " b"), f_ok)
    t.add("fields/obs-fold-tab", get_with("X: a", "\tb"), f_ok)
    t.add("fields/obs-fold-many", get_with("X: a", " b", "  c", "\td"), f_ok)
    t.add("fields/obs-fold-blank-continuation", get_with("X: a", "   "), f_ok)
    t.add("fields/obs-fold-control-byte", get_with("X: a", " \x01"), [BAD], CLOSED)
    t.add("fields/obs-fold-into-host", get_with("Y: z", host="x\r\n y"), [BAD_HOST], CLOSED)
    t.add("fields/obs-fold-looks-like-request",
          get_with("X: a", " GET /a/../smuggled HTTP/1.1"), f_ok)
    t.add("fields/many-fields", get_with(*[f"X-{i}: {i}" for i in range(5000)]), f_ok)
    t.add("fields/long-value", get_with("X: " + "v" * 500000), f_ok)
    t.add("fields/long-name", get_with("X" * 500000 + ": v"), f_ok)
    t.add("fields/line-of-only-colon", get_with(":"), [BAD], CLOSED)
    t.add("fields/bare-lf-inside-value-splits-line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\nb\r\n\r\n",
          [BAD], CLOSED)

    # Control bytes other than HTAB are refused anywhere in the head (RFC 9110 section 5.5,
    # RFC 9112 section 3); HTAB is allowed only inside a field value.
    controls = [c for c in range(0x20) if c not in (0x0a, 0x0d)] + [0x7f]
    for c in controls:
        b = chr(c)
        tag = f"{c:02x}"
        if c != 0x09:
            t.add(f"control/{tag}-in-value", get_with(f"X: a{b}b"), [BAD], CLOSED)
            t.add(f"control/{tag}-ending-value", get_with(f"X: a{b}"), [BAD], CLOSED)
        t.add(f"control/{tag}-in-name", get_with(f"X{b}Y: v"), [BAD], CLOSED)
        t.add(f"control/{tag}-in-target", f"GET /a{b}b HTTP/1.1\r\nHost: x\r\n\r\n", [BAD], CLOSED)
        t.add(f"control/{tag}-in-method", f"G{b}T /a HTTP/1.1\r\nHost: x\r\n\r\n", [BAD], CLOSED)
    t.add("control/09-in-value", get_with("X: a\tb\t"), f_ok)

    # ---- Host (RFC 9112 section 3.2, RFC 9110 section 7.2) -------------------------------------
    t.add("host/missing", get_with(host=None), [NO_HOST], CLOSED)
    t.add("host/missing-http10", get_with(line="GET /a/../f HTTP/1.0", host=None),
          [moved("/f", version="HTTP/1.0")], CLOSED)
    t.add("host/two-lines", get_with("Host: y"), [BAD], CLOSED)
    t.add("host/two-lines-same", get_with("Host: x"), [BAD], CLOSED)
    t.add("host/two-lines-http10", get_with("Host: y", line="GET /a/../f HTTP/1.0"), [BAD],
          CLOSED)
    t.add("host/empty", get_with(host=""), f_ok)
    t.add("host/lowercase-name", get_with("host: x", host=None), f_ok)
    for name, value in {"port": "x:8080", "ipv6": "[::1]:8080", "ipv4": "127.0.0.1",
                        "escapes": "a%41b", "sub-delims": "a!$&'()*+,;=b", "trailing-dot": "x."
                        }.items():
        t.add(f"host/accepted-{name}", get_with(host=value), f_ok)
    for name, value in {"space": "a b", "slash": "a/b", "at": "u@x", "backslash": "a\\b",
                        "question": "a?b", "hash": "a#b", "tab": "a\tb", "high-byte": "\xe9",
                        "quote": 'a"b', "angle": "a<b>", "brace": "a{b}"}.items():
        t.add(f"host/refused-{name}", get_with(host=value), [BAD_HOST], CLOSED)
    t.add("host/absolute-target-other-host", get_with(line="GET http://other/a/../f HTTP/1.1"),
          f_ok)

    # ---- Request targets (RFC 9112 section 3.2) ------------------------------------------------
    for name, target in {
        "absolute": "http://x/a/../t",
        "absolute-port": "http://x:80/a/../t",
        "absolute-empty-port": "http://x:/a/../t",
        "absolute-userinfo": "http://u:p@x:80/a/../t",
        "absolute-ipv6": "http://[::1]:80/a/../t",
        "absolute-uppercase": "HTTP://X/a/../t",
        "absolute-other-scheme": "ftp://x/a/../t",
        "absolute-no-authority": "http:/a/../t",
        "double-slash-origin": "//a/../t",
        "escaped-dots-stay": "/a/%2e%2e/../t",
    }.items():
        # "%2e%2e" is an ordinary segment, which the literal ".." after it removes.
        want = "/a/t" if name == "escaped-dots-stay" else "/t"
        t.add(f"target/{name}", req(f"GET {target} HTTP/1.1"), [moved(want)])
    t.add("target/absolute-query", req("GET http://x/a/../t?q=1 HTTP/1.1"), [moved("/t?q=1")])
    # No path at all: cleaning makes it "/", so the cleaning redirect names "/".
    t.add("target/absolute-no-path", req("GET http://x HTTP/1.1"), [moved("/")])
    t.add("target/absolute-query-no-path", req("GET http://x?q HTTP/1.1"), [moved("/?q")])
    for name, target in {
        "absolute-port-letters": "http://x:abc/",
        "absolute-port-sign": "http://x:+80/",
        "absolute-ipv6-unclosed": "http://[::1/",
        "absolute-ipv6-junk-after": "http://[::1]x/",
        "absolute-ipv6-two-ports": "http://[::1]:80:80/",
        "absolute-two-at": "http://a@b@c/",
        "absolute-bad-escape-in-host": "http://x%zz/",
        "scheme-digit-first": "1http://x/",
        "no-scheme-no-slash": "a",
        "host-and-path-no-scheme": "www.x.com/a",
        "ip-and-port": "127.0.0.1:80",
        "escaped-slash-bad": "/a%2",
    }.items():
        t.add(f"target/refused-{name}", req(f"GET {target} HTTP/1.1"), [BAD], CLOSED)
    t.add("target/absolute-two-ports", req("GET http://x:80:80/a/../t HTTP/1.1"), [BAD], CLOSED)
    t.add("target/absolute-two-ports-no-path", req("GET http://x:80:80 HTTP/1.1"), [BAD], CLOSED)
    t.add("target/crlf-escapes-stay-escaped",
          req("GET /a/../x%0d%0aSet-Cookie:%20a=b HTTP/1.1"),
          [moved("/x%0d%0aSet-Cookie:%20a=b")])
    t.add("target/crlf-escapes-in-query-stay-escaped",
          req("GET //x?%0d%0aSet-Cookie:%20a=b HTTP/1.1"), [moved("/x?%0d%0aSet-Cookie:%20a=b")])
    t.add("target/high-bytes-in-query", req("GET //x?\xff HTTP/1.1"),
          [moved("/x?\xff", location="/x?%FF")])
    t.add("target/html-in-path", req('GET //x"<b> HTTP/1.1'), [moved('/x%22%3Cb%3E')])
    # Authority form is for CONNECT only; CONNECT is routed without cleaning.
    t.add("target/connect-authority", req("CONNECT x:443 HTTP/1.1", host=None),
          [moved("/", method="CONNECT", fields={"Content-Length": "0"})])
    t.add("target/connect-authority-no-port", req("CONNECT x HTTP/1.1"),
          [moved("/", method="CONNECT", fields={"Content-Length": "0"})])
    t.add("target/connect-authority-bad-port", req("CONNECT x:abc HTTP/1.1"), [BAD], CLOSED)
    t.add("target/connect-path", req("CONNECT /crear HTTP/1.1"), [empty()])
    t.add("target/connect-path-not-cleaned", req("CONNECT /./crear HTTP/1.1"), [page()])
    t.add("target/connect-path-slash-redirect", req("CONNECT /uploads HTTP/1.1"),
          [moved("/uploads/", method="CONNECT", fields={"Content-Length": "0"})])
    # Without CONNECT, "x:443" reads as an absolute URL of scheme "x" with no path.
    t.add("target/authority-form-on-get-is-opaque-url", req("GET x:443 HTTP/1.1"), [moved("/")])
    # The asterisk form: OPTIONS is answered by the server; any other method gets 400.
    t.add("star/options", req("OPTIONS * HTTP/1.1"), [empty()])
    t.add("star/options-body", req("OPTIONS * HTTP/1.1", cl, body=smuggled), [empty()])
    t.add("star/options-chunked-body", req("OPTIONS * HTTP/1.1", te, body=one_chunk), [empty()])
    t.add("star/options-http10", req("OPTIONS * HTTP/1.0"), [empty(version="HTTP/1.0")], CLOSED)
    t.add("star/options-no-host", req("OPTIONS * HTTP/1.1", host=None), [NO_HOST], CLOSED)
    star_400 = Want(400, body=b"", fields={"Content-Length": "0"})
    t.add("star/get", req("GET * HTTP/1.1"), [star_400], CLOSED)
    t.add("star/head", req("HEAD * HTTP/1.1"), [Want(400, head=True)], CLOSED)
    t.add("star/post-with-body", req("POST * HTTP/1.1", cl, body=smuggled), [star_400], CLOSED)
    t.add("star/get-http10", req("GET * HTTP/1.0"), [Want(400, body=b"", version="HTTP/1.0")],
          CLOSED)
    t.add("star/get-http10-keep-alive", req("GET * HTTP/1.0", "Connection: keep-alive"),
          [Want(400, body=b"", version="HTTP/1.0", connection="keep-alive")])
    t.add("star/escaped", req("OPTIONS %2A HTTP/1.1"), [BAD], CLOSED)
    t.add("star/slash-star", req("OPTIONS /* HTTP/1.1"), [page()])

    # ---- Head size (1 MiB of fields, read as at most 1,052,672 bytes) --------------------------
    limit = 1052672

    def sized_head(total, line="GET /a/../big HTTP/1.1"):
        start = f"{line}\r\nHost: x\r\nX: "
        return start + "v" * (total - len(start) - 4) + "\r\n\r\n"

    t.add("head-size/exactly-at-limit", sized_head(limit), [moved("/big")])
    t.add("head-size/one-over-limit", sized_head(limit + 1), [TOO_LARGE], CLOSED)
    t.add("head-size/far-over-limit", sized_head(2 * limit), [TOO_LARGE], CLOSED)
    t.add("head-size/target-over-limit",
          "GET /" + "a" * limit + " HTTP/1.1\r\nHost: x\r\n\r\n", [TOO_LARGE], CLOSED)
    t.add("head-size/no-end-over-limit", "GET / HTTP/1.1\r\nX: " + "v" * limit, [TOO_LARGE],
          CLOSED)
    t.add("head-size/at-limit-after-a-request", req("GET /crear HTTP/1.1") + sized_head(limit)
          .encode(), [empty(), moved("/big")])
    t.add("head-size/over-limit-after-a-request",
          req("GET /crear HTTP/1.1") + sized_head(limit + 1).encode(), [empty(), TOO_LARGE],
          CLOSED)
    t.add("head-size/many-fields-at-limit",
          "GET /a/../big HTTP/1.1\r\nHost: x\r\n" + "X: y\r\n" * ((limit - 40) // 6) + "\r\n",
          [moved("/big")])
    t.add("head-size/body-not-limited",
          crear(f"Content-Length: {2 * limit}", body="host=h&" + "a" * (2 * limit - 7)),
          [empty()])

    # ---- Expect (RFC 9110 section 10.1.1) ------------------------------------------------------
    ec = "Expect: 100-continue"
    t.add("expect/continue-read", crear(ec, "Content-Length: 6", body="host=h"),
          [CONTINUE, empty()])
    t.add("expect/continue-case", crear("Expect: 100-Continue", "Content-Length: 6",
                                        body="host=h"), [CONTINUE, empty()])
    t.add("expect/continue-in-list", crear("Expect: 100-continue, x", "Content-Length: 6",
                                           body="host=h"), [CONTINUE, empty()])
    t.add("expect/continue-chunked", crear(ec, te, body="6\r\nhost=h\r\n0\r\n\r\n"),
          [CONTINUE, empty()])
    t.add("expect/continue-publicar",
          req("POST /publicar HTTP/1.1", mp, ec, f"Content-Length: {len(part)}", body=part),
          [CONTINUE, Want(200, fields={"Content-Type": "application/json"})])
    t.add("expect/continue-empty-body", crear(ec, "Content-Length: 0"), [see_other()])
    t.add("expect/continue-no-body", get_with(ec), f_ok)
    t.add("expect/continue-http10", crear(ec, "Content-Length: 6", "Connection: keep-alive",
                                          line="POST /crear HTTP/1.0", body="host=h"),
          [empty(version="HTTP/1.0", connection="keep-alive")])
    t.add("expect/continue-unread-closes", eliminar(ec, cl, body=smuggled), [empty()], CLOSED)
    t.add("expect/continue-unread-chunked-closes", eliminar(ec, te, body=one_chunk), [empty()],
          CLOSED)
    t.add("expect/continue-on-redirect-closes",
          eliminar(ec, cl, line="POST /a/../r HTTP/1.1", body=smuggled),
          [moved("/r", method="POST", fields={"Content-Length": "0"})], CLOSED)
    t.add("expect/empty-value", get_with("Expect:"), f_ok)
    expect_failed = Want(417, body=b"", fields={"Content-Length": "0"})
    for name, value in {"other": "something", "continue-suffix": "100-continuex",
                        "quoted": '"100-continue"', "200-ok": "200-ok"}.items():
        t.add(f"expect/refused-{name}", get_with(f"Expect: {value}"), [expect_failed], CLOSED)
    t.add("expect/refused-with-body", eliminar("Expect: x", cl, body=smuggled), [expect_failed],
          CLOSED)
    t.add("expect/refused-http10", get_with("Expect: x", "Connection: keep-alive",
                                            line="GET /a/../f HTTP/1.0"),
          [Want(417, body=b"", version="HTTP/1.0", connection="close")], CLOSED)

    # ---- More pipelining ------------------------------------------------------------------------
    t.add("pipeline/bad-request-after-good", req("GET /crear HTTP/1.1") + b"BAD\r\n\r\n",
          [empty(), BAD], CLOSED)
    t.add("pipeline/refused-coding-after-good",
          req("GET /crear HTTP/1.1") + eliminar("Transfer-Encoding: gzip"), [empty(), BAD_TE],
          CLOSED)
    t.add("pipeline/http10-keep-alive-chain",
          req("GET /crear HTTP/1.0", "Connection: keep-alive") * 3
          + req("GET /crear HTTP/1.0", host=None),
          [empty(version="HTTP/1.0", connection="keep-alive")] * 3
          + [empty(version="HTTP/1.0")], CLOSED)
    t.add("pipeline/hundred", "".join(f"GET /a/../h{i} HTTP/1.1\r\nHost: x\r\n\r\n"
                                      for i in range(100)), [moved(f"/h{i}") for i in range(100)])
    t.add("pipeline/posts-with-requests-in-bodies",
          eliminar(cl, body=smuggled) * 5 + chunked_eliminar(one_chunk) * 5,
          [empty()] * 10)
    t.add("pipeline/split-after-body",
          eliminar("Content-Length: 5", body="hello") + req("GET /crear HTTP/1.1"),
          [empty(), empty()])

    # ---- Bursts: a request and the next in one write, then cut near the read boundaries -------
    # A connection reads at most 4 KiB of a head at a time and reads bodies straight from the
    # socket, so a request that ends where a read ends leaves the next one's bytes in the socket,
    # announced by no further readiness event: the server must still find them (RFC 9112
    # section 9.3.2, pipelining). Each stream is sent in one write, then cut at every byte near
    # the 4 KiB boundary and near the end of the body, the pieces sent apart.
    form = "Content-Type: application/x-www-form-urlencoded"

    def burst(name, send, want, boundaries):
        t.add(f"burst/{name}", send, want)
        cuts = sorted({b + d for b in boundaries for d in range(-2, 3) if 0 < b + d < len(send)})
        for cut in cuts:
            t.add(f"burst/{name}-cut-{cut}", send, want, cuts=(cut,))

    for size in (4097, 16384, 65536, 200000):
        head = req("POST /crear HTTP/1.1", form, f"Content-Length: {size}")
        body = b"a=" + b"x" * (size - 2)
        burst(f"crear-body-{size}", head + body + req("GET //x HTTP/1.1"),
              [see_other(), moved("/x")], (4096, len(head) + size))

    def sized_get(i, size):
        line = f"GET /a/../h{i} HTTP/1.1\r\nHost: x\r\nX: "
        return (line + "p" * (size - len(line) - 4) + "\r\n\r\n").encode()

    t.add("burst/hundred-64-byte-gets", b"".join(sized_get(i, 64) for i in range(100)),
          [moved(f"/h{i}") for i in range(100)])
    for size in (4095, 4096):
        burst(f"head-of-{size}", sized_get(0, size) + req("GET /a/../second HTTP/1.1"),
              [moved("/h0"), moved("/second")], (size,))

    return t


# --------------------------------------------------------------------------------------------
# Running a case


def talk(case, deadline_s=CASE_DEADLINE_S):
    """Sends the case's bytes and its probe, reads what comes back. Returns (bytes, how the
    connection ended: "eof", "reset", "open", "malformed" or "timeout")."""
    data = case.send + probe(case.index)
    deadline = time.monotonic() + deadline_s
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=deadline_s)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = 0
    for cut in case.cuts:
        # Each piece whole, and a pause for the server to read it before the next one.
        sock.sendall(data[sent:cut])
        sent = cut
        time.sleep(0.03)
    sock.setblocking(False)
    got = bytearray()
    send_open = True
    ended = None
    heads = [w.head for w in expected(case) if w.status != 100]
    want_count = len([w for w in expected(case)])
    quiet_since = None
    try:
        while True:
            now = time.monotonic()
            if now > deadline:
                ended = "timeout"
                break
            wlist = [sock] if send_open and sent < len(data) else []
            timeout = min(0.05, deadline - now)
            readable, writable, _ = select.select([sock], wlist, [], timeout)
            if writable:
                try:
                    # As much as the socket takes in one write.
                    sent += sock.send(data[sent:])
                except (BrokenPipeError, ConnectionResetError):
                    send_open = False
                if sent == len(data) and case.after == EOF:
                    sock.shutdown(socket.SHUT_WR)
            if readable:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    ended = "reset"
                    break
                if not chunk:
                    ended = "eof"
                    break
                got += chunk
                quiet_since = None
                continue
            # Nothing arrived in this turn.
            replies, complete = parse_replies(bytes(got), False, heads)
            if len(replies) >= want_count and complete and (sent == len(data) or not send_open):
                # Every reply is in: an open connection stays quiet, a closing one ends soon.
                quiet_since = quiet_since or now
                limit = QUIET_S if case.after in (OPEN, ATE) else CLOSE_WAIT_S
                if now - quiet_since >= limit:
                    ended = "open"
                    break
    except BadReply:
        ended = "malformed"  # judged on the whole stream
    finally:
        sock.close()
    return bytes(got), ended or "timeout"


def probe(index):
    """The echo probe of case `index`: its 301 names /probe-<index>."""
    return f"GET /a/../probe-{index} HTTP/1.1\r\nHost: p\r\n\r\n".encode()


def expected(case):
    wants = list(case.want)
    if case.after == OPEN:
        wants.append(moved(f"/probe-{case.index}"))
    return wants


def expected_connection(case, w, r, last):
    """The Connection field that reply `r` must carry: a reply after which the server closes
    says so (RFC 9112 section 9.6), every other carries none unless the case says otherwise."""
    if w.connection is not None:
        return w.connection
    if last and case.after == CLOSED and r.version == "HTTP/1.1":
        return "close"
    if last and case.after == EOF:
        return r.get("Connection")  # the reply may go out before or after the end is seen
    return None


def judge(case, got, ended):
    """Returns a list of problems; empty when the case holds."""
    wants = expected(case)
    heads = [w.head for w in wants if w.status != 100]
    problems = []
    try:
        replies, _ = parse_replies(got, ended in ("eof", "reset"), heads)
    except BadReply as e:
        return [f"malformed reply stream: {e}"]
    summary = ", ".join(r.summary() for r in replies) or "no reply"
    if len(replies) != len(wants):
        problems.append(f"{len(replies)} replies ({summary}), want {len(wants)}")
    if case.after in (OPEN, ATE) and ended != "open":
        problems.append(f"connection ended ({ended}), want it open")
    if case.after in (CLOSED, EOF) and ended not in ("eof", "reset"):
        problems.append(f"connection {ended}, want it closed")
    for i, (r, w) in enumerate(zip(replies, wants)):
        last = i == len(wants) - 1
        found = [check_reply(case, r, one, last) for one in getattr(w, "wants", [w])]
        if all(found):
            problems += [f"reply {i + 1} ({r.summary()}): {p}" for p in found[0]]
    if problems:
        problems.append(f"got {summary}; ended {ended}")
    return problems


def check_reply(case, r, w, last):
    problems = []
    if w.own is not None:
        if r.raw != w.own:
            problems.append(f"got {r.raw[:300]!r}, want {w.own!r}")
        return problems
    if r.status != w.status:
        problems.append(f"status {r.status}, want {w.status}")
    if r.version != w.version:
        problems.append(f"version {r.version}, want {w.version}")
    if w.location is not None and r.get("Location") != w.location:
        problems.append(f"Location {r.get('Location')!r}, want {w.location!r}")
    if w.body is not None and r.body != w.body:
        problems.append(f"body {r.body[:200]!r}, want {w.body[:200]!r}")
    for name, value in w.fields.items():
        if r.get(name) != value:
            problems.append(f"{name} {r.get(name)!r}, want {value!r}")
    want_connection = expected_connection(case, w, r, last)
    if r.get("Connection") != want_connection:
        problems.append(f"Connection {r.get('Connection')!r}, want {want_connection!r}")
    return problems


# --------------------------------------------------------------------------------------------
# The server under test


def start_server(binary, workdir):
    os.makedirs(os.path.join(workdir, "templates"))
    with open(os.path.join(workdir, "templates", "interfaz_principal.html"), "wb") as f:
        f.write(PAGE)
    with open(os.path.join(workdir, "stderr.log"), "wb") as log:
        proc = subprocess.Popen([binary], cwd=workdir, stdout=subprocess.PIPE, stderr=log)
    banner = b"Servidor escuchando en http://localhost:8080\n"
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else b""
    if line != banner:
        proc.kill()
        proc.wait()
        with open(os.path.join(workdir, "stderr.log"), "rb") as f:
            sys.exit(f"wire_table: no banner from {binary} (got {line!r}): {f.read()[:2000]!r}")
    return proc


def run_case(case):
    try:
        got, ended = talk(case)
    except OSError as e:
        return case, [f"cannot talk to the server: {e}"], b"", "error"
    return case, judge(case, got, ended), got, ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("-k", default="", help="run only cases whose name holds this text")
    parser.add_argument("-v", action="store_true", help="print every case")
    parser.add_argument("--show", action="store_true", help="print the bytes of failing cases")
    parser.add_argument("-j", type=int, default=16, help="connections at once")
    args = parser.parse_args()

    check_the_reader()
    table = build_table()
    cases = [c for c in table.cases if args.k in c.name]
    unknown = PENDING_MENDS - {c.name for c in table.cases}
    if unknown:
        sys.exit(f"wire_table: PENDING_MENDS names no case: {sorted(unknown)}")

    workdir = tempfile.mkdtemp(prefix="publicador-wire-table-")
    proc = start_server(os.path.abspath(args.binary), workdir)
    started = time.monotonic()
    failures = []
    counts = {"pass": 0, "fail": 0, "xfail": 0, "xpass": 0}
    try:
        with ThreadPoolExecutor(max_workers=args.j) as pool:
            for case, problems, got, ended in pool.map(run_case, cases):
                pending = case.name in PENDING_MENDS
                if problems and pending:
                    verdict = "xfail"
                elif problems:
                    verdict = "fail"
                elif pending:
                    verdict = "xpass"
                else:
                    verdict = "pass"
                counts[verdict] += 1
                shown = args.show and (args.k or verdict == "xfail")
                if verdict == "xfail" and not shown and not args.v:
                    print(f"XFAIL {case.name} (pending mend: {problems[0]})")
                if verdict in ("fail", "xpass") or args.v or shown:
                    print(f"{verdict.upper():5} {case.name}")
                    for p in problems:
                        print(f"      {p}")
                    if verdict == "xpass":
                        print("      the mend is in: take this name out of PENDING_MENDS")
                    if args.show and (verdict != "pass" or args.k):
                        print(f"      sent {(case.send + probe(case.index))[:600]!r}")
                        print(f"      got  {got[:1500]!r}")
                if verdict in ("fail", "xpass"):
                    failures.append(case.name)
        alive = proc.poll() is None
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    with open(os.path.join(workdir, "stderr.log"), "rb") as f:
        log = f.read()
    shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.monotonic() - started
    print(f"wire table: {len(cases)} cases in {elapsed:.1f}s: {counts['pass']} passed, "
          f"{counts['fail']} failed, {counts['xfail']} expected failures (pending mends), "
          f"{counts['xpass']} pending mends now passing")
    bad = False
    if not alive:
        print("the server died during the run; its standard error:\n"
              + log[-4000:].decode("latin-1"))
        bad = True
    elif re.search(rb"AddressSanitizer|runtime error:|LeakSanitizer|panic serving", log):
        print(f"the server reported a fault:\n{log[-4000:].decode('latin-1')}")
        bad = True
    return 1 if failures or bad else 0


if __name__ == "__main__":
    sys.exit(main())
