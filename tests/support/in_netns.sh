#!/usr/bin/env bash
# Runs a command in a network namespace of its own with loopback up, so that it can use the
# program's fixed port 8080 whatever else listens on this machine:
#   tests/support/in_netns.sh command [args...]
# Needs root; otherwise it says why and exits 77, which ctest reports as a skipped test.
set -euo pipefail

if ((EUID != 0)); then
    echo "in_netns.sh: skipped: a private network namespace needs root" >&2
    exit 77
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
