#!/usr/bin/env python3
"""Two instances of the program behind HAProxy over a GlusterFS volume, as on two machines.

Run through gluster_instances_test.sh, which puts this script in network, mount and PID
namespaces of its own, with the state, logs and sockets of GlusterFS on file systems of those
namespaces: glusterd, its bricks and its FUSE clients vanish with the test.

The same layout and phases as two_instances.py, with the shared tree on a volume of two bricks
(scratch directories) served by a glusterd of this namespace and mounted three times: once per
instance, each instance reaching the tree only through its own mount, and once for the checks.
A name replaced through one mount is read through the other, where the client may still hold
the file the name had before.

The volume replicates its two bricks ("replica 2"), with VOLUME_OPTIONS.
GLUSTER_LAYOUT=distribute spreads names over them instead: with GlusterFS 10.3 that layout
deadlocks within seconds of this load, when both mounts rename onto the same name at once (the
renames, and every later lookup in that folder, wait until the client's 30-minute frame
timeout); the watchdog then ends the test.

What it checks beyond two_instances.py: a read of a name that exists never gets "not found" or
an internal error; a body that stops short of its length is excused only where that name was
being replaced while it was sent or within CACHE_LAG seconds before (counted and printed), or
the instance sending it was killed. A client caches names, attributes and pages for about a
second, so for that long after a replacement through the other mount it may let the old file
open, show its size and read its cached parts, and fail at a part it must fetch.
"""

import os
import subprocess
import sys
import threading
import time

import two_instances as ti

CACHE_LAG = 2.0  # seconds: a client's caches of names and attributes last one, its pages more
STORAGE = "10.231.9.1"  # glusterd refuses bricks on a loopback address
VOLUME = "publicador"
# As the guide says: without the clients' cache of attributes (on by default), a client no longer
# shows a just replaced file with a stale size (a whole reply of 0 bytes was seen) or leads its
# name to the replaced file for longer than the service opens it again.
VOLUME_OPTIONS = {"performance.stat-prefetch": "off"}


def gluster(*args):
    subprocess.run(["gluster", "--mode=script", *args], check=True, stdout=subprocess.DEVNULL)


class GlusterCluster(ti.Cluster):
    def setup_shared(self):
        ti.run("ip", "addr", "add", f"{STORAGE}/32", "dev", "lo")
        ti.run("glusterd", "--log-level=WARNING")
        deadline = time.monotonic() + 20
        while subprocess.run(["gluster", "--mode=script", "pool", "list"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            if time.monotonic() > deadline:
                raise ti.Failure("glusterd did not answer within 20 s")
            time.sleep(0.2)
        bricks = []
        for i in (1, 2):
            brick = os.path.join(self.work, f"brick-{i}")
            os.makedirs(brick)
            bricks.append(f"{STORAGE}:{brick}")
        # "force": both bricks on one host, in directories that are no mounts of their own.
        distribute = os.environ.get("GLUSTER_LAYOUT") == "distribute"
        replica = [] if distribute else ["replica", "2"]
        gluster("volume", "create", VOLUME, *replica, "transport", "tcp", *bricks, "force")
        for option, value in VOLUME_OPTIONS.items():
            gluster("volume", "set", VOLUME, option, value)
        gluster("volume", "start", VOLUME)
        for mount in [self.shared] + [self.uploads_of(name) for name in ti.INSTANCES]:
            os.makedirs(mount)
            ti.run("mount", "-t", "glusterfs", f"{STORAGE}:/{VOLUME}", mount)
        ti.log(f"volume {VOLUME}: {' '.join(replica) or 'distribute'} over {', '.join(bricks)}")

    def uploads_of(self, name):
        return os.path.join(self.work, f"mount-{name}")


def overlaps(o, start, end):
    return o[1] < end and o[2] > start


class ReplacementLedger(ti.Ledger):
    def replaced_during(self, key, start, end):
        """True when a publication of `key` ran while [start - CACHE_LAG, end] did."""
        with self.lock:
            return any(o[0] == "publish" and o[5] == key and overlaps(o, start - CACHE_LAG, end)
                       for o in self.outcomes)

    def since_replaced(self, key, start):
        """Seconds from the end of the last publication of `key` before `start` (negative while
        one ran), or None."""
        with self.lock:
            ends = [o[2] for o in self.outcomes if o[0] == "publish" and o[5] == key
                    and o[1] < start]
        return start - max(ends) if ends else None

    def tolerated(self, outcome):
        return outcome[6] == "short" and self.replaced_during(outcome[5], *outcome[1:3])


def check_failed_reads(cluster, ledger):
    """Over the whole run: no read of a name that existed got 404 or 500, and a short body came
    only while its name was replaced or its instance was killed."""
    reads = [o for o in ledger.outcomes if o[0] == "read"]
    failed = [o for o in reads if not o[3]]
    # Requests that reached the instance between the signal and its end went down with it.
    killed = [o for o in failed if any(o[1] <= gone and o[2] >= sent
                                       for _, sent, gone in cluster.killed)]
    short = [o for o in failed if o[6] == "short" and o not in killed]
    replaced = [o for o in short if ledger.tolerated(o)]
    wrong = [o for o in failed if o not in killed and o not in replaced]
    ti.log(f"== reads of shared names: {len(reads)}; {len(replaced)} short while the name was "
           f"replaced, {len(killed)} cut off by the kill, {len(wrong)} wrong")
    for o in short:
        since = ledger.since_replaced(o[5], o[1])
        ti.log(f"   short: {o[4]}, {'%.3f s' % since if since is not None else 'never'} after "
               f"the end of the last publication of that name")
    if wrong:
        raise ti.Failure(f"{len(wrong)} reads failed: " + "; ".join(o[4] for o in wrong[:10]))


def watchdog(seconds):
    """Ends the test after `seconds`: a rename that GlusterFS never answers leaves its caller
    (and whoever waits on the same folder) in an uninterruptible wait. As the first process of
    its PID namespace, this one takes glusterd, its clients and the instances with it."""
    def expire():
        time.sleep(seconds)
        ti.log(f"FAIL: not done after {seconds} s; processes in uninterruptible waits: "
               f"{stuck_processes()}")
        os._exit(1)

    threading.Thread(target=expire, daemon=True).start()


def stuck_processes():
    stuck = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        if fields[1].split()[0] == "D":
            stuck.append(f"{pid} {fields[0].split('(', 1)[1]} in {wchan}")
    return stuck


if __name__ == "__main__":
    watchdog(120)
    sys.exit(ti.main(GlusterCluster, ReplacementLedger(), check_failed_reads))
