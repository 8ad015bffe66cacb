#!/usr/bin/env bash
# The admin server held at its descriptor limit: a quib_client with the
# board's RLIMIT_NOFILE (256), in a network namespace of its own, gets
# thousands of connections for a while: requests in a loop from several curl
# processes, and batches of idle connections held open past the cap. Prints
# the client's CPU time, lines written, resident memory and open descriptors
# before and after, and the answers the requests got. Run by hand, not by the
# tests; needs root (network namespace, TUN device).
#
#   scripts/soak_admin.sh [--build-dir DIR] [--seconds N]
#
# DIR defaults to build/release, N to $SOAK_SECONDS or 60. A cross build's
# client runs under $QUIB_EMULATOR. Exit status 0 when the client lived
# through it and answers "/" with 200 afterwards, 77 when not root.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
seconds=${SOAK_SECONDS:-60}
args=("$@")
in_namespace=
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --in-namespace) in_namespace=1; shift ;;
        *) echo "usage: $0 [--build-dir DIR] [--seconds N]" >&2; exit 2 ;;
    esac
done
source "$root/tests/support/testlib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace and TUN device)"
command -v curl >/dev/null || skip "no curl"
bin=$build/quib_client/quib_client
backend=${QUIB_HOST_BACKEND:-$build/backend_server/quib_backend}
[ -x "$bin" ] || { echo "no $bin (build first, or give --build-dir)"; exit 1; }
read -ra emulator <<<"${QUIB_EMULATOR:-}"

if [ -z "$in_namespace" ]; then
    ns=qbsoak$$
    ip netns add "$ns" || exit 1
    ip netns exec "$ns" bash "$0" "${args[@]}" --in-namespace
    status=$?
    ip netns del "$ns"
    exit $status
fi
ip link set lo up

nofile=256
port=8000
url=http://127.0.0.1:$port
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

if [ -x "$backend" ]; then
    printf 'alice s3cret\n' >"$work/users"
    "$backend" --users "$work/users" --listen 127.0.0.1:5000 --network 10.8.3.0/24 \
        --echo-interval 1 >"$work/backend.log" 2>&1 </dev/null &
    pids+=("$!")
fi
{
    client_ini 127.0.0.1 5000 alice s3cret 10.8.3.7 INFO
    printf '[webadmin]\nenable = true\nhost = 127.0.0.1\nport = %d\nlog_level = INFO\nlog_buf_limit = 1048576\n' $port
} >"$work/client.ini"
prlimit --nofile=$nofile "${emulator[@]}" "$bin" -c "$work/client.ini" >"$work/client.out" 2>"$work/client.err" </dev/null &
client=$!
pids+=("$client")
for ((i = 0; i < 300; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/")" = 200 ] && break
    kill -0 $client 2>/dev/null || { echo "the client did not start:"; cat "$work/client.out" "$work/client.err"; exit 1; }
    sleep 0.1
done

# figures: CPU seconds, lines written, resident KiB, open descriptors
figures() {
    local ticks hz
    hz=$(getconf CLK_TCK)
    ticks=$(cpu_ticks "$client")
    printf '%s cpu %d.%02d s, %d lines written, rss %d KiB, %d fds\n' "$1" $((ticks / hz)) $((ticks * 100 / hz % 100)) \
        "$(cat "$work/client.out" "$work/client.err" | wc -l)" \
        "$(rss_kib "$client")" "$(fd_count "$client")"
}
[ ${#emulator[@]} -gt 0 ] && echo "note: under ${emulator[0]} the figures are the emulator's"
figures "before:"

deadline=$((SECONDS + seconds))
# Requests in a loop; every answer's status goes to a file of its own.
for w in 1 2 3 4 5 6 7 8; do
    (while [ $SECONDS -lt $deadline ]; do
        curl -s -o /dev/null -m 3 -w '%{http_code}\n' "$url/"
    done >"$work/codes.$w") &
    pids+=("$!")
done
# Idle connections, 150 at a time from each of two holders, held 3 s: with
# the requests they are past the cap most of the time.
for w in 1 2; do
    (while [ $SECONDS -lt $deadline ]; do
        held=()
        for ((i = 0; i < 150; i++)); do exec {fd}<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null && held+=("$fd"); done
        sleep 3
        for fd in "${held[@]}"; do exec {fd}>&-; done
    done) &
    pids+=("$!")
done
curl -s -N "$url/logs" >"$work/logs" &
pids+=("$!")
while [ $SECONDS -lt $deadline ]; do
    left=$((deadline - SECONDS))
    sleep $((left < 10 ? left : 10))
    kill -0 $client 2>/dev/null || break
    figures "  at $((seconds - deadline + SECONDS)) s:"
done
wait "${pids[@]:${#pids[@]}-11:10}" 2>/dev/null
sleep 1

status=0
if kill -0 $client 2>/dev/null; then
    figures "after:"
else
    echo "the client died"
    status=1
fi
echo "answers to the $(cat "$work"/codes.* | wc -l) requests:"
sort "$work"/codes.* | uniq -c | sed 's/ 000$/ 000 (no answer: connection failed or timed out)/'
code=000
for ((i = 0; i < 50; i++)); do
    code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$url/")
    [ "$code" = 200 ] && break
    sleep 0.1
done
echo "afterwards \"/\" answers $code"
[ "$code" = 200 ] || status=1
echo "the client's warnings:"
grep -E '^\[(WARN |ERROR)' "$work/client.out" | sed -E 's/^\[[^]]*\]: //' | sort | uniq -c | sort -rn | head -10
exit $status
