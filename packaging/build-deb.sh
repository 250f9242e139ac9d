#!/usr/bin/env bash
# Builds the Debian package from a copy of the working tree, so that the build leaves nothing in
# the tree, and checks it with lintian:
#   packaging/build-deb.sh OUTDIR
# The package files (publicador_*.deb, the .changes and .buildinfo) end up in OUTDIR.
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
src="$out/publicador"

rm -rf "$src" "$out"/publicador_* "$out"/publicador-dbgsym_*
mkdir -p "$src"
# The files git knows of (committed or not), without build trees or other ignored files.
cd "$repo"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
        # A file deleted but not yet committed is still listed: skip it.
        if [[ -e "$f" || -L "$f" ]]; then printf '%s\0' "$f"; fi
    done |
    xargs -0 cp -P --parents -t "$src"
for f in debian/control debian/rules CMakeLists.txt src/main.cpp; do
    [[ -e "$src/$f" ]] || { echo "build-deb.sh: $f missing from the copy of the tree" >&2; exit 1; }
done

# The package build runs with a home of its own; a compiler cache the developer has stays in use,
# with paths taken relative to the copy, so that an unchanged file is not compiled again.
if command -v ccache >/dev/null; then
    CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
    export CCACHE_DIR CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
fi
(cd "$src" && dpkg-buildpackage -us -uc -b -Jauto)
rm -rf "$src"
lintian --fail-on error "$out"/publicador_*.changes
ls "$out"/publicador_*.deb
