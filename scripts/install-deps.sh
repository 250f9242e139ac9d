#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine. Quiet and quick when everything
# is already present; run as root (or through sudo) otherwise.
#   scripts/install-deps.sh             everything `make test` needs
#   scripts/install-deps.sh --run-only  what `make run` needs
#   scripts/install-deps.sh --fuzz      what `make fuzz` needs (clang and its fuzzer runtime)
#   scripts/install-deps.sh --deb       what `make deb` needs (the package tools, no test tools)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/apt-packages.sh"

build=(g++ cmake ninja-build make libasio-dev)
case "${1:-}" in
--run-only) install_packages "${build[@]}" ;;
--fuzz) install_packages "${build[@]}" clang ;;
--deb) install_packages "${build[@]}" build-essential debhelper dpkg-dev lintian git ;;
*)
    # Tests: the frameworks, the browser, the namespaces and file systems the tests make, and
    # what the operations tests install, package and run (HAProxy, systemd, debhelper, lintian,
    # GlusterFS).
    # ccache: the test build, the release build of the operations tests and every later run
    # share compiled objects.
    install_packages "${build[@]}" ccache libgtest-dev libgmock-dev libbenchmark-dev python3 curl \
        nodejs npm chromium bindfs git iproute2 haproxy systemd systemd-container debhelper \
        dpkg-dev lintian openssl libfuse3-dev pkgconf glusterfs-server glusterfs-client
    ;;
esac
