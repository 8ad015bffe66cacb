#!/usr/bin/env bash
# The admin server of the real quib_client at its limits, in a network
# namespace of its own: more connections than it may take descriptors for
# (answered 503, the client neither spinning nor flooding its output),
# accept() failing for lack of descriptors (a pause, not a busy loop), and
# idle or half-sent connections closed after the time-out while a quiet
# "/logs" stream stays open.
ns_prefix=qblim
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"

timeout_secs=15  # CONNECTION_TIMEOUT_SECS in admin.cpp
nofile=64
# The cap the client derives from that limit: limit - 48, at least half of it.
cap=$((nofile - 48 > nofile / 2 ? nofile - 48 : nofile / 2))

# lowest_free <pid>: the number the process's next descriptor would get. As its
# limit it leaves none free; the count would leave one for each open above the
# first free one (the client inherits a few of this shell's, at 10 and up).
lowest_free() { ls "/proc/$1/fd" | sort -n | awk '$1 == n { n++ } END { print n + 0 }'; }
# answers_again [curl option...]: true once the admin port answers "/" with
# 200, within 3 s.
answers_again() { wait_until 3 answers_200 "$@"; }
answers_200() { [ "$(curl -s "$@" -o /dev/null -w '%{http_code}' http://127.0.0.1:8001/)" = 200 ]; }
out_lines() { cat "$work/$1.out" "$work/$1.err" | wc -l; }
# count_after <file> <lines before> <extended regex>: the matching lines
# written after the first <lines before>.
count_after() { tail -n +$(($2 + 1)) "$1" | grep -cE -- "$3" || true; }
# fds_back <pid> <count>: true once the process has no more than <count>
# descriptors open, within 3 s.
fds_back() { wait_until 3 fds_at_most "$@"; }
fds_at_most() { [ "$(fd_count "$1")" -le "$2" ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# cpu_check <name> <pid> <ticks before>: at most a tenth of the 2 s since.
cpu_check() {
    if [ ${#emulator[@]} -gt 0 ]; then
        echo "note: /proc figures under ${emulator[0]} are the emulator's: the CPU time of $1 is not checked"
        return
    fi
    local used=$(($(cpu_ticks "$2") - $3)) hz
    hz=$(getconf CLK_TCK)
    check_cmp "$1: the client used $used ticks of CPU in 2 s (at most $((hz / 5)))" "$used" -le $((hz / 5))
}

start_backend

# --- time-outs, on a client with the usual limit: opened first, checked last ---
write_ini "$work/a.ini" 8000 10.8.3.7
start_client a "$work/a.ini"
a_pid=$client_pid
wait_admin 8000 || { fail "client a did not start"; tail "$work/a.out" "$work/a.err"; exit 1; }
# Logged in first, so that nothing more is logged while the stream is open.
[ -n "$backend_pid" ] && { wait_line "$work/backend.log" "echo reply from 10.8.3.7" 20 || fail "client a's tunnel is not up"; }
curl -s -N http://127.0.0.1:8000/logs >"$work/quiet" &
quiet_pid=$!
pids+=("$quiet_pid")
wait_line "$work/quiet" "Admin http server was started" || fail "the quiet stream got no history"
t_open=$(now_ms)
# watch <name> <fd>: records in $work/<name>.closed when the server closes it.
watch() {
    (timeout $((timeout_secs + 15)) cat <&"$2" >/dev/null && now_ms >"$work/$1.closed") &
    pids+=("$!")
}
exec {idle}<>/dev/tcp/127.0.0.1/8000
fds+=("$idle")
watch idle "$idle"
exec {half}<>/dev/tcp/127.0.0.1/8000
fds+=("$half")
printf 'GET / HTTP/1.1\r\nHost: x\r\n' >&$half  # the blank line never comes
watch half "$half"
# A line logged after the two were taken: once the stream has it, it holds
# everything logged before the quiet time.
curl -s -o /dev/null "http://127.0.0.1:8000/quiet-mark-$$"
wait_line "$work/quiet" "on request send /quiet-mark-$$" 5 || fail "the quiet stream did not stream"
quiet_size=$(stat -c %s "$work/quiet")

# --- more connections than descriptors, on a client with RLIMIT_NOFILE 64 ---
write_ini "$work/b.ini" 8001 10.8.3.8
start_client b "$work/b.ini" prlimit --nofile=$nofile --
b_pid=$client_pid
wait_admin 8001 || { fail "client b did not start"; tail "$work/b.out" "$work/b.err"; exit 1; }
[ -n "$backend_pid" ] && { wait_line "$work/backend.log" "echo reply from 10.8.3.8" 20 || fail "client b's tunnel is not up"; }
lines0=$(out_lines b)
fds0=$(fd_count "$b_pid")
flood=()
for ((i = 0; i < 150; i++)); do
    exec {fd}<>/dev/tcp/127.0.0.1/8001 || break
    flood+=("$fd")
done
fds+=("${flood[@]}")
check_eq "150 connections were made to a client that may open $nofile descriptors (${#flood[@]})" ${#flood[@]} 150
ticks0=$(cpu_ticks "$b_pid")
echoes0=$(count_lines "$work/backend.log" "echo reply from 10.8.3.8")
sleep 2
cpu_check "with 150 connections open" "$b_pid" "$ticks0"
refused=0 silent=0
for fd in "${flood[@]}"; do
    line=
    read -r -t 0.05 line <&$fd
    case $line in "HTTP/1.1 503 Service Unavailable"$'\r') refused=$((refused + 1)) ;; "") silent=$((silent + 1)) ;; esac
done
echo "note: $silent connections were taken, $refused answered 503 at once"
check_cmp "the connections past the cap were answered 503" $refused -ge $((150 - nofile)) $((refused + silent)) = 150
check_cmp "and some were taken ($silent)" $silent -ge 5
# The cap is checked after each round of accepts, which takes what the kernel
# has queued (16 and one) and what comes in meanwhile. Under an emulator each
# accept is slow enough for this loop to keep the queue full for a while, so
# there a round may run on to the limit itself (which the kernel enforces).
open=$(fd_count "$b_pid")
if [ ${#emulator[@]} -gt 0 ]; then
    echo "note: under ${emulator[0]} the descriptors left free are not checked ($open of $nofile open, cap $cap)"
else
    check_cmp "the client stays below its limit, 8 descriptors free at least ($open of $nofile open, cap $cap)" "$open" -le $((nofile - 8))
fi
body=$(curl -s --max-time 5 -D "$work/full.hdr" http://127.0.0.1:8001/)
page=no
grep -q $'^HTTP/1.1 503 Service Unavailable\r$' "$work/full.hdr" &&
    [ "$body" = "Too many connections to the admin server; try again in a moment." ] && page=yes
check_eq "a browser meanwhile gets a 503 page that says why" $page yes
# Where a round of accepts on a slow core ends, at the limit itself, what is
# queued must still be answered, not wait for the connections taken to time out.
prlimit --pid "$b_pid" --nofile="$(lowest_free "$b_pid")":$nofile
code=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:8001/)
prlimit --pid "$b_pid" --nofile=$nofile:$nofile
check_eq "and so does one with every descriptor taken ($code)" "$code" 503
if [ -n "$backend_pid" ]; then
    check_cmp "the tunnel answers echo requests meanwhile" \
        "$(count_lines "$work/backend.log" "echo reply from 10.8.3.8")" -gt "$echoes0"
fi
for fd in "${flood[@]}"; do exec {fd}>&-; done
check "the admin port answers 200 again once they closed" answers_again
check "and has no more descriptors open than before the flood ($fds0)" fds_back "$b_pid" "$fds0"

# --- accept() out of descriptors: the limit lowered to what is open ---
prlimit --pid "$b_pid" --nofile="$(fd_count "$b_pid")":$nofile
mark=$(wc -l <"$work/b.out")
extra=()
for ((i = 0; i < 8; i++)); do  # fewer than the backlog: none waits to connect
    exec {fd}<>/dev/tcp/127.0.0.1/8001 || break
    extra+=("$fd")
done
fds+=("${extra[@]}")
ticks0=$(cpu_ticks "$b_pid")
sleep 2
cpu_check "with accept() out of descriptors" "$b_pid" "$ticks0"
pauses=$(count_after "$work/b.out" "$mark" "Admin http server couldn't accept a connection \(Too many open files\): accepting stops for 250 ms")
check_cmp "the pauses are logged, one line a second at most ($pauses)" "$pauses" -ge 1 "$pauses" -le 3
prlimit --pid "$b_pid" --nofile=$nofile:$nofile
check "with descriptors back the admin port answers again" answers_again --max-time 2
for fd in "${extra[@]}"; do exec {fd}>&-; done
lines=$(($(out_lines b) - lines0))
check_cmp "client b wrote $lines lines in all (at most 20)" $lines -le 20
stop_client "$b_pid"
check_eq "client b stops with status 0" "$?" 0

# --- time-outs: checks ---
both_closed() { [ -s "$work/idle.closed" ] && [ -s "$work/half.closed" ]; }
wait_until $((timeout_secs + 10)) both_closed
for name in idle half; do
    if [ -s "$work/$name.closed" ]; then
        after=$(($(cat "$work/$name.closed") - t_open))
        check_cmp "the $name connection is closed after the ${timeout_secs} s time-out (${after} ms)" \
            $after -ge $((timeout_secs * 1000 - 1500)) $after -le $((timeout_secs * 1000 + 3000))
    else
        fail "the $name connection is still open after $((timeout_secs + 10)) s"
    fi
done
check "the quiet /logs stream is still open" kill -0 "$quiet_pid"
if [ -n "$backend_pid" ]; then
    check_eq "and was quiet the whole time" "$(stat -c %s "$work/quiet")" "$quiet_size"
else
    echo "note: without quib_backend the client logs its reconnects; whether the stream was quiet is not checked"
fi
curl -s -o /dev/null http://127.0.0.1:8000/after-timeout-$$
check "and still streams" wait_line "$work/quiet" "on request send /after-timeout-$$" 5
stop_client "$a_pid"
check_eq "client a stops with status 0" "$?" 0

if [ "$failures" -ne 0 ]; then
    echo "--- b.out (tail)"; tail -20 "$work/b.out"
    echo "--- b.err (head)"; head -5 "$work/b.err"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all admin limit checks passed"
