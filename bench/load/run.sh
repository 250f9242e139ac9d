#!/usr/bin/env bash
# Load benchmark entry: installs the tools when asked, then runs load.py in a network namespace of
# its own (loopback only), with a descriptor limit high enough for the idle-connection workload.
#
#   bench/load/run.sh [--install] [--ours BINARY] [load.py options...]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${1:-}" == "--install" ]]; then
    shift
    source "$here/../../scripts/apt-packages.sh"
    install_packages wrk nginx h2o curl iproute2 util-linux python3
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    # The packaged services are not wanted running: the benchmark starts its own copies.
    for s in nginx h2o; do
        if command -v systemctl >/dev/null && systemctl is-active --quiet "$s" 2>/dev/null; then
            "${sudo[@]}" systemctl stop "$s" || true
        fi
    done
fi

if [[ -z "${LOAD_BENCH_IN_NETNS:-}" ]]; then
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    exec "${sudo[@]}" env LOAD_BENCH_IN_NETNS=1 unshare -n -- \
        sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec python3 "$here/load.py" "$@"
