#!/usr/bin/env bash
# The tunnel tests' link group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): error frame and
# reconnect, the reconnect schedule while the backend is down and the fresh
# count once it is back, a server name that does not resolve, a backend that
# closes the connection after the login: the reason in the ERROR line and in
# /status.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# schedule <log>: one "count:delay:gap" line per "Reconnect #N in D sec!"
# line, gap being the milliseconds until the next "Connecting to" line.
schedule() {
    sed -nE 's/^\[[A-Z ]{5} [0-9.]{10} ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\]: (Reconnect #[0-9]+ in [0-9]+ sec!|Connecting to .*)$/\1 \2 \3 \4 \5/p' "$1" |
        awk '{ ms = (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }
             $5 == "Reconnect" { count = substr($6, 2); delay = $8; at = ms; open = 1; next }
             $5 == "Connecting" && open { gap = ms - at; if (gap < 0) gap += 86400000
                                         print count ":" delay ":" gap; open = 0 }'
}
# schedule_is <log> <count:delay...>: the reconnect lines give these counts
# and delays in this order, and every attempt follows its line after that
# delay (0.2 s early to 0.8 s late).
schedule_is() {
    local log=$1
    shift
    local got want=$* line count delay gap seen=()
    got=$(schedule "$log")
    while IFS=: read -r count delay gap; do
        seen+=("$count:$delay")
        if [ "$gap" -lt $((delay * 1000 - 200)) ] || [ "$gap" -gt $((delay * 1000 + 800)) ]; then
            echo "attempt after 'Reconnect #$count in $delay sec!' came after $gap ms"
            return 1
        fi
    done <<<"$got"
    [ "${seen[*]}" = "$want" ] || { echo "reconnect lines: ${seen[*]}, expected: $want"; return 1; }
}

tn_group_start link
make_boards 2
backend_up

# A server name that does not resolve, meanwhile on board 2.
tn_no_nameserver "${tn_board[2]}"
tn_write_ini "$tn_work/c.ini" no-such-host.invalid board-2 "pass two" "$tn_network.8"
tn_start_client c "${tn_board[2]}" "$tn_work/c.ini"
c_pid=$tn_client_pid

tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
sed -i "$webadmin_on" "$tn_work/a.ini"
tn_start_client a "$board" "$tn_work/a.ini"
a_pid=$tn_client_pid
check "the client connects" wait_line "$tn_work/a.out" '\]: Connected!$' 10
# The backend sends an error frame only to a client that has logged in.
check "and logs in" wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
# Only a connection that has proved itself starts the count again; one
# refused before is a failed attempt (see the refused group).
check "the connection proves itself" wait_line "$tn_work/a.out" '\]: Backend link proved$' 5

echo "error $tn_network.7 maintenance at noon" >"$tn_work/control"
check "an error frame is logged as a remote error" \
    wait_line "$tn_work/a.out" '^\[ERROR [^]]+\]: Remote error: maintenance at noon$' 5
check "the remote error is followed by the next attempt in 2 s" \
    bash -c "grep -A1 'Remote error: ' '$tn_work/a.out' | tail -n 1 | grep -q ']: Reconnect #0 in 2 sec!\$'"
check "a new connection follows the error" wait_line "$tn_work/backend.log" \
    "login ok user=board-1 ip=$tn_network\.7 .*" 5
wait_count "$tn_work/backend.log" 'login ok user=board-1 ' 2 5
check_cmp "the backend saw the second login" "$(count_lines "$tn_work/backend.log" 'login ok user=board-1 ')" -eq 2
wait_count "$tn_work/a.out" '\]: Backend link proved$' 2 5

# Backend down: the count starts at 0 again (the connection had been
# established) and climbs with every refused attempt; the fourth waits 5 s.
stop_process "$tn_backend_pid"
check "the client schedules attempts 0 to 3 while the backend is down" \
    wait_line "$tn_work/a.out" '\]: Reconnect #3 in 5 sec!$' 12
mv "$tn_work/backend.log" "$tn_work/backend-first.log"
tn_start_backend backend --echo-interval 0 || fail "the backend did not start again"
check "the client reconnects once the backend is back" wait_line "$tn_work/backend.log" \
    "login ok user=board-1 ip=$tn_network\.7 " 8
# The count restarted once that connection proved itself: the next drop
# waits 2 s again.
wait_count "$tn_work/a.out" '\]: Backend link proved$' 3 5
echo "error $tn_network.7 last one" >"$tn_work/control"
wait_line "$tn_work/a.out" 'Remote error: last one$' 5 || fail "the second error frame did not arrive"
wait_count "$tn_work/a.out" '\]: Connected!$' 4 4
# Start, error frame, backend down (0..3), back and error frame again.
check "every attempt follows the schedule, and the count restarts on a connection" \
    schedule_is "$tn_work/a.out" 0:2 0:2 0:2 1:2 2:2 3:5 0:2
check_cmp "the refused attempts are logged as errors" \
    "$(count_lines "$tn_work/a.out" '^\[ERROR [^]]+\]: backend_error: ')" -ge 4

check "an unresolvable server name is logged" wait_line "$tn_work/c.out" \
    '^\[ERROR [^]]+\]: Client gethostbyname \(no-such-host\.invalid\) error: .+$' 10
check "the failed lookup is followed by the next attempt" wait_line "$tn_work/c.out" \
    '\]: Reconnect #1 in 2 sec!$' 5
check "the lookup error line comes right before it" bash -c \
    "grep -A1 'Client gethostbyname' '$tn_work/c.out' | head -n 2 | tail -n 1 | grep -q 'Reconnect #1 in 2 sec!'"

# The backend ends the connection with a FIN: the client names the end of
# stream as the reason. First the backend's own stop, then a listener on
# its port that reads the first frame, shuts its side and drains until
# the client closes (no unread data, so never a reset). It ends every new
# connection alike, so /status keeps that reason whenever it is read.
closed='^\[ERROR [^]]+\]: backend_error: Connection closed by the backend$'
errors=$(count_lines "$tn_work/a.out" '\]: backend_error: ')
backend_stopped_cleanly
wait_count "$tn_work/a.out" '\]: backend_error: ' $((errors + 1)) 5
grep -E '\]: backend_error: ' "$tn_work/a.out" | sed -n "$((errors + 1))p" >"$tn_work/stop-error"
check "the backend's stop is logged as a connection it closed" grep -qE "$closed" "$tn_work/stop-error"
ip netns exec "$tn_server_ns" timeout 60 python3 -c '
import socket, struct, sys
def take(c, n):
    b = b""
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            raise EOFError("end of stream after %d of %d bytes" % (len(b), n))
        b += part
    return b
s = socket.create_server(("0.0.0.0", int(sys.argv[1])))
s.settimeout(30)
print("ready", flush=True)
while True:
    c, peer = s.accept()
    c.settimeout(10)
    length, kind = struct.unpack(">IB", take(c, 5))
    take(c, length - 1)
    print("first frame of kind %d, closing" % kind, flush=True)
    c.shutdown(socket.SHUT_WR)
    while c.recv(4096):
        pass
    c.close()' "$tn_port" >"$tn_work/closer.out" 2>&1 </dev/null &
closer=$!
tn_pids+=("$closer")
wait_line "$tn_work/closer.out" '^ready$' 5 || fail "the closing listener did not start: $(cat "$tn_work/closer.out")"
check "the closing listener gets the login as the first frame" \
    wait_line "$tn_work/closer.out" '^first frame of kind 1, closing$' 10
check "the close after the login is logged as a connection the backend closed" \
    wait_count "$tn_work/a.out" "$closed" 2 10
status "$tn_work/closed" || fail "/status"
check "/status gives that reason as the last error" holds_json "$tn_work/closed" \
    's["last_error"] == "backend_error: Connection closed by the backend"'
kill "$closer" 2>/dev/null
wait "$closer" 2>/dev/null

stopped_cleanly a "$a_pid"
stopped_cleanly c "$c_pid"
check "the first backend ran without a sanitizer report" sanitizer_clean "$tn_work/backend-first.log"

tn_group_end
