#!/usr/bin/env bash
# The netifd protocol handler and its event script under busybox ash, with
# the stand-in of netifd and its shell API (netifd_fake.sh), a stand-in
# daemon in place of quib_client and stand-ins of resolveip and nslookup:
# the declared options and flags; setup refusing missing and bad options
# with an error code and blocked restarts; the client's settings file, its
# mode and its quoting; what the client is started with; renew and teardown;
# the exit of the client mapped to error codes, retried or not; the server
# name resolved; each event of the client reported. No root needed: the
# real client runs in proto_tunnel_test.sh.
#
#   proto_test.sh <handler> <event script>
set -euo pipefail
handler=$1
event=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/proto_lib.sh"
work=$(mktemp -d /tmp/quib_proto_XXXXXX)
cleanup() {
    proto_cleanup
    rm -rf "$work"
}
trap cleanup EXIT

proto_init "$handler" "$event" "$work/t" "$work/daemon"
run=$work/t/run

for script in "$handler" "$event"; do
    check_eq "$(basename "$script"): a shell script" "$(head -n1 "$script")" "#!/bin/sh"
    "$proto_busybox" ash -n "$script" && echo "ok: busybox ash -n $(basename "$script")" ||
        fail "busybox ash -n $(basename "$script"): syntax error"
done
# What netifd runs: the handler loads its API and hands over its arguments.
check_eq "the handler's start and end outside the tests" \
    "$(grep -E '^\s*(\. /lib/|init_proto|\[ -n "\$INCLUDE_ONLY" \] \|\| add_protocol)' "$handler")" \
    "$(printf '\t. /lib/functions.sh\n\t. /lib/netifd/netifd-proto.sh\n\tinit_proto "$@"\n[ -n "$INCLUDE_ONLY" ] || add_protocol quib')"

# Only busybox applets, and the stand-ins ahead of them.
mkdir -p "$work/bin" "$work/stubs"
for applet in cat chmod env grep mkdir rm sed sleep tail tr wc; do
    ln -s "$proto_busybox" "$work/bin/$applet"
done
# The stand-ins are called by path or through functions: the ash of
# Debian's static busybox runs its own applets before any in PATH.
# ip: what the stand-in netifd would apply to the device, recorded.
printf '#!%s ash\nIFS="|"; echo "ip|$*" >>"$NETIFD_DIR/calls"\n' "$proto_busybox" >"$work/stubs/ip"
chmod 755 "$work/stubs/ip"
proto_path=$work/stubs:$work/bin
export NETIFD_IP=$work/stubs/ip

# The stand-in client: its arguments and environment for the checks, the
# signals it gets; exits 0 on TERM as the client does, or as $DAEMON_EXIT
# says at once, after the fatal event when $DAEMON_REASON is set ("kill":
# killed by SIGKILL at once).
cat >"$work/daemon" <<EOF
#!$proto_busybox ash
d=\$NETIFD_DIR
printf '%s\n' "\$@" >"\$d/daemon.args"
env >"\$d/daemon.env"
[ "\${DAEMON_EXIT:-}" != kill ] || kill -KILL \$\$
if [ -n "\${DAEMON_EXIT:-}" ]; then
	if [ -n "\${DAEMON_REASON:-}" ]; then
		script=\$(sed -n "s/^\toption event_script '\(.*\)'\\\$/\1/p" "\$2")
		QUIB_EVENT=fatal QUIB_REASON=\$DAEMON_REASON QUIB_ERROR="it failed" QUIB_IFNAME=quib-x "\$script"
	fi
	exit "\$DAEMON_EXIT"
fi
trap 'echo HUP >>"\$d/daemon.signals"' HUP
trap 'echo TERM >>"\$d/daemon.signals"; exit 0' TERM
i=0
while [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done
exit 9
EOF
chmod 755 "$work/daemon"

# started <interface>: the run_command of its client, through the shell
# that writes the client's pid for a later netifd.
started() {
    printf 'run_command|%s|/bin/sh|-c|%s|quib_client|%s|%s' "$1" 'echo $$ >"$1.pid" && exec "$2" -u "$1"' \
        "$run/$1" "$work/daemon"
}

# setup_calls <interface> [zone]: what one setup of the interface asks of
# netifd, its server 172.30.1.1: the server's route, the environment, the
# client.
setup_calls() {
    printf '%s\n' "setup|$1" "host_dependency|$1|172.30.1.1|" "export|QUIB_INTERFACE=$1" "export|QUIB_ZONE=${2:-}" \
        "export|QUIB_RUN=$run"
    started "$1"
}

# failed_calls <interface> <status>: what a client's exit with that status,
# no reason given, asks of netifd before any restart.
failed_calls() {
    printf 'exited|%s|%s\nteardown|%s|ERROR=%s\nkill_command|%s\nnotify_error|%s|CLIENT_FAILED|%s' "$1" "$2" "$1" \
        "$2" "$1" "$1" "$2"
}

# up_calls [zone]: what vpn4's up event, 10.77.0.7 to 10.77.0.254, asks of
# netifd and of ip; with a zone, the handler adds it to the report.
up_calls() {
    printf '%s\n' "init_update|quib-vpn4|1" "add_ipv4_address|10.77.0.7|24||10.77.0.254"
    [ -z "${1:-}" ] || printf '%s\n' add_data "json_add_string|zone|$1" close_data
    printf '%s\n%s\n%s' "send_update|vpn4" "ip|link|set|dev|quib-vpn4|up" \
        "ip|address|add|dev|quib-vpn4|local|10.77.0.7|peer|10.77.0.254/24"
}

echo "--- options"
reset_calls
netifd exec dump ""
check_eq "declared options and flags" "$(calls)" "config|server|string
config|port|string
config|reconnect_spread|string
config|username|string
config|password|string
config|ipaddr|string
config|network|string
config|description|string
config|mtu|string
config|keepalive_idle|string
config|keepalive_interval|string
config|keepalive_count|string
config|log_level|string
config|syslog|boolean
config|tunlink|string
config|zone|string
config|admin_enable|boolean
config|admin_host|string
config|admin_port|string
config|admin_log_level|string
config|admin_log_limit|string
flags|no_device=1|available=1|lasterror=1|renew_handler=1"

echo "--- refused by setup"
required="server=172.30.1.1
username=board-1
password=pass one
ipaddr=10.77.0.7
network=lab"
refused() {
    printf 'setup|%s\nnotify_error|%s\nblock_restart|%s' "$1" "$2" "$1"
}
# <what> | interface | sed script applied to the required options | calls
cases=(
    "no server" vpn0 "/^server=/d" "$(refused vpn0 'vpn0|MISSING_OPTION|server')"
    "server empty" vpn0 "s/^server=.*/server=/" "$(refused vpn0 'vpn0|MISSING_OPTION|server')"
    "no username" vpn0 "/^username=/d" "$(refused vpn0 'vpn0|MISSING_OPTION|username')"
    "no password" vpn0 "/^password=/d" "$(refused vpn0 'vpn0|MISSING_OPTION|password')"
    "no network" vpn0 "/^network=/d" "$(refused vpn0 'vpn0|MISSING_OPTION|network')"
    "no ipaddr" vpn0 "/^ipaddr=/d" "$(refused vpn0 'vpn0|MISSING_ADDRESS')"
    "ipaddr of three numbers" vpn0 "s/^ipaddr=.*/ipaddr=10.77.0/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|10.77.0')"
    "ipaddr of five numbers" vpn0 "s/^ipaddr=.*/ipaddr=10.77.0.7.1/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|10.77.0.7.1')"
    "ipaddr with 256" vpn0 "s/^ipaddr=.*/ipaddr=10.77.0.256/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|10.77.0.256')"
    "ipaddr with a four-digit part" vpn0 "s/^ipaddr=.*/ipaddr=10.77.0.0007/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|10.77.0.0007')"
    "ipaddr with a blank" vpn0 "s/^ipaddr=.*/ipaddr=10.77.0.7 /" "$(refused vpn0 'vpn0|INVALID_ADDRESS|10.77.0.7 ')"
    "ipaddr a name" vpn0 "s/^ipaddr=.*/ipaddr=board-7/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|board-7')"
    "ipaddr with a wildcard" vpn0 "s/^ipaddr=.*/ipaddr=*.*.*.*/" "$(refused vpn0 'vpn0|INVALID_ADDRESS|*.*.*.*')"
    "interface name of 11 characters" vpn01234567 "" \
        "$(refused vpn01234567 'vpn01234567|NO_IFNAME|interface name must be 1 to 10 of A-Z a-z 0-9 _')"
    "interface name with a dot" vpn.0 "" \
        "$(refused vpn.0 'vpn.0|NO_IFNAME|interface name must be 1 to 10 of A-Z a-z 0-9 _')"
    # netifd drops an int that is not a number: these are strings for it.
    "port not a number" vpn0 '$a port=50o1' "$(refused vpn0 "vpn0|INVALID_OPTIONS|port '50o1' is not a number")"
    "mtu negative" vpn0 '$a mtu=-1400' "$(refused vpn0 "vpn0|INVALID_OPTIONS|mtu '-1400' is not a number")"
    "keepalive_count with a blank" vpn0 '$a keepalive_count=1 0' \
        "$(refused vpn0 "vpn0|INVALID_OPTIONS|keepalive_count '1 0' is not a number")"
    "reconnect_spread with a percent sign" vpn0 '$a reconnect_spread=20%' \
        "$(refused vpn0 "vpn0|INVALID_OPTIONS|reconnect_spread '20%' is not a number")"
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    reset_calls
    options "${cases[i + 1]}" "$(sed -e "${cases[i + 2]}" <<<"$required")"
    netifd ifup "${cases[i + 1]}"
    check_eq "${cases[i]}" "$(calls)" "${cases[i + 3]}"
    # Refused, it stays pending (an ifup would do nothing) until the ifdown.
    netifd ifdown "${cases[i + 1]}"
done
# A line break would end the value in the settings file: refused. The
# stand-in reads a value to the end of its line, so the break is put in by
# the handler's shell.
cat >"$work/linebreak" <<'EOF'
json_get_vars() {
	local name
	for name; do json_get_var "$name" "$name"; done
	password="two
lines"
}
EOF
reset_calls
options vpn0 "$required"
cat "$work/t/site" "$work/linebreak" >"$work/site2"
NETIFD_SITE=$work/site2 netifd ifup vpn0
check_eq "a password with a line break" "$(calls)" "$(refused vpn0 'vpn0|INVALID_OPTIONS|password')"
NETIFD_SITE=$work/site2 netifd ifdown vpn0
[ ! -e "$run/vpn0" ] && echo "ok: no settings file for a refused setup" || fail "a refused setup left $run/vpn0"

echo "--- set up"
password="it's; #1 \"q\" \\ \$HOME \`x\`"
reset_calls
options vpn0 "$required
password=$password
port=5001
reconnect_spread=0
zone=vpn
description=board seven; #7
log_level=DEBUG
keepalive_idle=3
syslog=0"
netifd ifup vpn0
wait_line "$NETIFD_DIR/daemon.args" . 5 || fail "the client was not started"
check_eq "setup: the server's route, the environment, the client" "$(calls)" "$(setup_calls vpn0 vpn)"
check_eq "settings file and its directory: root's alone" "$(stat -c '%a %n' "$run" "$run/vpn0")" "700 $run
600 $run/vpn0"
check_eq "settings file" "$(cat "$run/vpn0")" "config server 'server'
	option host '172.30.1.1'
	option port '5001'
	option user 'board-1'
	option password 'it'\\''s; #1 \"q\" \\ \$HOME \`x\`'
	option reconnect_spread '0'

config device 'device'
	option ifname 'quib-vpn0'
	option configure '0'
	option event_script '$work/t/event'
	option stop_with_parent '1'
	option description 'board seven; #7'
	option network 'lab'
	option ip '10.77.0.7'
	option mtu '1400'

config keepalive 'keepalive'
	option idle '3'
	option interval '10'
	option count '10'

config log 'log'
	option level 'DEBUG'
	option syslog '0'

config webadmin 'webadmin'
	option enable '0'"
check_eq "the client's arguments" "$(cat "$NETIFD_DIR/daemon.args")" "-u
$run/vpn0"
grep -qF "board-1" "$NETIFD_DIR/daemon.env" && fail "the user name is in the client's environment" || true
grep -qF "#1" "$NETIFD_DIR/daemon.env" && fail "the password is in the client's environment" ||
    echo "ok: the password is in neither the client's arguments nor its environment"
grep -qx "QUIB_INTERFACE=vpn0" "$NETIFD_DIR/daemon.env" && echo "ok: the client has the interface's name" ||
    fail "QUIB_INTERFACE is not in the client's environment"

start=$(calls_count)
netifd renew vpn0
wait_line "$NETIFD_DIR/daemon.signals" '^HUP$' 5
check_eq "renew: SIGHUP, by its number" "$(calls_since "$start")$(echo; cat "$NETIFD_DIR/daemon.signals")" "renew|vpn0
kill_command|vpn0|1
HUP"
start=$(calls_count)
netifd ifdown vpn0
check_eq "teardown: SIGTERM, exit 0, no error, no new setup" "$(calls_since "$start")" "teardown|vpn0
kill_command|vpn0
exited|vpn0|0"
[ ! -e "$run/vpn0" ] && echo "ok: teardown removes the settings file" || fail "$run/vpn0 is left after teardown"

echo "--- admin server on, the defaults"
reset_calls
options vpn1 "$required
admin_enable=1"
netifd ifup vpn1
wait_line "$NETIFD_DIR/daemon.args" "$run/vpn1" 5 || fail "the client was not started"
check_eq "reconnect spread by default" "$(grep reconnect_spread "$run/vpn1")" "	option reconnect_spread '20'"
check_eq "webadmin section" "$(sed -n '/^config webadmin/,$p' "$run/vpn1")" "config webadmin 'webadmin'
	option enable '1'
	option host '127.0.0.1'
	option port '8000'
	option log_level 'INSANE'
	option log_buf_limit '1048576'"
check_eq "defaults" "$(sed '/^config webadmin/,$d' "$run/vpn1" | grep -E "option (port|description|mtu|level|syslog|idle) ")" "	option port '5000'
	option description 'vpn1'
	option mtu '1400'
	option idle '10'
	option level 'INFO'
	option syslog '0'"
grep -q "^export|QUIB_ZONE=\$" "$NETIFD_DIR/calls" && echo "ok: no zone: an empty one exported" || fail "QUIB_ZONE"
netifd ifdown vpn1

echo "--- the client's exit"
# <what> | $DAEMON_EXIT | $DAEMON_REASON | calls after the first run_command
cases=(
    "settings error" 1 settings "exited|vpn2|1
teardown|vpn2|ERROR=1
kill_command|vpn2
notify_error|vpn2|INVALID_OPTIONS|it failed
block_restart|vpn2
restart_blocked|vpn2"
    "no TUN support" 1 no_tun "exited|vpn2|1
teardown|vpn2|ERROR=1
kill_command|vpn2
notify_error|vpn2|NO_DEVICE|it failed
block_restart|vpn2
restart_blocked|vpn2"
    "device name taken" 1 ifname_busy "exited|vpn2|1
teardown|vpn2|ERROR=1
kill_command|vpn2
notify_error|vpn2|IFNAME_BUSY|it failed
block_restart|vpn2
restart_blocked|vpn2"
    "status 1 without a reason" 1 "" "exited|vpn2|1
teardown|vpn2|ERROR=1
kill_command|vpn2
notify_error|vpn2|CLIENT_FAILED
block_restart|vpn2
restart_blocked|vpn2"
    "any other status: started again (the stand-in stops at three)" 2 "" "$(failed_calls vpn2 2)
$(setup_calls vpn2)
$(failed_calls vpn2 2)
$(setup_calls vpn2)
$(failed_calls vpn2 2)
restart_limit|vpn2"
)
options vpn2 "$required"
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    reset_calls
    DAEMON_EXIT=${cases[i + 1]} DAEMON_REASON=${cases[i + 2]} netifd ifup vpn2
    wait_call '^restart_(blocked|limit)\|' 10 || true
    check_eq "${cases[i]}" "$(sed '1,/^run_command|/d' "$NETIFD_DIR/calls")" "${cases[i + 3]}"
    [ ! -e "$run/vpn2.fatal" ] || fail "${cases[i]}: teardown left the fatal reason behind"
done

# SIGKILL from elsewhere: netifd's ERROR is the WEXITSTATUS, 0.
reset_calls
DAEMON_EXIT=kill netifd ifup vpn2
wait_call '^restart_limit\|' 10 || true
check_eq "killed by a signal: an error, and started again" "$(sed '1,/^run_command|/d' "$NETIFD_DIR/calls" | sed '/^setup|/q')" \
    "exited|vpn2|0
teardown|vpn2|ERROR=0
kill_command|vpn2
notify_error|vpn2|CLIENT_FAILED|stopped by a signal
setup|vpn2"
check_eq "killed by a signal: three setups" "$(grep -c '^setup|vpn2$' "$NETIFD_DIR/calls")" 3

echo "--- a failed setup torn down again when its uplink goes"
# netifd keeps the failed setup's host dependency, and tears down again
# with the same ERROR once the route through the uplink goes.
options vpn6 "$required
tunlink=up6"
for age in new old; do
    reset_calls
    DAEMON_EXIT=1 DAEMON_REASON=settings NETIFD_AGE=$age netifd ifup vpn6
    wait_call '^restart_blocked\|vpn6$' 10 || fail "$age netifd: restarts not blocked"
    start=$(calls_count)
    NETIFD_AGE=$age netifd uplink_down up6
    check_eq "$age netifd: the second teardown reports nothing" "$(calls_since "$start")" "uplink_down|vpn6
teardown|vpn6|ERROR=1
kill_command|vpn6"
    check_eq "$age netifd: the first code is the one error" "$(NETIFD_AGE=$age status vpn6 | error_codes)" \
        "quib INVALID_OPTIONS it failed"
    NETIFD_AGE=$age netifd uplink_up up6
done

echo "--- an interface name with ../"
# Files named after it would lie outside the handler's folder.
mkdir -p "$work/t/x"
: >"$work/t/victim"
: >"$work/t/victim.fatal"
reset_calls
options ../victim "$required"
netifd ifup ../victim
netifd ifdown ../victim
check_eq "refused, and its teardown stops nothing of ours" "$(calls)" "setup|../victim
notify_error|../victim|NO_IFNAME|interface name must be 1 to 10 of A-Z a-z 0-9 _
block_restart|../victim
teardown|../victim
kill_command|../victim"
check "setup and teardown removed no file outside the folder" test -e "$work/t/victim" -a -e "$work/t/victim.fatal"
rm -f "$NETIFD_DIR/../victim".*

echo "--- a client left from an earlier netifd"
if [ "$(id -u)" -eq 0 ]; then
    options vpn5 "$required"
    mkdir -p "$run"
    # The pid file names a process of another program by now: left alone.
    "$work/daemon" "$run/vpn5" </dev/null >/dev/null 2>&1 &
    bystander=$!
    echo "$bystander" >"$run/vpn5.pid"
    netifd ifup vpn5
    check "setup leaves a process that is not the interface's client alone" kill -0 "$bystander"
    check "and starts its client" wait_until 5 test -s "$NETIFD_DIR/vpn5.pid"
    netifd ifdown vpn5
    # Started as netifd would, by a netifd this stand-in does not know.
    rm -f "$NETIFD_DIR/daemon.args"
    /bin/sh -c 'echo $$ >"$1.pid" && exec "$2" -u "$1"' quib_client "$run/vpn5" "$work/daemon" </dev/null >/dev/null 2>&1 &
    stale=$!
    wait_line "$NETIFD_DIR/daemon.args" "^-u\$" 5 || fail "the stale client did not start"
    reset_calls
    netifd ifup vpn5
    check "setup stopped the stale client first" wait_gone 1 "$stale"
    check "and said so" grep -q "quib: vpn5: stopping quib_client $stale, left from an earlier netifd" "$NETIFD_DIR/netifd.log"
    check "then started its own" wait_until 5 test -s "$NETIFD_DIR/vpn5.pid"
    # The client's shell writes its pid itself, a moment after netifd has started it.
    wait_until 5 sh -c '[ "$(cat "$1")" = "$(cat "$2")" ]' _ "$run/vpn5.pid" "$NETIFD_DIR/vpn5.pid" || :
    check_eq "whose pid is in the pid file" "$(cat "$run/vpn5.pid")" "$(cat "$NETIFD_DIR/vpn5.pid")"
    netifd ifdown vpn5
    kill "$bystander"
    wait "$stale" "$bystander" 2>/dev/null
else
    echo "skipped: a client left from an earlier netifd: only root's processes are stopped, and this test runs as $(id -un)"
fi

echo "--- the server's name"
# <what> | stand-in (resolveip or nslookup) | its output | the address taken
cases=(
    "resolveip" resolveip "10.1.2.3" "10.1.2.3"
    "nslookup, busybox before 1.28" nslookup "Server:    127.0.0.1
Address 1: 127.0.0.1 localhost

Name:      vpn.example.net
Address 1: 10.1.2.4 vpn.example.net" "10.1.2.4"
    "nslookup, busybox 1.28 on, an IPv6 address first" nslookup "Server:		127.0.0.1
Address:	127.0.0.1:53

Non-authoritative answer:
Name:	vpn.example.net
Address: 2001:db8::5
Name:	vpn.example.net
Address: 10.1.2.5" "10.1.2.5"
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    rm -f "$work/stubs/resolveip" "$work/stubs/nslookup"
    printf '%s\n' "${cases[i + 2]}" >"$work/answer"
    printf '#!%s ash\necho "$*" >"%s"\ncat "%s"\n' "$proto_busybox" "$work/asked" "$work/answer" >"$work/stubs/${cases[i + 1]}"
    chmod 755 "$work/stubs/${cases[i + 1]}"
    { cat "$work/t/site"; echo "${cases[i + 1]}() { '$work/stubs/${cases[i + 1]}' \"\$@\"; }"; } >"$work/site-resolve"
    reset_calls
    options vpn3 "$(sed 's/^server=.*/server=vpn.example.net/' <<<"$required")
tunlink=wan"
    NETIFD_SITE=$work/site-resolve netifd ifup vpn3
    check_eq "${cases[i]}: the host dependency" "$(grep '^host_dependency|' "$NETIFD_DIR/calls")" \
        "host_dependency|vpn3|${cases[i + 3]}|wan"
    [ "${cases[i + 1]}" = resolveip ] && check_eq "resolveip: asked for" "$(cat "$work/asked")" "-4 -t 5 vpn.example.net"
    check_eq "${cases[i]}: the client is given the address" "$(grep "option host" "$run/vpn3")" \
        "	option host '${cases[i + 3]}'"
    netifd ifdown vpn3
done
# Several servers: each name's addresses in turn, once each, at most the 8
# the client holds; a name that does not resolve is left out.
cat >"$work/stubs/resolveip" <<EOF
#!$proto_busybox ash
for name; do :; done
case "\$name" in
vpn1.example.net) printf '10.1.2.3\n10.1.2.4\n' ;;
vpn3.example.net) printf '10.1.2.4\n10.1.2.6\n' ;;
many.example.net) for i in 1 2 3 4 5 6 7 8 9; do echo 10.3.0.\$i; done ;;
esac
EOF
chmod 755 "$work/stubs/resolveip"
{ cat "$work/t/site"; echo "resolveip() { '$work/stubs/resolveip' \"\$@\"; }"; } >"$work/site-resolve"
# <what> | server | the addresses taken | the names left out
cases=(
    "names, an address, one name unresolved" "vpn1.example.net, 10.9.9.9	vpn2.example.net,vpn3.example.net" \
        "10.1.2.3 10.1.2.4 10.9.9.9 10.1.2.6" "vpn2.example.net"
    "more addresses than the client holds" "10.9.9.9,many.example.net" \
        "10.9.9.9 10.3.0.1 10.3.0.2 10.3.0.3 10.3.0.4 10.3.0.5 10.3.0.6 10.3.0.7" ""
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    reset_calls
    options vpn3 "$(sed '/^server=/d' <<<"$required")
server=${cases[i + 1]}
tunlink=wan"
    : >"$NETIFD_DIR/netifd.log"
    NETIFD_SITE=$work/site-resolve netifd ifup vpn3
    check_eq "${cases[i]}: a host dependency for each" "$(grep '^host_dependency|' "$NETIFD_DIR/calls")" \
        "$(for a in ${cases[i + 2]}; do echo "host_dependency|vpn3|$a|wan"; done)"
    check_eq "${cases[i]}: the client is given them" "$(grep "option host" "$run/vpn3")" \
        "	option host '${cases[i + 2]}'"
    check_eq "${cases[i]}: the names left out" "$(grep "can't resolve" "$NETIFD_DIR/netifd.log")" \
        "$(for n in ${cases[i + 3]}; do echo "quib: vpn3: can't resolve $n"; done)"
    netifd ifdown vpn3
done
rm -f "$work/stubs/resolveip"
# The route through the uplink going makes the interface unavailable,
# whichever of its servers' dependencies names it.
reset_calls
options vpn3 "$(sed '/^server=/d' <<<"$required")
server=10.9.9.9 10.9.9.10
tunlink=wan"
netifd ifup vpn3
netifd uplink_down wan
check_eq "two servers, the uplink goes" "$(grep '^uplink_down|' "$NETIFD_DIR/calls")" "uplink_down|vpn3"
netifd uplink_up wan
netifd ifdown vpn3
options vpn3 "$(sed 's/^server=.*/server=vpn.example.net/' <<<"$required")
tunlink=wan"

{ cat "$work/t/site"; echo "nslookup() { return 1; }"; } >"$work/site-resolve"
reset_calls
NETIFD_SITE=$work/site-resolve netifd ifup vpn3
check_eq "a name that does not resolve: tried again after a pause, not started" "$(calls)" "setup|vpn3
notify_error|vpn3|PEER_RESOLVE_FAIL|vpn.example.net
setup_failed|vpn3
teardown|vpn3
kill_command|vpn3
setup|vpn3
notify_error|vpn3|PEER_RESOLVE_FAIL|vpn.example.net
setup_failed|vpn3
teardown|vpn3
kill_command|vpn3
setup|vpn3
notify_error|vpn3|PEER_RESOLVE_FAIL|vpn.example.net
setup_failed|vpn3
teardown|vpn3
kill_command|vpn3
restart_limit|vpn3"

echo "--- events"
# <what> | netifd's age | environment of the event | calls
cases=(
    "up, with a zone: netifd since 2022-07 has it already" new "QUIB_EVENT=up QUIB_ZONE=vpn" "$(up_calls)"
    "up, with a zone: an older netifd gets it from the handler" old "QUIB_EVENT=up QUIB_ZONE=vpn" "$(up_calls vpn)"
    "up, no zone" new "QUIB_EVENT=up QUIB_ZONE=" "$(up_calls)"
    "down" new "QUIB_EVENT=down" "init_update|quib-vpn4|0
send_update|vpn4
ip|address|flush|dev|quib-vpn4"
    "down at the client's stop: nothing to tell" new "QUIB_EVENT=down QUIB_REASON=stop" ""
    "a refused login" new "QUIB_EVENT=refused" "notify_error|vpn4|LOGIN_REFUSED|Can't open /dev/net/tun"
    "unknown" new "QUIB_EVENT=sideways" ""
    "fatal (the last case): kept for teardown" new "QUIB_EVENT=fatal QUIB_REASON=no_tun" ""
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    reset_calls
    rm -f "$run/vpn4.fatal" "$NETIFD_DIR/vpn4.pdata"
    options vpn4 "zone=vpn"
    # Pending, as when the client reports.
    echo setup >"$NETIFD_DIR/vpn4.state"
    env PATH="$proto_path" NETIFD_AGE="${cases[i + 1]}" QUIB_INTERFACE=vpn4 QUIB_RUN="$run" QUIB_IFNAME=quib-vpn4 \
        QUIB_LOCAL=10.77.0.7 QUIB_PEER=10.77.0.254 QUIB_MTU=1400 QUIB_ERROR="Can't open /dev/net/tun" \
        ${cases[i + 2]} "$work/t/event" >/dev/null || true
    check_eq "${cases[i]}" "$(calls)" "${cases[i + 3]}"
    case "${cases[i]}" in
    "up, with a zone"*)
        check_eq "${cases[i]}: the zone once in the status" \
            "$(NETIFD_AGE=${cases[i + 1]} status vpn4 | sed -n '/^	"data": {/,/^	}/p' | grep -c '"zone"')" 1
        ;;
    esac
done
# The refused login's error goes when the interface comes up.
echo setup >"$NETIFD_DIR/vpn4.state"
env PATH="$proto_path" QUIB_INTERFACE=vpn4 QUIB_EVENT=refused QUIB_ERROR="Remote error: login refused" "$work/t/event"
check_eq "a refused login: the interface's error, pending" "$(status vpn4 | error_codes)$(status vpn4 | grep '"pending"')" \
    "quib LOGIN_REFUSED Remote error: login refused	\"pending\": true,"
env PATH="$proto_path" QUIB_INTERFACE=vpn4 QUIB_EVENT=up QUIB_IFNAME=quib-vpn4 QUIB_LOCAL=10.77.0.7 \
    QUIB_PEER=10.77.0.254 "$work/t/event"
check_eq "once up, the error is gone" "$(status vpn4 | error_codes)$(status vpn4 | grep '"up"')" '	"up": true,'
check_eq "the fatal reason and error for teardown" "$(cat "$run/vpn4.fatal")" "no_tun
Can't open /dev/net/tun"
env -u QUIB_INTERFACE PATH="$proto_path" QUIB_EVENT=up "$work/t/event" >/dev/null && fail "an event without the interface succeeds" ||
    echo "ok: an event without the interface fails"

finish
