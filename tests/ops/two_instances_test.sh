#!/usr/bin/env bash
# Two instances of the program behind HAProxy over one shared uploads tree (see two_instances.py
# for what it checks):
#   tests/ops/two_instances_test.sh path/to/publicador [work directory]
# Needs root (network namespaces, mounts); otherwise it says why and exits 77 (skipped). Runs in
# network, mount and PID namespaces of its own, so that its interfaces, mounts and processes
# vanish with it whatever way it ends.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if ((EUID != 0)); then
    echo "two_instances_test.sh: skipped: network namespaces and mounts need root" >&2
    exit 77
fi
if ! command -v haproxy >/dev/null; then
    echo "two_instances_test.sh: haproxy is missing; scripts/install-deps.sh installs it" >&2
    exit 1
fi
binary="$(realpath "$1")"
work="$(realpath -m "${2:-$PWD/ops-two-instances}")"
mkdir -p "$work"

exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- \
    sh -c 'work="$1"; shift; mount -t tmpfs -o mode=0755 ops-two-instances "$work" &&
        exec python3 "$@" "$work"' \
    sh "$work" "$here/two_instances.py" "$binary" "$repo"
