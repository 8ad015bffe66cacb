# Small shell helpers shared by the script tests: source it, then use
# check/check_eq/check_cmp/fail to count failures, wait_until (wait_line,
# wait_count, wait_gone) to wait for something, and the helpers below for the
# processes a test starts.

# skip <reason>: ends the test as skipped (ctest SKIP_RETURN_CODE 77).
skip() { echo "SKIP: $*"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check <description> <command...>: runs the command, counts a failure.
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# wait_until <seconds> <command...>: true once the command succeeds, tried
# every 0.1 s; false when it has not within that time. The one poll of the
# tests: what they wait for is a command of its own.
wait_until() {
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        "${@:2}" && return 0
        sleep 0.1
    done
    return 1
}

# wait_line <file> <extended regex> [seconds, default 10]: true once a line matches.
wait_line() { wait_until "${3:-10}" grep -qsE -- "$2" "$1"; }

# count_lines <file> <extended regex>: the number of matching lines.
count_lines() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

# wait_count <file> <extended regex> <n> [seconds, default 10]: true once at
# least n lines match.
wait_count() { wait_until "${4:-10}" lines_at_least "$@"; }
lines_at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }

# silent_nameserver <netns> <output file>: the namespace's resolv.conf (as
# ip netns exec mounts it) names a nameserver of its own, 127.0.0.53, that
# reads every question and never answers; its hosts file has localhost only.
# The nameserver writes "ready" once it listens, then a line per question,
# and runs until killed; its pid is in silent_pid.
silent_nameserver() {
    mkdir -p "/etc/netns/$1"
    echo "nameserver 127.0.0.53" >"/etc/netns/$1/resolv.conf"
    printf '127.0.0.1 localhost\n' >"/etc/netns/$1/hosts"
    ip netns exec "$1" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    print("question of %d bytes" % len(data), flush=True)' >"$2" 2>&1 </dev/null &
    silent_pid=$!
}

# client_ini <server host> <port> <user> <password> <device ip> <log level>:
# the settings a test client starts from, every required key, on stdout;
# callers add the webadmin section they need.
client_ini() {
    cat <<INI
[server]
host = $1
port = $2
user = $3
password = $4
[device]
description = test board
network = lab
ip = $5
mtu = 1400
[keepalive]
idle = 10
interval = 10
count = 10
[log]
level = $6
syslog = false
INI
}

# shown <text>: the text as a failure says it, '' when empty.
shown() { if [ -n "$1" ]; then printf '%s' "$1"; else printf "''"; fi; }

# check_eq <what> <got> <want>: the two texts are the same. A failure says
# both, as a diff when they run over several lines.
check_eq() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    elif [[ $2$3 == *$'\n'* ]]; then
        fail "$1"
        diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /' || true
    else
        fail "$1 (got $(shown "$2"), want $(shown "$3"))"
    fi
}

# check_cmp <what> <got> <op> <want> [<got> <op> <want>...]: every comparison
# holds, op being test's: -eq -ne -lt -le -gt -ge for numbers, = != for texts.
# A failure says each value compared and what it was compared with, so that a
# count that came out wrong on a loaded machine is known afterwards.
check_cmp() {
    local what=$1 holds=1 said='' got op want
    shift
    while [ $# -ge 3 ]; do
        got=$1 op=$2 want=$3
        shift 3
        test "$got" "$op" "$want" 2>/dev/null || holds=0
        case $op in
        -eq | =) want=$(shown "$want") ;;
        -ne | !=) want="not $(shown "$want")" ;;
        -lt) want="under $want" ;;
        -le) want="at most $want" ;;
        -gt) want="over $want" ;;
        -ge) want="at least $want" ;;
        *) holds=0 want="'$want' by the unknown comparison '$op'" ;;
        esac
        said+="${said:+; }got $(shown "$got"), want $want"
    done
    # A call that is not whole triples compares nothing it says: a failure.
    [ $# -eq 0 ] || { holds=0; said+="${said:+; }left over: $*"; }
    if [ "$holds" -eq 1 ]; then echo "ok: $what"; else fail "$what ($said)"; fi
}

# rss_kib <pid>: the process's resident memory in KiB.
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
# fd_count <pid>: how many descriptors the process holds open.
fd_count() { ls "/proc/$1/fd" | wc -l; }
# cpu_ticks <pid>: the process's user and system time so far, in clock ticks
# (the fields after the command name, which ends with the last ')').
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# asan_build <program>: true when it is built with AddressSanitizer, whose
# quarantine keeps freed blocks: its resident memory says little.
asan_build() { ldd "$1" 2>/dev/null | grep -q libasan; }

# sanitizer_clean <file>: true when the output in it holds no report of
# AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or valgrind.
sanitizer_clean() {
    ! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:|ERROR SUMMARY: [1-9]|Invalid (read|write)|definitely lost' "$1"
}

# wait_gone <seconds> <pid>...: true once none of the processes runs, within
# that time.
wait_gone() { wait_until "$1" none_alive "${@:2}"; }
none_alive() {
    local pid
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && return 1; done
    return 0
}

# stop_process <pid> [seconds, default 5] [signal, default TERM]: sends the
# signal to a child of this shell and gives its exit status. One that outlives
# the bound is killed, and the status is 124, so that a hung stop fails its
# check instead of the test's time-out.
stop_process() {
    kill "-${3:-TERM}" "$1" 2>/dev/null
    if ! wait_gone "${2:-5}" "$1"; then
        kill -KILL "$1" 2>/dev/null
        wait "$1" 2>/dev/null
        return 124
    fi
    wait "$1"
}
