#!/usr/bin/env bash
# The real quib_client against the reference backend, each in network
# namespaces this script makes. One group of checks per run:
#   traffic  ping both ways, several MiB each way byte for byte, an echo
#            request with its payload, two boards reaching each other
#   link     error frame and reconnect, the reconnect schedule while the
#            backend is down and the fresh count once it is back, a server
#            name that does not resolve, a backend that closes the
#            connection after the login: the reason in the ERROR line and in
#            /status
#   startup  tun0 held by another process or the name of another kind of
#            interface, no /dev/net/tun, no CAP_NET_ADMIN, a device.ip that
#            is not an IPv4 address, every one of tun0 to tun255 held
#   flow     a backend that stops reading while packets flood the board's
#            TUN device: the client's memory stays bounded, echo replies
#            that do not fit are dropped with one WARNING, and traffic goes
#            on in order once the backend reads again
#   burst    with a send buffer smaller than a batch of TUN reads, so that
#            batches go out in part and the rest is queued: 500 numbered
#            datagrams sent at once from the board, far more than one batch,
#            arrive complete and in order, and 8 MiB from the board arrive
#            unchanged
#   silent   the backend's host goes silent (blackhole route, no RST, no
#            ICMP) while traffic flows, and a connect to it: both end after
#            the keepalive figure and the next attempt is scheduled
#   ops      the admin server's /status against the traffic sent and the
#            kernel's own counters, /health as the backend goes and comes
#            back, SIGHUP and SIGUSR1 while connected, waiting and connecting,
#            packets sent while the connect hangs: dropped, not counted, and
#            the login still the first frame once it is made
#   events   the event script: up, down, up... in order as the backend
#            flaps, with the tunnel's figures and the error that ended each
#            connection, and down once more at a clean stop; a refused login
#            never up; device.ifname taken (held by another process, or
#            another kind of interface): an ERROR naming it, status 1 and
#            fatal ifname_busy; device.configure false: no ip command and no
#            address, MTU and up set; a script that hangs is killed after
#            10 s while the tunnel works on, and the next event runs
#   lookup   server names looked up on the loop, from the board's own
#            resolv.conf and hosts: a silent nameserver leaves /status
#            answering at once and the lookup ends at its time-out, a name
#            that comes into the hosts file later is connected on the next
#            attempt, and of a name's two addresses the silent first is
#            given up at the connect time-out for the second
#   privilege  process.user nobody and process.group nogroup: once set up,
#            the client holds no uid, gid, group or capability of root and
#            has no new privileges, and as that account it carries pings and
#            8 MiB each way, reconnects after a backend restart and on
#            SIGHUP, answers SIGUSR1, /df and /status, runs its event script
#            as that account, and stops with status 0, its device gone; a
#            user that does not exist, and a start as another account than
#            root or that one: refused before anything is set up; a drop
#            the kernel refuses: status 1 and fatal privileges after the
#            set-up, the loop never run
#   offload  device.offload on: 100 MB from the board arrive unchanged, with
#            and without 1 % of the link's frames lost, and 8 MiB to it; the
#            kernel handed the client segments larger than the MTU, and the
#            backend saw no packet over the MTU and no bad checksum
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# stopped_cleanly <name> <pid>: SIGTERM ends the client with status 0, the
# announcement of the signal, and no sanitizer report. The client handles
# the signal once its first attempt is scheduled: one sent before, while it
# still runs its ip commands (which an emulated client on a loaded machine
# can take seconds for), would end it by the default action.
stopped_cleanly() {
    wait_line "$tn_work/$1.out" 'Reconnect #[0-9]+ in [0-9]+ sec!$' 20
    stop_process "$2"
    local status=$?
    check_cmp "$1 stops with status 0 on SIGTERM" "$status" -eq 0
    check "$1 announced the signal" has_line "$tn_work/$1.out" '^Signal received$'
    check "$1 ran without a sanitizer report" sanitizer_clean "$tn_work/$1.err"
}

backend_stopped_cleanly() {
    stop_process "$tn_backend_pid"
    local status=$?
    check_cmp "the backend stops with status 0 on SIGTERM" "$status" -eq 0
    check "the backend ran without a sanitizer report" sanitizer_clean "$tn_work/backend.log"
}

# pings <namespace> <address>: three echo requests, all answered.
pings() {
    ip netns exec "$1" timeout 15 ping -n -c 3 -i 0.2 -W 2 "$2" >"$tn_work/ping" 2>&1
    grep -q '3 packets transmitted, 3 received' "$tn_work/ping" || { cat "$tn_work/ping"; return 1; }
}

# transfer <from ns> <to ns> <to address> <port> [size] [seconds]: the size
# (default 8M) of random bytes over one TCP connection through the tunnel
# arrive unchanged within the seconds (default 30).
transfer() {
    local sent=$tn_work/bulk.$4 got=$tn_work/bulk.$4.got size=${5:-8M} seconds=${6:-30}
    head -c "$size" /dev/urandom >"$sent"
    ip netns exec "$2" timeout "$seconds" socat -u "TCP-LISTEN:$4,bind=$3,reuseaddr" "OPEN:$got,creat,trunc" &
    local listener=$!
    tn_pids+=("$listener")
    local i
    for ((i = 0; i < 50; i++)); do
        ip netns exec "$2" ss -Hltn "sport = :$4" | grep -q . && break
        sleep 0.1
    done
    ip netns exec "$1" timeout "$seconds" socat -u "OPEN:$sent" "TCP:$3:$4" || { echo "sender failed"; return 1; }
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

# log_ms <file> <regex>: milliseconds since midnight of the first log line
# matching the regex; nothing when there is none.
log_ms() {
    grep -m1 -E -- "$2" "$1" |
        sed -nE 's/^\[[A-Z ]{5} [0-9.]{10} ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\].*/\1 \2 \3 \4/p' |
        awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

# between <low> <value> <high>: low <= value <= high, said when not.
between() {
    [ -n "$2" ] && [ "$1" -le "$2" ] && [ "$2" -le "$3" ] && return 0
    echo "${2:-nothing} is not within $1..$3"
    return 1
}

# make_boards <n>: the server's namespace and boards 1 to n joined to it;
# board names board 1's namespace. The test ends when one can't be made.
make_boards() {
    tn_make_server || exit 1
    local i
    for ((i = 1; i <= $1; i++)); do tn_make_board "$i" || exit 1; done
    board=${tn_board[1]}
}

# backend_up: the backend at $tn_work/backend.log, sending no echo requests;
# when it does not start, the test ends with its log.
backend_up() {
    tn_start_backend backend --echo-interval 0 && return 0
    echo "FAIL: the backend did not start"
    cat "$tn_work/backend.log"
    exit 1
}

# logins: how many times board-1 has logged in to the backend of backend.log.
logins() { count_lines "$tn_work/backend.log" 'login ok user=board-1 '; }

# never_dropped <what>: client a's log schedules one attempt only, its first:
# the connection it made stayed up.
never_dropped() { check_cmp "$1" "$(count_lines "$tn_work/a.out" 'Reconnect #')" -eq 1; }

# no_ipv6 <namespace>: IPv6 off there, so that its stack sends nothing of its
# own (router solicitations, addresses) through a tunnel.
no_ipv6() { ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1; }

# one_client <board ns> [sed expression...]: the backend, then client a on
# that board with board-1's settings (edited by the sed expressions), its pid
# in a_pid, and the check that it logs in.
one_client() {
    local ns=$1 e edits=()
    shift
    for e; do edits+=(-e "$e"); done
    backend_up
    tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    [ ${#edits[@]} -eq 0 ] || sed -i "${edits[@]}" "$tn_work/a.ini"
    tn_start_client a "$ns" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    check "the client connects and logs in" \
        wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
}

# webadmin_on: the sed expression that turns on the admin server in the
# settings of tn_write_ini, at $admin on the board's loopback.
webadmin_on='s/^enable = false$/enable = true\nhost = 127.0.0.1\nport = 8000\nlog_level = DEBUG\nlog_buf_limit = 1048576/'
admin=http://127.0.0.1:8000

# status <file>: the admin server's /status, asked from the namespace $board,
# parsed (a reply that is not JSON fails here).
status() {
    ip netns exec "$board" curl -s -m 5 "$admin/status" >"$1.raw" &&
        python3 -c 'import json, sys; json.dump(json.load(open(sys.argv[1])), open(sys.argv[2], "w"))' "$1.raw" "$1" ||
        { echo "/status is not JSON: $(cat "$1.raw")"; return 1; }
}

# holds_json <file> <python expression of s, the object, and the shell's
# numbers in n>: true when it is; shows the object when not.
holds_json() {
    python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
n = {k: int(v) for k, v in (a.split("=") for a in sys.argv[3:])}
if not eval("(" + sys.argv[2] + ")"):
    print("not so:", sys.argv[2], "in", json.dumps(s), n)
    sys.exit(1)' "$@"
}

group_traffic() {
    local board a_pid b_pid payload
    make_boards 2
    backend_up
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

    never_dropped "no connection was dropped on the way"
    stopped_cleanly a "$a_pid"
    stopped_cleanly b "$b_pid"
    backend_stopped_cleanly
}

group_link() {
    local board a_pid c_pid closed errors closer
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
}

group_startup() {
    local board ip status a_pid b_pid holder_pid i links nocap_why
    make_boards 1

    # Refused before anything is started: no TUN device, no ip command.
    for ip in 10.77.0 10.77.0.256 10.77.0.7.1 10.77.0.7x -1.77.0.7 board-7; do
        tn_write_ini "$tn_work/bad.ini" 172.30.1.1 board-1 "pass one" "$ip"
        ip netns exec "$board" timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/bad.ini" >"$tn_work/bad.out" 2>"$tn_work/bad.err" </dev/null
        status=$?
        check_cmp "device.ip '$ip': exit status 1" "$status" -eq 1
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
    check_cmp "without /dev/net/tun: exit status 1" "$status" -eq 1
    check "without /dev/net/tun: the open error on standard error" \
        grep -q '^open /dev/net/tun: No such file or directory$' "$tn_work/notun.err"
    check "without /dev/net/tun: the event loop never ran" bash -c "! grep -q 'Reconnect #' '$tn_work/notun.out'"

    # Without CAP_NET_ADMIN (a user who forgot sudo; /dev/net/tun is open to
    # all): the first refusal is the answer for every name, and the ERROR
    # line gives it, not a full table. Dropping a capability from the
    # bounding set needs CAP_SETPCAP, which a confined root may lack.
    local nocap=(setpriv --inh-caps=-net_admin --bounding-set=-net_admin)
    if ! nocap_why=$("${nocap[@]}" true 2>&1); then
        echo "skipped: the client without CAP_NET_ADMIN: setpriv can't drop it here (${nocap_why:-setpriv failed})"
    else
        ip netns exec "$board" "${nocap[@]}" timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" \
            >"$tn_work/nocap.out" 2>"$tn_work/nocap.err" </dev/null
        status=$?
        check_cmp "without CAP_NET_ADMIN: exit status 1" "$status" -eq 1
        check "without CAP_NET_ADMIN: the ERROR line names the refusal" \
            grep -qE "^\[ERROR [^]]+\]: Can't attach TUN device 'tun0': Operation not permitted$" "$tn_work/nocap.out"
        check "without CAP_NET_ADMIN: the scan ends at tun0, with its one line" \
            bash -c "[ \"\$(cat '$tn_work/nocap.err')\" = 'ioctl TUNSETIFF: Operation not permitted' ]"
        check "without CAP_NET_ADMIN: no interface was made" bash -c "! ip -n '$board' link show | grep -q tun"
    fi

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
    check "one line on its standard error for the device it passed over" \
        bash -c "[ \"\$(cat '$tn_work/b.err')\" = 'ioctl TUNSETIFF: Device or resource busy' ]"
    check "tun1 carries the second client's addresses" bash -c \
        "ip -n '$board' address show dev tun1 | grep -q 'inet 10.78.0.7 peer 10.78.0.254/24'"
    check "tun0 kept the first client's addresses" bash -c \
        "ip -n '$board' address show dev tun0 | grep -q 'inet $tn_network.7 peer $tn_network.254/24'"
    stopped_cleanly a "$a_pid"
    stopped_cleanly b "$b_pid"

    # tun0 the name of another kind of interface (one end of a veth pair):
    # taken as well, so the search goes on (EINVAL is no refusal of every
    # name).
    ip -n "$board" link add tun0 type veth peer name qtpeer0
    tn_start_client c "$board" "$tn_work/a.ini"
    check "beside a veth named tun0 the client attaches tun1" \
        wait_line "$tn_work/c.out" "TUN device 'tun1' is open fd [0-9]+$" 5
    check "one line on its standard error for the veth" \
        bash -c "[ \"\$(cat '$tn_work/c.err')\" = 'ioctl TUNSETIFF: Invalid argument' ]"
    stopped_cleanly c "$tn_client_pid"
    ip -n "$board" link del tun0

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
        # tun_links: name, flags, MTU and state of each TUN device, which is
        # what the client could change (the veth's carrier is not its own).
        tun_links() { ip -n "$board" -o link show | awk '$2 ~ /^tun[0-9]+:$/ { print $2, $3, $5, $9 }'; }
        # Devices just made may still change for a moment: the snapshot to
        # compare with is one that two readings in a row agree on.
        for ((i = 0; i < 20; i++)); do
            tun_links >"$tn_work/links.before"
            sleep 0.1
            tun_links >"$tn_work/links.settled"
            cmp -s "$tn_work/links.before" "$tn_work/links.settled" && break
        done
        ip netns exec "$board" timeout 20 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" \
            >"$tn_work/full.out" 2>"$tn_work/full.err" </dev/null
        status=$?
        tun_links >"$tn_work/links.after"
        ip -n "$board" -br address show >"$tn_work/addresses.after"
        check_cmp "every TUN device held: exit status 1" "$status" -eq 1
        check "every TUN device held: the ERROR line" \
            grep -qE '^\[ERROR [^]]+\]: No free TUN device \(tun0 to tun255 are all taken\)\.$' "$tn_work/full.out"
        check "every TUN device held: no ip command was run" bash -c "! grep -q 'try to exec' '$tn_work/full.out'"
        check "every TUN device held: one line per device on standard error" \
            bash -c "[ \"\$(grep -cx 'ioctl TUNSETIFF: Device or resource busy' '$tn_work/full.err')\" = 256 ] && \
                [ \"\$(wc -l <'$tn_work/full.err')\" = 256 ]"
        check "every TUN device held: no interface took our address" \
            bash -c "! grep -qwF '$tn_network.7' '$tn_work/addresses.after'"
        links=$(wc -l <"$tn_work/links.after")
        if [ "$links" -eq 256 ] && cmp -s "$tn_work/links.before" "$tn_work/links.after"; then
            echo "ok: every TUN device held: no TUN device changed its flags, state or MTU"
        else
            fail "every TUN device held: no TUN device changed its flags, state or MTU ($links TUN devices, want 256)"
            diff "$tn_work/links.before" "$tn_work/links.after" | head -n 10
        fi
        check "every TUN device held: tun255 still has the default MTU" \
            bash -c "ip -n '$board' link show dev tun255 | grep -q ' mtu 1500 '"
    else
        fail "the holder did not attach tun0 to tun255: $(cat "$tn_work/holder.out")"
    fi
    kill -TERM "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
}

group_flow() {
    local board a_pid idle rss_slack episode replies_before warned_before summaries_before drops_before
    local flood peak echoes warned_at i rss warned dropped payload
    make_boards 1
    # Socket buffers of a small board's size (these are per namespace): with
    # this machine's, both kernels would take many MiB of the flood before
    # the client's own queue filled, and how much depends on the load.
    ip netns exec "$tn_server_ns" sysctl -qw net.ipv4.tcp_rmem="4096 87380 262144" || exit 1
    ip netns exec "$board" sysctl -qw net.ipv4.tcp_wmem="4096 16384 262144" || exit 1
    one_client "$board"
    check "the board pings the server's .254" pings "$board" "$tn_network.254"
    transfer "$board" "$tn_server_ns" "$tn_network.254" 7000 || fail "the warm-up transfer failed"
    idle=$(rss_kib "$a_pid")
    # The client holds at most its queue bound (256 KiB) and a frame more
    # than idle, plus what the allocator keeps of the chains it has freed:
    # 4 MiB is checked. A client without a bound grows by hundreds of MiB a
    # second here. Under an emulator the figure is the emulator's, whose code
    # cache grows as new paths run: bounded still, but not to the client's.
    rss_slack=4096
    [ -n "${QUIB_EMULATOR:-}" ] && rss_slack=32768
    tun_drops() { ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_dropped; }
    replies() { count_lines "$tn_work/backend.log" "echo reply from $tn_network\.7: "; }
    for episode in 1 2; do
        echo "pause $tn_network.7" >"$tn_work/control"
        wait_count "$tn_work/backend.log" 'reading paused$' "$episode" 5
        replies_before=$(replies)
        warned_before=$(count_lines "$tn_work/a.out" 'Backend link full')
        summaries_before=$(count_lines "$tn_work/a.out" 'Backend link drained: ')
        # 1400-byte packets (the MTU) as fast as the board's stack takes them.
        drops_before=$(tun_drops)
        # It runs until the samples are taken: once it stops, the little the
        # backend's kernel still takes empties the queue.
        ip netns exec "$board" timeout 20 socat -u -b 1372 /dev/zero "UDP-SENDTO:$tn_network.254:9" 2>"$tn_work/flood.err" &
        flood=$!
        tn_pids+=("$flood")
        peak=$idle
        echoes=0
        warned_at=
        # An echo request every 0.2 s until the client has warned that it
        # drops the replies, then for one more second. Those sent before its
        # queue was full are answered once the backend reads again. How soon
        # the queue fills depends on how fast the client runs (a sanitizer
        # build, a loaded machine, an emulator): the device may drop packets
        # well before, only because the client is slower than the flood.
        for ((i = 0; i < 80; i++)); do
            sleep 0.1
            rss=$(rss_kib "$a_pid")
            [ "${rss:-0}" -gt "$peak" ] && peak=$rss
            if [ $((i % 2)) = 1 ]; then
                echo "echo $tn_network.7 probe-$episode-$echoes" >"$tn_work/control"
                echoes=$((echoes + 1))
            fi
            if [ -z "$warned_at" ] &&
                [ "$(count_lines "$tn_work/a.out" 'Backend link full')" -gt "$warned_before" ]; then
                warned_at=$i
            fi
            [ -n "$warned_at" ] && [ "$i" -ge $((warned_at + 10)) ] && break
        done
        rss=$(rss_kib "$a_pid")
        [ "${rss:-0}" -gt "$peak" ] && peak=$rss
        warned=$(($(count_lines "$tn_work/a.out" '^\[WARN [^]]+\]: Backend link full.*echo replies are dropped') - warned_before))
        kill "$flood" 2>/dev/null
        wait "$flood"
        rss=$(rss_kib "$a_pid")
        [ "${rss:-0}" -gt "$peak" ] && peak=$rss
        echo "episode $episode: RSS idle $idle KiB, peak $peak KiB under the flood"
        check_cmp "episode $episode: the device drops what the client does not take" \
            "$(tun_drops)" -gt "$drops_before"
        if [ -z "${QUIB_EMULATOR:-}" ] && asan_build "$tn_client"; then
            echo "note: episode $episode: RSS not checked under ASan (its quarantine keeps freed blocks; peak $peak KiB)"
        else
            check_cmp "episode $episode: RSS stays within $rss_slack KiB of idle ($idle KiB; peak $peak KiB)" \
                "$peak" -le $((idle + rss_slack))
        fi
        echo "resume $tn_network.7" >"$tn_work/control"
        # An episode lasts until the queue is empty. While the backend's
        # kernel still grows its receive window after the pause, the queue
        # may empty once or twice, each time a new episode.
        wait_count "$tn_work/a.out" 'Backend link drained: ' $((summaries_before + warned)) 10
        dropped=$(grep -E 'Backend link drained: ' "$tn_work/a.out" | tail -n +$((summaries_before + 1)) |
            sed -E 's/.*drained: ([0-9]+) .*/\1/' | awk '{ n += $1 } END { print n + 0 }')
        check_cmp "episode $episode: WARNINGs say echo replies are dropped, one per episode, not one per reply ($warned for $dropped)" \
            "$warned" -ge 1 "$warned" -lt "$dropped"
        check_cmp "episode $episode: each episode's end counts its dropped replies" \
            "$(count_lines "$tn_work/a.out" 'Backend link drained: ')" -eq $((summaries_before + warned))
        for ((i = 0; i < 50; i++)); do
            [ $(($(replies) - replies_before + dropped)) -ge "$echoes" ] && break
            sleep 0.1
        done
        check_cmp "episode $episode: of $echoes requests, $dropped replies dropped and the others delivered" \
            $(($(replies) - replies_before + dropped)) -eq "$echoes"
        check "after the backend reads again, 8 MiB from the board arrive unchanged" \
            transfer "$board" "$tn_server_ns" "$tn_network.254" 7001
        ip netns exec "$board" timeout 15 ping -n -c 20 -i 0.05 -W 2 "$tn_network.254" >"$tn_work/ping" 2>&1
        check_eq "after the backend reads again, 20 numbered pings come back, in order" \
            "$(sed -nE 's/.*icmp_seq=([0-9]+) .*/\1/p' "$tn_work/ping" | tr '\n' ' ')" "$(seq -s ' ' 1 20) "
    done
    payload="after the floods"
    echo "echo $tn_network.7 $payload" >"$tn_work/control"
    check "echo requests are answered again" wait_line "$tn_work/backend.log" \
        "echo reply from $tn_network\.7: ${#payload} bytes in [0-9]+ us, payload ok" 5
    never_dropped "the connection was never dropped"
    stopped_cleanly a "$a_pid"
    backend_stopped_cleanly
}

group_burst() {
    local board a_pid receiver got
    make_boards 1
    # A send buffer of 16 KiB at most, a quarter of a batch of TUN reads:
    # every large batch is sent in part and the rest queued behind it.
    ip netns exec "$board" sysctl -qw net.ipv4.tcp_wmem="4096 8192 16384" || exit 1
    one_client "$board"
    check "the board pings the server's .254" pings "$board" "$tn_network.254"

    # The device's queue holds the whole burst, so that a slow client (an
    # emulator) only delays it; the receiver's buffer holds it too. What is
    # missing or out of order was lost or reordered by the client. 1200 bytes
    # each: a batch then holds 64 KiB, which the socket takes only in part.
    ip -n "$board" link set tun0 txqueuelen 1000
    ip netns exec "$tn_server_ns" perl -MSocket -MIO::Socket::INET -e '
        $| = 1;
        my $s = IO::Socket::INET->new(Proto => "udp", LocalAddr => $ARGV[0], LocalPort => 9100) or die "bind: $!\n";
        setsockopt($s, SOL_SOCKET, 33, pack("i", 4 << 20)) or die "SO_RCVBUFFORCE: $!\n";  # root only
        print "ready\n";
        my ($n, $buf) = (0);
        my $rin = "";
        vec($rin, fileno($s), 1) = 1;
        while ($n < 500 && select(my $r = $rin, undef, undef, 15)) {
            $s->recv($buf, 2048);
            print STDERR "$buf\n";
            $n++;
        }' "$tn_network.254" >"$tn_work/burst.ready" 2>"$tn_work/burst.got" &
    receiver=$!
    tn_pids+=("$receiver")
    wait_line "$tn_work/burst.ready" '^ready$' 5 || fail "the UDP receiver did not start"
    ip netns exec "$board" perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(Proto => "udp", PeerAddr => $ARGV[0], PeerPort => 9100) or die "socket: $!\n";
        $s->send(sprintf("burst %04d %s", $_, "." x 1189)) or die "send: $!\n" for 0 .. 499;' "$tn_network.254"
    wait "$receiver"
    got=$(sed -nE 's/^burst ([0-9]{4}) \.{1189}$/\1/p' "$tn_work/burst.got" | tr '\n' ' ')
    check_eq "500 datagrams sent at once arrive complete and in order ($(wc -l <"$tn_work/burst.got") received)" \
        "$got" "$(seq -f %04g -s ' ' 0 499) "
    check "8 MiB from the board arrive unchanged through a send buffer smaller than a batch" \
        transfer "$board" "$tn_server_ns" "$tn_network.254" 7001
    never_dropped "the connection was never dropped"
    stopped_cleanly a "$a_pid"
    backend_stopped_cleanly
}

group_silent() {
    local board a_pid unreach_before aborts_before start took tried gave_up
    make_boards 1
    # idle + interval * count = 2 + 1 * 2 = 4 s, for the user time-out and
    # for a connect attempt.
    one_client "$board" 's/^idle = .*/idle = 2/' 's/^interval = .*/interval = 1/' 's/^count = .*/count = 2/'
    check "TCP_USER_TIMEOUT is set to idle + interval * count in ms, at DEBUG" \
        has_line "$tn_work/a.out" "^\[DEBUG [^]]+\]: set socket fd '[0-9]+' IPPROTO_TCP TCP_USER_TIMEOUT 4000$"
    check "the board pings the server's .254" pings "$board" "$tn_network.254"

    # Five pings a second keep data in flight, so TCP keepalive never probes.
    ip netns exec "$board" ping -n -i 0.2 -w 60 "$tn_network.254" >/dev/null 2>&1 &
    tn_pids+=("$!")
    sleep 1
    # counter <file> <section> <name>: one of the board's protocol counters.
    counter() { ip netns exec "$board" awk -v section="$2:" -v want="$3" '
        $1 == section && !seen { for (i = 2; i <= NF; i++) name[i] = $i; seen = 1; next }
        $1 == section { for (i = 2; i <= NF; i++) if (name[i] == want) print $i }' "$1"; }
    snmp() { counter /proc/net/snmp Icmp "$1"; }
    timeout_aborts() { counter /proc/net/netstat TcpExt TCPAbortOnTimeout; }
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
}

group_ops() {
    local board a_pid started out i before version b fetched logged counters attempts handed
    make_boards 1
    # Only the test's own packets cross the tunnel: without IPv6 the board's
    # stack sends no router solicitations into it.
    no_ipv6 "$board" || exit 1
    started=$(date +%s)
    one_client "$board" "$webadmin_on"
    out=$tn_work/a.out
    has_line "$tn_work/backend.log" 'login ok user=board-1 ' || { cat "$out" "$tn_work/a.err"; exit 1; }

    health() { ip netns exec "$board" curl -s -m 5 -w ' %{http_code}' "$admin/health"; }
    # health_becomes <"body code"> <seconds>
    health_becomes() {
        local i
        for ((i = 0; i < $2 * 10; i++)); do [ "$(health)" = "$1" ] && return 0; sleep 0.1; done
        echo "/health: $(health), expected $1"
        return 1
    }
    kernel() { ip netns exec "$board" cat "/sys/class/net/tun0/statistics/$1"; }
    # traffic <file>: the counters of that /status as numbers for holds_json
    # (tx_packets=... tx_bytes=... rx_packets=... rx_bytes=...).
    traffic() {
        python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(" ".join("%s_%s=%d" % (d, k, s[d][k]) for d in ("tx", "rx") for k in ("packets", "bytes")))' "$1"
    }
    # logs_in_within <ms> <logins before>: a new login within that time.
    logs_in_within() {
        local t0=$(date +%s%N) took
        while [ "$(logins)" -le "$2" ]; do
            took=$((($(date +%s%N) - t0) / 1000000))
            [ "$took" -gt 5000 ] && { echo "no new login within 5 s"; return 1; }
            sleep 0.02
        done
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
    for ((i = 0; i < 30; i++)); do
        status "$tn_work/streams" && holds_json "$tn_work/streams" 's["admin"]["log_streams"] == 1' >/dev/null && break
        sleep 0.1
    done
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
    for ((i = 0; i < 20; i++)); do
        status "$tn_work/s6" && holds_json "$tn_work/s6" 's["state"] == "connecting"' >/dev/null && break
        sleep 0.1
    done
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
    read_five() { [ "$(kernel tx_packets)" -ge $((handed + 5)) ]; }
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
}

group_events() {
    local board events_a up_a down_a a_pid b_pid c_pid p_pid h_pid connected reported holder_pid
    local busy_error other_error name status started killed sleeper i
    make_boards 2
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
    # dead <pid>: gone, or a zombie that whoever inherited it has yet to reap.
    dead() {
        local stat
        read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
        stat=${stat##*) }
        [ "${stat:0:1}" = Z ]
    }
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
}

# ms_now: milliseconds since midnight, on the clock of the log stamps.
ms_now() { date +%H:%M:%S.%N | awk -F '[:.]' '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + int(substr($4, 1, 3)) }'; }

group_lookup() {
    local board a_pid b_pid silent i took worst asked began at connected
    make_boards 2
    backend_up

    # Board 1: its resolv.conf names a nameserver that reads every question
    # and never answers; the hosts file lacks the name.
    mkdir -p "/etc/netns/$board"
    echo "nameserver 127.0.0.53" >"/etc/netns/$board/resolv.conf"
    printf '127.0.0.1 localhost\n' >"/etc/netns/$board/hosts"
    ip netns exec "$board" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    print("question of %d bytes" % len(data), flush=True)' >"$tn_work/silent.out" 2>&1 </dev/null &
    silent=$!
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

    # Board 2: the name has two addresses, the first silent (its packets go
    # into a dummy device); the connect time-out is 2 s.
    mkdir -p "/etc/netns/${tn_board[2]}"
    echo "nameserver 127.0.0.1" >"/etc/netns/${tn_board[2]}/resolv.conf"
    printf '172.30.2.9 backend.test\n172.30.2.1 backend.test\n' >"/etc/netns/${tn_board[2]}/hosts"
    ip -n "${tn_board[2]}" link add quibhole type dummy
    ip -n "${tn_board[2]}" link set quibhole up
    ip -n "${tn_board[2]}" route add 172.30.2.9/32 dev quibhole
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
}

group_privilege() {
    local board uid gid real_ip a_pid out before status
    getent passwd nobody >/dev/null && getent group nogroup >/dev/null ||
        { echo "SKIP: this system has no user 'nobody' or group 'nogroup'"; exit 77; }
    uid=$(id -u nobody)
    gid=$(getent group nogroup | cut -d: -f3)
    make_boards 1
    # A stand-in ip first on the client's PATH records each call, then runs
    # the real one: the record shows what the client set up, and when.
    real_ip=$(command -v ip)
    mkdir "$tn_work/bin"
    cat >"$tn_work/bin/ip" <<SH
#!/bin/sh
echo "\$*" >>"$tn_work/ip.calls"
exec "$real_ip" "\$@"
SH
    chmod 755 "$tn_work/bin/ip"
    tn_client_cmd=(env "PATH=$tn_work/bin:$PATH" "${tn_client_cmd[@]}")
    # The event script says which account it runs as, on the client's log.
    cat >"$tn_work/ids.sh" <<'SH'
#!/bin/sh
echo "event $QUIB_EVENT reason $QUIB_REASON uid $(id -u) gid $(id -g) groups $(id -G)"
SH
    chmod 755 "$tn_work/ids.sh"
    # account_ini <ini> <process lines>: board-1's settings with the event
    # script, the admin server and the process section.
    account_ini() {
        tn_write_ini "$1" 172.30.1.1 board-1 "pass one" "$tn_network.7"
        sed -i -e "$webadmin_on" -e "s|^mtu = 1400\$|mtu = 1400\nevent_script = $tn_work/ids.sh|" "$1"
        printf '[process]\n%b\n' "$2" >>"$1"
    }
    # dropped <pid>: what the kernel holds for each thread of the process:
    # the unprivileged ids in all four places, no supplementary group, no
    # effective capability, no new privileges. Under an emulator only the
    # main thread, which runs the client's code: the emulator carries out
    # setuid and its kin as calls of the calling thread alone, so that its
    # own helper threads keep root.
    dropped() {
        local want have task tasks=("/proc/$1/task/"*)
        [ -n "${QUIB_EMULATOR:-}" ] && tasks=("/proc/$1/task/$1")
        want=$(printf '%s\n' "Uid: $uid $uid $uid $uid" "Gid: $gid $gid $gid $gid" "Groups:" \
            "CapEff: 0000000000000000" "NoNewPrivs: 1")
        for task in "${tasks[@]}"; do
            have=$(awk '$1 ~ /^(Uid|Gid|Groups|CapEff|NoNewPrivs):$/ { $1 = $1; print }' "$task/status")
            [ "$have" = "$want" ] || { echo "$task/status holds: $(echo "$have" | tr '\n' '|')"; return 1; }
        done
    }

    backend_up
    account_ini "$tn_work/a.ini" "user = nobody\ngroup = nogroup"
    tn_start_client a "$board" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    out=$tn_work/a.out
    check "the client logs in" wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
    check "the INFO line names the account" \
        has_line "$out" "^\[INFO  [^]]+\]: Running as user 'nobody' \(uid $uid, gid $gid\) from now on\.$"
    # set_up_as_root: the two ip commands ran, and the line logged after
    # both is the one of the drop; said when not.
    set_up_as_root() {
        local calls next want="link set dev tun0 up multicast off mtu 1400
address add dev tun0 local $tn_network.7 peer $tn_network.254/24"
        calls=$(cat "$tn_work/ip.calls")
        next=$(grep -E "try to exec|Running as user|Connecting to" "$out" | tail -n +3 | head -n 1)
        [ "$calls" = "$want" ] && grep -q 'Running as user' <<<"$next" && return 0
        echo "ip commands: $(tr '\n' '|' <<<"$calls"); want: $(tr '\n' '|' <<<"$want"); the line after them: $next"
        return 1
    }
    check "both ip commands ran before it, while it was root" set_up_as_root
    check "the kernel holds no root for it" dropped "$a_pid"
    check "its connection is a socket of the unprivileged user" bash -c \
        "ip netns exec '$board' ss -Htne state established dst 172.30.1.1 | grep -q ' uid:$uid '"
    check "the up event's script runs as that account" \
        wait_line "$out" "\]: Event script \(up\): event up reason  uid $uid gid $gid groups $gid\$" 5

    check "the server side pings the board's tunnel address" pings "$tn_server_ns" "$tn_network.7"
    check "the board pings the server's .254" pings "$board" "$tn_network.254"
    check "8 MiB from the board to the server side arrive unchanged" \
        transfer "$board" "$tn_server_ns" "$tn_network.254" 7001
    check "8 MiB from the server side to the board arrive unchanged" \
        transfer "$tn_server_ns" "$board" "$tn_network.7" 7000

    # New sockets, name lookups and options after the drop: the backend
    # goes, the client's attempts are refused, and it logs in once it is back.
    stop_process "$tn_backend_pid"
    check "attempts go on while the backend is down" wait_line "$out" '\]: Reconnect #1 in 2 sec!$' 10
    mv "$tn_work/backend.log" "$tn_work/backend-first.log"
    tn_start_backend backend --echo-interval 0 || fail "the backend did not start again"
    check "the client logs in again once the backend is back" wait_line "$tn_work/backend.log" \
        "login ok user=board-1 ip=$tn_network\.7 " 10
    check "and the tunnel carries traffic" pings "$board" "$tn_network.254"
    before=$(logins)
    kill -HUP "$a_pid"
    check "SIGHUP gives a new login" wait_count "$tn_work/backend.log" 'login ok user=board-1 ' $((before + 1)) 5
    kill -USR1 "$a_pid"
    check "SIGUSR1 logs the status line" \
        wait_line "$out" '^\[INFO  [^]]+\]: Status: connected for [0-9]+ s, reconnect count 0, ' 3
    ip netns exec "$board" curl -s -m 10 "$admin/df" >"$tn_work/df"
    check "/df answers with df's table" grep -q '^Filesystem ' "$tn_work/df"
    status "$tn_work/s" || fail "/status"
    check "/status answers: connected" holds_json "$tn_work/s" 's["state"] == "connected" and s["tun"]["name"] == "tun0"'
    check "after all this the kernel still holds no root for it" dropped "$a_pid"
    stopped_cleanly a "$a_pid"
    check "the down event's script at the stop ran as that account too" \
        has_line "$out" "\]: Event script \(down\): event down reason  uid $uid gid $gid groups $gid\$"
    check "its TUN device is gone" bash -c "! ip -n '$board' link show dev tun0 >/dev/null 2>&1"
    backend_stopped_cleanly
    check "the first backend ran without a sanitizer report" sanitizer_clean "$tn_work/backend-first.log"

    # refused <name> <ERROR regex> <reason>: the run <name> ended with
    # status 1 and that ERROR line, set up nothing (no ip command, no TUN
    # device) and reported fatal with that reason.
    refused() {
        check_cmp "$1: exit status 1" "$(cat "$tn_work/$1.status")" -eq 1
        check "$1: the ERROR line" grep -qE "^\[ERROR [^]]+\]: $2\$" "$tn_work/$1.out"
        check "$1: no ip command ran" [ ! -e "$tn_work/ip.calls" ]
        check "$1: no TUN device was attached" bash -c "! grep -q 'TUN device' '$tn_work/$1.out'"
        check "$1: fatal $3 reported" has_line "$tn_work/$1.out" "\]: Event script \(fatal\): event fatal reason $3 "
        check "$1: no sanitizer report" sanitizer_clean "$tn_work/$1.err"
    }
    rm -f "$tn_work/ip.calls"
    account_ini "$tn_work/m.ini" "user = quib-no-such-user"
    ip netns exec "$board" timeout 20 "${tn_client_cmd[@]}" -c "$tn_work/m.ini" >"$tn_work/missing.out" 2>"$tn_work/missing.err" </dev/null
    echo $? >"$tn_work/missing.status"
    refused missing "Config 'process\.user' value 'quib-no-such-user' is no user of this system\." settings
    # Started as nobody, it can't become daemon; its ids are checked before
    # anything else needs root.
    if ! getent passwd daemon >/dev/null; then
        echo "note: no user 'daemon': the start as another account is not checked"
    elif ! setpriv --reuid="$uid" --regid="$gid" --clear-groups test -x "$tn_client"; then
        echo "note: user nobody can't run $tn_client: the start as another account is not checked"
    else
        account_ini "$tn_work/d.ini" "user = daemon"
        chmod 644 "$tn_work/d.ini"
        ip netns exec "$board" timeout 20 setpriv --reuid="$uid" --regid="$gid" --clear-groups \
            "${tn_client_cmd[@]}" -c "$tn_work/d.ini" >"$tn_work/other.out" 2>"$tn_work/other.err" </dev/null
        echo $? >"$tn_work/other.status"
        refused other "Config 'process\.user' value 'daemon' needs the client started as root or as that user and group \(uid [0-9]+, gid [0-9]+\); it runs as uid $uid, gid $gid\." settings
    fi

    # Root of a user namespace of its own, which may not change its groups
    # (and has only root mapped): everything is set up in a network namespace
    # of that user namespace, then the drop fails at its first step. The
    # set-up is undone, the loop never runs, the script hears why.
    # A chroot, or a kernel built without user namespaces, can't make one:
    # then there is no such drop to try.
    local userns_why
    if ! userns_why=$(unshare --user --map-root-user true 2>&1); then
        echo "skipped: a drop the kernel refuses: no user namespace can be made here (${userns_why:-unshare failed})"
        return 0
    fi
    ip netns exec "$board" timeout 20 unshare --user --map-root-user --net \
        "${tn_client_cmd[@]}" -c "$tn_work/a.ini" >"$tn_work/refused.out" 2>"$tn_work/refused.err" </dev/null
    status=$?
    check_cmp "a drop the kernel refuses: exit status 1" "$status" -eq 1
    check "a drop the kernel refuses: the ERROR line names the step" grep -qE \
        "^\[ERROR [^]]+\]: Can't give up root for user 'nobody': setgroups: Operation not permitted\$" "$tn_work/refused.out"
    # set_up_first: both ip commands ran and the TUN device was attached.
    set_up_first() {
        local calls
        calls=$(grep -c '' "$tn_work/ip.calls")
        [ "$calls" = 2 ] || { echo "$calls ip commands, want 2"; return 1; }
        grep -q 'TUN device .tun0. is open' "$tn_work/refused.out" || { echo "no TUN device was attached"; return 1; }
    }
    check "a drop the kernel refuses: after the set-up" set_up_first
    check "a drop the kernel refuses: the loop never ran" bash -c "! grep -q 'Connecting to' '$tn_work/refused.out'"
    check "a drop the kernel refuses: fatal privileges, with the ERROR line" has_line "$tn_work/refused.out" \
        "\]: Event script \(fatal\): event fatal reason privileges "
    check "a drop the kernel refuses: no sanitizer report" sanitizer_clean "$tn_work/refused.err"
}

# lossy_link <on|off>: 1 % of the frames on the board's link to the backend
# lost, each way: by netem where the kernel has it, else by an nftables rule
# on each end. False, with the reason, when neither can be had.
lossy_link() {
    local ns
    if [ "$1" = off ]; then
        tc -n "$board" qdisc del dev vs0 root 2>/dev/null
        tc -n "$tn_server_ns" qdisc del dev vb1 root 2>/dev/null
        for ns in "$board" "$tn_server_ns"; do ip netns exec "$ns" nft delete table inet lossy 2>/dev/null; done
        return 0
    fi
    if tc -n "$board" qdisc add dev vs0 root netem loss 1% 2>/dev/null; then
        tc -n "$tn_server_ns" qdisc add dev vb1 root netem loss 1% && return 0
        echo "netem on the board's end only"
        return 1
    fi
    command -v nft >/dev/null || { echo "no netem qdisc in this kernel and no nft command"; return 1; }
    local dev
    for ns in "$board" "$tn_server_ns"; do
        [ "$ns" = "$board" ] && dev=vs0 || dev=vb1
        ip netns exec "$ns" nft -f - <<NFT || { echo "no netem qdisc in this kernel, and nftables refused the rule"; return 1; }
table inet lossy {
    chain out {
        type filter hook output priority 0;
        oifname "$dev" numgen random mod 100 0 counter drop
    }
}
NFT
    done
}

# lost_frames: how many frames lossy_link has dropped so far, both ends.
lost_frames() {
    local ns total=0 n
    for ns in "$board" "$tn_server_ns"; do
        n=$( (tc -n "$ns" -s qdisc show 2>/dev/null | sed -nE 's/.*\(dropped ([0-9]+),.*/\1/p'
            ip netns exec "$ns" nft list table inet lossy 2>/dev/null | sed -nE 's/.*counter packets ([0-9]+) .*/\1/p') |
            awk '{ s += $1 } END { print s + 0 }')
        total=$((total + n))
    done
    echo "$total"
}

group_offload() {
    local board a_pid before_packets before_bytes packets bytes why checked
    make_boards 1
    tn_start_backend backend --echo-interval 0 --check-packets ||
        { echo "FAIL: the backend did not start"; cat "$tn_work/backend.log"; exit 1; }
    tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
    sed -i -e 's/^mtu = 1400$/mtu = 1400\noffload = true/' -e "$webadmin_on" "$tn_work/a.ini"
    tn_start_client a "$board" "$tn_work/a.ini"
    a_pid=$tn_client_pid
    check "the client connects and logs in" \
        wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
    check "the device took the offload" has_line "$tn_work/a.out" "TUN device 'tun0': TCP segmentation offload on$"
    check "the board pings the server's .254" pings "$board" "$tn_network.254"

    before_packets=$(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_packets)
    before_bytes=$(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_bytes)
    check "100 MB from the board arrive unchanged" \
        transfer "$board" "$tn_server_ns" "$tn_network.254" 7001 100M 120
    packets=$(($(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_packets) - before_packets))
    bytes=$(($(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_bytes) - before_bytes))
    # The kernel counts a segment as one packet: in packets of the MTU
    # 100 MB would be some 75000.
    check_cmp "the kernel handed over segments larger than the MTU ($packets for $bytes bytes)" \
        "$((bytes / packets))" -gt 2800
    # /status counts the packets as sent: the bytes are the kernel's, in
    # packets of the MTU at most.
    status "$tn_work/s1"
    check "/status: the offload on, nothing dropped, every packet sent counted" holds_json "$tn_work/s1" \
        's["offload"] == {"on": True, "dropped": 0} and s["tx"]["bytes"] >= n["bytes"]
         and s["tx"]["packets"] >= n["bytes"] // 1400 > n["packets"]' bytes="$bytes" packets="$packets"
    rm -f "$tn_work"/bulk.*

    if why=$(lossy_link on); then
        check "100 MB from the board arrive unchanged with 1 % of the link's frames lost" \
            transfer "$board" "$tn_server_ns" "$tn_network.254" 7002 100M 240
        check_cmp "the link lost frames meanwhile" "$(lost_frames)" -gt 100
        lossy_link off
        rm -f "$tn_work"/bulk.*
    else
        echo "SKIP: the transfer over a lossy link: $why"
        lossy_link off
    fi
    check "8 MiB to the board arrive unchanged" transfer "$tn_server_ns" "$board" "$tn_network.7" 7003
    rm -f "$tn_work"/bulk.*
    never_dropped "the connection was never dropped"
    stopped_cleanly a "$a_pid"
    backend_stopped_cleanly
    checked=$(sed -nE 's/.*packets checked: ([0-9]+), over the MTU: 0, with a bad checksum: 0$/\1/p' "$tn_work/backend.log")
    check_cmp "the backend checked every packet and found none over the MTU or with a bad checksum" \
        "${checked:-0}" -gt 70000
}

# One function above for each group; the name on the command line picks it.
all_groups=(traffic link startup flow burst silent ops events lookup privilege offload)
group=${1:-}
if ! declare -F "group_$group" >/dev/null; then
    echo "usage: $0 GROUP; the groups are: ${all_groups[*]}"
    exit 2
fi
why=$(tn_check) || { echo "SKIP: $why"; exit 77; }
tn_init "$group" "${BUILD_DIR:?BUILD_DIR names the build directory}" || exit 1
printf '# tunnel test boards\nboard-1 pass one\nboard-2 pass two\n' >"$tn_work/users"

"group_$group"

if [ "$failures" -ne 0 ]; then
    for log in "$tn_work"/*.log "$tn_work"/*.out "$tn_work"/*.err; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all $group checks passed"
