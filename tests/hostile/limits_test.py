"""The program at the edges of what the machine gives it: a soft descriptor limit below what its
clients need, a temporary directory with a long path when a stop signal comes mid-upload, and a
working directory for the store that is not a directory of its own, or where someone else places
files under the names it is about to use.

    tests/support/in_netns.sh python3 tests/hostile/limits_test.py path/to/publicador
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import time

from hostile import Checks, Server, connect, multipart, read_replies

BINARY = sys.argv[1]
checks = Checks()

IDLE_CLIENTS = 1500
# Below what this side may raise its own limits to, where that is less.
SOFT, HARD = 1024, min(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def get_root(timeout):
    """A GET / on a new connection: (status or None, seconds taken)."""
    start = time.monotonic()
    try:
        with connect(timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            replies = read_replies(s, 1, timeout)
    except OSError:
        replies = []
    return (replies[0][0] if replies else None), time.monotonic() - start


def started_with_low_soft_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))


# Started with a soft limit of 1,024 under a hard one of 8,192 (as a service manager starts it),
# with more idle clients than the soft limit allows: the program raises its own soft limit, accepts
# them all, and a new client is still answered.
def many_idle_clients():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this side holds them too
    with Server(BINARY, preexec_fn=started_with_low_soft_limit) as srv:
        checks.check("soft limit raised to the hard one", soft_limit(srv.pid) == HARD,
                     f"{soft_limit(srv.pid)}")
        idle = []
        try:
            for _ in range(IDLE_CLIENTS):
                idle.append(socket.create_connection(("127.0.0.1", 8080), timeout=10))
            deadline = time.monotonic() + 20
            while descriptors(srv.pid) < IDLE_CLIENTS and time.monotonic() < deadline:
                time.sleep(0.05)
            held = descriptors(srv.pid)
            checks.check(f"{IDLE_CLIENTS} idle clients accepted", held >= IDLE_CLIENTS,
                         f"the program holds {held} descriptors")
            status, took = get_root(5)
            checks.check("a new client is answered beside them", status == 200,
                         f"status {status} after {took * 1000:.0f} ms")
        finally:
            for s in idle:
                s.close()
        checks.check("no accept error logged", "Too many open files" not in srv.stderr_text(),
                     srv.stderr_text()[:200])


# SIGTERM while an upload is spilling, with TMPDIR a path of 245 bytes: the spill file goes.
def long_temporary_directory():
    srv = Server(BINARY)
    base = srv.tmpdir
    deep = base + "/" + "t" * (245 - len(base) - 1)
    os.makedirs(deep)
    srv.tmpdir = deep
    srv.env["TMPDIR"] = deep
    with srv:
        content_type, _ = multipart([])
        head_of_form = (b"--hostileboundary\r\nContent-Disposition: form-data; "
                        b"name=\"contenido\"; filename=\"big.bin\"\r\n\r\n")
        declared = 200 << 20
        upload = connect()
        upload.sendall(b"POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                       content_type.encode() + b"\r\nContent-Length: " +
                       str(declared).encode() + b"\r\n\r\n" + head_of_form)
        chunk = b"z" * (1 << 20)
        for _ in range(40):  # past the 32 MiB a request keeps in memory
            upload.sendall(chunk)
        deadline = time.monotonic() + 20
        while not os.listdir(deep) and time.monotonic() < deadline:
            time.sleep(0.01)
        spilled = os.listdir(deep)
        checks.check(f"upload spills into a TMPDIR of {len(deep)} bytes",
                     len(spilled) == 1 and spilled[0].startswith("multipart-"), f"{spilled}")
        srv.proc.send_signal(signal.SIGTERM)
        status = srv.proc.wait(30)
        upload.close()
        left = os.listdir(deep)
        checks.check("SIGTERM ends it by the signal", status == -signal.SIGTERM, f"{status}")
        checks.check("nothing left in TMPDIR", left == [], f"{left}")


# A working directory that is a symbolic link (to a directory) or a plain file: the program says
# so and ends, rather than storing elsewhere.
def unusable_working_directory():
    for kind in ("symbolic link", "file"):
        srv = Server(BINARY)
        try:
            work = os.path.join(srv.root, ".publicar-tmp")
            if kind == "file":
                open(work, "w").close()
            else:
                os.makedirs(os.path.join(srv.root, "elsewhere"))
                os.symlink("elsewhere", work)
            run = subprocess.run([srv.binary], cwd=srv.root, env=srv.env, capture_output=True,
                                 timeout=30)
            err = run.stderr.decode(errors="replace")
            checks.check(f"working directory a {kind}: exit 1 with a message",
                         run.returncode == 1 and ".publicar-tmp" in err and not run.stdout,
                         f"status {run.returncode}, stderr {err.strip()!r}")
            checks.check(f"working directory a {kind}: nothing made inside the tree",
                         not os.path.exists(os.path.join(srv.root, "uploads")),
                         f"{os.listdir(srv.root)}")
        except subprocess.TimeoutExpired:
            checks.check(f"working directory a {kind}: exit 1 with a message", False,
                         "still running after 30 s")
        finally:
            srv.__exit__()


def publish(name, content):
    content_type, body = multipart([("host", None, b"h"), ("contenido", name, content)])
    with connect() as s:
        s.sendall(b"POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                  content_type.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
                  b"\r\n\r\n" + body)
        replies = read_replies(s, 1)
    return replies[0][0] if replies else None


# The working directory is private, and its temporary names cannot be foreseen: symbolic links
# placed under the names that follow the instance's id do not make publications fail.
def names_taken_in_advance():
    with Server(BINARY) as srv:
        work = os.path.join(srv.root, ".publicar-tmp")
        mode = os.stat(work).st_mode & 0o777 if os.path.isdir(work) else None
        checks.check("working directory made at start, mode 0700", mode == 0o700,
                     f"{oct(mode) if mode is not None else 'missing'}")
        first = publish("first.txt", b"first")
        locks = [n for n in os.listdir(work) if n.endswith(".lock")]
        target = os.path.join(srv.root, "target")
        open(target, "w").close()
        if len(locks) == 1:
            instance = locks[0][:-len(".lock")]
            for serial in range(1, 200):
                try:
                    os.symlink(target, os.path.join(work, f"{instance}.{serial}"))
                except FileExistsError:
                    pass
        statuses = [first] + [publish(f"f{i}.txt", b"content %d" % i) for i in range(4)]
        checks.check("publications go through beside the planted names",
                     len(locks) == 1 and statuses == [200] * 5, f"{locks}, statuses {statuses}")
        checks.check("the planted names' target never written", os.path.getsize(target) == 0)


many_idle_clients()
long_temporary_directory()
unusable_working_directory()
names_taken_in_advance()
checks.finish()
