#!/usr/bin/env bash
# The README's reverse proxy example (docs/haproxy-tls-login.cfg) in front of the program, in a
# network namespace of its own, with a throw-away certificate and password:
#   tests/ops/tls_proxy_test.sh path/to/publicador
# Checks: the README shows the example as it stands; plain HTTP is redirected to HTTPS; over HTTPS nothing is served without the login, nor
# with a wrong password or an unknown user; with it, the page, a publication and the stored file
# pass through. Needs root; otherwise it says why and exits 77 (skipped).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if ((EUID != 0)); then
    echo "tls_proxy_test.sh: skipped: a private network namespace needs root" >&2
    exit 77
fi
if [[ -z "${TLS_PROXY_TEST_IN_NAMESPACE:-}" ]]; then
    TLS_PROXY_TEST_IN_NAMESPACE=1 exec unshare --net --pid --fork --kill-child -- "$0" "$@"
fi
ip link set lo up

binary="$(realpath "$1")"
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The service, in a working directory of its own.
mkdir -p "$work/srv"
cp -r "$repo/templates" "$work/srv/"
(cd "$work/srv" && exec "$binary" >"$work/banner") &
pids+=($!)

# A certificate for localhost and a password, both made for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -days 1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/publicador.pem"
password="$(openssl rand -hex 12)"
hash="$(openssl passwd -6 "$password")"

# The example as it stands, with this run's certificate and hash, after a global and defaults
# section like Debian's.
{
    printf 'global\n    maxconn 256\n\ndefaults\n    mode http\n'
    printf '    timeout connect 5s\n    timeout client 50s\n    timeout server 50s\n\n'
    sed -e "s|/etc/haproxy/publicador.pem|$work/publicador.pem|" \
        -e "s|^\(    user alice password \).*|\1$hash|" "$repo/docs/haproxy-tls-login.cfg"
} >"$work/haproxy.cfg"
grep -q "$work/publicador.pem" "$work/haproxy.cfg" || fail "example has no certificate line"
grep -qF "$hash" "$work/haproxy.cfg" || fail "example has no user line"
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the example"
# The README shows the example: every line of it but the comments.
while IFS= read -r line; do
    [[ -z "${line// /}" || "$line" =~ ^[[:space:]]*# ]] && continue
    grep -qxF "    $line" "$repo/README.md" || fail "README lacks the example's line: $line"
done <"$repo/docs/haproxy-tls-login.cfg"
haproxy -db -f "$work/haproxy.cfg" &
pids+=($!)

for _ in $(seq 100); do
    if grep -q "Servidor escuchando" "$work/banner" &&
        curl -s -o /dev/null --cacert "$work/cert.pem" https://localhost/; then
        break
    fi
    sleep 0.1
done

tls=(curl -sS --cacert "$work/cert.pem" -o "$work/body" -w '%{http_code}')
status="$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' http://localhost/uploads/)"
[[ "$status" == "302 https://localhost/uploads/" ]] || fail "plain HTTP answered: $status"
status="$("${tls[@]}" https://localhost/)"
[[ "$status" == 401 ]] || fail "no login: $status"
status="$("${tls[@]}" -u "alice:wrong$password" https://localhost/uploads/)"
[[ "$status" == 401 ]] || fail "wrong password: $status"
status="$("${tls[@]}" -u "mallory:$password" -F host=x -F contenido=@"$work/cert.pem" \
    https://localhost/publicar)"
[[ "$status" == 401 ]] || fail "unknown user could publish: $status"
[[ ! -e "$work/srv/uploads" ]] || fail "something was stored without a login"

status="$("${tls[@]}" -u "alice:$password" https://localhost/)"
[[ "$status" == 200 ]] && cmp -s "$work/body" "$repo/templates/interfaz_principal.html" ||
    fail "main page with the login: $status"
printf 'a través del proxy\n' >"$work/nota.txt"
status="$("${tls[@]}" -u "alice:$password" -F host=demo -F contenido=@"$work/nota.txt" \
    https://localhost/publicar)"
[[ "$status" == 200 ]] && grep -q '"exito":true' "$work/body" ||
    fail "publication with the login: $status $(cat "$work/body")"
status="$("${tls[@]}" -u "alice:$password" https://localhost/uploads/demo/nota.txt)"
[[ "$status" == 200 ]] && cmp -s "$work/body" "$work/nota.txt" || fail "stored file: $status"
echo "PASS"
