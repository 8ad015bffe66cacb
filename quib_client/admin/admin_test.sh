#!/usr/bin/env bash
# The admin HTTP server of the real quib_client, in a network namespace of its
# own, driven by curl and raw sockets on loopback: the pages, the live log
# stream with its history, the 128 stream slots, a slow reader cut off,
# oversized requests, a command that can't start, one silent for longer than
# the idle time-out, the admin port taken while the tunnel link logs in, and
# shutdown with open streams under a memory checker (the ASan build's own,
# else valgrind).
ns_prefix=qbadm
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"

# A sanitizer build checks every run itself; otherwise the shutdown run goes
# under valgrind.
checker=()
if [ ${#emulator[@]} -gt 0 ]; then
    echo "note: valgrind would check the emulator, not the client: the shutdown run under ${emulator[0]} has no memory checker"
elif asan_build "$bin"; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
elif command -v valgrind >/dev/null; then
    checker=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite)
fi

count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# A backend for the clients' tunnel links, when it is built.
start_backend

port=8000
url=http://127.0.0.1:$port
t_start=$(date +%s)
write_ini "$work/a.ini" $port 10.8.3.7
start_client a "$work/a.ini"
a_pid=$client_pid
wait_admin $port || { fail "the admin server did not start"; cat "$work/a.out" "$work/a.err"; exit 1; }
a_out=$work/a.out

# A stream open from the start sees the history, then every later line live.
curl -s -N "$url/logs" >"$work/watch" &
watch_pid=$!
pids+=("$watch_pid")
wait_line "$work/watch" "Admin http server was started" || fail "the watching stream got no history"

# A "/df" whose command is silent for longer than the server's 15 s idle
# time-out still gets all of its output. A stand-in df comes first on the PATH
# of a client of its own; the reply is checked at the end, the checks between
# run meanwhile.
mkdir "$work/slow"
printf '#!/bin/sh\necho before the pause\nsleep 20\necho after the pause\n' >"$work/slow/df"
chmod 755 "$work/slow/df"
write_ini "$work/e.ini" 8003 10.8.3.11
start_client e "$work/e.ini" env PATH="$work/slow:$PATH"
e_pid=$client_pid
slow_curl=
if wait_admin 8003; then
    curl -s --max-time 60 -o "$work/slow.got" http://127.0.0.1:8003/df &
    slow_curl=$!
    pids+=("$slow_curl")
else
    fail "the client with the silent df did not start"
fi

# --- pages -----------------------------------------------------------------
index_page='<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Mjpeg test</title>
  </head>
  <body>
    <center>
Quib
    </center>
    <p><a href="/status">status</a> <a href="/health">health</a> <a href="/logs">logs</a> <a href="/df">df</a></p>
  </body>
</html>'
printf '%s\n' "$index_page" >"$work/index.want"
curl -s -D "$work/index.hdr" -o "$work/index.got" "$url/"
check "/ is 200 OK" grep -q $'^HTTP/1.1 200 OK\r$' "$work/index.hdr"
check "/ is the index page byte for byte" cmp -s "$work/index.want" "$work/index.got"

# Every other path: 200 with the body "404", three headers, a DEBUG line with
# the URI as received (only in the stream: log.level INFO hides it on stdout).
for path in /index.html /logsx /df/x "/a/b?c=d&e" /%7Euser /statusx /health/x; do
    code=$(curl -s -D "$work/gen.hdr" -o "$work/gen.body" -w '%{http_code}' "$url$path")
    body=$(cat "$work/gen.body")
    [ "$code" = 200 ] && [ "$body" = 404 ] || fail "$path: status $code body '$body'"
    for h in "Access-Control-Allow-Origin: \*" "Cache-Control: no-cache" "Pragma: no-cache"; do
        grep -q "^$h"$'\r$' "$work/gen.hdr" || fail "$path: no header '$h'"
    done
    wait_line "$work/watch" "^\[DEBUG [0-9. :]+\]: on request send ${path//[?.]/.}\$" 5 ||
        fail "$path: no DEBUG line in the stream"
done
echo "ok: other paths answer 200 \"404\" and log their URI at DEBUG"

# "/status" and "/health": no-cache headers and their types; what they say
# against real traffic is the tunnel tests' part. One stream is open (the
# watching one); the settings above give the rest.
for path in /status /health; do
    curl -s -D "$work/st.hdr" -o /dev/null "$url$path"
    for h in "Access-Control-Allow-Origin: \*" "Cache-Control: no-cache" "Pragma: no-cache"; do
        grep -q "^$h"$'\r$' "$work/st.hdr" || fail "$path: no header '$h'"
    done
done
curl -s -D "$work/st.hdr" -o "$work/status.json" "$url/status"
check "/status is application/json" grep -q $'^Content-Type: application/json\r$' "$work/st.hdr"
check "/status is one JSON object with the settings in use and the open stream" python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
want = {"server": {"host": "127.0.0.1", "port": 5000}, "log_limit": 1048576, "mtu": 1400, "local": "10.8.3.7",
        "peer": "10.8.3.254", "log_streams": 1}
# The address is there only while an attempt is connecting, which against a
# port nobody listens on lasts a turn of the loop.
assert s["server"].pop("address") in (None, "127.0.0.1"), s["server"]
got = {"server": s["server"], "log_limit": s["log"]["limit"], "mtu": s["tun"]["mtu"], "local": s["tun"]["local"],
       "peer": s["tun"]["peer"], "log_streams": s["admin"]["log_streams"]}
assert got == want, got
assert s["tun"]["name"].startswith("tun"), s["tun"]
assert 0 < s["log"]["bytes"] <= s["log"]["limit"] and s["log"]["lines"] > 0, s["log"]
' "$work/status.json"

# "/df": the output of df -h in the namespace, streamed as text/plain.
curl -s -D "$work/df.hdr" -o "$work/df.got" "$url/df"
df -h >"$work/df.want" 2>&1
check "/df is 200 text/plain" grep -q $'^Content-Type: text/plain\r$' "$work/df.hdr"
# our_headers <file>: the handler's own headers, in the order sent.
our_headers() { tr -d '\r' <"$1" | grep -E '^(Access-Control-Allow-Origin|Cache-Control|Pragma|Connection|Content-Type): '; }
check "/df has the headers in order" diff <(our_headers "$work/df.hdr") \
    <(printf '%s\n' 'Access-Control-Allow-Origin: *' 'Cache-Control: no-cache' 'Pragma: no-cache' 'Connection: close' 'Content-Type: text/plain')
check "/df holds the df -h header line and every mount point" \
    diff <(head -1 "$work/df.want"; awk 'NR > 1 {print $NF}' "$work/df.want") <(head -1 "$work/df.got"; awk 'NR > 1 {print $NF}' "$work/df.got")

# "/df" clients that go away at once leave no child, pipe or request behind.
# The tunnel link's socket is among the descriptors counted, and its first
# attempt comes 2 s after the start: count once it has logged in, or a
# connection made meanwhile reads as one the /df clients left behind.
[ -n "$backend_pid" ] && { wait_line "$work/backend.log" "login ok user=alice ip=10\.8\.3\.7 " 20 ||
    fail "client a did not log in"; }
fds_before=$(fd_count "$a_pid")
for i in 1 2 3; do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || continue
    printf 'GET /df HTTP/1.1\r\nHost: x\r\n\r\n' >&$fd
    exec {fd}>&-
done
df_settled() { [ -z "$(pgrep -P "$a_pid")" ] && [ "$(fd_count "$a_pid")" -le "$fds_before" ]; }
# Answered once the three requests, sent before it, have been taken.
curl -s -o /dev/null "$url/"
# Bounded well above the usual second: on a loaded machine three commands and
# their replies can take several.
wait_until 30 df_settled
check "a /df client that left at once leaves no command running" [ -z "$(pgrep -P "$a_pid")" ]
check_cmp "nor an open descriptor ($(fd_count "$a_pid") open, $fds_before before)" "$(fd_count "$a_pid")" -le "$fds_before"

# --- "/logs" -------------------------------------------------------------------
# Fetched two seconds after start-up at least: the history comes first, each
# line with the time it was logged; a line logged while the stream is open
# comes once.
past_second() { [ "$(date +%s)" -ge "$1" ]; }
wait_until 3 past_second $((t_start + 2))
t_fetch=$(date +%s)
curl -s -N -D "$work/logs.hdr" --max-time 3 "$url/logs?since=0&x=1" >"$work/logs.got" &
logs_curl=$!
wait_line "$work/logs.got" "Admin http server was started" || fail "/logs?query: no history"
curl -s -o /dev/null "$url/live-$$"
wait "$logs_curl"
check "/logs with a query string is 200 OK" grep -q $'^HTTP/1.1 200 OK\r$' "$work/logs.hdr"
check "/logs has the five headers in order" diff <(our_headers "$work/logs.hdr") \
    <(printf '%s\n' 'Access-Control-Allow-Origin: *' 'Cache-Control: no-cache' 'Pragma: no-cache' 'Connection: close' 'Content-Type: text/plain; charset=utf-8')
first=$(head -1 "$work/logs.got")
check "the history starts with the first message of the run (a DEBUG settings line)" \
    grep -qE "^\[DEBUG [0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\]: config 'server.host'" <<<"$first"
stamp=$(sed -E 's/^\[[A-Z ]{5} ([0-9]{4})\.([0-9]{2})\.([0-9]{2}) ([0-9:]{8}).*/\1-\2-\3 \4/' <<<"$first")
t_logged=$(date -d "$stamp" +%s 2>/dev/null || echo 0)
check_cmp "a replayed line shows the time it was logged, not the time it was sent" \
    "$t_logged" -ge "$t_start" "$t_logged" -le $((t_fetch - 1))
check_eq "the live line arrives exactly once" "$(count "$work/logs.got" "on request send /live-$$")" 1
check_cmp "after the history" \
    "$(grep -n 'on request send /live-' "$work/logs.got" | cut -d: -f1)" -gt "$(grep -n 'on request send /index.html' "$work/logs.got" | cut -d: -f1)"
check "no line of the watching stream repeats" [ -z "$(sort "$work/watch" | uniq -d)" ]
check_eq "the watching stream got the live line once" "$(count "$work/watch" "on request send /live-$$")" 1

# --- a slow reader is cut off, the others stream on ---------------------------
exec {slow}<>"/dev/tcp/127.0.0.1/$port"
fds+=("$slow")
printf 'GET /logs HTTP/1.1\r\nHost: x\r\n\r\n' >&$slow
# Lines of about 6 KiB each (long URIs), until the server gives up on the
# reader that never reads; bounded at about 24 MiB.
filler=$(head -c 6000 /dev/zero | tr '\0' f)
for ((batch = 0; batch < 40; batch++)); do
    for ((i = 0; i < 100; i++)); do printf 'url = "%s/fill-%d-%d-%s"\noutput = /dev/null\n' "$url" $batch $i "$filler"; done >"$work/fill.cfg"
    curl -s -K "$work/fill.cfg"
    grep -q "Admin http server ended 1 /logs stream(s) more than 256 KiB behind" "$work/watch" && break
done
echo "note: the slow reader was cut after $((batch + 1)) batches of 100 lines of 6 KB"
check "the slow reader is cut off with a warning" wait_line "$work/watch" "^\[WARN  [0-9. :]+\]: Admin http server ended 1 /logs stream"
check "the slow reader's connection is closed" timeout 20 cat <&$slow >/dev/null
curl -s -o /dev/null "$url/after-cut-$$"
check "the fast reader keeps streaming" wait_line "$work/watch" "on request send /after-cut-$$" 5
kill "$watch_pid"
wait_until 5 streams_open "$port" 0 || fail "the watching stream is still counted open"

# --- a full history, fed as each stream takes it --------------------------------
# The buffer is filled to its limit with lines of 6 KB, logged while a stream
# watches them live. A stream opened then gets the whole history byte for
# byte as the watcher got those lines, then a live line once; a stream that
# reads only after lines were logged behind its history gets those after it,
# in order; and 128 streams that never read hold little each, and give it
# back when they close.
curl -s -N "$url/logs" >"$work/hwatch" &
hwatch_pid=$!
pids+=("$hwatch_pid")
wait_line "$work/hwatch" "on request send /after-cut-$$" 5 || fail "the history watcher got no history"
for ((batch = 0; batch < 2; batch++)); do
    for ((i = 0; i < 100; i++)); do printf 'url = "%s/hist-%d-%d-%s"\noutput = /dev/null\n' "$url" $batch $i "$filler"; done >"$work/fill.cfg"
    curl -s -K "$work/fill.cfg"
done
wait_line "$work/hwatch" "on request send /hist-1-99-" 10 || fail "the watcher did not get the filler lines"
curl -s -N "$url/logs" >"$work/hist" &
hist_pid=$!
pids+=("$hist_pid")
wait_line "$work/hist" "on request send /hist-1-99-" 10 || fail "the whole history did not arrive"
curl -s -o /dev/null "$url/hist-live-$$"
wait_line "$work/hist" "on request send /hist-live-$$" 5 || fail "the live line did not follow the history"
wait_line "$work/hwatch" "on request send /hist-live-$$" 5 || fail "the watcher did not get the live line"
kill "$hist_pid" "$hwatch_pid"
wait "$hist_pid" "$hwatch_pid" 2>/dev/null
# up_to <file> <pattern>: the lines before the first that matches.
up_to() { sed -n "/$2/q;p" "$1"; }
up_to "$work/hist" "hist-live-$$" >"$work/hist.old"
up_to "$work/hwatch" "hist-live-$$" >"$work/hwatch.old"
hist_bytes=$(stat -c %s "$work/hist.old")
check_cmp "the history is the buffer's full megabyte ($hist_bytes bytes of lines)" "$hist_bytes" -gt 1000000
check "and, byte for byte, the last lines the watcher got live" \
    cmp -s "$work/hist.old" <(tail -c "$hist_bytes" "$work/hwatch.old")
check_eq "from the start of a line" "$(head -c 1 "$work/hist.old")" "["
check_eq "then the live line once" "$(count "$work/hist" "hist-live-$$")" 1
check_eq "last, as the watcher got it" "$(tail -1 "$work/hist")" "$(grep "hist-live-$$" "$work/hwatch")"

# An HTTP/1.0 stream (no chunks to undo) that starts reading only after three
# lines were logged: it is still in its history then.
exec {late}<>"/dev/tcp/127.0.0.1/$port"
fds+=("$late")
printf 'GET /logs HTTP/1.0\r\n\r\n' >&$late
# It alone: the two killed above are gone too.
wait_until 5 streams_open "$port" 1 || fail "the late stream did not open"
for tag in a b c; do curl -s -o /dev/null "$url/late-$tag-$$"; done
timeout 10 cat <&$late >"$work/late.raw" &
late_cat=$!
wait_line "$work/late.raw" "on request send /late-c-$$" 10 || fail "the late reader did not get the lines logged behind its history"
kill "$late_cat" 2>/dev/null
wait "$late_cat" 2>/dev/null
exec {late}>&-
sed '1,/^\r$/d' "$work/late.raw" >"$work/late"
# is_subsequence <part> <whole>: every line of part is a line of whole, in order.
is_subsequence() { awk 'NR == FNR {w[++n] = $0; next} {while (++i <= n && w[i] != $0) {} if (i > n) exit 1}' "$2" "$1"; }
curl -s --max-time 2 -N "$url/logs" >"$work/late.ref"  # the buffer as it is now
check "the late reader's lines come in the buffer's order" \
    is_subsequence "$work/late" <(cat "$work/hwatch.old" "$work/late.ref")
check "none twice" [ -z "$(sort "$work/late" | uniq -d)" ]
check "ending with the three lines logged behind its history, in order" \
    diff <(tail -3 "$work/late" | sed -E 's/.*on request send //') <(printf '/late-%s-%s\n' a $$ b $$ c $$)
check_cmp "with the history before them" "$(grep -c "on request send /hist-" "$work/late")" -gt 100

# 128 streams that never read, each with the megabyte of history to send.
# idle_round: opens 128 streams that never read, notes the resident memory
# with them (rss_full) and after they closed (rss_closed).
idle_round() {
    local fd i
    idle=()
    for ((i = 0; i < 128; i++)); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
        printf 'GET /logs HTTP/1.1\r\nHost: x\r\n\r\n' >&$fd
        idle+=("$fd")
    done
    # Each is handed its first lines as it opens.
    wait_until 10 streams_open "$port" 128
    rss_full=$(rss_kib "$a_pid")
    code=$(curl -s -o /dev/null -w '%{http_code}' "$url/logs")
    for fd in "${idle[@]}"; do exec {fd}>&-; done
    wait_until 10 streams_open "$port" 0
    rss_closed=$(rss_kib "$a_pid")
}
rss_open=$(rss_kib "$a_pid")
idle_round
echo "note: resident $rss_open KiB before 128 idle streams, $rss_full KiB with them, $rss_closed KiB after they closed"
check_eq "all 128 idle streams were opened" "${#idle[@]}" 128
check_eq "and held their slots (the 129th got $code)" "$code" 503
first_full=$rss_full
idle_round
echo "note: a second round: $rss_full KiB with them, $rss_closed KiB after"
if asan_build "$bin"; then
    echo "note: resident memory of idle streams not checked under ASan (its quarantine keeps freed blocks)"
else
    # About 16 KiB queued for each, packed in a few chunks, and its
    # connection. What they free malloc keeps, for the next ones.
    check_cmp "128 idle streams take under 8 MiB together" $((first_full - rss_open)) -lt 8192
    # malloc keeps what the first round freed; how much of it the second
    # round reuses depends on fragmentation, so only the bound is checked.
    check_cmp "and a second 128, after the first closed, stay within the same 8 MiB" $((rss_full - rss_open)) -lt 8192
fi

# --- 128 slots -----------------------------------------------------------------
# Every slot is free again (the cut stream's too): 128 streams open, the 129th
# gets 503. Clients that go away while nothing is logged free their slots all
# the same (no write fails to tell): an HTTP/1.1 one, an HTTP/1.0 one and one
# that first sent 32 MiB after its request, which the server drops as it
# comes instead of keeping it. Their three slots are taken by the next three
# requests, and only by them.
# open_stream [HTTP version]: sets fd to a new "/logs" stream and status to its
# status line.
open_stream() {
    status=
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return
    fds+=("$fd")
    printf 'GET /logs HTTP/%s\r\nHost: x\r\n\r\n' "${1:-1.1}" >&$fd
    read -r -t 10 status <&$fd
    status=${status%$'\r'}
}
# stream_taken [HTTP version]: open_stream, true unless the table was full
# (503, the stream then closed).
stream_taken() {
    open_stream "$@"
    [[ $status == *" 503 "* ]] || return 0
    exec {fd}>&-
    return 1
}
# One of the 128 is read, to tell whether anything is logged meanwhile.
curl -s -N "$url/logs" >"$work/quiet" &
quiet_pid=$!
pids+=("$quiet_pid")
curl -s -o /dev/null "$url/quiet-open-$$"
wait_line "$work/quiet" "on request send /quiet-open-$$" 5 || fail "the reading stream does not stream"
ok_count=1
streams=()
for ((i = 1; i < 128; i++)); do
    version=1.1
    [ $i = 2 ] && version=1.0
    # The idle streams above free their slots as the server reads their
    # ends, which on a loaded machine may lag a moment behind the close; a
    # slot that stays taken still fails after 2 s.
    wait_until 2 stream_taken $version
    streams+=("$fd")
    [ "$status" = "HTTP/$version 200 OK" ] && ok_count=$((ok_count + 1))
done
http11=${streams[0]} http10=${streams[1]} talker=${streams[2]}
check_eq "128 streams open with 200 OK ($ok_count)" "$ok_count" 128
curl -s -D "$work/full.hdr" -o "$work/full.body" "$url/logs"
check "the 129th gets 503 Internal Error" grep -q $'^HTTP/1.1 503 Internal Error\r$' "$work/full.hdr"
check "with no body" [ ! -s "$work/full.body" ]
curl -s -o /dev/null "$url/quiet-$$"
wait_line "$work/quiet" "on request send /quiet-$$" 5 || fail "the reading stream got no marker line"
quiet_size=$(stat -c %s "$work/quiet")

send_32m() { timeout 20 head -c $((32 << 20)) /dev/zero >&"$1"; }
rss_before=$(rss_kib "$a_pid")
check "a stream's client may send 32 MiB after its request" send_32m "$talker"
# drained: the server has read what was sent to it, none left queued on
# either side of its connections.
drained() {
    ss -tnH "( sport = :$port )" | awk '$2 > 0 { exit 1 }' &&
        ss -tnH "( dport = :$port )" | awk '$3 > 0 { exit 1 }'
}
wait_until 5 drained || fail "the server did not read the 32 MiB"
rss_after=$(rss_kib "$a_pid")
if asan_build "$bin"; then
    echo "note: memory growth not checked under ASan (its quarantine keeps freed blocks)"
else
    check_cmp "which is not kept (resident $rss_before KiB before, $rss_after KiB after)" \
        $((rss_after - rss_before)) -lt 8192
fi
exec {http11}>&- {http10}>&- {talker}>&-
retaken=0
for i in 1 2 3; do
    wait_until 2 stream_taken || break
    [ "$status" = "HTTP/1.1 200 OK" ] && retaken=$((retaken + 1))
done
check_eq "the slots of three streams closed while nothing is logged are taken again ($retaken)" $retaken 3
code=$(curl -s -o /dev/null -w '%{http_code}' "$url/logs")
check_eq "and the table is full again" "$code" 503
if [ -n "$backend_pid" ]; then
    check_eq "and nothing was logged meanwhile" "$(stat -c %s "$work/quiet")" "$quiet_size"
else
    echo "note: without quib_backend the client logs its reconnects; whether all was quiet is not checked"
fi
kill "$quiet_pid"
for fd in "${fds[@]}"; do exec {fd}>&-; done
fds=()
wait_until 5 streams_open "$port" 0 || fail "streams are still counted open after their clients left"

# --- oversized requests --------------------------------------------------------
big_header=$(head -c 16384 /dev/zero | tr '\0' h)
big_uri=$(head -c 12000 /dev/zero | tr '\0' u)
head -c 65536 /dev/zero >"$work/big_body"
for case in "header:-H X-Fill:$big_header $url/" "uri:$url/$big_uri" "body:--data-binary @$work/big_body $url/logs"; do
    name=${case%%:*}
    # shellcheck disable=SC2086
    code=$(curl -s -o /dev/null -w '%{http_code}' ${case#*:})
    case $code in 400 | 413 | 431) echo "ok: oversized $name refused with $code" ;; *) fail "oversized $name: status $code" ;; esac
done
code=$(curl -s -o /dev/null -w '%{http_code}' "$url/")
check_eq "the server answers after the refusals" "$code" 200

# --- the admin port taken: bind error, the tunnel link runs on -----------------
write_ini "$work/b.ini" $port 10.8.3.8
start_client b "$work/b.ini"
b_pid=$client_pid
if [ -n "$backend_pid" ]; then
    check "a second client on the taken admin port logs in and answers echo requests" \
        wait_line "$work/backend.log" "echo reply from 10.8.3.8: .* payload" 20
else
    sleep 3
fi
check "and keeps running" kill -0 "$b_pid"
stop_client "$b_pid"
check_eq "and stops with status 0" "$?" 0
check "having logged the bind error" \
    grep -qE "^\[ERROR [0-9. :]+\]: Admin http server couldn't bind to 127.0.0.1:$port\.\$" "$work/b.out"
[ -n "$backend_pid" ] || grep -q "Reconnect #" "$work/b.out" || fail "no quib_backend, and the link did not even retry"
check_eq "the first client's admin server still answers" "$(curl -s "$url/nope")" 404

# --- a login -------------------------------------------------------------------
# A client with webadmin.user and webadmin.password asks every path for them:
# 401 with the realm and one line of text without them or with wrong ones,
# the pages as always with the right ones. Every attempt with wrong
# credentials is accounted for in the WARNING lines, one a second at most,
# each counting those left out since the one before; a request without any
# is no attempt (a browser's first). The password shows nowhere.
login_user=admin login_password='pw:7-xQ z9'  # the colon and the blank belong to it
write_ini "$work/f.ini" 8004 10.8.3.12
printf 'user = %s\npassword = %s\n' "$login_user" "$login_password" >>"$work/f.ini"
start_client f "$work/f.ini"
f_pid=$client_pid
furl=http://127.0.0.1:8004
login=(-u "$login_user:$login_password")
refusal_re="^\[WARN  [0-9. :]+\]: Admin http server refused a login from 127\.0\.0\.1:[0-9]+: "
# accounted <file> <line regex> <what the count says>: the lines that match
# plus the requests they say were left out ("(N more <what> left out).").
accounted() {
    local lines
    lines=$(count_lines "$1" "$2")
    grep -E "$2" "$1" | sed -nE "s/.*\(([0-9]+) more $3 left out\)\.\$/\1/p" |
        awk -v lines="$lines" '{n += $1} END {print lines + n}'
}
# throttled_burst <what> <file> <line regex> <burst.py argument...>: sends
# the burst, all of which must get 401, and adds at most one line a second
# to the file; sets burst_refused and burst_lines.
throttled_burst() {
    local what=$1 file=$2 re=$3 before other secs
    shift 3
    before=$(count_lines "$file" "$re")
    read -r burst_refused other secs <<<"$(python3 "$work/burst.py" 8004 "$@")"
    burst_lines=$(($(count_lines "$file" "$re") - before))
    echo "note: $burst_refused $what in under $secs s, $other other replies; $burst_lines lines about them"
    check_cmp "the $what all got 401" "$burst_refused" -gt 0 "$other" = 0
    check_cmp "at most one line a second about them ($burst_lines in under $secs s)" "$burst_lines" -le $((secs + 1))
}
# refused <what> <curl option...>: the reply to curl with these options (the
# URL among them) is the login's 401, whole.
refused() {
    local what=$1 code
    shift
    code=$(curl -s --max-time 10 -D "$work/401.hdr" -o "$work/401.body" -w '%{http_code}' "$@")
    if [ "$code" != 401 ]; then
        fail "$what: status $code"
    elif ! grep -q $'^WWW-Authenticate: Basic realm="quib_client"\r$' "$work/401.hdr"; then
        fail "$what: no WWW-Authenticate with the realm"
    elif [ "$(cat "$work/401.body")" != "Authentication required." ] || [ "$(wc -l <"$work/401.body")" != 1 ]; then
        fail "$what: body '$(cat "$work/401.body")'"
    else
        echo "ok: $what: 401 with the realm and one line"
    fi
}
if wait_admin 8004 "${login[@]}"; then
    for path in / /status /health /logs /df /nope; do
        refused "$path without a login" "$furl$path"
    done
    # The first is the one whose WARNING line the throttle lets through.
    refused "credentials that are no base64" -H 'Authorization: Basic %%%%' "$furl/status"
    refused "a wrong password" -u "$login_user:${login_password}x" "$furl/status"
    refused "a password cut short" -u "$login_user:${login_password%?}" "$furl/status"
    refused "an empty password" -u "$login_user:" "$furl/status"
    refused "a wrong user" -u "${login_user}x:$login_password" "$furl/status"
    refused "another scheme" -H 'Authorization: Bearer abc' "$furl/status"
    wrong_attempts=6

    curl -s "${login[@]}" -o "$work/f.index" "$furl/"
    check "the right login gets the index page" cmp -s "$work/index.want" "$work/f.index"
    check_eq "and \"404\" for any other path" "$(curl -s "${login[@]}" "$furl/nope")" 404
    curl -s "${login[@]}" -D "$work/f.st.hdr" -o "$work/f.status" "$furl/status"
    check "/status with the right login is 200 OK" grep -q $'^HTTP/1.1 200 OK\r$' "$work/f.st.hdr"
    check "and its JSON" python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["tun"]["local"] == "10.8.3.12"' \
        "$work/f.status"
    if [ -n "$backend_pid" ]; then
        wait_line "$work/backend.log" "login ok user=alice ip=10\.8\.3\.12 " 20 || fail "client f did not log in"
        health_ok() { [ "$(curl -s "${login[@]}" "$furl/health")" = ok ]; }
        wait_until 5 health_ok
        check_eq "/health with the right login says ok once the link is up" "$(curl -s "${login[@]}" "$furl/health")" ok
    else
        check_eq "/health with the right login says down without a backend" "$(curl -s "${login[@]}" "$furl/health")" down
    fi
    curl -s "${login[@]}" --max-time 20 -D "$work/f.df.hdr" -o "$work/f.df" "$furl/df"
    check "/df with the right login is 200" grep -q $'^HTTP/1.1 200 OK\r$' "$work/f.df.hdr"
    check_eq "with the output of df -h" "$(head -1 "$work/f.df")" "$(head -1 "$work/df.want")"

    # "/logs" with the right login: the history, then a line logged later.
    curl -s -N "${login[@]}" "$furl/logs" >"$work/f.logs" &
    f_logs_pid=$!
    pids+=("$f_logs_pid")
    check "/logs with the right login streams the history" wait_line "$work/f.logs" "Admin http server was started" 10
    check "in which a request without a login is a DEBUG line, naming the peer" \
        wait_line "$work/f.logs" "^\[DEBUG [0-9. :]+\]: Admin http server asked 127\.0\.0\.1:[0-9]+ for a login\.\$" 5
    check_eq "a path refused reached no page: one \"on request send /nope\", the one let in" \
        "$(count "$work/f.logs" "on request send /nope")" 1
    kill -USR1 "$f_pid"
    check "and a line logged after it opened" wait_line "$work/f.logs" "\]: Status: " 10

    # A burst of 1000 wrong logins from 16 connections at a time, spread over
    # 3 s at least so that the throttle has seconds to show, and cut at 20 s
    # (an emulated client answers far fewer in that time).
    refusals_before=$(count_lines "$work/f.out" "$refusal_re")
    # burst.py <port> <requests> <spread s> <cut s> [Authorization value]:
    # "/status" requests from 16 connections at a time, one a connection;
    # prints the 401s, the other replies and the seconds taken.
    cat >"$work/burst.py" <<'PY'
import socket, sys, threading, time
port, total, spread, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
auth = "Authorization: %s\r\n" % sys.argv[5] if len(sys.argv) > 5 else ""
request = ("GET /status HTTP/1.1\r\nHost: x\r\n%s\r\n" % auth).encode()
lock = threading.Lock()
counts = {"sent": 0, "refused": 0, "other": 0}
start = time.monotonic()
def guess():
    while True:
        with lock:
            if counts["sent"] >= total or time.monotonic() - start > secs:
                return
            counts["sent"] += 1
            due = start + spread * counts["sent"] / total
        time.sleep(max(0.0, due - time.monotonic()))
        reply = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                while True:  # the server closes after a refusal
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
        except OSError:
            pass
        with lock:
            counts["refused" if reply.startswith(b"HTTP/1.1 401 ") else "other"] += 1
threads = [threading.Thread(target=guess) for _ in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(counts["refused"], counts["other"], int(time.monotonic() - start) + 1)
PY
    throttled_burst "wrong logins" "$work/f.out" "$refusal_re" 1000 3 20 "Basic $(printf admin:guess | base64)"
    # One more, a second later, tells what the last line could not.
    sleep 1.2
    refused "a wrong login after the burst" -u "$login_user:again" "$furl/status"
    wrong_attempts=$((wrong_attempts + burst_refused + 1))
    wait_count "$work/f.out" "$refusal_re" $((refusals_before + burst_lines + 1)) 5
    got=$(accounted "$work/f.out" "$refusal_re" "refused login\\(s\\)")
    check_eq "every wrong login is a WARNING line or counted as left out in the next ($got of $wrong_attempts)" \
        "$got" "$wrong_attempts"
    check_cmp "the lines say why: a wrong user or password" \
        "$(grep -cE "${refusal_re}a wrong user or password" "$work/f.out")" -gt 1
    check "or a header that is no base64" grep -qE "${refusal_re}credentials that are no base64\.\$" "$work/f.out"
    check_eq "the right login still gets in" "$(curl -s "${login[@]}" -o /dev/null -w '%{http_code}' "$furl/status")" 200
    if [ -n "$backend_pid" ]; then
        echoes=$(count_lines "$work/backend.log" "echo reply from 10\.8\.3\.12:")
        check "and the tunnel still answers the backend's echo requests" \
            wait_count "$work/backend.log" "echo reply from 10\.8\.3\.12:" $((echoes + 2)) 15
    fi

    # 20,000 requests without credentials, as fast as they go (cut at 30 s):
    # their DEBUG lines, which every "/logs" stream and the in-memory log get
    # whatever log.level says, come one a second at most as well, so the
    # refusals' WARNINGs stay in the log. Every such request is a line or
    # counted as left out in the next, those of the loop over the paths too.
    asked_re="\]: Admin http server asked 127\.0\.0\.1:[0-9]+ for a login"
    asked_before=$(count_lines "$work/f.logs" "$asked_re")
    throttled_burst "requests without credentials" "$work/f.logs" "$asked_re" 20000 0 30
    sleep 1.2
    refused "a request without credentials after the flood" "$furl/status"
    no_logins=$((6 + burst_refused + 1))
    wait_count "$work/f.logs" "$asked_re" $((asked_before + burst_lines + 1)) 5
    got=$(accounted "$work/f.logs" "$asked_re" "request\\(s\\) without one")
    check_eq "every request without credentials is a DEBUG line or counted in the next ($got of $no_logins)" \
        "$got" "$no_logins"
    timeout 5 curl -s -N "${login[@]}" "$furl/logs" >"$work/f.logs.after"
    check "and the log still holds the refusals' WARNINGs" grep -qE "$refusal_re" "$work/f.logs.after"

    curl -s "${login[@]}" -o "$work/f.status" "$furl/status"
    kill "$f_logs_pid"
    for f in "$work/f.out" "$work/f.err" "$work/f.logs" "$work/f.status"; do
        check_eq "the password is not in ${f##*/}" "$(count "$f" "$login_password")" 0
        check_eq "nor the login's base64" "$(count "$f" "$(printf %s "$login_user:$login_password" | base64)")" 0
    done
else
    fail "the client with a login did not start"; tail "$work/f.out" "$work/f.err"
fi
stop_client "$f_pid"
check_eq "the client with a login stops with status 0" "$?" 0
check "with no sanitizer report" sanitizer_clean "$work/f.err"

# --- a command that can't start ------------------------------------------------
# A user without processes to spare: popen can't fork. The capabilities keep
# the TUN device working for that user. qemu-user runs a thread of its own
# (its RCU thread), which takes a process slot of the user as well. The
# limit counts every process of the uid on the machine, so the uid is one of
# this run's own, not one that other tests (or the system) run as.
nproc=1
[ ${#emulator[@]} -gt 0 ] && nproc=2
own_uid=$((70000 + $$ % 20000))
write_ini "$work/d.ini" 8001 10.8.3.9
start_client d "$work/d.ini" prlimit --nproc=$nproc setpriv --reuid=$own_uid --regid=$own_uid --clear-groups \
    --inh-caps=+net_admin,+dac_override --ambient-caps=+net_admin,+dac_override --
if wait_admin 8001; then
    body=$(curl -s --max-time 10 -D "$work/d.hdr" http://127.0.0.1:8001/df)
    check_eq "/df whose command can't start still ends, saying so" "$body" "Command 'df -h' could not run."
    check "its reply is text/plain" grep -q $'^Content-Type: text/plain\r$' "$work/d.hdr"
else
    fail "the client without spare processes did not start"
fi
stop_client "$client_pid"

# --- a "/df" in flight: what its command holds, a SIGHUP, the stop -------------
# The stand-in df says a word and becomes a long sleep, whose descriptors
# this test reads: none may be the client's (a socket, the TUN device, its
# event loop), only the output and /dev/null. While it runs, a SIGHUP must end
# the backend connection at once, not when the command exits; and the stop
# (under the memory checker) kills it and frees what it held.
mkdir "$work/fdlist"
printf '#!/bin/sh\necho listed\nexec sleep 9.271\n' >"$work/fdlist/df"
chmod 755 "$work/fdlist/df"
write_ini "$work/g.ini" 8005 10.8.3.13
start_client g "$work/g.ini" env PATH="$work/fdlist:$PATH" "${checker[@]}"
g_pid=$client_pid
if wait_admin 8005; then
    # With a backend, the command starts while the link is up.
    [ -z "$backend_pid" ] || wait_line "$work/backend.log" "login ok user=alice ip=10\.8\.3\.13 " 30 ||
        fail "client g did not log in"
    df_running() { pgrep -f "sleep 9.271" >/dev/null; }
    df_gone() { ! df_running; }
    curl -s --max-time 30 -o "$work/g.df" http://127.0.0.1:8005/df &
    g_curl=$!
    pids+=("$g_curl")
    if wait_until 10 df_running; then
        df_pid=$(pgrep -f "sleep 9.271")
        for f in /proc/"$df_pid"/fd/*; do echo "${f##*/} $(readlink "$f")"; done >"$work/g.fds"
        check_eq "the /df command holds no descriptor of the client: fds 3 and up" \
            "$(awk '$1 > 2' "$work/g.fds")" ""
        check_eq "and 0 to 2 are /dev/null and its output" "$(awk '{sub(/:\[[0-9]+\]$/, "", $2); print $2}' "$work/g.fds")" \
            "$(printf '/dev/null\npipe\npipe')"
    else
        fail "the stand-in df did not run"
    fi
    if [ -n "$backend_pid" ]; then
        # The backend's first word on the old connection: it ended, not that a
        # new login replaced it.
        mark=$(wc -l <"$work/backend.log")
        kill -HUP "$g_pid"
        gone_line() { tail -n +$((mark + 1)) "$work/backend.log" | grep -m1 "client 10\.8\.3\.13 gone: "; }
        wait_until 3 gone_line
        gone=$(gone_line)
        ended_itself() { [ -n "$gone" ] && [ "${gone#*gone: }" != "replaced by a new login" ]; }
        check "after a SIGHUP during the /df the backend sees the old connection end at once ($gone)" ended_itself
        wait_line "$work/backend.log" "login ok user=alice ip=10\.8\.3\.13 " 10 || fail "client g did not log in again"
    fi
    check "the /df still runs at the stop" df_running
    stop_client "$g_pid"
    check_eq "the client stops during a /df with status 0" "$?" 0
    check "and is clean under ${checker[0]:-ASan}" sanitizer_clean "$work/g.err"
    check "its command is gone" wait_until 3 df_gone
    wait "$g_curl"
    check_eq "and the /df reply ends with what came so far" "$(cat "$work/g.df")" listed
else
    fail "the client with the listing df did not start"
    stop_client "$g_pid"
fi

# --- shutdown with open streams, under the memory checker ---------------------
write_ini "$work/c.ini" 8002 10.8.3.10
start_client c "$work/c.ini" "${checker[@]}"
c_pid=$client_pid
# A client that did not start is reported, and the checks on its streams are
# not tried against a port nobody listens on.
if wait_admin 8002; then
    curl -s -N --http1.0 http://127.0.0.1:8002/logs >"$work/c10" &
    pids+=("$!")
    curl -s -N http://127.0.0.1:8002/logs >"$work/c11" &
    pids+=("$!")
    exec {raw10}<>"/dev/tcp/127.0.0.1/8002"
    fds+=("$raw10")
    printf 'GET /logs HTTP/1.0\r\n\r\n' >&$raw10  # a stream that is never read
    exec {dfgone}<>"/dev/tcp/127.0.0.1/8002"
    printf 'GET /df HTTP/1.1\r\nHost: x\r\n\r\n' >&$dfgone
    exec {dfgone}>&-
    wait_line "$work/c10" "Admin http server was started" || fail "HTTP/1.0 stream got no history"
    wait_line "$work/c11" "Admin http server was started" || fail "HTTP/1.1 stream got no history"
    wait_until 10 streams_open 8002 3 || fail "the never-read stream did not open"
    # Answered once the "/df" request, sent before it, has been taken.
    curl -s -o /dev/null http://127.0.0.1:8002/
    stop_client "$c_pid"
    check_eq "shutdown with open HTTP/1.0 and HTTP/1.1 streams exits 0" "$?" 0
    check "and is clean under ${checker[0]:-ASan}" sanitizer_clean "$work/c.err"
    [ -n "${checker[0]:-}" ] || asan_build "$bin" || echo "note: no memory checker here; only the exit status was checked"
else
    fail "the client under ${checker[0]:-ASan} did not start"
    stop_client "$c_pid"
fi

if [ -n "$slow_curl" ]; then
    wait "$slow_curl"
    slow_status=$?
    check_eq "a /df whose command is silent for 20 s ends normally (curl status $slow_status)" "$slow_status" 0
    check "with the lines from before and after the pause" \
        diff <(printf '%s\n' 'before the pause' 'after the pause') "$work/slow.got"
fi
stop_client "$e_pid"
check_eq "its client stops with status 0" "$?" 0
check "with no sanitizer report" sanitizer_clean "$work/e.err"

stop_client "$a_pid"
check_eq "the first client stops with status 0" "$?" 0
check "its stderr has no sanitizer report" sanitizer_clean "$work/a.err"
check_eq "DEBUG lines hidden on stdout by log.level INFO are not on stdout" "$(count "$work/a.out" "on request send")" 0
check_eq "but were in the stream" "$(count "$work/watch" "on request send /index.html")" 1

if [ "$failures" -ne 0 ]; then
    echo "--- a.out (tail)"; tail -20 "$a_out"
    echo "--- c.err"; head -40 "$work/c.err"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all admin HTTP checks passed"
