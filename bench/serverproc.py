"""Servers under benchmark as child processes: started, waited for, stopped, and their memory read
from /proc. Shared by form_memory.py and load/load.py; Python 3 standard library only.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def _pid_list(pids):
    return [pids] if isinstance(pids, int) else list(pids)


def status_kib(pids, key):
    """The sum of a /proc/PID/status figure in KiB (VmRSS, VmHWM, ...) over `pids` (one or a
    list); a process that has gone counts 0."""
    total = 0
    for pid in _pid_list(pids):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def cpu_ticks(pid):
    """The user and system time `pid` has used so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid, seconds=60):
    """Waits until `pid` has used no CPU for half a second (it has done all it can with what it
    was given); RuntimeError after `seconds`."""
    deadline = time.monotonic() + seconds
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now
    raise RuntimeError(f"process {pid} did not settle within {seconds} s")


def reset_peak(pids):
    """Resets the peak RSS (VmHWM) of `pids` to their present RSS."""
    for pid in _pid_list(pids):
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


class PeakSampler:
    """With it: the highest RSS of `pids` meanwhile, in KiB (`peak`), from a sample every 5 ms
    and, at the end, the kernel's own high-water mark."""

    def __init__(self, pids):
        self.pids = _pid_list(pids)
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, status_kib(self.pids, "VmRSS"))

    def __enter__(self):
        reset_peak(self.pids)
        self.peak = status_kib(self.pids, "VmRSS")
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, status_kib(self.pids, "VmHWM"))

    def peak_mib(self):
        return self.peak / 1024


def wait_listening(port, proc, seconds=10):
    """True once 127.0.0.1:`port` takes a connection; false when `proc` ends or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc, sig=signal.SIGTERM, seconds=10):
    """Sends `sig` to `proc` and waits for it; SIGKILL when it has not ended after `seconds`."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def recv_until(sock, marker, chunk_size=65536):
    """Reads from `sock` until `marker` has arrived or the peer closes; returns all bytes read."""
    data = b""
    while marker not in data:
        chunk = sock.recv(chunk_size)
        if not chunk:
            break
        data += chunk
    return data


def bench_arguments(doc, scenarios):
    """An argument parser with the options every benchmark script takes: --binary, --only (some
    of `scenarios`, all by default), --rounds, and --in-namespace for run_in_namespace()."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--binary", default="build/publicador")
    parser.add_argument("--only", default=",".join(scenarios))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    return parser


def run_in_namespace(script, args):
    """Runs `script` again, with --in-namespace and `args`, in a network namespace of its own with
    loopback up (port 8080 is the program's constant, and this keeps the machine's free); returns
    its exit status."""
    cmd = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable, os.path.abspath(script), "--in-namespace", *args]
    return subprocess.call(cmd)


def report_rounds(names, goal_of, rounds, run):
    """Runs each scenario of `names` `rounds` times through run(name), which returns its figures
    (a dict) or raises RuntimeError or OSError; prints every round and the worst figure beside its
    goal, goal_of(name) giving (figure, goal) for a goal of at most that much, or None for an
    unknown name. Returns the exit status: 1 when a goal was missed or a round failed."""
    failed = False
    for name in names:
        if goal_of(name) is None:
            print(f"unknown scenario {name}", file=sys.stderr)
            return 2
        figure, goal = goal_of(name)
        values = []
        for r in range(rounds):
            try:
                result = run(name)
            except (RuntimeError, OSError) as e:
                print(f"{name} round {r + 1}: FAILED: {e}")
                failed = True
                continue
            values.append(result[figure])
            extra = ", ".join(f"{k} {v:.2f}" for k, v in result.items() if k != figure)
            print(f"{name} round {r + 1}: {figure} {result[figure]:.1f} ({extra})", flush=True)
        if values:
            worst = max(values)
            verdict = "met" if worst <= goal else "NOT met"
            print(f"{name}: worst {figure} {worst:.1f}, goal <= {goal:.1f}: {verdict}", flush=True)
            failed = failed or worst > goal
    return 1 if failed else 0
