#!/usr/bin/env bash
# The tunnel tests' lookup group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): server names looked up on
# the loop, from the board's own resolv.conf and hosts: a silent nameserver
# leaves /status answering at once and the lookup ends at its time-out, a name
# that comes into the hosts file later is connected on the next attempt, and
# of a name's two addresses the silent first is given up at the connect time-
# out for the second.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# ms_now: milliseconds since midnight, on the clock of the log stamps.
ms_now() { date +%H:%M:%S.%N | awk -F '[:.]' '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + int(substr($4, 1, 3)) }'; }

# ip netns exec mounts a namespace's own hosts file over /etc/hosts, which
# must exist for that (a bare root filesystem may have none).
[ -e /etc/hosts ] || skip "no /etc/hosts on this machine, over which ip netns exec could mount a board's own"
tn_group_start lookup
make_boards 2
backend_up

# Board 1: its resolv.conf names a nameserver that reads every question
# and never answers; the hosts file lacks the name.
silent_nameserver "$board" "$tn_work/silent.out"
silent=$silent_pid
tn_pids+=("$silent")
wait_line "$tn_work/silent.out" '^ready$' 5 || fail "the silent nameserver did not start"
tn_write_ini "$tn_work/a.ini" backend.test board-1 "pass one" "$tn_network.7"
sed -i "$webadmin_on" "$tn_work/a.ini"
tn_start_client a "$board" "$tn_work/a.ini"
a_pid=$tn_client_pid
wait_line "$tn_work/a.out" '\]: Connecting to backend\.test:5000!$' 10 || fail "no attempt"
check "the lookup asks the nameserver of the board's resolv.conf" wait_line "$tn_work/silent.out" '^question ' 3
worst=0
for ((i = 0; i < 10; i++)); do
    took=$(ip netns exec "$board" curl -s -m 2 -o "$tn_work/s.json" -w '%{time_total}' "$admin/status" |
        awk '{ printf "%d", $1 * 1000 }')
    [ "${took:-9999}" -gt "$worst" ] && worst=${took:-9999}
    holds_json "$tn_work/s.json" 's["state"] == "connecting" and s["next_attempt_in"] is None' >/dev/null ||
        { worst=9999; break; }
    sleep 0.2
done
check_cmp "/status answers within 100 ms while the lookup waits, every time of ten, connecting" "$worst" -lt 100
check "the lookup fails at its own time-out" wait_line "$tn_work/a.out" \
    '^\[ERROR [^]]+\]: Client gethostbyname \(backend\.test\) error: Timed out after 5 s$' 8
took=$(($(log_ms "$tn_work/a.out" 'Client gethostbyname \(backend') - $(log_ms "$tn_work/a.out" 'Connecting to backend')))
check "5 s after the attempt began" between 4900 "$took" 5800
check "and the next attempt follows on the schedule" bash -c \
    "grep -A1 'Client gethostbyname' '$tn_work/a.out' | head -n 2 | tail -n 1 | grep -q 'Reconnect #1 in 2 sec!'"

# The name comes into the hosts file while the client waits: the next
# attempt finds it, read again, and connects.
kill "$silent" 2>/dev/null
echo "nameserver 127.0.0.1" >"/etc/netns/$board/resolv.conf"
wait_line "$tn_work/a.out" '\]: Reconnect #1 in 2 sec!$' 5
at=$(ms_now)
echo "172.30.1.1 backend.test" >>"/etc/netns/$board/hosts"
check "a name that resolves later logs in on the next attempt" \
    wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 5
connected=$(log_ms "$tn_work/a.out" '\]: Connected!$')
check "within that one step (2 s and a little) of the change" between 0 "$((connected - at))" 2800
status "$tn_work/found" || fail "/status"
check "/status names the server and the address in use" holds_json "$tn_work/found" \
    's["server"] == {"host": "backend.test", "address": "172.30.1.1", "port": 5000}'

# Board 2: the name has two addresses, the first silent (on the board's own
# link, where nobody answers the ARP questions for it); the connect time-out
# is 2 s.
mkdir -p "/etc/netns/${tn_board[2]}"
echo "nameserver 127.0.0.1" >"/etc/netns/${tn_board[2]}/resolv.conf"
printf '172.30.2.9 backend.test\n172.30.2.1 backend.test\n' >"/etc/netns/${tn_board[2]}/hosts"
tn_write_ini "$tn_work/b.ini" backend.test board-2 "pass two" "$tn_network.8"
sed -i -e 's/^idle = .*/idle = 2/' -e 's/^interval = .*/interval = 0/' -e 's/^count = .*/count = 0/' "$tn_work/b.ini"
tn_start_client b "${tn_board[2]}" "$tn_work/b.ini"
b_pid=$tn_client_pid
check "of two addresses, the first silent, the second is reached" \
    wait_line "$tn_work/backend.log" "login ok user=board-2 ip=$tn_network\.8 " 12
check "the first was tried first" has_line "$tn_work/b.out" '\]: Trying 172\.30\.2\.9, address 1 of 2 of backend\.test$'
check "and given up at the connect time-out" has_line "$tn_work/b.out" \
    '^\[ERROR [^]]+\]: Connecting to backend\.test:5000 timed out after 2 s$'
began=$(log_ms "$tn_work/b.out" 'Connecting to backend\.test:5000!$')
connected=$(log_ms "$tn_work/b.out" '\]: Connected!$')
check "the second is connected within the time-out and a little of the attempt's start" \
    between 1800 "$((connected - began))" 3000
check_cmp "without waiting for a scheduled attempt" "$(count_lines "$tn_work/b.out" 'Reconnect #')" -eq 1
# Once proved, that address comes first: a new round (SIGHUP) reaches it
# at once instead of waiting on the silent one again.
wait_line "$tn_work/b.out" '\]: Backend link proved$' 5 || fail "board 2's connection did not prove itself"
kill -HUP "$b_pid"
check "after a drop, the address that proved itself is tried first" \
    wait_count "$tn_work/backend.log" "login ok user=board-2 " 2 3
check_cmp "and the silent one is not waited on again" "$(count_lines "$tn_work/b.out" 'timed out after')" -eq 1

stopped_cleanly a "$a_pid"
stopped_cleanly b "$b_pid"
backend_stopped_cleanly

tn_group_end
