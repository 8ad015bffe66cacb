#!/usr/bin/env bash
# Long runs of quib_client against quib_backend, on demand (not part of
# scripts/test.sh): the backend killed and started again many times, then a
# flood against a backend that does not read. Prints the client's resident
# memory, descriptors and reconnects; fails when they grow. Needs root; makes
# and removes its own namespaces.
#
#   scripts/soak.sh [--build-dir DIR]     (default build/release)
#   SOAK_RESTARTS=50 SOAK_FLOOD_SECONDS=60 change the lengths
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
[ "${1:-}" = --build-dir ] && build=$2
restarts=${SOAK_RESTARTS:-50}
flood_seconds=${SOAK_FLOOD_SECONDS:-60}
. "$root/tests/tunnel/lib.sh"
why=$(tn_check) || { echo "SKIP: $why"; exit 77; }
tn_init soak "$build" || exit 1

logins() { cat "$tn_work"/backend*.log 2>/dev/null | grep -c 'login ok user=board-1 '; }

printf '# soak\nboard-1 pass one\n' >"$tn_work/users"
tn_make_server && tn_make_board 1 || exit 1
board=${tn_board[1]}
tn_start_backend backend0 --echo-interval 0 || { echo "FAIL: the backend did not start"; exit 1; }
tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
tn_start_client a "$board" "$tn_work/a.ini"
client=$tn_client_pid
wait_line "$tn_work/backend0.log" 'login ok user=board-1 ' 10 || { echo "FAIL: the client did not log in"; exit 1; }
rss_start=$(rss_kib "$client")
fds_start=$(fd_count "$client")

# Kill and restart: each time the client must log in again.
for ((n = 1; n <= restarts; n++)); do
    kill -KILL "$tn_backend_pid"
    wait "$tn_backend_pid" 2>/dev/null
    tn_start_backend "backend$n" --echo-interval 0 || { echo "FAIL: backend start $n"; exit 1; }
    wait_line "$tn_work/backend$n.log" 'login ok user=board-1 ' 20 || { echo "FAIL: no login after restart $n"; exit 1; }
done
rss_restarts=$(rss_kib "$client")
fds_restarts=$(fd_count "$client")
echo "restarts: $restarts, logins $(logins), RSS $rss_start -> $rss_restarts KiB, fds $fds_start -> $fds_restarts"

# A backend that does not read, and 1400-byte packets into the board's TUN.
echo "pause $tn_network.7" >"$tn_work/control"
sleep 0.5
ip netns exec "$board" timeout "$flood_seconds" socat -u -b 1372 /dev/zero "UDP-SENDTO:$tn_network.254:9" 2>/dev/null &
flood=$!
tn_pids+=("$flood")
peak=$rss_restarts
for ((i = 0; i < flood_seconds; i++)); do
    sleep 1
    rss=$(rss_kib "$client")
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
done
wait "$flood"
echo "resume $tn_network.7" >"$tn_work/control"
sleep 1
rss_end=$(rss_kib "$client")
fds_end=$(fd_count "$client")
echo "flood: $flood_seconds s against a backend that does not read, RSS peak $peak KiB, after $rss_end KiB, fds $fds_end"
echo "reconnects: $(grep -c 'Reconnect #' "$tn_work/a.out") scheduled, $(grep -c ']: Connected!$' "$tn_work/a.out") connected"

status=0
[ "$fds_restarts" -eq "$fds_start" ] || { echo "FAIL: descriptors grew over the restarts"; status=1; }
[ "$rss_restarts" -le $((rss_start + 1024)) ] || { echo "FAIL: RSS grew by more than 1 MiB over the restarts"; status=1; }
[ "$peak" -le $((rss_restarts + 4096)) ] || { echo "FAIL: RSS grew by more than 4 MiB under the flood"; status=1; }
[ "$(logins)" -eq $((restarts + 1)) ] || { echo "FAIL: $(logins) logins for $((restarts + 1)) backends"; status=1; }
tn_cleanup
if [ -x "$root/scripts/soak_admin.sh" ] || [ -f "$root/scripts/soak_admin.sh" ]; then
    bash "$root/scripts/soak_admin.sh" --build-dir "$build" || status=1
fi
[ "$status" -eq 0 ] && echo "soak passed"
exit "$status"
