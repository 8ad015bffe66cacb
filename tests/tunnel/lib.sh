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
# which tn_init installs for EXIT, INT and TERM.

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
