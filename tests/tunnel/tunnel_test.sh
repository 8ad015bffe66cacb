#!/usr/bin/env bash
# The real quib_client against the reference backend, each in network
# namespaces this script makes. One group of checks per run:
#   traffic  ping both ways, several MiB each way byte for byte, an echo
#            request with its payload, two boards reaching each other
#   link     error frame and reconnect, the reconnect schedule while the
#            backend is down and the fresh count once it is back, a server
#            name that does not resolve
#   startup  tun0 held by another process, no /dev/net/tun, a device.ip
#            that is not an IPv4 address, every one of tun0 to tun255 held
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

group=${1:-}
case $group in
traffic | link | startup) ;;
*) echo "usage: $0 traffic|link|startup"; exit 2 ;;
esac
why=$(tn_check) || { echo "SKIP: $why"; exit 77; }
tn_init "$group" "${BUILD_DIR:?BUILD_DIR names the build directory}" || exit 1

# stopped_cleanly <name> <pid>: SIGTERM ends the client with status 0, the
# announcement of the signal, and no sanitizer report.
stopped_cleanly() {
    tn_stop "$2"
    local status=$?
    check "$1 stops with status 0 on SIGTERM" [ "$status" -eq 0 ]
    check "$1 announced the signal" has_line "$tn_work/$1.out" '^Signal received$'
    check "$1 ran without a sanitizer report" tn_clean_run "$tn_work/$1.err"
}

backend_stopped_cleanly() {
    tn_stop "$tn_backend_pid"
    local status=$?
    check "the backend stops with status 0 on SIGTERM" [ "$status" -eq 0 ]
    check "the backend ran without a sanitizer report" tn_clean_run "$tn_work/backend.log"
}

# pings <namespace> <address>: three echo requests, all answered.
pings() {
    ip netns exec "$1" timeout 15 ping -n -c 3 -i 0.2 -W 2 "$2" >"$tn_work/ping" 2>&1
    grep -q '3 packets transmitted, 3 received' "$tn_work/ping" || { cat "$tn_work/ping"; return 1; }
}

# transfer <from ns> <to ns> <to address> <port>: 8 MiB of random bytes over
# one TCP connection through the tunnel arrive unchanged.
transfer() {
    local sent=$tn_work/bulk.$4 got=$tn_work/bulk.$4.got
    head -c 8M /dev/urandom >"$sent"
    ip netns exec "$2" timeout 30 socat -u "TCP-LISTEN:$4,bind=$3,reuseaddr" "OPEN:$got,creat,trunc" &
    local listener=$!
    tn_pids+=("$listener")
    local i
    for ((i = 0; i < 50; i++)); do
        ip netns exec "$2" ss -Hltn "sport = :$4" | grep -q . && break
        sleep 0.1
    done
    ip netns exec "$1" timeout 30 socat -u "OPEN:$sent" "TCP:$3:$4" || { echo "sender failed"; return 1; }
    wait "$listener" || { echo "receiver failed"; return 1; }
    local want have
    want=$(sha256sum <"$sent")
    have=$(sha256sum <"$got")
    [ "$want" = "$have" ] || { echo "sent $(stat -c %s "$sent") bytes, got $(stat -c %s "$got")"; return 1; }
}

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

users=$tn_work/users
printf '# tunnel test boards\nboard-1 pass one\nboard-2 pass two\n' >"$users"

if [ "$group" = traffic ]; then
    tn_make_server && tn_make_board 1 && tn_make_board 2 || exit 1
    tn_start_backend backend --echo-interval 0 || { echo "FAIL: the backend did not start"; cat "$tn_work/backend.log"; exit 1; }
    tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    tn_write_ini "$tn_work/b.ini" 172.30.2.1 board-2 "pass two" "$tn_network.8"
    tn_start_client a "${tn_board[1]}" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    tn_start_client b "${tn_board[2]}" "$tn_work/b.ini"
    b_pid=$tn_client_pid
    check "both clients connect and log in" \
        wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
    wait_line "$tn_work/backend.log" "login ok user=board-2 ip=$tn_network\.8 " 5 || fail "board-2 did not log in"

    check "the server side pings the board's tunnel address" pings "$tn_server_ns" "$tn_network.7"
    check "the board pings the server's .254" pings "${tn_board[1]}" "$tn_network.254"
    check "one board pings the other through the backend" pings "${tn_board[1]}" "$tn_network.8"
    check "8 MiB from the server side to the board arrive unchanged" \
        transfer "$tn_server_ns" "${tn_board[1]}" "$tn_network.7" 7000
    check "8 MiB from the board to the server side arrive unchanged" \
        transfer "${tn_board[1]}" "$tn_server_ns" "$tn_network.254" 7001

    # The backend compares the reply's payload with what it sent (it sends at
    # most 256 bytes).
    payload="payload with blanks, digits 0123456789 and $(printf 'x%.0s' {1..200})"
    echo "echo $tn_network.7 $payload" >"$tn_work/control"
    check "an echo request is answered with the same payload" wait_line "$tn_work/backend.log" \
        "echo reply from $tn_network\.7: ${#payload} bytes in [0-9]+ us, payload ok" 5

    check "no connection was dropped on the way" [ "$(count_lines "$tn_work/a.out" 'Reconnect #')" -eq 1 ]
    stopped_cleanly a "$a_pid"
    stopped_cleanly b "$b_pid"
    backend_stopped_cleanly
fi

if [ "$group" = link ]; then
    tn_make_server && tn_make_board 1 && tn_make_board 2 || exit 1
    tn_start_backend backend --echo-interval 0 || { echo "FAIL: the backend did not start"; cat "$tn_work/backend.log"; exit 1; }

    # A server name that does not resolve, meanwhile on board 2.
    tn_no_nameserver "${tn_board[2]}"
    tn_write_ini "$tn_work/c.ini" no-such-host.invalid board-2 "pass two" "$tn_network.8"
    tn_start_client c "${tn_board[2]}" "$tn_work/c.ini"
    c_pid=$tn_client_pid

    tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    tn_start_client a "${tn_board[1]}" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    check "the client connects" wait_line "$tn_work/a.out" '\]: Connected!$' 10

    echo "error $tn_network.7 maintenance at noon" >"$tn_work/control"
    check "an error frame is logged as a remote error" \
        wait_line "$tn_work/a.out" '^\[ERROR [^]]+\]: Remote error: maintenance at noon$' 5
    check "the remote error is followed by the next attempt in 2 s" \
        bash -c "grep -A1 'Remote error: ' '$tn_work/a.out' | tail -n 1 | grep -q ']: Reconnect #0 in 2 sec!\$'"
    check "a new connection follows the error" wait_line "$tn_work/backend.log" \
        "login ok user=board-1 ip=$tn_network\.7 .*" 5
    for ((i = 0; i < 50; i++)); do
        [ "$(count_lines "$tn_work/backend.log" 'login ok user=board-1 ')" -ge 2 ] && break
        sleep 0.1
    done
    check "the backend saw the second login" [ "$(count_lines "$tn_work/backend.log" 'login ok user=board-1 ')" -eq 2 ]

    # Backend down: the count starts at 0 again (the connection had been
    # established) and climbs with every refused attempt; the fourth waits 5 s.
    tn_stop "$tn_backend_pid"
    check "the client schedules attempts 0 to 3 while the backend is down" \
        wait_line "$tn_work/a.out" '\]: Reconnect #3 in 5 sec!$' 12
    mv "$tn_work/backend.log" "$tn_work/backend-first.log"
    tn_start_backend backend --echo-interval 0 || fail "the backend did not start again"
    check "the client reconnects once the backend is back" wait_line "$tn_work/backend.log" \
        "login ok user=board-1 ip=$tn_network\.7 " 8
    # The count restarted with that connection: the next drop waits 2 s again.
    echo "error $tn_network.7 last one" >"$tn_work/control"
    wait_line "$tn_work/a.out" 'Remote error: last one$' 5 || fail "the second error frame did not arrive"
    for ((i = 0; i < 40; i++)); do
        [ "$(count_lines "$tn_work/a.out" '\]: Connected!$')" -ge 4 ] && break
        sleep 0.1
    done
    # Start, error frame, backend down (0..3), back and error frame again.
    check "every attempt follows the schedule, and the count restarts on a connection" \
        schedule_is "$tn_work/a.out" 0:2 0:2 0:2 1:2 2:2 3:5 0:2
    check "the refused attempts are logged as errors" \
        [ "$(count_lines "$tn_work/a.out" '^\[ERROR [^]]+\]: backend_error: ')" -ge 4 ]

    check "an unresolvable server name is logged" wait_line "$tn_work/c.out" \
        '^\[ERROR [^]]+\]: Client gethostbyname \(no-such-host\.invalid\) error: .+$' 10
    check "the failed lookup is followed by the next attempt" wait_line "$tn_work/c.out" \
        '\]: Reconnect #1 in 2 sec!$' 5
    check "the lookup error line comes right before it" bash -c \
        "grep -A1 'Client gethostbyname' '$tn_work/c.out' | head -n 2 | tail -n 1 | grep -q 'Reconnect #1 in 2 sec!'"

    stopped_cleanly a "$a_pid"
    stopped_cleanly c "$c_pid"
    backend_stopped_cleanly
    check "the first backend ran without a sanitizer report" tn_clean_run "$tn_work/backend-first.log"
fi

if [ "$group" = startup ]; then
    tn_make_server && tn_make_board 1 || exit 1
    board=${tn_board[1]}

    # Refused before anything is started: no TUN device, no ip command.
    for ip in 10.77.0 10.77.0.256 10.77.0.7.1 10.77.0.7x -1.77.0.7 board-7; do
        tn_write_ini "$tn_work/bad.ini" 172.30.1.1 board-1 "pass one" "$ip"
        ip netns exec "$board" timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/bad.ini" >"$tn_work/bad.out" 2>"$tn_work/bad.err" </dev/null
        status=$?
        check "device.ip '$ip': exit status 1" [ "$status" -eq 1 ]
        check "device.ip '$ip': an ERROR line names the value" \
            grep -qE "^\[ERROR [^]]+\]: .*device\.ip.*'$ip'" "$tn_work/bad.out"
        check "device.ip '$ip': no TUN device was attached" bash -c "! grep -q 'TUN device' '$tn_work/bad.out'"
    done
    check "no interface was left behind" bash -c "! ip -n '$board' link show | grep -q tun"

    # Without /dev/net/tun (hidden in a mount namespace of its own).
    tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    ip netns exec "$board" unshare -m sh -c \
        'mount -t tmpfs none /dev/net && [ ! -e /dev/net/tun ] || exit 99; exec "$@"' sh \
        timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" >"$tn_work/notun.out" 2>"$tn_work/notun.err" </dev/null
    status=$?
    check "without /dev/net/tun: exit status 1" [ "$status" -eq 1 ]
    check "without /dev/net/tun: the open error on standard error" \
        grep -q '^open /dev/net/tun: No such file or directory$' "$tn_work/notun.err"
    check "without /dev/net/tun: the event loop never ran" bash -c "! grep -q 'Reconnect #' '$tn_work/notun.out'"

    # tun0 held by a first client: the second one gets tun1. Another /24, so
    # that the two interfaces do not route the same network.
    tn_start_client a "$board" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    check "the first client attaches tun0" wait_line "$tn_work/a.out" "TUN device 'tun0' is open fd [0-9]+$" 5
    tn_write_ini "$tn_work/b.ini" 172.30.1.1 board-2 "pass two" 10.78.0.7
    tn_start_client b "$board" "$tn_work/b.ini"
    b_pid=$tn_client_pid
    check "the second client attaches tun1" wait_line "$tn_work/b.out" "TUN device 'tun1' is open fd [0-9]+$" 5
    wait_line "$tn_work/b.out" 'Reconnect #0 in 2 sec!$' 5
    check "one 'ioctl TUNSETIFF' line on its standard error" \
        [ "$(count_lines "$tn_work/b.err" '^ioctl TUNSETIFF')" -eq 1 ]
    check "the first client wrote none" [ "$(count_lines "$tn_work/a.err" 'TUNSETIFF')" -eq 0 ]
    check "tun1 carries the second client's addresses" bash -c \
        "ip -n '$board' address show dev tun1 | grep -q 'inet 10.78.0.7 peer 10.78.0.254/24'"
    check "tun0 kept the first client's addresses" bash -c \
        "ip -n '$board' address show dev tun0 | grep -q 'inet $tn_network.7 peer $tn_network.254/24'"
    stopped_cleanly a "$a_pid"
    stopped_cleanly b "$b_pid"

    # Every one of tun0 to tun255 attached by another process. Held open, not
    # made persistent: a persistent device that nobody has open is free to
    # attach, so only open descriptors reproduce a full table. perl is part
    # of every Debian system; it runs natively also when the client is
    # emulated.
    ip netns exec "$board" perl -e '
        $| = 1;
        for my $i (0 .. 255) {
            sysopen(my $fd, "/dev/net/tun", 2) or die "open /dev/net/tun: $!\n";
            # struct ifreq: the name, then IFF_TUN | IFF_NO_PI; TUNSETIFF.
            ioctl($fd, 0x400454ca, pack("Z16 S x22", "tun$i", 0x1001)) or die "tun$i: $!\n";
            push @held, $fd;
        }
        print "held\n";
        sleep 1 for 1 .. 60;' >"$tn_work/holder.out" 2>&1 </dev/null &
    holder_pid=$!
    tn_pids+=("$holder_pid")
    if wait_line "$tn_work/holder.out" '^held$' 20; then
        ip -n "$board" -o link show >"$tn_work/links.before"
        ip netns exec "$board" timeout 20 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" \
            >"$tn_work/full.out" 2>"$tn_work/full.err" </dev/null
        status=$?
        ip -n "$board" -o link show >"$tn_work/links.after"
        ip -n "$board" -br address show >"$tn_work/addresses.after"
        check "every TUN device held: exit status 1" [ "$status" -eq 1 ]
        check "every TUN device held: the ERROR line" \
            grep -qE '^\[ERROR [^]]+\]: No free TUN device \(tun0 to tun255 are all taken\)\.$' "$tn_work/full.out"
        check "every TUN device held: no ip command was run" bash -c "! grep -q 'try to exec' '$tn_work/full.out'"
        check "every TUN device held: no interface took our address" \
            bash -c "! grep -qwF '$tn_network.7' '$tn_work/addresses.after'"
        check "every TUN device held: no interface changed state or MTU" \
            cmp -s "$tn_work/links.before" "$tn_work/links.after"
        check "every TUN device held: tun255 still has the default MTU" \
            bash -c "ip -n '$board' link show dev tun255 | grep -q ' mtu 1500 '"
    else
        fail "the holder did not attach tun0 to tun255: $(cat "$tn_work/holder.out")"
    fi
    kill -TERM "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
    for log in "$tn_work"/*.log "$tn_work"/*.out "$tn_work"/*.err; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all $group checks passed"
