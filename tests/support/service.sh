# Sourced by scripts that run the built program against something (the browser tests, the page
# benchmark): a scratch working directory that goes when the script ends, and the program started
# in it on port 8080.
#   service_workdir NAME     sets $workdir (a fresh temporary directory) and the exit trap that
#                            stops the program and removes it; $workdir/run is the program's own
#   service_start BINARY     starts BINARY in $workdir/run, sets $server_pid and waits up to 30 s
#                            for its banner line

service_workdir() {
    workdir="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    server_pid=""
    mkdir "$workdir/run"
    trap service_cleanup EXIT
    trap 'exit 130' INT TERM
}

service_cleanup() {
    local status=$?
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if ((status != 0)) && [[ -s "$workdir/server.err" ]]; then
        echo "--- server standard error (last lines) ---" >&2
        tail -n 40 "$workdir/server.err" >&2
    fi
    rm -rf "$workdir"
    exit "$status"
}

service_start() {
    (cd "$workdir/run" && exec "$1" >"$workdir/server.out" 2>"$workdir/server.err") &
    server_pid=$!
    local banner="Servidor escuchando en http://localhost:8080" code
    local deadline=$((SECONDS + 30))
    until grep -qxF "$banner" "$workdir/server.out" 2>/dev/null; do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            wait "$server_pid" && code=0 || code=$?
            server_pid=""
            echo "the server exited (status $code) before writing its banner line" >&2
            cat "$workdir/server.err" >&2
            exit 1
        fi
        if ((SECONDS >= deadline)); then
            echo "no banner line \"$banner\" within 30 s" >&2
            exit 1
        fi
        sleep 0.1
    done
}
