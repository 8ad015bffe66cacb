#!/usr/bin/env bash
# Fleet benchmark: N quib_client boards, each in a network namespace of its
# own on one bridge, against one quib_backend. For each reconnect spread it
# measures the backend restarted, every login refused for a while, and a
# silent nameserver, and prints one table. Needs root.
set -u

usage() {
    cat <<'USAGE'
Usage: bench/fleet.sh [options]

Runs N boards (quib_client, each in its own network namespace, all on one
bridge) against one quib_backend, once for each reconnect spread, and prints
a table:
  - the backend restarted: attempts after the restart, the largest share of
    them in one 100 ms window, and the time until every board has logged in
    again;
  - every login refused for a while (the backend's users file has other
    passwords): attempts per board, mean and most;
  - the resolver silent (one more board whose nameserver never answers):
    the time /status takes to answer during a lookup, median and most.
Needs root. Installs what it needs through scripts/setup.sh and builds
quib_client and quib_backend in the build directory.

Options:
  --boards N        boards, 1 to 250 (default 200)
  --spreads "A B"   reconnect spreads to run, percent (default "0 20")
  --refuse-secs S   how long every login is refused (default 600)
  --build-dir DIR   build directory (default build/bench)
  --client PATH     another quib_client to run as the boards (say a build of
                    an older commit, to compare); the backend stays the
                    build directory's
  -h, --help        print this and exit; nothing is measured
USAGE
}

boards=200
spreads="0 20"
refuse_secs=600
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# wait_count and silent_nameserver
. "$root/tests/support/testlib.sh"
build=$root/build/bench
client=
while [ $# -gt 0 ]; do
    case $1 in
        --boards) boards=$2; shift 2 ;;
        --spreads) spreads=$2; shift 2 ;;
        --refuse-secs) refuse_secs=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        --client) client=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "fleet: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case $boards in '' | *[!0-9]*) echo "fleet: --boards takes a number" >&2; exit 2 ;; esac
[ "$boards" -ge 1 ] && [ "$boards" -le 250 ] || { echo "fleet: --boards is 1 to 250" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fleet: needs root (network namespaces, TUN devices)" >&2; exit 1; }

bash "$root/scripts/setup.sh" base backend_server tunnel_tests >/dev/null || { echo "fleet: setup failed" >&2; exit 1; }
# Built every time (a second build only relinks what changed), so that the
# figures are those of the sources as they are.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null ||
    { echo "fleet: configure failed" >&2; exit 1; }
cmake --build "$build" -j8 --target quib_client quib_backend >/dev/null || { echo "fleet: build failed" >&2; exit 1; }
client=${client:-$build/quib_client/quib_client}
[ -x "$client" ] || { echo "fleet: no client at $client" >&2; exit 1; }
backend=$build/backend_server/quib_backend

tag=qf$$
work=$(mktemp -d /tmp/quib-fleet.XXXXXX)
namespaces=()
pids=()
cleanup() {
    local pid ns
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 1
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ms: milliseconds since midnight, as the log stamps count.
ms() { date +%H:%M:%S.%N | awk -F '[:.]' '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + int(substr($4, 1, 3)) }'; }
# stamps <regex> <files...>: the stamp of each matching log line, in ms since midnight.
stamps() {
    local re=$1
    shift
    cat "$@" 2>/dev/null | grep -E -- "$re" |
        sed -nE 's/^\[[A-Z ]{5} [0-9.]{10} ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\].*/\1 \2 \3 \4/p' |
        awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

srv=$tag-srv
ip netns add "$srv" && namespaces+=("$srv")
ip -n "$srv" link set lo up
ip -n "$srv" link add br0 type bridge
ip -n "$srv" address add 172.29.0.1/16 dev br0
ip -n "$srv" link set br0 up
# Board i: namespace $tag-<i>, 172.29.1.<i>; tunnel address 10.80.0.<i>.
# Board 0 is the one with the silent nameserver.
make_board() {
    local i=$1 ns=$tag-$1
    ip netns add "$ns" && namespaces+=("$ns")
    ip -n "$ns" link set lo up
    ip link add "v$i" netns "$srv" type veth peer name eth0 netns "$ns"
    ip -n "$srv" link set "v$i" master br0 up
    ip -n "$ns" address add "172.29.1.$i/16" dev eth0
    ip -n "$ns" link set eth0 up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
}
for ((i = 0; i <= boards; i++)); do make_board "$i"; done

for ((i = 0; i <= boards; i++)); do echo "board-$i pass-$i"; done >"$work/users"
for ((i = 0; i <= boards; i++)); do echo "board-$i other-$i"; done >"$work/users-refusing"
start_backend() { # <log> <users>
    ip netns exec "$srv" "$backend" --users "$2" --listen 0.0.0.0:5000 --network 10.80.0.0/24 --mtu 1400 \
        --echo-interval 0 --tun-name qfb0 >"$1" 2>&1 </dev/null &
    backend_pid=$!
    pids+=("$backend_pid")
    wait_count "$1" 'listening on ' 1 5 || { echo "fleet: the backend did not start:" >&2; cat "$1" >&2; exit 1; }
}
stop_backend() {
    kill -TERM "$backend_pid" 2>/dev/null
    wait "$backend_pid" 2>/dev/null
}

# write_ini <i> <host> <spread> [webadmin]
write_ini() {
    cat <<INI
[server]
host = $2
port = 5000
user = board-$1
password = pass-$1
reconnect_spread = $3
[device]
description = fleet board $1
network = fleet
ip = 10.80.0.$((${1} == 0 ? 251 : ${1}))
mtu = 1400
[keepalive]
idle = 10
interval = 10
count = 10
[log]
level = DEBUG
syslog = false
INI
    if [ -n "${4:-}" ]; then
        printf '[webadmin]\nenable = true\nhost = 127.0.0.1\nport = 8000\nlog_level = INFO\nlog_buf_limit = 65536\n'
    else
        printf '[webadmin]\nenable = false\n'
    fi
}

rows=()
for spread in $spreads; do
    run=$work/s$spread
    mkdir -p "$run"
    start_backend "$run/backend1.log" "$work/users"
    client_pids=()
    for ((i = 1; i <= boards; i++)); do
        write_ini "$i" 172.29.0.1 "$spread" >"$run/$i.ini"
        ip netns exec "$tag-$i" "$client" -c "$run/$i.ini" >"$run/$i.out" 2>&1 </dev/null &
        client_pids+=("$!")
        pids+=("$!")
    done
    wait_count "$run/backend1.log" 'login ok ' "$boards" 90 || echo "fleet: only $(count_lines "$run/backend1.log" 'login ok ') of $boards boards logged in" >&2
    sleep 3 # every connection proves itself (2 s without an error frame)

    # The backend restarted.
    restart=$(ms)
    stop_backend
    start_backend "$run/backend2.log" "$work/users"
    wait_count "$run/backend2.log" 'login ok ' "$boards" 60
    all_in=$(stamps 'login ok ' "$run/backend2.log" | sort -n | sed -n "${boards}p")
    stamps 'Connecting to ' "$run"/[0-9]*.out | awk -v t="$restart" '$1 >= t' >"$run/attempts"
    read -r attempts peak windows <<<"$(awk -v t="$restart" '{ w = int(($1 - t) / 100); n[w]++; all++ }
        END { m = 0; for (w in n) { if (n[w] > m) m = n[w]; k++ } print all + 0, m + 0, k + 0 }' "$run/attempts")"
    share=$(awk -v m="$peak" -v a="$attempts" 'BEGIN { printf "%.1f", a ? 100 * m / a : 0 }')
    back=$(awk -v a="$all_in" -v t="$restart" 'BEGIN { if (a == "") print "n/a"; else printf "%.2f", (a - t) / 1000 }')

    # Every login refused; meanwhile board 0 looks its server up from a
    # nameserver that never answers.
    stop_backend
    refuse_from=$(ms)
    refuse_end=$(($(date +%s%N) / 1000000 + refuse_secs * 1000))
    start_backend "$run/backend3.log" "$work/users-refusing"
    silent_nameserver "$tag-0" /dev/null
    pids+=("$silent_pid")
    write_ini 0 backend.fleet "$spread" admin >"$run/0.ini"
    ip netns exec "$tag-0" "$client" -c "$run/0.ini" >"$run/0.out" 2>&1 </dev/null &
    board0=$!
    pids+=("$board0")
    wait_count "$run/0.out" 'Connecting to backend\.fleet' 1 10
    sleep 0.2
    : >"$run/status-ms"
    for ((k = 0; k < 20; k++)); do
        ip netns exec "$tag-0" curl -s -m 10 -o /dev/null -w '%{time_total}\n' http://127.0.0.1:8000/status |
            awk '{ printf "%.1f\n", $1 * 1000 }' >>"$run/status-ms"
        sleep 0.2
    done
    read -r status_median status_max <<<"$(sort -n "$run/status-ms" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[NR] }')"
    kill -TERM "$board0" "$silent_pid" 2>/dev/null

    # The lookup's part of the refused time (a client that blocks on it
    # takes longer) is not added to it.
    left=$((refuse_end - $(date +%s%N) / 1000000))
    [ "$left" -le 0 ] || sleep "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"
    refuse_to=$(ms)
    : >"$run/per-board"
    for ((i = 1; i <= boards; i++)); do
        stamps 'Connecting to ' "$run/$i.out" | awk -v a="$refuse_from" -v b="$refuse_to" '$1 >= a && $1 < b' | wc -l >>"$run/per-board"
    done
    read -r refused_mean refused_max <<<"$(awk '{ s += $1; if ($1 > m) m = $1 } END { printf "%.1f %d\n", s / NR, m }' "$run/per-board")"
    refusals=$(count_lines "$run/backend3.log" 'login refused')

    for pid in "${client_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null; done
    stop_backend
    rows+=("| $spread | $boards | $attempts | $share % ($peak in $windows windows) | $back s | $refused_mean / $refused_max | $refusals | $status_median / $status_max ms |")
done

echo
echo "Fleet of $boards boards of $client, every login refused for $refuse_secs s; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| spread % | boards | attempts after the restart | most in one 100 ms window | all logged in again after | attempts per board while refused (mean / most) | refusals at the backend | /status during a silent lookup (median / most) |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
for r in "${rows[@]}"; do echo "$r"; done
