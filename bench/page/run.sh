#!/usr/bin/env bash
# The page's sort of 3,000 entries by date, timed in each browser as a user gets it (no automation):
#   bench/page/run.sh [--binary PATH] [--rounds N] [--engines chromium,firefox]
# The binary (default build-rel/publicador, a Release build: see README.md beside this script) runs
# in a scratch working directory holding a copy of templates/, the folder uploads/h/ of 3,000 small
# files and the measuring page uploads/sort_by_date.html; drive.mjs opens that page in each
# browser in turn. Everything runs in a network namespace of its own (root), so port 8080 is free.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
if [[ -z "${PUBLICADOR_EN_NETNS:-}" ]]; then
    export PUBLICADOR_EN_NETNS=1
    exec "$repo/tests/support/in_netns.sh" "$here/run.sh" "$@"
fi

binary="$repo/build-rel/publicador"
rounds=3
engines=chromium,firefox
round_timeout=120
while (($# > 0)); do
    case "$1" in
    --binary) binary="$2" ;;
    --rounds) rounds="$2" ;;
    --engines) engines="$2" ;;
    *)
        echo "usage: $0 [--binary PATH] [--rounds N] [--engines chromium,firefox]" >&2
        exit 2
        ;;
    esac
    shift 2
done
binary="$(realpath "$binary")"
if [[ ! -x "$binary" ]]; then
    echo "run.sh: $binary is not an executable (cmake -S . -B build-rel -G Ninja" \
        "-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF && cmake --build build-rel --target publicador)" >&2
    exit 2
fi
port=8080

# shellcheck source=../../tests/support/service.sh
source "$repo/tests/support/service.sh"
service_workdir publicador-pagebench

# The browser test's folder: g0000.txt to g2999.txt, one minute apart, the last name the oldest,
# so sorted by date the first row is g2999.txt.
mkdir -p "$workdir/run/uploads/h"
cp -R "$repo/templates" "$workdir/run/templates"
cp "$here/sort_by_date.html" "$workdir/run/uploads/sort_by_date.html"
node - "$workdir/run/uploads/h" <<'EOF'
const fs = require('node:fs');
const base = Date.UTC(2020, 0, 1);
for (let i = 0; i < 3000; i++) {
    const file = `${process.argv[2]}/g${String(i).padStart(4, '0')}.txt`;
    fs.writeFileSync(file, String(i));
    const date = new Date(base + (2999 - i) * 60000);
    fs.utimesSync(file, date, date);
}
EOF

service_start "$binary"
# The browsers' own scratch files (Chromium leaves a folder in the temporary directory when it is
# stopped) go with the working directory.
mkdir "$workdir/tmp"
export TMPDIR="$workdir/tmp"

echo "binary: $binary; $rounds rounds per engine"
status=0
IFS=, read -ra list <<<"$engines"
for engine in "${list[@]}"; do
    echo "== $engine"
    echo "uptime before: $(uptime)"
    # drive.mjs bounds each round itself; this bounds the whole engine should it hang.
    timeout --kill-after=10 $((rounds * round_timeout + 60)) \
        node "$here/drive.mjs" --engine "$engine" --rounds "$rounds" --first g2999.txt \
        --round-timeout "$round_timeout" --profile "$workdir/profile-$engine" --server-pid "$server_pid" \
        --url "http://127.0.0.1:$port/uploads/sort_by_date.html?host=h" || status=1
    echo "uptime after:  $(uptime)"
done
exit "$status"
