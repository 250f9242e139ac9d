"""Servers under benchmark as child processes: started, waited for, stopped, and their memory read
from /proc. Shared by form_memory.py and load/load.py; Python 3 standard library only.
"""

import os
import signal
import socket
import subprocess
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
