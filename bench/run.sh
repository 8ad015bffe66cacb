#!/usr/bin/env bash
# Tunnel benchmark: quib_client (as it comes, and with device.offload), the
# lean baseline client and OpenVPN in TCP mode without crypto, one after the
# other in the same two-namespace testbed.
# Needs root. Writes bench/RESULTS.md and prints the same table.
set -u

usage() {
    cat <<'USAGE'
Usage: bench/run.sh [--help]

Benchmarks quib_client (as it comes, and with device.offload on: quib_offload)
against the lean baseline client and OpenVPN (TCP, no crypto) in two network namespaces with MTU 1400 tunnels, prints the table and
writes it to bench/RESULTS.md. Needs root. Installs what it needs through
scripts/setup.sh (the build's lists and bench/packages.txt), builds in
build/bench and takes about ten minutes: some 50 s for each client in each
round, then the callgrind runs (seventeen with BENCH_ARM_CLIENT's two emulated
clients).

Options:
  -h, --help     print this and exit; nothing is measured

Environment:
  BENCH_SECONDS    length of each TCP throughput run, s (default 8)
  BENCH_BUILD_DIR  build directory (default build/bench)
  BENCH_PERF=1     also record a perf profile of quib_client during the
                   upload run; the work directory is then kept
  BENCH_NOTE       free text added to the machine line of RESULTS.md
  BENCH_CG_PACKETS datagrams each way in the callgrind workload (default 10000)
  BENCH_ROUNDS     rounds, each client once per round in turn; the table
                   gives the median of each figure (default 3)
  BENCH_STREAMS    iperf3 senders at once in the 64-byte runs (default 1)
  BENCH_OUTRUN_STREAMS  senders of the extra upward 64-byte run that outruns
                   the client, for its system calls per packet (default 4)
  BENCH_CLIENTS    which clients to run, of "quib_client quib_offload baseline
                   openvpn" (default all four; a subset is for trying a change
                   and leaves RESULTS.md alone)
  BENCH_CALLGRIND=0  skip the callgrind runs
  BENCH_ARM_CLIENT a quib_client cross-built for the board (scripts/test.sh
                   qemu leaves one in build/qemu/quib_client/): adds it, as it
                   comes and with the offload, run on an emulated ARM926 core
                   (qemu-arm-static -cpu arm926), to the default clients:
                   arm_client and arm_offload
USAGE
}
for arg in "$@"; do
    case $arg in
        -h | --help) usage; exit 0 ;;
        *) echo "bench: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BENCH_BUILD_DIR:-$root/build/bench}
tcp_seconds=${BENCH_SECONDS:-8}
udp_seconds=5
cg_packets=${BENCH_CG_PACKETS:-10000}
cg_rate=2000 # datagrams per second of the callgrind workload
rounds=${BENCH_ROUNDS:-3}
streams=${BENCH_STREAMS:-1}
# Senders of the flood that outruns the client: enough that every wake-up
# finds a full batch, which is where the system calls per packet have their
# floor.
outrun_streams=${BENCH_OUTRUN_STREAMS:-4}
all_clients="quib_client quib_offload baseline openvpn"
arm_bin=${BENCH_ARM_CLIENT:-}
if [ -n "$arm_bin" ]; then
    arm_bin=$(realpath "$arm_bin") && [ -x "$arm_bin" ] || { echo "bench: no program $BENCH_ARM_CLIENT" >&2; exit 1; }
    qemu=$(command -v qemu-arm-static) || { echo "bench: BENCH_ARM_CLIENT needs qemu-arm-static" >&2; exit 1; }
    all_clients="$all_clients arm_client arm_offload"
fi
clients=${BENCH_CLIENTS:-$all_clients}
results=$here/RESULTS.md
[ "$clients" = "$all_clients" ] || results=$(mktemp /tmp/quib_bench_results.XXXXXX)

die() { echo "bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, TUN devices)"
[ -c /dev/net/tun ] || die "no /dev/net/tun"

# The build's lists, and the benchmark's own list, which lives outside
# scripts/packages/ so that the test run (setup.sh with no argument) never
# installs OpenVPN or iperf3.
bash "$root/scripts/setup.sh" base backend_server "$here/packages.txt" || die "scripts/setup.sh failed"

echo "bench: building in $build"
mkdir -p "$build" || die "can't make $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_TESTS=OFF >"$build.cmake.log" 2>&1 \
    || { cat "$build.cmake.log"; die "cmake failed"; }
cmake --build "$build" -j"$(nproc)" --target quib_client quib_backend quib_bench_baseline >"$build.build.log" 2>&1 \
    || { tail -30 "$build.build.log"; die "build failed"; }
client_bin=$build/quib_client/quib_client
backend_bin=$build/backend_server/quib_backend
baseline_bin=$build/bench/quib_bench_baseline

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
ns_s=qbbs$$
ns_c=qbbc$$
work=$(mktemp -d /tmp/quib_bench.XXXXXX)
pids=()
keep_work=${BENCH_PERF:-}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del "$ns_c" 2>/dev/null
    ip netns del "$ns_s" 2>/dev/null
    if [ -n "$keep_work" ]; then echo "bench: work files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Long-running processes are started as `ip netns exec ... &` without a
# function or subshell around them: ip execs the program, so $! is its PID.
in_c() { ip netns exec "$ns_c" "$@"; }

# Testbed: server namespace 10.199.0.1, client namespace 10.199.0.2, one veth.
ip netns add "$ns_s" || die "can't make a network namespace"
ip netns add "$ns_c" || die "can't make a network namespace"
ip link add "vs$$" netns "$ns_s" type veth peer name "vc$$" netns "$ns_c" || die "can't make a veth pair"
ip -n "$ns_s" address add 10.199.0.1/24 dev "vs$$"
ip -n "$ns_c" address add 10.199.0.2/24 dev "vc$$"
for ns in "$ns_s" "$ns_c"; do ip -n "$ns" link set lo up; done
ip -n "$ns_s" link set "vs$$" up
ip -n "$ns_c" link set "vc$$" up

mtu=1400
# OpenVPN at its best over TCP: no Nagle delay on its socket, and no MSS
# clamping (the tunnel's MTU already fits the veth).
vpn_flags=(--dev tun --tun-mtu $mtu --cipher none --auth none --data-ciphers none --disable-dco
    --socket-flags TCP_NODELAY --mssfix 0 --verb 1)

# wait_ping <address>: true once the tunnel peer answers, within 15 s.
wait_ping() {
    local i
    for ((i = 0; i < 30; i++)); do
        in_c ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
# tun_of <ns> <address>: the interface that holds this local address.
tun_of() { ip -n "$1" -o -4 address show | awk -v a="$2" '{ split($4, p, "/"); if (p[1] == a) { print $2; exit } }'; }
# cpu_ticks <pid>: "utime+stime utime" in clock ticks.
cpu_ticks() { awk '{ print $14 + $15, $14 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
tun_packets() {
    local d=$2/statistics
    ip netns exec "$1" cat "/sys/class/net/$d/rx_packets" "/sys/class/net/$d/tx_packets" | awk '{ s += $1 } END { print s }'
}
hz=$(getconf CLK_TCK)
# rw_calls <pid>: read- and write-family system calls so far (syscr + syscw).
rw_calls() { awk '/^sysc[rw]:/ { s += $2 } END { print s + 0 }' "/proc/$1/io"; }

# Snapshots of CPU time, TUN packet count and clock of both tunnel ends, so
# that each phase gets its own figures. snap <name> writes snap_<name>_{c,s}.
snap() {
    echo "$(tun_packets "$ns_c" "$ctun") $(date +%s.%N) $(cpu_ticks "$cpid") $(rw_calls "$cpid")" >"$work/snap_$1_c"
    echo "$(tun_packets "$ns_s" "$stun") $(date +%s.%N) $(cpu_ticks "$spid")" >"$work/snap_$1_s"
}
# per_packet <from> <to> <c|s>: "us,load%,packets,user%": microseconds of CPU
# time per TUN packet, CPU load in % of one core, packets, and the share of
# the CPU time spent in user space, over the interval.
per_packet() {
    cat "$work/snap_$1_$3" "$work/snap_$2_$3" | awk -v hz="$hz" '
        NR == 1 { p0 = $1; s0 = $2; t0 = $3; u0 = $4 }
        NR == 2 { p = $1 - p0; s = $2 - s0; t = ($3 - t0) / hz; u = ($4 - u0) / hz
                  printf "%.2f,%.0f,%d,%.0f\n", (p > 0 ? t * 1e6 / p : 0), (s > 0 ? 100 * t / s : 0), p,
                         (t > 0 ? 100 * u / t : 0) }'
}

# per_gb <from> <to> <c|s> <bytes>: seconds of CPU time per 10^9 bytes of
# payload that iperf3 received over the interval. Per TUN packet would not
# compare clients whose kernel counts a 64 KiB segment as one packet.
per_gb() {
    cat "$work/snap_$1_$3" "$work/snap_$2_$3" | awk -v hz="$hz" -v bytes="$4" '
        NR == 1 { t0 = $3 } NR == 2 { printf "%.3f\n", (bytes > 0 ? ($3 - t0) / hz * 1e9 / bytes : 0) }'
}

# syscalls_start <name> / syscalls_stop: every system call the client makes
# in between, counted by the kernel's raw_syscalls:sys_enter tracepoint
# (perf stat), into $work/<name>.syscalls. No file when perf can't count it.
syscalls_start() {
    sys_pid=
    [ "$perf_syscalls" = yes ] || return 0
    perf stat -x, -e raw_syscalls:sys_enter -p "$cpid" -o "$work/$1.syscalls" >/dev/null 2>&1 &
    sys_pid=$!
    pids+=($sys_pid)
    sleep 0.2
}
syscalls_stop() {
    [ -n "$sys_pid" ] || return 0
    kill -INT "$sys_pid" 2>/dev/null
    wait "$sys_pid" 2>/dev/null
}
# calls_per_packet <from> <to> <name>: "all,rw": system calls of the client
# per TUN packet over the interval, all of them (perf count of <name>, or
# n/a) and the read/write family (syscr + syscw of /proc/PID/io).
calls_per_packet() {
    local all
    all=$(awk -F, '/raw_syscalls:sys_enter/ && $1 ~ /^[0-9]+$/ { print $1 }' "$work/$3.syscalls" 2>/dev/null)
    cat "$work/snap_$1_c" "$work/snap_$2_c" | awk -v all="${all:-}" '
        NR == 1 { p0 = $1; r0 = $5 }
        NR == 2 { p = $1 - p0
                  printf "%s,%s\n", (all != "" && p > 0 ? sprintf("%.2f", all / p) : "n/a"),
                         (p > 0 ? sprintf("%.2f", ($5 - r0) / p) : "n/a") }'
}
# perf counts system calls through a tracepoint when the kernel lets it.
perf_syscalls=no
perf stat -x, -e raw_syscalls:sys_enter -o /dev/stdout true 2>/dev/null | grep -q '^[0-9]*,.*raw_syscalls:sys_enter' &&
    perf_syscalls=yes

# iperf <args...>: one iperf3 run from the client namespace to the peer, JSON
# on stdout. The server takes one test at a time and may still be closing the
# last one: a run refused at its start is tried once more.
iperf() {
    local out try
    for try in 1 2; do
        sleep 0.5
        out=$(in_c timeout $((tcp_seconds + 20)) iperf3 -c "$peer" --connect-timeout 3000 -J "$@")
        jq -e '.error' >/dev/null 2>&1 <<<"$out" || break
        echo "bench: iperf3 $* (try $try): $(jq -r '.error' <<<"$out")" >&2
    done
    printf '%s\n' "$out"
}
# flood <file> <senders> [-R]: that many iperf3 senders of 64-byte IP packets at once,
# each as fast as it can to its own server, so that the tunnel and not one
# sender's loop is the limit; <file>.<k>.json each. A sender refused at its
# start is tried once more.
flood() {
    local file=$1 senders=$2 k try flood_pids=()
    shift 2
    for ((k = 1; k <= senders; k++)); do
        (
            for try in 1 2; do
                sleep 0.5
                in_c timeout $((udp_seconds + 20)) iperf3 -c "$peer" -p $((5210 + k)) --connect-timeout 3000 -J \
                    -t "$udp_seconds" -u -l 36 -b 0 "$@" >"$file.$k.json"
                jq -e '.error' >/dev/null 2>&1 <"$file.$k.json" || break
                echo "bench: iperf3 flood $k (try $try): $(jq -r '.error' <"$file.$k.json")" >&2
            done
        ) &
        flood_pids+=($!)
    done
    wait "${flood_pids[@]}"
}
# flood_rate <file>: packets per second the far ends received, all senders:
# the receiver's bytes in 36-byte datagrams. Sent less lost would also count
# what was sent after the last datagram received, as the receiver counts
# losses only up to that one: for a tunnel that queues deeply and drops at
# the end, most of what was sent.
flood_rate() {
    jq -s 'map(.end | if .sum_received.bytes then .sum_received.bytes / 36 / .sum_received.seconds
                      else .sum | (.packets - .lost_packets) / .seconds end) | add' "$1".*.json 2>/dev/null
}
# ping_stats <file>: "avg mdev loss%".
ping_stats() {
    awk -F'[/ ]+' '/packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i }
        /^rtt/ { avg = $8; mdev = $10 } END { printf "%s %s %s\n", avg, mdev, loss }' "$1"
}

# measure <label>: all figures for the client running as $cpid on $ctun,
# whose server end is $spid on $stun; appends one line to $work/figures.
measure() {
    local label=$1 f=$work/$1
    local rss_start
    rss_start=$(rss_kib "$cpid")
    in_c ping -q -c 40 -i 0.05 "$peer" >"$f.ping_idle" 2>&1

    snap "$label.tcp_up0"
    if [ -n "${BENCH_PERF:-}" ] && [ "${label#quib_}" != "$label" ] && [ "$round" = 1 ] && command -v perf >/dev/null; then
        perf record -g -F 999 -p "$cpid" -o "$work/$label.perf.data" -- sleep "$tcp_seconds" >/dev/null 2>&1 &
        pids+=($!)
    fi
    syscalls_start "$label.tcp_up"
    iperf -t "$tcp_seconds" >"$f.tcp_up.json"
    snap "$label.tcp_up1"
    syscalls_stop
    syscalls_start "$label.tcp_down"
    iperf -t "$tcp_seconds" -R >"$f.tcp_down.json"
    snap "$label.tcp_down1"
    syscalls_stop
    syscalls_start "$label.udp_up"
    flood "$f.udp_up" "$streams"
    snap "$label.udp_up1"
    syscalls_stop
    syscalls_start "$label.udp_down"
    flood "$f.udp_down" "$streams" -R
    snap "$label.udp_down1"
    syscalls_stop
    # The same upward, from more senders than the client keeps up with.
    syscalls_start "$label.udp_outrun"
    flood "$f.udp_outrun" "$outrun_streams"
    snap "$label.udp_outrun1"
    syscalls_stop

    # Round trip while bulk data flows both ways.
    iperf -t 6 --bidir >"$f.load.json" &
    local load=$!
    sleep 1.5
    in_c ping -q -c 40 -i 0.1 "$peer" >"$f.ping_load" 2>&1
    wait "$load"
    local rss_load
    rss_load=$(rss_kib "$cpid")

    local up down udp_up udp_down
    up=$(jq -r '.end.sum_received.bits_per_second / 1e6' "$f.tcp_up.json" 2>/dev/null)
    down=$(jq -r '.end.sum_received.bits_per_second / 1e6' "$f.tcp_down.json" 2>/dev/null)
    # Packets the far end received per second.
    udp_up=$(flood_rate "$f.udp_up")
    udp_down=$(flood_rate "$f.udp_down")
    udp_outrun=$(flood_rate "$f.udp_outrun")
    printf '%s up=%s down=%s udp_up=%s udp_down=%s udp_outrun=%s rss_start=%s rss_load=%s' \
        "$label" "${up:-0}" "${down:-0}" "${udp_up:-0}" "${udp_down:-0}" "${udp_outrun:-0}" "$rss_start" "$rss_load" >>"$work/figures"
    printf ' ping_idle=%s ping_load=%s' "$(ping_stats "$f.ping_idle" | tr ' ' ,)" "$(ping_stats "$f.ping_load" | tr ' ' ,)" >>"$work/figures"
    local bytes phase prev
    for phase in tcp_up tcp_down; do
        bytes=$(jq -r '.end.sum_received.bytes' "$f.$phase.json" 2>/dev/null)
        [ "$phase" = tcp_up ] && prev=tcp_up0 || prev=tcp_up1
        printf ' gb_%s=%s,%s' "$phase" "$(per_gb "$label.$prev" "$label.${phase}1" c "${bytes:-0}")" \
            "$(per_gb "$label.$prev" "$label.${phase}1" s "${bytes:-0}")" >>"$work/figures"
    done
    local phase prev=tcp_up0 side
    for phase in tcp_up1 tcp_down1 udp_up1 udp_down1 udp_outrun1; do
        for side in c s; do
            printf ' %s_%s=%s' "${phase%1}" "$side" "$(per_packet "$label.$prev" "$label.$phase" "$side")" >>"$work/figures"
        done
        printf ' sys_%s=%s' "${phase%1}" "$(calls_per_packet "$label.$prev" "$label.$phase" "$label.${phase%1}")" >>"$work/figures"
        prev=$phase
    done
    for side in c s; do
        printf ' all_%s=%s' "$side" "$(per_packet "$label.tcp_up0" "$label.udp_down1" "$side")" >>"$work/figures"
    done
    echo >>"$work/figures"
    echo "bench: $label: $(tail -n 1 "$work/figures")"
}

# is_program <pid> <name>: the PID is that program itself, not a shell around
# it, so its CPU time and memory are the program's.
is_program() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "${2:0:15}" ] || die "PID $1 is not $2"; }

# stop_client: ends the client under test and waits for it.
stop_client() {
    kill "$cpid" 2>/dev/null
    wait "$cpid" 2>/dev/null
}

# callgrind_run <label> <tun address> <program> <args...>: the client once
# more, under callgrind, for a fixed workload: $cg_packets UDP datagrams of
# 36 bytes (64-byte IP packets) at $cg_rate per second up the tunnel, then as
# many down. Appends "<label> ir_up=... ir_down=..." to $work/figures: the
# client's user-space instructions (callgrind's Ir, libraries included) per
# TUN packet of each leg.
callgrind_run() {
    local label=$1 addr=$2 out=$work/$1.callgrind
    shift 2
    rm -f "$out".*
    ip netns exec "$ns_c" valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$work/$label.callgrind.log" 2>&1 &
    cpid=$!
    pids+=($cpid)
    wait_ping "$peer" || { cat "$work/$label.callgrind.log"; die "$label under callgrind: tunnel did not come up"; }
    ctun=$(tun_of "$ns_c" "$addr")
    local bytes=$((cg_packets * 36)) rate=$((cg_rate * 36 * 8)) p0 p1 p2
    callgrind_control -z "$cpid" >/dev/null 2>&1 || die "callgrind_control -z failed for $label"
    p0=$(tun_packets "$ns_c" "$ctun")
    iperf -u -l 36 -b "$rate" -n "$bytes" >"$work/$label.cg_up.json"
    p1=$(tun_packets "$ns_c" "$ctun")
    callgrind_control -d "$cpid" >/dev/null 2>&1 || die "callgrind_control -d failed for $label"
    iperf -u -l 36 -b "$rate" -n "$bytes" -R >"$work/$label.cg_down.json"
    p2=$(tun_packets "$ns_c" "$ctun")
    callgrind_control -d "$cpid" >/dev/null 2>&1 || die "callgrind_control -d failed for $label"
    stop_client
    local ir_up ir_down
    ir_up=$(awk '/^summary:/ { print $2 }' "$out.1" 2>/dev/null)
    ir_down=$(awk '/^summary:/ { print $2 }' "$out.2" 2>/dev/null)
    [ -n "$ir_up" ] && [ -n "$ir_down" ] || die "no callgrind dumps for $label in $work"
    printf '%s ir_up=%s,%d ir_down=%s,%d\n' "$label" \
        "$(awk -v i="$ir_up" -v p=$((p1 - p0)) 'BEGIN { printf "%.0f", (p > 0 ? i / p : 0) }')" $((p1 - p0)) \
        "$(awk -v i="$ir_down" -v p=$((p2 - p1)) 'BEGIN { printf "%.0f", (p > 0 ? i / p : 0) }')" $((p2 - p1)) >>"$work/figures"
    echo "bench: $label: $(tail -n 1 "$work/figures")"
}

# Servers: quib_backend for both frame clients, an OpenVPN server, iperf3.
printf 'bench-quib bench-pass\nbench-base bench-pass\n' >"$work/users"
ip netns exec "$ns_s" "$backend_bin" --users "$work/users" --listen 10.199.0.1:5000 --network 10.8.3.0/24 --mtu $mtu \
    --tun-name qbtun0 --echo-interval 10 --log-level info >"$work/backend.log" 2>&1 &
backend_pid=$!
pids+=($backend_pid)
ip netns exec "$ns_s" openvpn "${vpn_flags[@]}" --proto tcp-server --local 10.199.0.1 --port 1194 \
    --ifconfig 10.9.0.254 10.9.0.7 >"$work/openvpn_server.log" 2>&1 &
vpn_server_pid=$!
pids+=($vpn_server_pid)
ip netns exec "$ns_s" iperf3 -s >"$work/iperf3_server.log" 2>&1 &
pids+=($!)
for ((k = 1; k <= (streams > outrun_streams ? streams : outrun_streams); k++)); do
    ip netns exec "$ns_s" iperf3 -s -p $((5210 + k)) >"$work/iperf3_server_$k.log" 2>&1 &
    pids+=($!)
done
sleep 1
kill -0 "$backend_pid" 2>/dev/null || { cat "$work/backend.log"; die "quib_backend did not start"; }
kill -0 "$vpn_server_pid" 2>/dev/null || { cat "$work/openvpn_server.log"; die "openvpn server did not start"; }

: >"$work/figures"

# quib_client's settings as on a board, log level INFO.
cat >"$work/client.ini" <<INI
[server]
host = 10.199.0.1
port = 5000
user = bench-quib
password = bench-pass
[device]
description = bench
network = bench
ip = 10.8.3.7
mtu = $mtu
[keepalive]
idle = 10
interval = 10
count = 10
[log]
level = INFO
syslog = false
INI
sed 's/^mtu = .*/&\noffload = true/' "$work/client.ini" >"$work/client_offload.ini"
baseline_args=(--server 10.199.0.1:5000 --user bench-base --password bench-pass --network bench --ip 10.8.3.8 --mtu $mtu)

# start_client <label>: starts that client in the client namespace and waits
# for its tunnel; sets cpid, ctun, peer, spid and stun.
start_client() {
    local address program
    case $1 in
        quib_client)
            (cd "$work" && exec ip netns exec "$ns_c" "$client_bin" -c client.ini >>"$work/quib_client.log" 2>&1) &
            cpid=$! address=10.8.3.7 program=quib_client peer=10.8.3.254 spid=$backend_pid stun=qbtun0 ;;
        quib_offload)
            (cd "$work" && exec ip netns exec "$ns_c" "$client_bin" -c client_offload.ini >>"$work/quib_offload.log" 2>&1) &
            cpid=$! address=10.8.3.7 program=quib_client peer=10.8.3.254 spid=$backend_pid stun=qbtun0 ;;
        arm_client | arm_offload)
            local ini=client.ini
            [ "$1" = arm_offload ] && ini=client_offload.ini
            (cd "$work" && exec ip netns exec "$ns_c" "$qemu" -cpu arm926 -L /usr/arm-linux-gnueabi "$arm_bin" -c "$ini" \
                >>"$work/$1.log" 2>&1) &
            cpid=$! address=10.8.3.7 program=qemu-arm-static peer=10.8.3.254 spid=$backend_pid stun=qbtun0 ;;
        baseline)
            ip netns exec "$ns_c" "$baseline_bin" "${baseline_args[@]}" >>"$work/baseline.log" 2>&1 &
            cpid=$! address=10.8.3.8 program=quib_bench_baseline peer=10.8.3.254 spid=$backend_pid stun=qbtun0 ;;
        openvpn)
            ip netns exec "$ns_c" openvpn "${vpn_flags[@]}" --proto tcp-client --remote 10.199.0.1 1194 \
                --ifconfig 10.9.0.7 10.9.0.254 >>"$work/openvpn_client.log" 2>&1 &
            cpid=$! address=10.9.0.7 program=openvpn peer=10.9.0.254 spid=$vpn_server_pid stun= ;;
        *) die "unknown client '$1' in BENCH_CLIENTS" ;;
    esac
    pids+=($cpid)
    wait_ping "$peer" || { cat "$work/$1"*.log "$work/backend.log"; die "$1 tunnel did not come up"; }
    ctun=$(tun_of "$ns_c" "$address")
    is_program "$cpid" "$program"
    # Both frame clients against the one backend process of this run; the
    # server's end of OpenVPN's tunnel is known once it is up.
    if [ "$1" != openvpn ]; then
        kill -0 "$backend_pid" 2>/dev/null || die "quib_backend is gone"
        is_program "$spid" quib_backend
    else
        stun=$(tun_of "$ns_s" "$peer")
        is_program "$spid" openvpn
    fi
}

# Rounds: every client once per round, in turn, so that a change in the
# machine's load touches all of them alike; the table takes medians.
for ((round = 1; round <= rounds; round++)); do
    for label in $clients; do
        echo "bench: round $round of $rounds: $label"
        start_client "$label"
        measure "$label"
        stop_client
        # A kernel that refuses says so in a WARNING, which log level INFO
        # shows; the log is written out in full once the client has stopped.
        if [ "${label#*_}" = offload ] && grep -q 'refuses TCP segmentation offload' "$work/$label.log"; then
            cat "$work/$label.log"
            die "the kernel refused quib_client the offload"
        fi
    done
done
if [ "${BENCH_CALLGRIND:-1}" != 0 ]; then
    peer=10.8.3.254
    for label in $clients; do
        case $label in
            quib_client) callgrind_run quib_client 10.8.3.7 "$client_bin" -c "$work/client.ini" ;;
            quib_offload) callgrind_run quib_offload 10.8.3.7 "$client_bin" -c "$work/client_offload.ini" ;;
            baseline) callgrind_run baseline 10.8.3.8 "$baseline_bin" "${baseline_args[@]}" ;;
        esac
    done
fi

for label in quib_client quib_offload; do
    [ -n "${BENCH_PERF:-}" ] && [ -f "$work/$label.perf.data" ] || continue
    perf report -i "$work/$label.perf.data" --no-children --stdio --percent-limit 1 \
        >"$work/$label.perf.txt" 2>/dev/null
    echo "bench: profile of $label in $work/$label.perf.txt"
done

# The table, from the figures lines.
machine="$(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r), load average at start $load_at_start"
awk -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" -v machine="$machine${BENCH_NOTE:+; $BENCH_NOTE}" \
    -v tcp="$tcp_seconds" -v udp="$udp_seconds" -v cgn="$cg_packets" -v cgr="$cg_rate" -v streams="$streams" -v outrun="$outrun_streams" -v rounds="$rounds" -v vpnver="$(openvpn --version | head -n 1 | cut -d' ' -f1-2)" '
function f(key) { return v[label, key] }
function part(key, i,   a) { split(f(key), a, ","); return a[i] }
# Each figure is the median of its rounds, part by part ("us,load%,..."):
# values of one label and key are gathered first.
{
    label = $1; if (!(label in seen)) { seen[label]; order[++n] = label }
    for (i = 2; i <= NF; i++) {
        split($i, kv, "="); k = label SUBSEP kv[1]
        if (!(k in cnt)) keys[++nkeys] = k
        all[k, ++cnt[k]] = kv[2]
    }
}
function median(k, j,   m, r, a, x, t, pct, i, l) {
    m = 0; pct = ""
    for (r = 1; r <= cnt[k]; r++) {
        split(all[k, r], a, ","); x = a[j]
        if (x == "" || x == "n/a") continue
        if (x ~ /%$/) { pct = "%"; sub(/%$/, "", x) }
        t[++m] = x + 0
    }
    if (m == 0) return "n/a"
    for (i = 2; i <= m; i++) { x = t[i]; for (l = i - 1; l >= 1 && t[l] > x; l--) t[l + 1] = t[l]; t[l + 1] = x }
    x = (m % 2) ? t[(m + 1) / 2] : (t[m / 2] + t[m / 2 + 1]) / 2
    return (x == int(x) ? x : sprintf("%.3f", x)) pct
}
function finish(   i, k, parts, a, j, out) {
    for (i = 1; i <= nkeys; i++) {
        k = keys[i]; parts = split(all[k, 1], a, ","); out = ""
        for (j = 1; j <= parts; j++) out = out (j > 1 ? "," : "") median(k, j)
        v[k] = out
    }
}
function ratio(a, b) { return (a + 0 > 0 && b + 0 > 0) ? sprintf("%.2f", a / b) : "n/a" }
function verdict(ok) { return ok ? "met" : "MISSED" }
END {
    finish()
    printf "# Tunnel benchmark results\n\n"
    printf "Run %s on %s. Two network namespaces joined by veth, MTU %d on every tunnel; " , date, machine, 1400
    printf "TCP runs of %d s, 64-byte runs of %d s with %d iperf3 sender%s at once; every figure the median of %d rounds, the clients in turn in each; quib_client at log level INFO; %s with --proto tcp-client, --cipher none --auth none --disable-dco --socket-flags TCP_NODELAY --mssfix 0.\n\n", tcp, udp, streams, (streams == 1 ? "" : "s"), rounds, vpnver
    name["quib_client"] = "quib_client"; name["quib_offload"] = "quib_client, offload"; name["baseline"] = "baseline"; name["openvpn"] = "OpenVPN"; name["arm_client"] = "quib_client, emulated ARM926"; name["arm_offload"] = "quib_client, offload, emulated ARM926"
    printf "| figure |"; for (i = 1; i <= n; i++) printf " %s |", name[order[i]]; printf "\n|---|"
    for (i = 1; i <= n; i++) printf "---:|"; print ""
    printf "| TCP throughput client to server, Mbit/s |"; for (i = 1; i <= n; i++) printf " %.0f |", v[order[i], "up"]; print ""
    printf "| TCP throughput server to client, Mbit/s |"; for (i = 1; i <= n; i++) printf " %.0f |", v[order[i], "down"]; print ""
    printf "| 64-byte packets delivered client to server, packets/s |"; for (i = 1; i <= n; i++) printf " %.0f |", v[order[i], "udp_up"]; print ""
    printf "| 64-byte packets delivered server to client, packets/s |"; for (i = 1; i <= n; i++) printf " %.0f |", v[order[i], "udp_down"]; print ""
    printf "| 64-byte packets delivered client to server from %d senders at once, packets/s |", outrun; for (i = 1; i <= n; i++) printf " %.0f |", v[order[i], "udp_outrun"]; print ""
    split("ping_idle ping_load", pk, " "); split("idle|under load (iperf3 --bidir)", pn, "|")
    for (k = 1; k <= 2; k++) {
        printf "| ping round trip %s, avg / mdev ms, loss |", pn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %s / %s, %s |", part(pk[k], 1), part(pk[k], 2), part(pk[k], 3) }
        print ""
    }
    split("tcp_up tcp_down udp_up udp_down all", ph, " ")
    split("TCP client to server|TCP server to client|64-byte client to server|64-byte server to client|all four runs", phn, "|")
    for (k = 1; k <= 5; k++) {
        printf "| client CPU per TUN packet, %s, us (CPU %% of one core) |", phn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %.2f (%s%%) |", part(ph[k] "_c", 1), part(ph[k] "_c", 2) }
        print ""
    }
    split("tcp_up tcp_down", gk, " ")
    for (k = 1; k <= 2; k++) {
        printf "| client CPU per GB of TCP payload, %s, s |", phn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %s |", part("gb_" gk[k], 1) }
        print ""
    }
    for (k = 1; k <= 2; k++) {
        printf "| server CPU per GB of TCP payload, %s, s |", phn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %s |", part("gb_" gk[k], 2) }
        print ""
    }
    for (k = 1; k <= 5; k++) {
        printf "| server CPU per TUN packet, %s, us (CPU %% of one core) |", phn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %.2f (%s%%) |", part(ph[k] "_s", 1), part(ph[k] "_s", 2) }
        print ""
    }
    for (k = 1; k <= 4; k++) {
        printf "| client system calls per TUN packet, %s: all / read and write family |", phn[k]
        for (i = 1; i <= n; i++) { label = order[i]; printf " %s / %s |", num(part("sys_" ph[k], 1)), num(part("sys_" ph[k], 2)) }
        print ""
    }
    printf "| client system calls per TUN packet, 64-byte client to server from %d senders at once: all / read and write family |", outrun
    for (i = 1; i <= n; i++) { label = order[i]; printf " %s / %s |", num(part("sys_udp_outrun", 1)), num(part("sys_udp_outrun", 2)) }
    print ""
    split("ir_up ir_down", irk, " "); split("client to server|server to client", irn, "|")
    for (k = 1; k <= 2; k++) {
        printf "| client user-space instructions per TUN packet, %d datagrams of 64 bytes %s at %d/s (callgrind) |", cgn, irn[k], cgr
        for (i = 1; i <= n; i++) { label = order[i]; printf " %s |", (f(irk[k]) == "" ? "n/a" : part(irk[k], 1)) }
        print ""
    }
    printf "| client CPU time in user space, all four runs, %% |"
    for (i = 1; i <= n; i++) { label = order[i]; printf " %s |", part("all_c", 4) }
    print ""
    printf "| client resident memory after start, KiB |"; for (i = 1; i <= n; i++) printf " %d |", v[order[i], "rss_start"]; print ""
    printf "| client resident memory after load, KiB |"; for (i = 1; i <= n; i++) printf " %d |", v[order[i], "rss_load"]; print ""

    q = "quib_client"; b = "baseline"; o = "openvpn"
    split("up down udp_up udp_down", rk0, " "); split("TCP client to server|TCP server to client|64-byte packets client to server|64-byte packets server to client", rn0, "|")
    cq = part_of(q, "all_c"); cb = part_of(b, "all_c"); co = part_of(o, "all_c")
    printf "\n## Goals\n\n| goal | figure | verdict |\n|---|---|---|\n"
    goal_ratio("64-byte packets client to server at least 0.7x the baseline", v[q, "udp_up"], v[b, "udp_up"], ">=", 0.7, "packets/s")
    goal_ratio("64-byte packets client to server at least 4x OpenVPN", v[q, "udp_up"], v[o, "udp_up"], ">=", 4, "packets/s")
    goal_ratio("client CPU per 64-byte packet client to server at most 1.5x the baseline", part_of(q, "udp_up_c"), part_of(b, "udp_up_c"), "<=", 1.5, "us")
    goal_ratio("TCP throughput client to server at least 0.9x the baseline", v[q, "up"], v[b, "up"], ">=", 0.9, "Mbit/s")
    goal_ratio("TCP throughput client to server at least 2x OpenVPN", v[q, "up"], v[o, "up"], ">=", 2, "Mbit/s")
    goal_ratio("TCP throughput server to client at least 2x OpenVPN", v[q, "down"], v[o, "down"], ">=", 2, "Mbit/s")
    goal_ratio("client CPU per packet, TCP client to server, at most 1.3x the baseline", part_of(q, "tcp_up_c"), part_of(b, "tcp_up_c"), "<=", 1.3, "us")
    goal_ratio("client CPU per packet, TCP server to client, at most 1.3x the baseline", part_of(q, "tcp_down_c"), part_of(b, "tcp_down_c"), "<=", 1.3, "us")
    goal_ratio("client CPU per packet, all four runs, under half of OpenVPN", part_of(q, "all_c"), part_of(o, "all_c"), "<", 0.5, "us")
    sq = part_of(q, "sys_udp_up")
    printf "| at most 1.1 system calls per packet, 64-byte client to server | %s | %s |\n", num(sq), verdict(sq != "n/a" && sq <= 1.1)
    sq = part_of(q, "sys_udp_outrun")
    printf "| at most 1.1 system calls per packet, 64-byte client to server from %d senders (they outrun the client) | %s | %s |\n", outrun, num(sq), verdict(sq != "n/a" && sq <= 1.1)
    goal_ratio("ping round trip under load at most 2x the baseline", part_of(q, "ping_load"), part_of(b, "ping_load"), "<=", 2, "ms")
    printf "| resident memory after start at most 2.0 MiB | %d KiB | %s |\n", v[q, "rss_start"], verdict(v[q, "rss_start"] <= 2048)
    of = "quib_offload"
    goal_ratio("with the offload: client CPU per GB, TCP client to server, at most 0.6x the baseline", part_of(of, "gb_tcp_up"), part_of(b, "gb_tcp_up"), "<=", 0.6, "s")
    goal_ratio("with the offload: TCP throughput client to server at least the baseline", v[of, "up"], v[b, "up"], ">=", 1, "Mbit/s")
    printf "\n## The offload: quib_client with device.offload against itself without and the baseline\n\n| figure | vs quib_client | vs baseline |\n|---|---:|---:|\n"
    for (k = 1; k <= 4; k++) printf "| %s | %s | %s |\n", rn0[k], ratio(v[of, rk0[k]], v[q, rk0[k]]), ratio(v[of, rk0[k]], v[b, rk0[k]])
    for (k = 1; k <= 2; k++) printf "| client CPU per GB, %s | %s | %s |\n", phn[k], ratio(part_of(of, "gb_" gk[k]), part_of(q, "gb_" gk[k])), ratio(part_of(of, "gb_" gk[k]), part_of(b, "gb_" gk[k]))
    for (k = 3; k <= 4; k++) printf "| client CPU per packet, %s | %s | %s |\n", phn[k], ratio(part_of(of, ph[k] "_c"), part_of(q, ph[k] "_c")), ratio(part_of(of, ph[k] "_c"), part_of(b, ph[k] "_c"))
    printf "| client user-space instructions per packet, 64-byte client to server | %s | %s |\n", ratio(part_of(of, "ir_up"), part_of(q, "ir_up")), ratio(part_of(of, "ir_up"), part_of(b, "ir_up"))
    printf "| client user-space instructions per packet, 64-byte server to client | %s | %s |\n", ratio(part_of(of, "ir_down"), part_of(q, "ir_down")), ratio(part_of(of, "ir_down"), part_of(b, "ir_down"))
    if (("arm_offload", "up") in v) {
        ao = "arm_offload"; ac = "arm_client"
        printf "\n## The offload on the emulated ARM926 core: with it against without\n\n| figure | ratio |\n|---|---:|\n"
        for (k = 1; k <= 4; k++) printf "| %s | %s |\n", rn0[k], ratio(v[ao, rk0[k]], v[ac, rk0[k]])
        for (k = 1; k <= 2; k++) printf "| client CPU per GB, %s | %s |\n", phn[k], ratio(part_of(ao, "gb_" gk[k]), part_of(ac, "gb_" gk[k]))
        printf "| client CPU time in user space, TCP client to server, %% | %s / %s |\n", part_of4(ao, "tcp_up_c"), part_of4(ac, "tcp_up_c")
    }
    printf "\n## Ratios of quib_client to the others\n\n| figure | vs baseline | vs OpenVPN |\n|---|---:|---:|\n"
    split("up down udp_up udp_down", rk, " "); split("TCP client to server|TCP server to client|64-byte packets client to server|64-byte packets server to client", rn, "|")
    for (k = 1; k <= 4; k++) printf "| %s | %s | %s |\n", rn[k], ratio(v[q, rk[k]], v[b, rk[k]]), ratio(v[q, rk[k]], v[o, rk[k]])
    for (k = 1; k <= 5; k++) printf "| client CPU per packet, %s | %s | %s |\n", phn[k], ratio(part_of(q, ph[k] "_c"), part_of(b, ph[k] "_c")), ratio(part_of(q, ph[k] "_c"), part_of(o, ph[k] "_c"))
    printf "| resident memory after start | %s | %s |\n", ratio(v[q, "rss_start"], v[b, "rss_start"]), ratio(v[q, "rss_start"], v[o, "rss_start"])
    printf "| resident memory after load | %s | %s |\n", ratio(v[q, "rss_load"], v[b, "rss_load"]), ratio(v[q, "rss_load"], v[o, "rss_load"])
    split("64-byte client to server|64-byte server to client|TCP client to server|TCP server to client", sn, "|"); split("udp_up udp_down tcp_up tcp_down", sk, " ")
    for (k = 1; k <= 4; k++) printf "| client system calls per packet, all, %s | %s | %s |\n", sn[k], ratio(part_of(q, "sys_" sk[k]), part_of(b, "sys_" sk[k])), ratio(part_of(q, "sys_" sk[k]), part_of(o, "sys_" sk[k]))
    printf "| client user-space instructions per packet, client to server | %s | n/a |\n", ratio(part_of(q, "ir_up"), part_of(b, "ir_up"))
    printf "| client user-space instructions per packet, server to client | %s | n/a |\n", ratio(part_of(q, "ir_down"), part_of(b, "ir_down"))
}
function part_of(l, key,   a) { split(v[l, key], a, ","); return a[1] }
function part_of4(l, key,   a) { split(v[l, key], a, ","); return a[4] }
# goal_ratio <text> <ours> <theirs> <op> <factor> <unit>: one row of the goals.
function goal_ratio(text, x, y, op, factor, unit,   ok, r) {
    if (x + 0 <= 0 || y + 0 <= 0) { printf "| %s | n/a | n/a |\n", text; return }
    r = x / y
    ok = (op == ">=") ? r >= factor : (op == "<=") ? r <= factor : r < factor
    printf "| %s | %.2f x (%s / %s %s) | %s |\n", text, r, fmt(x), fmt(y), unit, verdict(ok)
}
# Two decimals, as the per-packet figures are taken.
function num(x) { return (x == "n/a" || x == "") ? "n/a" : sprintf("%.2f", x) }
function fmt(x) { return (x >= 100) ? sprintf("%.0f", x) : sprintf("%.2f", x) }
' "$work/figures" >"$results.tmp" && mv "$results.tmp" "$results"
cat "$results"
echo "bench: written to $results"
