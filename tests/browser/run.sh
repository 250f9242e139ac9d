#!/usr/bin/env bash
# Runs the browser tests against a built publicador binary:
#   tests/browser/run.sh path/to/publicador [test files...]
# in Debian's Chromium, or with NAVEGADOR=firefox in Debian's Firefox (driven over WebDriver BiDi).
# The binary runs in a fresh temporary working directory holding a copy of templates/, on port
# 8080 (a constant of the program), and is stopped by its pid when the tests end. Everything runs
# in a network namespace of its own, so the port never clashes with anything else on the machine;
# without root that is impossible and the script exits 77 (reported as skipped).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${PUBLICADOR_EN_NETNS:-}" ]]; then
    export PUBLICADOR_EN_NETNS=1
    exec "$here/../support/in_netns.sh" "$here/run.sh" "$@"
fi

if (($# < 1)); then
    echo "usage: $0 path/to/publicador [test files...]" >&2
    exit 2
fi
binary="$(realpath "$1")"
shift
repo="$(cd "$here/../.." && pwd)"
port=8080

if [[ ! -x "$binary" ]]; then
    echo "run.sh: $binary is not an executable" >&2
    exit 2
fi
if [[ ! -d "$here/node_modules/playwright-core" || ! -d "$here/node_modules/axe-core" ||
      ! -d "$here/node_modules/jsqr" ]]; then
    echo "run.sh: npm packages missing; run scripts/browser-deps.sh first" >&2
    exit 2
fi

# shellcheck source=../support/service.sh
source "$here/../support/service.sh"
service_workdir publicador-browser
cp -R "$repo/templates" "$workdir/run/templates"
service_start "$binary"
# The browsers' own scratch files (Chromium leaves a folder in the temporary directory when it is
# stopped) go with the working directory.
mkdir "$workdir/tmp"
export TMPDIR="$workdir/tmp"

if (($# == 0)); then
    set -- "$here"/tests/*.test.mjs
else
    # Test files are named relative to where the script was started.
    files=()
    for f in "$@"; do files+=("$(realpath "$f")"); done
    set -- "${files[@]}"
fi
mkdir -p "$here/artifacts"
export PUBLICADOR_URL="http://127.0.0.1:$port"
export PUBLICADOR_DIR="$workdir/run"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here"

# Browsers are launched once for the whole run and lent to one test file at a time
# (navegadores.mjs): a launch of Firefox costs seconds of CPU, 20 s and more on a loaded machine,
# and each file launched its own. The lender gives its port on its first line and is stopped by
# its pid before the service.
node navegadores.mjs >"$workdir/navegadores.out" 2>"$workdir/navegadores.err" &
navegadores_pid=$!
stop_browsers() {
    local status=$?
    if kill -0 "$navegadores_pid" 2>/dev/null; then
        kill "$navegadores_pid" 2>/dev/null || true
        wait "$navegadores_pid" 2>/dev/null || true
    fi
    (exit "$status")
    service_cleanup
}
trap stop_browsers EXIT
until [[ -s "$workdir/navegadores.out" ]]; do
    if ! kill -0 "$navegadores_pid" 2>/dev/null; then
        echo "run.sh: the browser lender did not start" >&2
        cat "$workdir/navegadores.err" >&2
        exit 1
    fi
    sleep 0.1
done
PUBLICADOR_NAVEGADORES="$(head -n 1 "$workdir/navegadores.out")"
export PUBLICADOR_NAVEGADORES
# Two files at a time (PUBLICADOR_BROWSER_SLOTS to change it): each test works in a host folder
# of its own, so files do not see each other's publications. A browser waits on itself about half
# the time, so alone a third file at a time is faster (the Chromium suite at a load of 10: 152 s
# with two, 115 s with three), but beside the other engine and a build with an empty compiler
# cache the machine ran at a load of 26 and a preview waited past its 30 s.
# The same report goes to artifacts/ as well, where each test's duration_ms helps find the slow
# ones.
motor="${NAVEGADOR:-chromium}"
node --test --test-concurrency="${PUBLICADOR_BROWSER_SLOTS:-2}" \
    --test-reporter=tap --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$here/artifacts/duraciones-$motor.tap" "$@"
