#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine. Quiet and quick when everything
# is already present; run as root (or through sudo) otherwise.
set -euo pipefail

packages=(g++ cmake ninja-build make libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
          python3 curl wget nodejs npm chromium bindfs
          git iproute2 haproxy systemd systemd-container debhelper dpkg-dev lintian
          openssl)
if [[ "${1:-}" == "--run-only" ]]; then
    packages=(g++ cmake ninja-build make libasio-dev)
fi

missing=()
for p in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# node and npm may come from outside Debian's packages; the commands are what count.
if [[ " ${missing[*]} " == *" nodejs "* ]] && command -v node >/dev/null; then
    missing=("${missing[@]/nodejs}")
fi
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null; then
    missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
