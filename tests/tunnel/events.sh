#!/usr/bin/env bash
# The tunnel tests' events group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): the event script: up,
# down, up... in order as the backend flaps, with the tunnel's figures and the
# error that ended each connection, and down once more at a clean stop; a
# refused login never up; device.ifname taken (held by another process, or
# another kind of interface): an ERROR naming it, status 1 and fatal
# ifname_busy; device.configure false: no ip command and no address, MTU and
# up set; a script that hangs is killed after 10 s while the tunnel works on,
# and the next event runs.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# recorder <name>: an event script at $tn_work/<name>.sh that appends
# "event ifname local peer mtu" to <name>.events and "event|reason|error"
# to <name>.details, and says the event on its output.
recorder() {
    cat >"$tn_work/$1.sh" <<SH
#!/bin/sh
echo "\$QUIB_EVENT \$QUIB_IFNAME \$QUIB_LOCAL \$QUIB_PEER \$QUIB_MTU" >>"$tn_work/$1.events"
echo "\$QUIB_EVENT|\$QUIB_REASON|\$QUIB_ERROR" >>"$tn_work/$1.details"
echo "recorded \$QUIB_EVENT"
SH
    chmod 755 "$tn_work/$1.sh"
}
# device_keys <ini> <lines>: the lines go into the device section.
device_keys() { sed -i "s|^mtu = 1400\$|mtu = 1400\n$2|" "$1"; }
# recorded_client <name> <namespace> <server host> <user> <password>
# <device ip> [device lines]: client <name> with those settings and the
# lines, and a recorder of its own as its event script.
recorded_client() {
    recorder "$1"
    tn_write_ini "$tn_work/$1.ini" "$3" "$4" "$5" "$6"
    device_keys "$tn_work/$1.ini" "${7:+$7\n}event_script = $tn_work/$1.sh"
    tn_start_client "$1" "$2" "$tn_work/$1.ini"
}
# lines_are <file> <line>...: the file holds exactly these lines.
lines_are() {
    local f=$1
    shift
    [ "$(cat "$f" 2>/dev/null)" = "$(printf '%s\n' "$@")" ] && return 0
    echo "$f holds: $(cat "$f" 2>/dev/null | tr '\n' '|'), expected: $(printf '%s|' "$@")"
    return 1
}
# reasons_are_told: the details of up down up down up: each down with
# its error, each up with no reason and no error; said when not.
reasons_are_told() {
    local downs ups
    downs=$(sed -n '2p;4p' "$tn_work/a.details" | tr '\n' '|')
    ups=$(sed -n '1p;3p;5p' "$tn_work/a.details" | grep -c '^up||')
    grep -qxE 'down\|\|backend_error: [A-Za-z ]+\|down\|\|Remote error: maintenance at noon\|' <<<"$downs" &&
        [ "$ups" = 3 ] && return 0
    echo "the downs: $downs; ups without a reason: $ups, want 3"
    return 1
}
# dead <pid>: gone, or a zombie that whoever inherited it has yet to reap.
dead() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    [ "${stat:0:1}" = Z ]
}

tn_group_start events
make_boards 2
events_a=$tn_work/a.events
up_a="up qev-a $tn_network.7 $tn_network.254 1400"
down_a="down qev-a $tn_network.7 $tn_network.254 1400"

backend_up
# Board 2: a login the backend refuses, all along.
recorded_client b "${tn_board[2]}" 172.30.2.1 board-2 "not the password" "$tn_network.8"
b_pid=$tn_client_pid

# Board 1: a device of its own name, a backend that says nothing after
# the login (no echo requests), so the connection proves itself by time.
recorded_client a "$board" 172.30.1.1 board-1 "pass one" "$tn_network.7" "ifname = qev-a"
a_pid=$tn_client_pid
check "the client attaches the device it names" wait_line "$tn_work/a.out" "TUN device 'qev-a' is open fd [0-9]+$" 5
check "and logs in" wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
check "up is reported, with the tunnel's figures" wait_count "$events_a" '^up ' 1 5
check "the script's output is in the log at INFO" \
    wait_line "$tn_work/a.out" '^\[INFO  [^]]+\]: Event script \(up\): recorded up$' 2
connected=$(log_ms "$tn_work/a.out" '\]: Connected!$')
reported=$(log_ms "$tn_work/a.out" 'Event script \(up\): recorded up$')
check "up 2 s after the connection, not before, and within 3 s" between 1900 "$((reported - connected))" 3000
check "traffic flows meanwhile" pings "$board" "$tn_network.254"

# The backend goes and comes back, this time with echo requests, then
# ends the connection with an error frame.
stop_process "$tn_backend_pid"
check "down once the backend has gone" wait_count "$events_a" '^down ' 1 5
mv "$tn_work/backend.log" "$tn_work/backend-first.log"
tn_start_backend backend --echo-interval 1 || fail "the backend did not start again"
check "up again once it is back" wait_count "$events_a" '^up ' 2 10
echo "error $tn_network.7 maintenance at noon" >"$tn_work/control"
check "down after the error frame" wait_count "$events_a" '^down ' 2 5
check "up again after the next login" wait_count "$events_a" '^up ' 3 10
check "the events came in order: up down up down up" lines_are "$events_a" "$up_a" "$down_a" "$up_a" "$down_a" "$up_a"
# The backend's stop reads as a close or as a reset, as its exit finds
# the socket.
check "each down carries the error that ended its connection, up and down no reason" reasons_are_told
stopped_cleanly a "$a_pid"
check "the stop of a proved connection is reported as down before the client exits" \
    lines_are "$events_a" "$up_a" "$down_a" "$up_a" "$down_a" "$up_a" "$down_a"

check_cmp "the refused logins went on meanwhile" "$(count_lines "$tn_work/backend-first.log" 'login refused user=board-2')" -ge 2
stopped_cleanly b "$b_pid"
# Refused again and again for the same reason, by both backends: told once.
check "a refused login is never up or down: one refused, with the backend's text" \
    lines_are "$tn_work/b.details" "refused||Remote error: login refused: bad user or password"

# device.ifname taken: a persistent TUN device that another process
# holds, then an interface of another kind. Free, a persistent device
# is attached like any other.
ip -n "$board" tuntap add mode tun name qev-busy || fail "can't make a persistent TUN device"
ip netns exec "$board" perl -e '
        $| = 1;
        sysopen(my $fd, "/dev/net/tun", 2) or die "open /dev/net/tun: $!\n";
        # struct ifreq: the name, then IFF_TUN | IFF_NO_PI; TUNSETIFF, which
        # writes it back, so it must not be a constant.
        my $ifr = pack("Z16 S x22", "qev-busy", 0x1001);
        ioctl($fd, 0x400454ca, $ifr) or die "qev-busy: $!\n";
        print "held\n";
        sleep 1 for 1 .. 60;' >"$tn_work/holder.out" 2>&1 </dev/null &
holder_pid=$!
tn_pids+=("$holder_pid")
wait_line "$tn_work/holder.out" '^held$' 10 || fail "the holder did not attach qev-busy: $(cat "$tn_work/holder.out")"
recorder f
busy_error="TUN device 'qev-busy' is in use by another process."
other_error="Interface 'vs0' exists and is not a TUN device."
for name in qev-busy vs0; do
    tn_write_ini "$tn_work/f.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    device_keys "$tn_work/f.ini" "ifname = $name\nevent_script = $tn_work/f.sh"
    ip netns exec "$board" timeout 20 "${tn_client_cmd[@]}" -c "$tn_work/f.ini" >"$tn_work/f-$name.out" 2>"$tn_work/f-$name.err" </dev/null
    status=$?
    check_cmp "ifname $name taken: exit status 1" "$status" -eq 1
    check "ifname $name taken: no ip command was run" bash -c "! grep -q 'try to exec' '$tn_work/f-$name.out'"
    check "ifname $name taken: no sanitizer report" sanitizer_clean "$tn_work/f-$name.err"
done
check "an ERROR line names the device another process holds" \
    grep -qxE "\[ERROR [^]]+\]: $busy_error" "$tn_work/f-qev-busy.out"
check "an ERROR line names the interface that is no TUN device" \
    grep -qxE "\[ERROR [^]]+\]: $other_error" "$tn_work/f-vs0.out"
check "each reported fatal with the name and addresses" lines_are "$tn_work/f.events" \
    "fatal qev-busy $tn_network.7 $tn_network.254 1400" "fatal vs0 $tn_network.7 $tn_network.254 1400"
check "both as ifname_busy, with the ERROR line" lines_are "$tn_work/f.details" \
    "fatal|ifname_busy|$busy_error" "fatal|ifname_busy|$other_error"
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null

# device.configure false: the link is up with the MTU, no address is
# set (IPv6 off, so the kernel adds none either), no ip command runs;
# the persistent device, free now, is attached.
no_ipv6 "${tn_board[2]}"
recorded_client c "${tn_board[2]}" 172.30.2.1 board-2 "pass two" "$tn_network.8" "ifname = qev-c\nconfigure = false"
c_pid=$tn_client_pid
check "configure false: the client logs in" wait_line "$tn_work/backend.log" "login ok user=board-2 ip=$tn_network\.8 " 10
check "configure false: up is reported with the addresses to set" \
    wait_line "$tn_work/c.events" "^up qev-c $tn_network\.8 $tn_network\.254 1400\$" 5
check "configure false: no ip command was run" bash -c "! grep -q 'try to exec' '$tn_work/c.out'"
check "configure false: the device has no address" \
    bash -c "ip -n '${tn_board[2]}' -o address show dev qev-c | grep -q . && exit 1 || exit 0"
check "configure false: the link is up, multicast off, with the MTU" bash -c \
    "ip -n '${tn_board[2]}' -o link show dev qev-c | grep -qE '<([A-Z_]+,)*UP(,[A-Z_]+)*> mtu 1400 ' &&
         ! ip -n '${tn_board[2]}' -o link show dev qev-c | grep -q MULTICAST"
stopped_cleanly c "$c_pid"
tn_write_ini "$tn_work/p.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
device_keys "$tn_work/p.ini" "ifname = qev-busy"
tn_start_client p "$board" "$tn_work/p.ini"
p_pid=$tn_client_pid
check "a persistent device that nobody holds is attached" wait_line "$tn_work/p.out" "TUN device 'qev-busy' is open fd [0-9]+$" 5
stopped_cleanly p "$p_pid"
# It outlives the client, with its addresses and its route.
ip -n "$board" link del qev-busy

# A script that hangs on up: killed after 10 s, with what it started;
# the tunnel carries traffic meanwhile; the next event runs after it.
cat >"$tn_work/h.sh" <<SH
#!/bin/sh
echo "\$QUIB_EVENT" >>"$tn_work/h.events"
if [ "\$QUIB_EVENT" = up ] && [ ! -e "$tn_work/h.hung" ]; then
    : >"$tn_work/h.hung"
    echo "hanging"
    sleep 60 &
    echo \$! >"$tn_work/h.sleep"
    wait
fi
SH
chmod 755 "$tn_work/h.sh"
tn_write_ini "$tn_work/h.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
device_keys "$tn_work/h.ini" "event_script = $tn_work/h.sh"
tn_start_client h "$board" "$tn_work/h.ini"
h_pid=$tn_client_pid
check "the hanging script runs on up" wait_line "$tn_work/h.out" 'Event script \(up\): hanging$' 10
check "the tunnel (tun0) carries traffic while it hangs" pings "$board" "$tn_network.254"
check "the hung script is killed and a WARNING says so" wait_line "$tn_work/h.out" \
    "^\[WARN  [^]]+\]: Event script $tn_work/h\.sh for 'up' still running after 10 s: killed\$" 15
started=$(log_ms "$tn_work/h.out" "Event script $tn_work/h\.sh for 'up' started")
killed=$(log_ms "$tn_work/h.out" 'still running after 10 s: killed$')
check "10 s after it started" between 9900 "$((killed - started))" 11000
sleeper=$(cat "$tn_work/h.sleep")
wait_until 2 dead "$sleeper"
check "what it started was killed with it" dead "$sleeper"
check "the tunnel still works" pings "$board" "$tn_network.254"
echo "error $tn_network.7 after the hang" >"$tn_work/control"
check "the next event runs" wait_line "$tn_work/h.events" '^down$' 5
wait_count "$tn_work/h.events" '^up$' 2 10
stopped_cleanly h "$h_pid"
check "and every one after it: up down up down" lines_are "$tn_work/h.events" up down up down
backend_stopped_cleanly

tn_group_end
