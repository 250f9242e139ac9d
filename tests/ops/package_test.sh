#!/usr/bin/env bash
# Installs and removes the program the two ways the README gives:
#   1. `make install DESTDIR=... PREFIX=...`: the files land where the unit expects them, and the
#      unit passes systemd's checks with an exposure of 2.5 or lower;
#   2. the Debian package (built with packaging/build-deb.sh, lintian clean of errors) installed
#      with `apt-get install ./publicador_*.deb` in a scratch root (an overlay over this machine's
#      root, so the machine itself is never touched), run there as its unit would run it, then
#      purged: afterwards the scratch root differs from the machine only in the package manager's
#      own records and logs.
#   tests/ops/package_test.sh path/to/publicador [work directory]
# Needs root (mount, chroot, network namespace); otherwise it says why and exits 77 (skipped).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if ((EUID != 0)); then
    echo "package_test.sh: skipped: the scratch root and its mounts need root" >&2
    exit 77
fi
# Everything below runs in mount and PID namespaces of its own: every mount and process (the
# container included) vanishes with it, even when the test is killed.
if [[ -z "${PACKAGE_TEST_IN_NAMESPACE:-}" ]]; then
    PACKAGE_TEST_IN_NAMESPACE=1 exec unshare --mount --propagation private --pid --fork \
        --kill-child --mount-proc -- "$0" "$@"
fi

binary="$(realpath "$1")"
work="$(realpath -m "${2:-$PWD/ops-package}")"
rm -rf "$work"
mkdir -p "$work"
mount -t tmpfs -o mode=0755 ops-package "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# The figure systemd gives a unit file, e.g. 1.2.
exposure() {
    systemd-analyze security --offline=true "$@" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}

step "make install into a staging directory"
stage="$work/stage"
make -s -C "$repo" install BUILD="$(dirname "$binary")" DESTDIR="$stage" PREFIX=/opt/pub
for f in opt/pub/bin/publicador opt/pub/share/publicador/templates/interfaz_principal.html \
    opt/pub/lib/systemd/system/publicador.service opt/pub/share/man/man8/publicador.8; do
    [[ -f "$stage/$f" ]] || fail "make install did not install /$f"
done
[[ -x "$stage/opt/pub/bin/publicador" ]] || fail "installed program is not executable"
cmp -s "$repo/templates/interfaz_principal.html" \
    "$stage/opt/pub/share/publicador/templates/interfaz_principal.html" ||
    fail "installed page differs from templates/interfaz_principal.html"
unit="$stage/opt/pub/lib/systemd/system/publicador.service"
grep -qx 'ExecStart=/opt/pub/bin/publicador' "$unit" || fail "unit does not start /opt/pub/bin"
grep -qx 'BindReadOnlyPaths=/opt/pub/share/publicador/templates:%S/publicador/templates' "$unit" ||
    fail "unit does not mount the installed page at templates/"
! grep -q '@[A-Z]*@' "$unit" || fail "unit keeps a placeholder: $(grep '@[A-Z]*@' "$unit")"
# systemd checks that the program exists: verify a copy that points into the staging directory.
mkdir -p "$work/verify"
sed "s|^ExecStart=|ExecStart=$stage|" "$unit" >"$work/verify/publicador.service"
systemd-analyze verify "$work/verify/publicador.service" || fail "systemd-analyze verify"
figure="$(exposure "$unit")"
echo "exposure of the installed unit: $figure"
awk -v f="$figure" 'BEGIN { exit !(f != "" && f <= 2.5) }' || fail "exposure '$figure' above 2.5"
make -s -C "$repo" uninstall DESTDIR="$stage" PREFIX=/opt/pub
left="$(find "$stage" -type f)"
[[ -z "$left" ]] || fail "make uninstall left: $left"

step "build the Debian package"
"$repo/packaging/build-deb.sh" "$work/deb" >"$work/deb.log" 2>&1 || {
    tail -n 40 "$work/deb.log" >&2
    fail "package build"
}
debs=("$work"/deb/publicador_*.deb)
((${#debs[@]} == 1)) || fail "expected one package, got: ${debs[*]}"
deb="${debs[0]}"

step "install it in a scratch root"
root="$work/root"
mkdir -p "$work/upper" "$work/ovl" "$root"
mount -t overlay ops-scratch -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/run/lock"
[[ -f "$root/var/lib/dpkg/info/publicador.list" ]] &&
    fail "publicador is already installed on this machine; the scratch root would start from it"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
apt_quiet=(-y -q -o Dpkg::Use-Pty=0 -o APT::Sandbox::User=root --no-install-recommends)
in_root apt-get install "${apt_quiet[@]}" "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get install ./$(basename "$deb")"
}
rm "$root/tmp/$(basename "$deb")"
for f in /usr/bin/publicador /usr/share/publicador/templates/interfaz_principal.html \
    /lib/systemd/system/publicador.service /usr/share/doc/publicador/README.md.gz \
    /usr/share/man/man8/publicador.8.gz; do
    [[ -f "$root$f" ]] || fail "package did not install $f"
done
in_root systemd-analyze verify publicador.service || fail "systemd-analyze verify (package)"
figure="$(in_root systemd-analyze security --offline=true publicador.service 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')"
echo "exposure of the packaged unit: $figure"
awk -v f="$figure" 'BEGIN { exit !(f != "" && f <= 2.5) }' || fail "exposure '$figure' above 2.5"
# Anyone who reaches the port may publish: installing must not enable the service.
if compgen -G "$root/etc/systemd/system/*.wants/publicador.service" >/dev/null; then
    fail "the package enabled the service"
fi

step "start it with systemd, in a container over a throw-away copy of the scratch root"
# A second overlay keeps the container's own traces (journal, machine id) out of the first.
boot="$work/boot"
mkdir -p "$work/upper2" "$work/ovl2" "$boot"
mount -t overlay ops-boot -o "lowerdir=$root,upperdir=$work/upper2,workdir=$work/ovl2" "$boot"
systemd-id128 new >"$boot/etc/machine-id"
ln -s /lib/systemd/system/publicador.service \
    "$boot/etc/systemd/system/multi-user.target.wants/publicador.service"
printf 'contenido de prueba\n' >"$boot/root/prueba.txt"
mount -t tmpfs ops-nspawn-run /run # nspawn's own bookkeeping stays in this namespace
systemd-nspawn -D "$boot" --boot --private-network --register=no --keep-unit -q \
    >"$work/console.log" 2>&1 &
nspawn=$!
container_pid() { pgrep -P "$nspawn" | head -n 1; }
in_container() { nsenter -t "$(container_pid)" -a env -i PATH=/usr/bin:/bin LC_ALL=C "$@"; }
started=0
for _ in $(seq 300); do
    if [[ -n "$(container_pid)" ]] &&
        in_container systemctl is-active --quiet publicador.service 2>/dev/null &&
        in_container curl -fsS -o /dev/null http://127.0.0.1:8080/ 2>/dev/null; then
        started=1
        break
    fi
    sleep 0.2
done
if ((!started)); then
    tail -n 30 "$work/console.log" >&2
    [[ -n "$(container_pid)" ]] &&
        in_container systemctl status --no-pager publicador.service >&2 || true
    fail "the unit did not start the service in the container"
fi
in_container sh -c '
    set -e
    curl -fsS http://127.0.0.1:8080/ | cmp - /usr/share/publicador/templates/interfaz_principal.html
    curl -fsS -F host=demo -F contenido=@/root/prueba.txt http://127.0.0.1:8080/publicar |
        grep -q "\"exito\":true"
    curl -fsS http://127.0.0.1:8080/uploads/demo/prueba.txt | cmp - /root/prueba.txt
    cmp /var/lib/publicador/uploads/demo/prueba.txt /root/prueba.txt
    # A user of its own, not root; a /tmp of its own.
    pid="$(systemctl show -P MainPID publicador.service)"
    [ "$(stat -c %u "/proc/$pid")" != 0 ]
    touch /tmp/outside
    [ -e /tmp/outside ] && [ ! -e "/proc/$pid/root/tmp/outside" ]
' || fail "the service under its unit does not serve its page and store a publication"
# Descriptors for many clients: the unit's limit (or the container's, where that is lower), soft
# and hard; and started with a soft limit below the hard one, the program raises it itself (its
# system-call filter allows that).
in_container sh -c '
    set -e
    most="$(sed -n "s/^Max open files *[0-9]* *\([0-9]*\) .*/\1/p" /proc/1/limits)"
    if [ "$most" -gt 65536 ]; then most=65536; fi
    limits() {
        pid="$(systemctl show -P MainPID publicador.service)"
        sed -n "s/^Max open files *\([0-9]*\) *\([0-9]*\) .*/\1 \2/p" "/proc/$pid/limits"
    }
    [ "$(limits)" = "$most $most" ]
    mkdir -p /run/systemd/system/publicador.service.d
    printf "[Service]\nLimitNOFILE=1024:65536\n" >/run/systemd/system/publicador.service.d/l.conf
    systemctl daemon-reload
    systemctl restart publicador.service
    for i in $(seq 100); do
        curl -fsS -o /dev/null http://127.0.0.1:8080/ 2>/dev/null && break
        sleep 0.1
    done
    [ "$(limits)" = "$most $most" ]
' || fail "the service does not get the unit's limit of descriptors or raise its soft one"
in_container systemctl poweroff || true
for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
kill -9 "$nspawn" 2>/dev/null || true
wait "$nspawn" || true
umount /run
umount "$boot"

step "run it as the unit does"
# What systemd does for DynamicUser= and StateDirectory=: a private state directory reached
# through /var/lib/publicador, owned by the service's user, with the page mounted read-only.
private_existed=0
[[ -d "$root/var/lib/private" ]] && private_existed=1
state="$root/var/lib/private/publicador"
mkdir -p "$state/templates"
chmod 0700 "$root/var/lib/private"
ln -s private/publicador "$root/var/lib/publicador"
chown -R nobody:nogroup "$state"
mount --bind "$root/usr/share/publicador/templates" "$state/templates"
mount -o remount,bind,ro "$state/templates"
printf 'contenido de prueba\n' >"$root/tmp/prueba.txt"
unshare --net -- chroot "$root" env -i PATH=/usr/bin:/bin LC_ALL=C TMPDIR=/tmp sh -c '
    set -e
    ip link set lo up
    cd /var/lib/publicador
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/publicador >/tmp/banner &
    pid=$!
    trap "kill $pid" EXIT
    for i in $(seq 100); do
        grep -q "Servidor escuchando" /tmp/banner 2>/dev/null && break
        sleep 0.1
    done
    curl -fsS -o /tmp/page.html http://127.0.0.1:8080/
    cmp /tmp/page.html /usr/share/publicador/templates/interfaz_principal.html
    curl -fsS -F host=demo -F contenido=@/tmp/prueba.txt http://127.0.0.1:8080/publicar |
        grep -q "\"exito\":true"
    curl -fsS http://127.0.0.1:8080/uploads/demo/prueba.txt | cmp - /tmp/prueba.txt
    rm /tmp/banner /tmp/page.html /tmp/prueba.txt
' || fail "the installed program does not serve its page and store a publication"
cmp -s <(printf 'contenido de prueba\n') "$state/uploads/demo/prueba.txt" ||
    fail "the publication is not in the state directory"
umount "$state/templates"

step "purge it"
in_root apt-get purge "${apt_quiet[@]}" publicador >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get purge publicador"
}
[[ -e "$root/var/lib/publicador" || -L "$root/var/lib/publicador" ]] &&
    fail "purge left /var/lib/publicador"
[[ -e "$state" ]] && fail "purge left /var/lib/private/publicador"
umount -R "$root"

# What the scratch root holds beyond the machine's own root: only the package manager's records,
# caches and logs, and the manual pages' index (and /var/lib/private, which systemd, played here by the test, creates). Looked
# at: every file, link or whiteout the overlay keeps, and every directory the machine lacks.
allowed=(var/lib/dpkg var/lib/apt var/cache/apt var/cache/debconf var/cache/ldconfig var/log
    var/cache/man etc/ld.so.cache)
((private_existed)) || allowed+=(var/lib/private)
extra=()
while IFS= read -r -d '' entry; do
    path="${entry#./}"
    [[ -d "$work/upper/$path" && ! -L "$work/upper/$path" && -d "/$path" ]] && continue
    ok=0
    for a in "${allowed[@]}"; do
        [[ "$path" == "$a" || "$path" == "$a"/* ]] && ok=1
    done
    ((ok)) || extra+=("/$path")
done < <(cd "$work/upper" && find . -mindepth 1 -print0)
((${#extra[@]} == 0)) || fail "left behind after purge: ${extra[*]}"
if grep -q publicador <(cd "$work/upper" && find var/lib/dpkg/info -name 'publicador*' 2>/dev/null); then
    fail "dpkg still keeps publicador's scripts"
fi
echo "PASS"
