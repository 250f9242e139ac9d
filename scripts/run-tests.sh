#!/usr/bin/env bash
# Builds the test tree and runs every test: `scripts/run-tests.sh BUILD_DIR` (what `make test` does
# after configuring BUILD_DIR).
#
# The browser suites only need the program, and they spend about half their time waiting on the
# browsers rather than on a core. So the program is built first and the browser suites start at
# once, while the rest of the tree (unit, connection, crash and fuzz-replay programs) compiles
# beside them; the other tests run when that is built. On a fresh machine with an empty compiler
# cache this takes the browser suites off the end of the run instead of after the whole build.
set -euo pipefail

build="$(realpath "${1:?usage: $0 BUILD_DIR}")"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
ctest_args=(--output-on-failure --timeout 900 -j2)

cmake --build "$build" --target publicador

browser_pid=""
browser_log="$build/browser-tests.log"
if [[ -f "$repo/tests/browser/package.json" ]]; then
    "$repo/scripts/browser-deps.sh"
    # A process group of its own, so that a failed build stops the suites with everything they
    # started.
    (cd "$build" && exec setsid ctest "${ctest_args[@]}" -R '^browser_tests') >"$browser_log" 2>&1 &
    browser_pid=$!
    echo "browser suites started in the background (output: $browser_log)"
fi
stop_browsers() {
    if [[ -n "$browser_pid" ]] && kill -0 "$browser_pid" 2>/dev/null; then
        kill -- -"$browser_pid" 2>/dev/null || true
        wait "$browser_pid" 2>/dev/null || true
    fi
}
trap stop_browsers EXIT

cmake --build "$build"
status=0
(cd "$build" && ctest "${ctest_args[@]}" -E '^browser_tests') || status=$?

if [[ -n "$browser_pid" ]]; then
    browser_status=0
    wait "$browser_pid" || browser_status=$?
    browser_pid=""
    echo "== browser suites"
    cat "$browser_log"
    ((browser_status == 0)) || status=$browser_status
fi
exit "$status"
