#!/usr/bin/env bash
# The netifd protocol handler with the real quib_client and quib_backend, in
# network namespaces this script makes, under the stand-in of netifd
# (netifd_fake.sh) in busybox ash: setup brings the tunnel up on
# quib-<interface> with the addresses reported and applied, traffic both
# ways; an error frame from the backend takes it down and the reconnect up
# again; renew makes a new connection within a second; teardown stops the
# client with status 0 and the device goes; a refused login is never up; a
# settings error of the client and a device name held by another device
# each end in an error code and blocked restarts; a server name that does
# not resolve is tried again and the client never started.
#
#   proto_tunnel_test.sh <handler> <event script>
set -u
handler=$1
event=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$SOURCE_DIR/tests/tunnel/lib.sh"
# die and finish; fail, check_eq and the count are the tunnel's own.
source "$here/lib.sh"
source "$here/proto_lib.sh"

why=$(tn_check) || skip "$why"
command -v busybox >/dev/null || die "busybox not found (scripts/setup.sh installs it): the board's shell is its ash"
tn_init proto "${BUILD_DIR:?BUILD_DIR names the build directory}" || exit 1
# The settings file goes under a path without dots (tn_work has one).
pwork=$(mktemp -d /tmp/quib_netifd_XXXXXX)
trap 'proto_cleanup; tn_cleanup; rm -rf "$pwork"' EXIT

client=$tn_client
if [ -n "${QUIB_EMULATOR:-}" ]; then
    client=$pwork/client
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$QUIB_EMULATOR" "$tn_client" >"$client"
    chmod 755 "$client"
fi
proto_init "$handler" "$event" "$pwork/t" "$client"
# The host's iproute2 applies what the handler reports.
export NETIFD_IP=$(command -v ip)

tn_make_server && tn_make_board 1 || exit 1
board=${tn_board[1]}
proto_ns=$board
password="it's; #1 \"q\" \$HOME"
printf 'board-1 %s\n' "$password" >"$tn_work/users"
tn_start_backend backend --echo-interval 0 || { cat "$tn_work/backend.log"; die "the backend did not start"; }

base="server=172.30.1.1
username=board-1
network=lab
log_level=DEBUG
syslog=0"

# up_events <interface>: the number of up reports sent for it.
up_events() { grep -c "^init_update|quib-$1|1\$" "$NETIFD_DIR/calls"; }
down_events() { grep -c "^init_update|quib-$1|0\$" "$NETIFD_DIR/calls"; }
addresses() { ip -n "$board" -o -4 address show dev "$1" 2>/dev/null | awk '{ print $4, $5, $6 }'; }
pings() {
    ip netns exec "$1" timeout 15 ping -n -c 3 -i 0.2 -W 2 "$2" >"$tn_work/ping" 2>&1
    grep -q '3 packets transmitted, 3 received' "$tn_work/ping" || { cat "$tn_work/ping"; return 1; }
}
client_pid() { cat "$NETIFD_DIR/$1.pid" 2>/dev/null; }
# called_since <n> <extended regex>: a call after line n matches.
called_since() { calls_since "$1" | grep -qE -- "$2"; }
not() { ! "$@"; }
# bring_up <interface> <last byte of its address>: set up with the password,
# and reported up.
bring_up() {
    options "$1" "$base
password=$password
ipaddr=$tn_network.$2"
    netifd ifup "$1"
    check "$1 up" wait_call "^send_update\\|$1\$" 10
}
up_after_reexec() { calls_since "$1" | sed '1,/^reexec$/d' | grep -q '^send_update|lan5$'; }

echo "--- up, down and up again, renew, teardown"
options lan0 "$base
password=$password
ipaddr=$tn_network.7
zone=vpn"
netifd ifup lan0
check "the client logs in with the password as written" \
    wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
check "the tunnel is reported up" wait_call '^send_update\|lan0$' 10
# This netifd has the interface's zone itself: the report adds none.
check_eq "the up report" "$(sed -n '/^init_update|quib-lan0|1$/,/^send_update|lan0$/p' "$NETIFD_DIR/calls")" \
    "init_update|quib-lan0|1
add_ipv4_address|$tn_network.7|24||$tn_network.254
send_update|lan0"
check_eq "the status: up, on quib-lan0, with the addresses and the zone once" \
    "$(status lan0 | grep -E '"(up|pending|l3_device|address|mask|ptpaddress|zone)"' | tr -d '\t')" \
    "\"up\": true,
\"pending\": false,
\"l3_device\": \"quib-lan0\",
\"address\": \"$tn_network.7\",
\"mask\": 24,
\"ptpaddress\": \"$tn_network.254\"
\"zone\": \"vpn\""
check_eq "the addresses on quib-lan0" "$(addresses quib-lan0)" "$tn_network.7 peer $tn_network.254/24"
check "quib-lan0 is a TUN device with the MTU set" \
    bash -c "ip -n '$board' -d link show dev quib-lan0 | grep -q 'mtu 1400 ' && ip -n '$board' -d link show dev quib-lan0 | grep -qw tun"
check "the board pings the server's .254" pings "$board" "$tn_network.254"
check "the server side pings the board" pings "$tn_server_ns" "$tn_network.7"
pid=$(client_pid lan0)
check "the password is neither in the client's arguments nor in its environment" \
    bash -c "! grep -qaF '#1' /proc/$pid/cmdline /proc/$pid/environ"

echo "error $tn_network.7 maintenance at noon" >"$tn_work/control"
check "an error frame: reported down" wait_call '^init_update\|quib-lan0\|0$' 5
check "the addresses went with it" [ -z "$(addresses quib-lan0)" ]
check "the reconnect: reported up again" wait_count "$NETIFD_DIR/calls" '^init_update\|quib-lan0\|1$' 2 10
wait_call '^send_update\|lan0$' 2
sleep 0.3
check_eq "the addresses are back" "$(addresses quib-lan0)" "$tn_network.7 peer $tn_network.254/24"
check "the board pings the server's .254 again" pings "$board" "$tn_network.254"
check_eq "the same client all along" "$(client_pid lan0)" "$pid"

logins=$(count_lines "$tn_work/backend.log" 'login ok user=board-1 ')
netifd renew lan0
check "renew: a new connection within a second" wait_count "$tn_work/backend.log" 'login ok user=board-1 ' $((logins + 1)) 1
check "renew: SIGHUP to the client, by its number" grep -q '^kill_command|lan0|1$' "$NETIFD_DIR/calls"
check "the client says why" wait_line "$NETIFD_DIR/lan0.log" 'Reconnect requested' 2
# Its down and up are reported before the teardown, which would refuse them.
# Three ups and two downs by now, each ending in its report.
check "renew: down and up again, both reported" wait_count "$NETIFD_DIR/calls" '^send_update\|lan0$' 5 10

start=$(calls_count)
netifd ifdown lan0
check "teardown: the client stopped with status 0" grep -q '^exited|lan0|0$' <(calls_since "$start")
check "teardown: the client is gone" bash -c "! kill -0 $pid 2>/dev/null"
check "teardown: quib-lan0 is gone" bash -c "! ip -n '$board' link show dev quib-lan0 >/dev/null 2>&1"
check "teardown: no error, no new setup" bash -c "! tail -n +$((start + 1)) '$NETIFD_DIR/calls' | grep -E '^(notify_error|setup|teardown\|lan0\|ERROR)'"
check "teardown: the settings file is removed" [ ! -e "$pwork/t/run/lan0" ]
# netifd refuses a link report during a teardown: the down of the stop is
# not sent.
check "the client logged no error of the event script" \
    bash -c "! grep -E 'Event script .*(exited with|ended by|killed)|can.t run' '$NETIFD_DIR/lan0.log'"
check "netifd logged the client's lines as its task's" \
    grep -qE "^daemon\.notice netifd: lan0 \($pid\): \[INFO  [^]]+\]: Connected!$" "$NETIFD_DIR/syslog"

echo "--- a refused login"
options lan1 "$(sed 's/^username=.*/username=board-2/' <<<"$base")
password=second
ipaddr=$tn_network.8"
netifd ifup lan1
check "the backend refuses the login" wait_line "$tn_work/backend.log" 'login refused user=board-2' 10
wait_count "$tn_work/backend.log" 'login refused user=board-2' 2 6
check "refused twice, the client still running" [ -n "$(client_pid lan1)" ]
check "never reported up" [ "$(up_events lan1)" -eq 0 ]
check "nor down" [ "$(down_events lan1)" -eq 0 ]
check_eq "the backend's answer is the interface's error, pending" \
    "$(status lan1 | error_codes)|$(status lan1 | grep -c '"pending": true')" \
    "quib LOGIN_REFUSED Remote error: login refused: bad user or password|1"
check_eq "told once, for the same answer" "$(grep -c '^notify_error|lan1|LOGIN_REFUSED|' "$NETIFD_DIR/calls")" 1
printf 'board-2 second\n' >>"$tn_work/users"
kill -HUP "$tn_backend_pid"
check "the login accepted: up" wait_call '^send_update\|lan1$' 15
# netifd records the update as it comes and flushes the errors once it has
# set the device up.
no_errors() { [ -z "$(status "$1" | error_codes)" ]; }
wait_until 5 no_errors lan1 || :
check_eq "and the error is gone" "$(status lan1 | error_codes)" ""
netifd ifdown lan1
check "its teardown: status 0" grep -q '^exited|lan1|0$' "$NETIFD_DIR/calls"

# failed <interface> <what>: the client exited with 1, and that was its one
# start: the code of the error is in $code, its text in $text.
failed() {
    check "$2: the client exits with status 1" wait_call "^exited\|$1\|1\$" 10
    check "$2: restarts blocked" wait_call "^restart_blocked\|$1\$" 5
    check_eq "$2: one setup, no loop" "$(grep -c "^setup|$1\$" "$NETIFD_DIR/calls")" 1
    code=$(grep "^notify_error|$1|" "$NETIFD_DIR/calls" | cut -d'|' -f3)
    text=$(grep "^notify_error|$1|" "$NETIFD_DIR/calls" | cut -d'|' -f4-)
}

echo "--- the client's settings refused"
options lan2 "$base
password=$password
ipaddr=$tn_network.9
port=70000
tunlink=wan"
netifd ifup lan2
failed lan2 "port 70000"
check_eq "port 70000: the code" "$code" INVALID_OPTIONS
check "port 70000: the client's error names the value" grep -q "'port' value '70000'" <<<"$text"
check "port 70000: no device" bash -c "! ip -n '$board' link show dev quib-lan2 >/dev/null 2>&1"
# netifd keeps the failed setup's host dependency: the uplink going tears
# it down again, with the same ERROR.
netifd uplink_down wan
check "the uplink goes: torn down again" grep -q '^teardown|lan2|ERROR=1$' <(sed '1,/^uplink_down|lan2$/d' "$NETIFD_DIR/calls")
check_eq "the code is still the client's" "$(status lan2 | error_codes)" "quib INVALID_OPTIONS $text"
netifd uplink_up wan

echo "--- the device name held"
ip -n "$board" link add quib-lan3 type veth peer name qpeer3
options lan3 "$base
password=$password
ipaddr=$tn_network.10"
netifd ifup lan3
failed lan3 "quib-lan3 a veth device"
check_eq "quib-lan3 a veth device: the code" "$code" IFNAME_BUSY
check "the veth device is left alone" bash -c "ip -n '$board' -d link show dev quib-lan3 | grep -qw veth"

echo "--- a server name that does not resolve"
tn_no_nameserver "$board"
options lan4 "$(sed 's/^server=.*/server=no-such-host.invalid/' <<<"$base")
password=$password
ipaddr=$tn_network.11"
netifd ifup lan4
try="setup|lan4
notify_error|lan4|PEER_RESOLVE_FAIL|no-such-host.invalid
setup_failed|lan4
teardown|lan4
kill_command|lan4"
check_eq "tried until the stand-in's limit, never started" "$(grep -E '\|lan4(\||$)' "$NETIFD_DIR/calls")" \
    "$try
$try
$try
restart_limit|lan4"

echo "--- netifd killed outright"
bring_up lan5 12
pid=$(client_pid lan5)
netifd crash
check "its client stops with it, not carrying the tunnel on unmanaged" wait_gone 5 "$pid"
check "quib-lan5 is gone" wait_until 5 bash -c "! ip -n '$board' link show dev quib-lan5 >/dev/null 2>&1"
start=$(calls_count)
netifd start lan5
check "the next netifd brings it up" wait_call "^send_update\|lan5\$" 10
check "with no error of the device" not called_since "$start" '^notify_error\|lan5\|'

echo "--- network restart"
# netifd re-executes itself a second after setting the interfaces up again:
# the client started in that second runs on, unknown to the new image.
pid=$(client_pid lan5)
start=$(calls_count)
netifd network_restart
check "the first client was stopped by the teardown" wait_gone 5 "$pid"
check "the client of the old image was stopped by the next setup" \
    grep -q 'quib: lan5: stopping quib_client [0-9]*, left from an earlier netifd' "$NETIFD_DIR/netifd.log"
check "lan5 is up again after the re-exec" wait_until 15 up_after_reexec "$start"
check_eq "one client of lan5" "$(pgrep -fc -- "-u $pwork/t/run/lan5\$")" 1
check "no error of the device" not called_since "$start" '^notify_error\|lan5\|IFNAME_BUSY'
netifd ifdown lan5

echo "--- the client killed"
bring_up lan6 13
pid=$(client_pid lan6)
start=$(calls_count)
kill -KILL "$pid"
check "SIGKILL: CLIENT_FAILED" wait_call '^notify_error\|lan6\|CLIENT_FAILED\|stopped by a signal$' 5
check "and a new setup that comes up" wait_until 10 called_since "$start" '^send_update\|lan6$'
netifd ifdown lan6

echo "--- the stand-in's record"
check "no update failed to apply" bash -c "! grep -q '^apply_failed' '$NETIFD_DIR/calls'"
check "no teardown waited for a client in vain" bash -c "! grep -q '^ifdown_timeout' '$NETIFD_DIR/calls'"
for log in "$NETIFD_DIR"/lan*.log; do
    check "$(basename "$log" .log): the client ran without a sanitizer report" sanitizer_clean "$log"
done
finish
