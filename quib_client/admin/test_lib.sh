# Shared by the admin server's script tests; sourced with ns_prefix set and
# the script's own arguments. Skips (77) unless root with TUN and curl, then
# runs the sourcing script again inside a network namespace of its own, so
# that every client, curl and socket meets only that test's servers.
# Provides: bin, work, pids, fds, write_ini, start_client, wait_admin,
# streams_open, stop_client, start_backend, and testlib.sh's fail, check,
# check_eq, check_cmp, wait_line and the rest; failures counts the failed
# checks.
set -u

source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/testlib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace and TUN device)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "no ip command"
command -v curl >/dev/null || skip "no curl"

bin=$BUILD_DIR/quib_client/quib_client
[ -x "$bin" ] || { echo "FAIL: no $bin"; exit 1; }
# A cross build's client runs under $QUIB_EMULATOR, a command split at blanks.
read -ra emulator <<<"${QUIB_EMULATOR:-}"

if [ "${1:-}" != --in-namespace ]; then
    ns=$ns_prefix$$
    ip netns add "$ns" 2>/dev/null || skip "can't make a network namespace"
    ip netns exec "$ns" bash "$0" --in-namespace
    status=$?
    ip netns del "$ns"
    exit $status
fi
ip link set lo up

work=$(mktemp -d)
chmod 755 "$work"  # a client run without privileges reads its settings here
pids=()
fds=()
cleanup() {
    local fd pid
    for fd in "${fds[@]}"; do exec {fd}>&-; done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT


# write_ini <file> <admin port> <device ip>
write_ini() {
    {
        client_ini 127.0.0.1 5000 alice s3cret "$3" INFO
        cat <<INI
[webadmin]
enable = true
host = 127.0.0.1
port = $2
log_level = INSANE
log_buf_limit = 1048576
INI
    } >"$1"
    chmod 644 "$1"
}

# start_client <name> <ini> [prefix command...]: runs the client (under the
# emulator, if any, which comes after the prefix command) with
# $work/<name>.out and .err; sets client_pid. The client writes its log to
# stdout line by line, so <name>.out holds every line as soon as it is logged.
start_client() {
    local name=$1 ini=$2
    shift 2
    "$@" "${emulator[@]}" "$bin" -c "$ini" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
    client_pid=$!
    pids+=("$client_pid")
}

# start_backend: a quib_backend for the clients' tunnel links, when it is
# built (or given as $QUIB_HOST_BACKEND); its pid in backend_pid, else empty.
backend=${QUIB_HOST_BACKEND:-$BUILD_DIR/backend_server/quib_backend}
start_backend() {
    backend_pid=
    [ -x "$backend" ] || return 0
    printf 'alice s3cret\n' >"$work/users"
    "$backend" --users "$work/users" --listen 127.0.0.1:5000 --network 10.8.3.0/24 \
        --echo-interval 1 >"$work/backend.log" 2>&1 </dev/null &
    backend_pid=$!
    pids+=("$backend_pid")
}

# wait_admin <port> [curl option...]: true once the admin server there
# answers "/" (with the options given, say a login); false as soon as the
# client has gone.
wait_admin() { wait_until 30 admin_up_or_gone "$@" && kill -0 "$client_pid" 2>/dev/null; }
admin_up_or_gone() {
    local port=$1
    shift
    ! kill -0 "$client_pid" 2>/dev/null ||
        [ "$(curl -s -o /dev/null -w '%{http_code}' "$@" "http://127.0.0.1:$port/")" = 200 ]
}
# streams_open <port> <n>: true when the admin server there counts n open
# "/logs" streams (its /status, which logs nothing).
streams_open() { curl -s "http://127.0.0.1:$1/status" | grep -q "\"log_streams\":$2}"; }
# stop_client <pid>: SIGTERM, then the exit status; 124 when it had to be
# killed. 30 s at most: a client under valgrind checks its heap on the way out.
stop_client() { stop_process "$1" 30; }

