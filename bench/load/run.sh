#!/usr/bin/env bash
# Load benchmark entry: installs the tools when asked, then runs load.py in a network namespace of
# its own (loopback only), with a descriptor limit high enough for the idle-connection workload.
#
#   bench/load/run.sh [--install] [--ours BINARY] [load.py options...]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${1:-}" == "--install" ]]; then
    shift
    packages=(wrk nginx h2o curl iproute2 util-linux python3)
    missing=()
    for p in "${packages[@]}"; do
        status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
        [[ "$status" == "install ok installed" ]] || missing+=("$p")
    done
    if ((${#missing[@]} > 0)); then
        echo "installing: ${missing[*]}"
        sudo=()
        ((EUID == 0)) || sudo=(sudo)
        export DEBIAN_FRONTEND=noninteractive
        "${sudo[@]}" apt-get update -qq
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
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
