#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium and firefox-esr, node and npm, the tools that give the
# server a network namespace of its own, and the npm packages of tests/browser as pinned by its
# package-lock.json. Quiet and quick when everything is present.
# The browsers always come from Debian: nothing may download a browser build of its own.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tests="$repo/tests/browser"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

source "$repo/scripts/apt-packages.sh"
# run.sh starts the service in a network namespace of its own, with loopback brought up by ip.
install_packages chromium firefox-esr nodejs npm curl iproute2 util-linux

# node_modules is current when it was installed from exactly this lock file.
stamp="$tests/node_modules/.publicador-lock"
want="$(sha256sum "$tests/package-lock.json" | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "installing the npm packages of tests/browser"
    (cd "$tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" >"$stamp"
fi
