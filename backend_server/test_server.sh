#!/usr/bin/env bash
# The backend against frame_probe, in a network namespace of its own: login
# refused and accepted, the login deadline, echo round trips, the server
# host's stack answering through the TUN interface, forwarding between clients, an address held by
# another user, the control FIFO, SIGUSR1 and a frame that is too long.
set -u

source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/testlib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace and TUN device)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "no ip command"

bin=${BUILD_DIR:-}/backend_server
[ -x "$bin/quib_backend" ] && [ -x "$bin/frame_probe" ] || { echo "FAIL: build quib_backend and frame_probe first ($bin)"; exit 1; }

ns=qbsrv$$
work=$(mktemp -d)
server_pid=
pids=()
cleanup() {
    for pid in "${pids[@]}" $server_pid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns" 2>/dev/null || skip "can't make a network namespace"
ip netns exec "$ns" ip link set lo up

# ends_with_error <file> <text>: the probe's last frame was an error frame
# with this text and then the stream ended.
ends_with_error() {
    wait_line "$1" '^closed$' || return 1
    local last_two
    last_two=$(tail -n 2 "$1")
    [[ $last_two == "frame kind=6 len=${#2} text=\"$2\""$'\n'closed ]]
}
probe() { ip netns exec "$ns" "$bin/frame_probe" 127.0.0.1:5000 "$@"; }

printf '# test users\nalice s3cret-A\nbob b0b pass\ncarol c\n' > "$work/users"
log=$work/server.log
ip netns exec "$ns" "$bin/quib_backend" --users "$work/users" --listen 127.0.0.1:5000 \
    --network 10.77.0.0/24 --echo-interval 1 --login-timeout 2 --control "$work/control" >"$log" 2>&1 &
server_pid=$!
wait_line "$log" "^\[INFO .*\] control FIFO" || { echo "FAIL: server did not start"; cat "$log"; exit 1; }

# A wrong password: an error frame with a short text, then the end of the stream.
probe login alice guess-Z 10.77.0.5 wait 3 >"$work/refused" 2>&1
check "refused login gets an error frame, then close" ends_with_error "$work/refused" "login refused: bad user or password"
check "refused login is logged with its reason" grep -q "login refused user=alice: wrong password" "$log"
check "no password in the log" bash -c "! grep -qE 's3cret-A|guess-Z' '$log'"

# A good login: echo requests each second, answered; an ICMP echo request to
# .254 is answered by the host's stack and comes back as a DATA frame.
probe login alice s3cret-A 10.77.0.5 wait 2.5 ping 10.77.0.5 10.77.0.254 wait-for 0 3 >"$work/alice" 2>&1
check_cmp "echo requests arrive at the interval" "$(count_lines "$work/alice" 'frame kind=4 len=[0-9]+ payload="echo [0-9]+"')" -ge 2
check_cmp "echo round trips are logged" \
    "$(count_lines "$log" 'echo reply from 10\.77\.0\.5: [0-9]+ bytes in [0-9]+ us, payload ok')" -ge 2
check ".254 answers an ICMP echo request" \
    grep -qE 'frame kind=0 len=44 ipv4 10\.77\.0\.254 > 10\.77\.0\.5 ttl [0-9]+ proto 1 icmp type 0 code 0 id 20802 seq 1' "$work/alice"
check "client gone is logged" wait_line "$log" "client 10\.77\.0\.5 gone: closed by peer"

# Two clients: a packet from one to the other goes through the server; a
# third user cannot take an address that is held; the control FIFO sends an
# error to one client only.
probe login bob "b0b pass" 10.77.0.6 wait 8 >"$work/bob" 2>&1 & pids+=($!)
probe login alice s3cret-A 10.77.0.5 wait 8 >"$work/alice2" 2>&1 & pids+=($!)
wait_line "$log" "login ok user=bob ip=10\.77\.0\.6" && wait_line "$log" "login ok user=alice ip=10\.77\.0\.5 .*"
probe login alice s3cret-A 10.77.0.5 ping 10.77.0.5 10.77.0.6 wait 0.5 >/dev/null 2>&1
check "the same user's new login replaces the old" ends_with_error "$work/alice2" "replaced by a new login"
check "a packet from one client reaches the other" \
    wait_line "$work/bob" 'frame kind=0 len=44 ipv4 10\.77\.0\.5 > 10\.77\.0\.6 ttl 64 proto 1 icmp type 8 code 0 id 20802 seq 1'
probe login carol c 10.77.0.6 wait 2 >"$work/carol" 2>&1
check "an address held by another user is refused" grep -q 'text="login refused: ip in use"' "$work/carol"
echo "error 10.77.0.6 maintenance at noon" > "$work/control"
check "control error reaches that client, then close" ends_with_error "$work/bob" "maintenance at noon"

# SIGUSR1: every logged-in client gets the operator's error frame.
probe login bob "b0b pass" 10.77.0.6 wait 8 >"$work/kicked" 2>&1 & pids+=($!)
wait_line "$log" "login ok user=bob ip=10\.77\.0\.6 .*" && sleep 0.2
kill -USR1 $server_pid
check "SIGUSR1 sends an error frame, then close" ends_with_error "$work/kicked" "kicked by operator"

# A data frame and a length-0 frame, but no login: the deadline ends the connection.
probe raw 000000030045000000000000 wait 4 >"$work/silent" 2>&1
check "no login within the timeout: error frame, then close" ends_with_error "$work/silent" "no login"

# A length field far beyond any frame ends the connection; the server goes on.
probe raw ffffffff00 wait 3 >"$work/garbage" 2>&1
check "a frame too long closes the connection" ends_with_error "$work/garbage" "frame too long"
check "the server is still running" kill -0 $server_pid

stop_process "$server_pid"
check_cmp "SIGTERM stops the server with status 0" "$?" -eq 0
server_pid=

if [ $failures -ne 0 ]; then
    echo "--- server log"; cat "$log"
    exit 1
fi
echo "all checks passed"
