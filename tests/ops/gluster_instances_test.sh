#!/usr/bin/env bash
# Two instances of the program behind HAProxy over a GlusterFS volume (see gluster_instances.py
# for what it checks):
#   tests/ops/gluster_instances_test.sh path/to/publicador [work directory]
# Needs root (network namespaces, mounts, glusterd); otherwise it says why and exits 77
# (skipped). Runs in network, mount and PID namespaces of its own; glusterd's state, logs and
# sockets are on file systems of that mount namespace, so nothing of the machine's GlusterFS
# (if any) is read or changed, and every process and mount vanishes with the test.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if ((EUID != 0)); then
    echo "gluster_instances_test.sh: skipped: network namespaces, mounts and glusterd need root" >&2
    exit 77
fi
for tool in haproxy glusterd mount.glusterfs; do
    if ! command -v "$tool" >/dev/null; then
        echo "gluster_instances_test.sh: $tool is missing; scripts/install-deps.sh installs it" >&2
        exit 1
    fi
done
binary="$(realpath "$1")"
work="$(realpath -m "${2:-$PWD/ops-gluster-instances}")"
mkdir -p "$work"

exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- \
    sh -c 'work="$1"; shift
        for d in /var/lib/glusterd /var/log/glusterfs /run; do
            mkdir -p "$d" && mount -t tmpfs -o mode=0755 ops-gluster "$d" || exit 1
        done
        mount -t tmpfs -o mode=0755 ops-gluster-instances "$work" &&
        exec python3 "$@" "$work"' \
    sh "$work" "$here/gluster_instances.py" "$binary" "$repo"
