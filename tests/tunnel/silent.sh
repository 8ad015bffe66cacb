#!/usr/bin/env bash
# The tunnel tests' silent group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): the backend's host goes
# silent (blackhole route, no RST, no ICMP) while traffic flows, and a connect
# to it: both end after the keepalive figure and the next attempt is
# scheduled.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# counter <file> <section> <name>: one of the board's protocol counters.
counter() { ip netns exec "$board" awk -v section="$2:" -v want="$3" '
        $1 == section && !seen { for (i = 2; i <= NF; i++) name[i] = $i; seen = 1; next }
        $1 == section { for (i = 2; i <= NF; i++) if (name[i] == want) print $i }' "$1"; }
snmp() { counter /proc/net/snmp Icmp "$1"; }
timeout_aborts() { counter /proc/net/netstat TcpExt TCPAbortOnTimeout; }
# tun_rx: the packets the client has written into the board's device.
tun_rx() { ip netns exec "$board" cat /sys/class/net/tun0/statistics/rx_packets; }
# replies_since <count before> <n>: n more have been written since.
replies_since() { [ "$(tun_rx)" -ge $(($1 + $2)) ]; }

tn_group_start silent
make_boards 1
# idle + interval * count = 2 + 1 * 2 = 4 s, for the user time-out and
# for a connect attempt.
one_client "$board" 's/^idle = .*/idle = 2/' 's/^interval = .*/interval = 1/' 's/^count = .*/count = 2/'
check "TCP_USER_TIMEOUT is set to idle + interval * count in ms, at DEBUG" \
    has_line "$tn_work/a.out" "^\[DEBUG [^]]+\]: set socket fd '[0-9]+' IPPROTO_TCP TCP_USER_TIMEOUT 4000$"
check "the board pings the server's .254" pings "$board" "$tn_network.254"

# Five pings a second keep data in flight, so TCP keepalive never probes;
# the blackhole comes once a few have come back.
replies_before=$(tun_rx)
ip netns exec "$board" ping -n -i 0.2 -w 60 "$tn_network.254" >/dev/null 2>&1 &
tn_pids+=("$!")
wait_until 5 replies_since "$replies_before" 3 || fail "the pings that keep data in flight are not answered"
unreach_before=$(snmp InDestUnreachs)
aborts_before=$(timeout_aborts)
ip -n "$tn_server_ns" route add blackhole 172.30.1.2/32
start=$(date +%s%N)
wait_line "$tn_work/a.out" '^\[ERROR [^]]+\]: backend_error: Connection timed out$' 15
took=$((($(date +%s%N) - start) / 1000000))
echo "silent backend noticed after $took ms"
# The kernel checks the time-out when a retransmission is due, so it may
# notice up to one back-off step late.
check "a silent backend under traffic is dropped after about 4 s" between 3500 "$took" 8000
check "the drop is followed by the next attempt in 2 s" bash -c \
    "grep -A1 'backend_error: Connection timed out' '$tn_work/a.out' | head -n 2 | tail -n 1 | grep -q ']: Reconnect #0 in 2 sec!\$'"
check_cmp "no ICMP destination unreachable reached the board" "$(snmp InDestUnreachs)" -eq "$unreach_before"
# A reset would read "Connection reset by peer"; the kernel's own timer
# ended this one.
check_cmp "the board's kernel ended the connection on its time-out" "$(timeout_aborts)" -gt "$aborts_before"

# The next attempt meets the same silence: its SYN is never answered.
check "the connect attempt to the silent backend times out" wait_line "$tn_work/a.out" \
    '^\[ERROR [^]]+\]: Connecting to 172\.30\.1\.1:5000 timed out after 4 s$' 10
# The attempt that timed out is the last one begun before that line.
grep -E ']: Connecting to 172\.30\.1\.1:5000!$|timed out after 4 s$' "$tn_work/a.out" |
    grep -B1 -m1 'timed out after' >"$tn_work/attempt"
tried=$(log_ms "$tn_work/attempt" 'Connecting to')
gave_up=$(log_ms "$tn_work/attempt" 'timed out after')
check "it gave up 4 s after it began" between 3800 "$((gave_up - tried))" 5000
check "the time-out reads as a failed connect, then the next attempt is scheduled" bash -c \
    "grep -A2 'timed out after 4 s\$' '$tn_work/a.out' | head -n 3 | tr '\n' '|' |
         grep -qE '\]: backend_error: Connection timed out\|.*\]: Reconnect #1 in 2 sec!\|'"

ip -n "$tn_server_ns" route del blackhole 172.30.1.2/32
wait_count "$tn_work/backend.log" 'login ok user=board-1 ' 2 10
check_cmp "once the backend answers again, the client logs in again" \
    "$(count_lines "$tn_work/backend.log" 'login ok user=board-1 ')" -ge 2
check "traffic flows again" pings "$board" "$tn_network.254"
stopped_cleanly a "$a_pid"
backend_stopped_cleanly

tn_group_end
