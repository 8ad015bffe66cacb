# Network namespaces, processes and settings for running quib_backend and
# quib_client against each other. Sourced by the tunnel tests and by
# scripts/demo.sh.
#
# What tn_make_server and tn_make_board <i> build (names carry a tag and the
# script's PID, so parallel runs never meet):
#   server namespace:    quib_backend with its TUN 10.77.0.254/24; vb<i> 172.30.<i>.1/24
#   board namespace <i>: quib_client with its TUN; vs0 172.30.<i>.2/24, so the
#                        backend is 172.30.<i>.1:5000 from there
# Everything the script starts or makes is recorded and removed by tn_cleanup,
# which tn_init installs for EXIT, INT and TERM. The group tests,
# tests/tunnel/<group>.sh, share the helpers after tn_start_client.

source "$(dirname "${BASH_SOURCE[0]}")/../support/testlib.sh"

tn_network=10.77.0
tn_port=5000

# tn_check: true when this machine can run the tunnel; otherwise prints why.
tn_check() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs root (network namespaces, TUN devices)"
        return 1
    fi
    [ -c /dev/net/tun ] || { echo "no /dev/net/tun"; return 1; }
    local tool
    for tool in ip ping socat timeout unshare; do
        command -v "$tool" >/dev/null || { echo "no $tool command (bash scripts/setup.sh)"; return 1; }
    done
    local probe=qtprobe$$
    ip netns add "$probe" 2>/dev/null || { echo "can't make a network namespace"; return 1; }
    ip netns del "$probe"
}

# tn_init <tag> <build dir>: the binaries of that build, a work directory and
# the clean-up trap. False when a binary is missing. A cross build's client
# runs through $QUIB_EMULATOR (a command, split at blanks) as
# "${tn_client_cmd[@]}", against the native backend $QUIB_HOST_BACKEND.
tn_init() {
    tn_tag=$1
    tn_client=$2/quib_client/quib_client
    tn_backend=${QUIB_HOST_BACKEND:-$2/backend_server/quib_backend}
    local emulator
    read -ra emulator <<<"${QUIB_EMULATOR:-}"
    tn_client_cmd=("${emulator[@]}" "$tn_client")
    local exe
    for exe in "$tn_client" "$tn_backend"; do
        [ -x "$exe" ] || { echo "no $exe: build it first"; return 1; }
    done
    tn_namespaces=()
    tn_pids=()
    tn_board=()
    tn_server_ns=
    tn_work=$(mktemp -d "/tmp/quib-$tn_tag.XXXXXX")
    chmod 755 "$tn_work"
    trap tn_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

tn_cleanup() {
    local pid ns
    for pid in "${tn_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait_gone 5 "${tn_pids[@]}" || for pid in "${tn_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    [ ${#tn_pids[@]} -eq 0 ] || wait "${tn_pids[@]}" 2>/dev/null
    tn_pids=()
    for ns in "${tn_namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    tn_namespaces=()
    [ -n "${tn_work:-}" ] && rm -rf "$tn_work"
    tn_work=
}

tn_add_ns() {
    ip netns add "$1" || return 1
    tn_namespaces+=("$1")
    ip -n "$1" link set lo up
}

tn_make_server() {
    tn_server_ns=qt-$tn_tag-srv-$$
    tn_add_ns "$tn_server_ns"
}

# tn_make_board <i>: board namespace <i> joined to the server's; its name goes
# to tn_board[i].
tn_make_board() {
    local i=$1 ns=qt-$tn_tag-board$1-$$
    tn_add_ns "$ns" || return 1
    # Both ends are made right inside their namespaces: no name ever shows
    # in the namespace this script runs in.
    ip link add "vb$i" netns "$tn_server_ns" type veth peer name vs0 netns "$ns" || return 1
    ip -n "$tn_server_ns" address add "172.30.$i.1/24" dev "vb$i"
    ip -n "$tn_server_ns" link set "vb$i" up
    ip -n "$ns" address add "172.30.$i.2/24" dev vs0
    ip -n "$ns" link set vs0 up
    tn_board[$i]=$ns
}

# tn_no_nameserver <namespace>: name lookups in that namespace ask a
# nameserver on its own loopback, where none listens, so that they fail at
# once whatever the host's resolver is (ip netns exec puts /etc/netns/<ns>/*
# over /etc).
tn_no_nameserver() {
    mkdir -p "/etc/netns/$1" && echo "nameserver 127.0.0.1" >"/etc/netns/$1/resolv.conf"
}

# tn_start_backend <name> [options...]: quib_backend in the server namespace
# with the users of $tn_work/users, its log in $tn_work/<name>.log and its
# control FIFO at $tn_work/control; sets tn_backend_pid. False when it does
# not come up within 5 seconds.
tn_start_backend() {
    local log=$tn_work/$1.log
    shift
    ip netns exec "$tn_server_ns" "$tn_backend" --users "$tn_work/users" --listen "0.0.0.0:$tn_port" \
        --network "$tn_network.0/24" --mtu 1400 --control "$tn_work/control" "$@" >"$log" 2>&1 </dev/null &
    tn_backend_pid=$!
    tn_pids+=("$tn_backend_pid")
    wait_line "$log" '\] control FIFO ' 5
}

# tn_write_ini <file> <server host> <user> <password> <device ip>: client
# settings. Level 4 shows everything up to DEBUG, but no packet dumps.
tn_write_ini() {
    {
        client_ini "$2" "$tn_port" "$3" "$4" "$5" 4
        printf '[webadmin]\nenable = false\n'
    } >"$1"
}

# tn_start_client <name> <namespace> <ini>: quib_client with its standard
# output in $tn_work/<name>.out (line by line, as the client writes its log)
# and standard error in <name>.err; sets tn_client_pid.
tn_start_client() {
    ip netns exec "$2" "${tn_client_cmd[@]}" -c "$3" >"$tn_work/$1.out" 2>"$tn_work/$1.err" </dev/null &
    tn_client_pid=$!
    tn_pids+=("$tn_client_pid")
}

has_line() { grep -qE -- "$2" "$1"; }

# The group tests, tests/tunnel/<group>.sh: each defines its own helpers, calls
# tn_group_start, runs its checks with the helpers above and ends with
# tn_group_end.

# tn_group_start <group>: skips (77) where the tunnel can't run; otherwise
# tn_init with the group's name as the tag on $BUILD_DIR, and the backend's
# users file of the two boards.
tn_group_start() {
    local why
    why=$(tn_check) || skip "$why"
    tn_group=$1
    tn_init "$1" "${BUILD_DIR:?BUILD_DIR names the build directory}" || exit 1
    printf '# tunnel test boards\nboard-1 pass one\nboard-2 pass two\n' >"$tn_work/users"
}

# tn_group_end: ends the script, with status 1 when a check failed, after
# every log of the run.
tn_group_end() {
    local log
    if [ "$failures" -ne 0 ]; then
        for log in "$tn_work"/*.log "$tn_work"/*.out "$tn_work"/*.err; do
            [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
        done
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $tn_group checks passed"
    exit 0
}

# What the groups share beyond the namespaces and processes: how a client
# stops, traffic through the tunnel, the log's times, the boards and the
# backend of a group, and the admin server's /status.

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

# listening <namespace> <port>: a TCP socket there listens on the port.
listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }

# transfer <from ns> <to ns> <to address> <port> [size] [seconds]: the size
# (default 8M) of random bytes over one TCP connection through the tunnel
# arrive unchanged within the seconds (default 30).
transfer() {
    local sent=$tn_work/bulk.$4 got=$tn_work/bulk.$4.got size=${5:-8M} seconds=${6:-30}
    head -c "$size" /dev/urandom >"$sent"
    ip netns exec "$2" timeout "$seconds" socat -u "TCP-LISTEN:$4,bind=$3,reuseaddr" "OPEN:$got,creat,trunc" &
    local listener=$!
    tn_pids+=("$listener")
    wait_until 5 listening "$2" "$4"
    ip netns exec "$1" timeout "$seconds" socat -u "OPEN:$sent" "TCP:$3:$4" || { echo "sender failed"; return 1; }
    wait "$listener" || { echo "receiver failed"; return 1; }
    local want have
    want=$(sha256sum <"$sent")
    have=$(sha256sum <"$got")
    [ "$want" = "$have" ] || { echo "sent $(stat -c %s "$sent") bytes, got $(stat -c %s "$got")"; return 1; }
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
