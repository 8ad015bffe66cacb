#!/usr/bin/env bash
# The tunnel tests' ops group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): the admin server's
# /status against the traffic sent and the kernel's own counters, /health as
# the backend goes and comes back, SIGHUP and SIGUSR1 while connected, waiting
# and connecting, packets sent while the connect hangs: dropped, not counted,
# and the login still the first frame once it is made.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

health() { ip netns exec "$board" curl -s -m 5 -w ' %{http_code}' "$admin/health"; }
health_is() { [ "$(health)" = "$1" ]; }
# health_becomes <"body code"> <seconds>
health_becomes() {
    wait_until "$2" health_is "$1" && return 0
    echo "/health: $(health), expected $1"
    return 1
}
kernel() { ip netns exec "$board" cat "/sys/class/net/tun0/statistics/$1"; }
# traffic <file>: the counters of that /status as numbers for holds_json
# (tx_packets=... tx_bytes=... rx_packets=... rx_bytes=...).
traffic() {
    python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(" ".join("%s_%s=%d" % (d, k, s[d][k]) for d in ("tx", "rx") for k in ("packets", "bytes")))' "$1"
}
logged_in_since() { [ "$(logins)" -gt "$1" ]; }
# logs_in_within <ms> <logins before>: a new login within that time.
logs_in_within() {
    local t0=$(date +%s%N) took
    wait_until 5 logged_in_since "$2" || { echo "no new login within 5 s"; return 1; }
    took=$((($(date +%s%N) - t0) / 1000000))
    echo "new login $took ms after the signal"
    [ "$took" -le "$1" ]
}
# connections: the backend's count of its connections, from "list".
connections() {
    local before
    before=$(count_lines "$tn_work/backend.log" '\] [0-9]+ connections, ')
    echo list >"$tn_work/control"
    wait_count "$tn_work/backend.log" '\] [0-9]+ connections, ' $((before + 1)) 3
    grep -E '\] [0-9]+ connections, ' "$tn_work/backend.log" | tail -n 1 | sed -E 's/.*\] ([0-9]+) connections.*/\1/'
}
# usr1_line <state>: SIGUSR1, then its line, into $tn_work/usr1.
usr1_line() {
    local before
    before=$(count_lines "$out" '\]: Status: ')
    kill -USR1 "$a_pid"
    wait_count "$out" '\]: Status: ' $((before + 1)) 3
    grep -E '\]: Status: ' "$out" | tail -n 1 >"$tn_work/usr1"
    grep -qE "^\[INFO  [^]]+\]: Status: $1 for [0-9]+ s, reconnect count [0-9]+, tx [0-9]+ packets [0-9]+ bytes, rx [0-9]+ packets [0-9]+ bytes, uptime [0-9]+ s\$" "$tn_work/usr1" ||
        { echo "SIGUSR1 line: $(cat "$tn_work/usr1")"; return 1; }
}
read_five() { [ "$(kernel tx_packets)" -ge $((handed + 5)) ]; }
# status_holds <file> <python expression>: /status, into the file, holds it.
status_holds() { status "$1" && holds_json "$1" "$2" >/dev/null; }

tn_group_start ops
make_boards 1
# Only the test's own packets cross the tunnel: without IPv6 the board's
# stack sends no router solicitations into it.
no_ipv6 "$board" || exit 1
started=$(date +%s)
one_client "$board" "$webadmin_on"
out=$tn_work/a.out
has_line "$tn_work/backend.log" 'login ok user=board-1 ' || { cat "$out" "$tn_work/a.err"; exit 1; }


version=$("${tn_client_cmd[@]}" --version)
check "the board pings the server's .254" pings "$board" "$tn_network.254"
status "$tn_work/s0" || fail "/status"
check "/status while logged in: version, state, server, device, no error, no attempt pending" holds_json "$tn_work/s0" \
    's["version"] == "'"${version#quib_client }"'" and s["state"] == "connected" and s["reconnect_count"] == 0
         and s["next_attempt_in"] is None and s["last_error"] is None
         and s["server"] == {"host": "172.30.1.1", "address": "172.30.1.1", "port": 5000}
         and s["tun"] == {"name": "tun0", "local": "10.77.0.7", "peer": "10.77.0.254", "mtu": 1400}
         and n["started"] <= s["since"] <= n["now"] and 0 <= s["uptime"] <= n["now"] - n["started"]' \
    started="$started" now="$(date +%s)"
check "/health while logged in is 200 ok" health_becomes "ok 200" 1

# Ten pings of 100 bytes of data: 128-byte IP packets each way, nothing
# else, as the backend sends no echo requests here.
status "$tn_work/before"
ip netns exec "$board" timeout 15 ping -n -c 10 -s 100 -i 0.1 -W 2 "$tn_network.254" >"$tn_work/ping" 2>&1
check "ten pings of 128-byte packets are answered" grep -q '10 packets transmitted, 10 received' "$tn_work/ping"
status "$tn_work/after"
b=$(traffic "$tn_work/before")
check "the ping is counted exactly: 10 packets of 128 bytes each way" holds_json "$tn_work/after" \
    's["tx"] == {"packets": n["tx_packets"] + 10, "bytes": n["tx_bytes"] + 1280}
         and s["rx"] == {"packets": n["rx_packets"] + 10, "bytes": n["rx_bytes"] + 1280}' $b
# A bulk transfer, counted as the kernel counts the device: what it
# delivered to the client (its tx) and what the client wrote (its rx).
transfer "$board" "$tn_server_ns" "$tn_network.254" 7001 || fail "the transfer failed"
status "$tn_work/bulk"
check "after 8 MiB, the counters are the kernel's own for tun0" holds_json "$tn_work/bulk" \
    's["tx"] == {"packets": n["ktx_packets"], "bytes": n["ktx_bytes"]}
         and s["rx"] == {"packets": n["krx_packets"], "bytes": n["krx_bytes"]} and s["tx"]["bytes"] > 8 << 20' \
    ktx_packets="$(kernel tx_packets)" ktx_bytes="$(kernel tx_bytes)" krx_packets="$(kernel rx_packets)" krx_bytes="$(kernel rx_bytes)"
# The log buffer and a stream open now.
ip netns exec "$board" curl -s -N "$admin/logs" >/dev/null &
tn_pids+=("$!")
wait_until 3 status_holds "$tn_work/streams" 's["admin"]["log_streams"] == 1'
check "/status counts the open /logs stream and the buffered log" holds_json "$tn_work/streams" \
    's["admin"]["log_streams"] == 1 and s["log"]["limit"] == 1048576 and 0 < s["log"]["bytes"] <= s["log"]["limit"]
         and s["log"]["lines"] >= n["lines"]' lines="$(count_lines "$out" '^\[')"

check "SIGUSR1 while connected logs one status line" usr1_line connected
status "$tn_work/s1"
fetched=$(date +%s)
# When the line was logged, by its own stamp: the figures are compared at
# that moment, however long the emulated client took to answer since.
logged=$(date -d "$(sed -nE 's/^\[[A-Z ]{5} ([0-9]{4})\.([0-9]{2})\.([0-9]{2}) ([0-9:]{8})\..*/\1-\2-\3 \4/p' "$tn_work/usr1")" +%s)
counters=$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))
print("tx %d packets %d bytes, rx %d packets %d bytes" % (s["tx"]["packets"], s["tx"]["bytes"], s["rx"]["packets"], s["rx"]["bytes"]))' "$tn_work/s1")
check "its counters are those of /status ($counters)" grep -qF "reconnect count 0, $counters, uptime " "$tn_work/usr1"
check "its time in the state agrees with the since of /status" holds_json "$tn_work/s1" \
    'abs(n["logged"] - n["for"] - s["since"]) <= 1 and n["up"] <= s["uptime"] <= n["up"] + n["fetched"] - n["logged"] + 1' \
    for="$(sed -nE 's/.*connected for ([0-9]+) s.*/\1/p' "$tn_work/usr1")" logged="$logged" fetched="$fetched" \
    up="$(sed -nE 's/.*uptime ([0-9]+) s$/\1/p' "$tn_work/usr1")"
check "SIGUSR1 kept the client running" kill -0 "$a_pid"

# SIGHUP while connected: a fresh connection, at once, and only one.
before=$(logins)
kill -HUP "$a_pid"
check "SIGHUP while connected gives a new login within a second" logs_in_within 1000 "$before"
check "SIGHUP is logged at INFO" has_line "$out" '^\[INFO  [^]]+\]: Reconnect requested$'
check_cmp "and drops the connection without scheduling a delay" "$(count_lines "$out" 'Reconnect #')" -eq 1
check_eq "the backend holds one connection from the board" "$(connections)" 1
check "the client is still running" kill -0 "$a_pid"
check "traffic flows on the new connection" pings "$board" "$tn_network.254"

# An error frame, which ends the connection: /status tells it, escaped.
echo 'error 10.77.0.7 say "hi" \ to C:\tmp' >"$tn_work/control"
wait_line "$out" 'Remote error: say' 5 || fail "the error frame did not arrive"
status "$tn_work/s2"
check "/status after an error frame: waiting 2 s, the text as sent" holds_json "$tn_work/s2" \
    's["last_error"] == "Remote error: say \"hi\" \\ to C:\\tmp" and s["state"] == "waiting"
         and 1 <= s["next_attempt_in"] <= 2 and s["reconnect_count"] == 1'
# SIGHUP while waiting for the next attempt: made at once, not in 2 s,
# and the attempt that was pending is not made besides.
before=$(logins)
kill -HUP "$a_pid"
check "SIGHUP while waiting gives a new login within a second" logs_in_within 1000 "$before"
sleep 2.5
check_cmp "the attempt that was pending is not made: one login, one connection at the backend" \
    "$(logins)" -eq $((before + 1)) "$(connections)" = 1

# The backend goes: /health turns 503, /status says waiting.
stop_process "$tn_backend_pid"
check "/health is 503 down once the backend is gone" health_becomes "down 503" 3
status "$tn_work/s3"
check "/status with the backend gone: waiting, an error, a count, the next attempt in 0 to 2 s" holds_json "$tn_work/s3" \
    's["state"] in ("waiting", "connecting") and s["last_error"] and s["reconnect_count"] >= 1
         and (s["state"] != "waiting" or 0 <= s["next_attempt_in"] <= 2)'
check "the client counts its attempts up to the fourth, which waits 5 s" wait_line "$out" '\]: Reconnect #3 in 5 sec!$' 12
check "SIGUSR1 while waiting logs the state and the count" usr1_line 'waiting'
check "the count in it is 4" grep -q 'reconnect count 4,' "$tn_work/usr1"
status "$tn_work/s4"
check "/status while waiting: count 4, next attempt within 5 s" holds_json "$tn_work/s4" \
    's["state"] == "waiting" and s["reconnect_count"] == 4 and 0 <= s["next_attempt_in"] <= 5'
# SIGHUP now: the count starts again, the attempt is made at once (and
# refused), and the next one waits 2 s, not 5.
kill -HUP "$a_pid"
check "SIGHUP while waiting: the attempt is made at once and the count starts again" wait_line "$out" '\]: Reconnect #0 in 2 sec!$' 2
check "in that order" bash -c "grep -A3 'Reconnect requested' '$out' | tail -n 4 | tr '\n' '|' |
        grep -qE 'Reconnect requested\|.*Connecting to 172\.30\.1\.1:5000!\|.*backend_error: Connection refused\|.*Reconnect #0 in 2 sec!\|'"
mv "$tn_work/backend.log" "$tn_work/backend-first.log"
# At debug level the backend logs every frame that comes before a login.
tn_start_backend backend --echo-interval 0 --log-level debug || fail "the backend did not start again"
check "/health is 200 ok again once the backend is back" health_becomes "ok 200" 8
status "$tn_work/s5"
# The count starts again once the connection has proved itself, 2 s
# after it was made at the latest.
for ((i = 0; i < 30; i++)); do
    status "$tn_work/s5" && holds_json "$tn_work/s5" 's["reconnect_count"] == 0' >/dev/null && break
    sleep 0.1
done
check "/status: connected, the count back at 0 once proved, since the new connection" holds_json "$tn_work/s5" \
    's["state"] == "connected" and s["reconnect_count"] == 0 and s["next_attempt_in"] is None
         and n["now"] - 8 <= s["since"] <= n["now"]' now="$(date +%s)"

# Connecting: the backend's answers are blackholed, so the connect that
# SIGHUP starts hangs.
ip -n "$tn_server_ns" route add blackhole 172.30.1.2/32
kill -HUP "$a_pid"
wait_until 2 status_holds "$tn_work/s6" 's["state"] == "connecting"'
check "/status while the connect hangs: connecting, no attempt pending" holds_json "$tn_work/s6" \
    's["state"] == "connecting" and s["next_attempt_in"] is None and s["reconnect_count"] == 0'
check "/health while connecting is 503 down" health_becomes "down 503" 1
check "SIGUSR1 while connecting logs the state" usr1_line connecting
attempts=$(count_lines "$out" 'Connecting to 172')
kill -HUP "$a_pid"
wait_count "$out" 'Connecting to 172' $((attempts + 1)) 1
check_cmp "SIGHUP while connecting starts one new attempt at once" "$(count_lines "$out" 'Connecting to 172')" -eq $((attempts + 1))
# Pings while that connect hangs: the client reads them (the device
# counts what it hands over) with no connection to send them on. They
# are dropped, not counted, and not sent ahead of the login once the
# connect completes. They end before it does, so that whatever crosses
# the tunnel later is not theirs.
status "$tn_work/s7"
handed=$(kernel tx_packets)
ip netns exec "$board" timeout 15 ping -n -c 5 -i 0.2 -W 1 "$tn_network.254" >/dev/null 2>&1
wait_until 10 read_five
check_cmp "the client read the five pings sent while it connects" "$(kernel tx_packets)" -ge $((handed + 5))
status "$tn_work/s8"
check "/status counts none of them as sent, and it was still connecting" holds_json "$tn_work/s8" \
    's["state"] == "connecting" and s["tx"] == {"packets": n["tx_packets"], "bytes": n["tx_bytes"]}' $(traffic "$tn_work/s7")
before=$(logins)
ip -n "$tn_server_ns" route del blackhole 172.30.1.2/32
check "once the answers get through, the pending connect logs in" logs_in_within 10000 "$before"
sleep 1
check_cmp "and that is the only connection: one login, one connection at the backend" \
    "$(logins)" -eq $((before + 1)) "$(connections)" = 1
check "the login was the connection's first frame: the backend dropped none before it" \
    bash -c "grep -q '\] connection from 172\.30\.1\.2:' '$tn_work/backend.log' && ! grep 'before login dropped' '$tn_work/backend.log'"
status "$tn_work/s9"
check "/status counts none of the pings after the login either" holds_json "$tn_work/s9" \
    's["state"] == "connected" and s["tx"] == {"packets": n["tx_packets"], "bytes": n["tx_bytes"]}' $(traffic "$tn_work/s7")
check "/health is 200 ok" health_becomes "ok 200" 2

stopped_cleanly a "$a_pid"
backend_stopped_cleanly
check "the first backend ran without a sanitizer report" sanitizer_clean "$tn_work/backend-first.log"

tn_group_end
