#!/usr/bin/env bash
# The real quib_client binary: command line, settings errors, start-up from an
# INI file and from a UCI file, stop on a signal.
set -u
bin="$BUILD_DIR/quib_client/quib_client"
# A cross build's client runs under $QUIB_EMULATOR, a command split at blanks.
read -ra emulator <<<"${QUIB_EMULATOR:-}"
# No point in the path: libuci splits a lookup at every point.
work=$(mktemp -d /tmp/quib_cli_XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/testlib.sh"
cd "$work"

# run <args...>: sets out, err and status.
run() {
    "${emulator[@]}" "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

expect_status() { [ "$status" -eq "$1" ] || fail "$2: status $status, expected $1 (out: $out; err: $err)"; }
expect_out() { grep -qF -- "$1" "$work/out" || fail "$2: stdout lacks '$1' (out: $out)"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "$2: stderr lacks '$1' (err: $err)"; }
expect_no_out() { [ -z "$out" ] || fail "$1: unexpected stdout: $out"; }

prefix_re='^\[ERROR [0-9]{4}\.[0-9]{2}\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\]: '

client_ini 127.0.0.1 5000 alice s3cret 10.8.3.7 6 >good.ini

# --help, also after other options, and the usage text on stderr.
for args in "--help" "-c good.ini --help" "--he"; do
    run $args
    expect_status 0 "$args"
    [ "$err" = "Usage: $bin [--config_ini=<path.ini>] [--config_uci=<app_name>]
       $bin --version   print the version and exit" ] || fail "$args: usage text: $err"
    expect_no_out "$args"
done

# --version: one line on stdout, the project's version from CMake (plus what
# git describes of a checkout), also after other options and abbreviated;
# nothing is read or started.
want_version=$(sed -nE 's/^project\(quib VERSION ([0-9.]+) .*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
[ -n "$want_version" ] || fail "no project version in $SOURCE_DIR/CMakeLists.txt"
for args in "--version" "-c missing.ini --version" "--vers"; do
    run $args
    expect_status 0 "$args"
    echo "$out" | grep -qxE "quib_client ${want_version//./\\.}(\+[0-9a-zA-Z._-]+)?" || fail "$args: version line: $out"
    [ -z "$err" ] || fail "$args: unexpected stderr: $err"
done
# Built from a checkout, the description names one of its commits (the one
# at the last configure, which later commits leave behind).
if [ -e "$SOURCE_DIR/.git" ] && command -v git >/dev/null; then
    run --version
    described=${out#"quib_client $want_version+"}
    described=${described%-dirty}
    commit=${described##*-g}
    [ "$described" != "$out" ] && git -C "$SOURCE_DIR" cat-file -e "$commit^{commit}" 2>/dev/null ||
        fail "built from a checkout, the version does not name a commit of it: $out"
fi

# Unknown options and missing arguments: getopt's diagnostic, status 1, no usage.
for args in "-h" "--bogus" "-c" "--config_uci"; do
    run $args
    expect_status 1 "$args"
    case "$err" in *Usage*) fail "$args printed the usage line" ;; esac
    [ -n "$err" ] || fail "$args: no diagnostic on stderr"
done
run --bogus --help
expect_status 1 "an erroneous option before --help"

# Empty arguments.
run --config_ini=
expect_status 1 "--config_ini="
echo "$out" | grep -qE "${prefix_re}config path arg is empty!$" || fail "--config_ini= message: $out"
run -u ""
expect_status 1 "-u ''"
echo "$out" | grep -qE "${prefix_re}config path uci arg is empty!$" || fail "-u '' message: $out"

# Arguments that do not fit are refused, never cut.
long=$(printf 'x%.0s' $(seq 1 1024))
run -c "$long"
expect_status 1 "overlong -c"
expect_out "config path arg is longer than 1023 characters!" "overlong -c"

# Both sources, in either order.
for args in "-c good.ini -u quib_client" "-u quib_client -c good.ini"; do
    run $args
    expect_status 1 "$args"
    [ "$out" = "Can't use 'config_uci' and 'config_path' cmd arguments together." ] || fail "$args: $out"
done

# No options and no quib_client.ini here.
run
expect_status 1 "no quib_client.ini"
expect_out "Can't find config quib_client.ini" "no quib_client.ini"

# A settings error stops start-up with status 1 and the reader's message.
sed 's/^port = 5000/port = 0/' good.ini >bad.ini
run -c bad.ini
expect_status 1 "port 0"
expect_out "Can't parse param 'port' value '0'. Value '0' is not in a range [1; 65535]." "port 0"

# A start-up that fails on its settings runs the event script, once the
# script's own key has been read (it is read first of all), with the reason
# and the ERROR line; the exit status stays 1. record.sh appends one line per
# run: the event, the reason, the figures known and the error.
cat >record.sh <<SH
#!/bin/sh
echo "\$QUIB_EVENT|\$QUIB_REASON|\$QUIB_IFNAME|\$QUIB_LOCAL|\$QUIB_PEER|\$QUIB_MTU|\$QUIB_ERROR" >>"$work/fatal.rec"
echo "fatal event seen"
SH
chmod 755 record.sh
long_dir=$work/$(printf 'd%.0s' $(seq 1 120))
mkdir -p "$long_dir" && cp record.sh "$long_dir/record.sh"
ifname_error="Config 'device.ifname' value 'a/b' is not an interface name (at most 15 letters, digits, '-', '_' and '.')."
ip_error="Config 'device.ip' value '10.8.3' is not an IPv4 address (four numbers 0 to 255)."
while IFS='#' read -r what edit want; do
    rm -f "$work/fatal.rec"
    sed "$edit" good.ini >fatal.ini
    run -c fatal.ini
    expect_status 1 "$what"
    if [ -z "$want" ]; then
        [ ! -e "$work/fatal.rec" ] || fail "$what: the script ran: $(cat "$work/fatal.rec")"
        continue
    fi
    [ "$(cat "$work/fatal.rec" 2>/dev/null)" = "$want" ] || fail "$what: recorded '$(cat "$work/fatal.rec" 2>/dev/null)', expected '$want'"
    echo "$out" | grep -qE '^\[INFO  [^]]+\]: Event script \(fatal\): fatal event seen$' || fail "$what: the script's output is not in the log: $out"
done <<CASES
bad ifname#s|^mtu = 1400\$|mtu = 1400\nifname = a/b\nevent_script = $work/record.sh|#fatal|settings|||||$ifname_error
bad device.ip#s|^ip = 10.8.3.7\$|ip = 10.8.3\nevent_script = $work/record.sh|#fatal|settings|||||$ip_error
a key missing after the script#s|^mtu = 1400\$|event_script = $work/record.sh|#fatal|settings|||||Can't find 'mtu' in section 'device'.
script path too long: not read, not run#s|^mtu = 1400\$|mtu = 1400\nevent_script = $long_dir/record.sh|#
CASES

# Logged once the first attempt is scheduled, after the signal events are in
# place: from here on a signal stops the client cleanly, and before it (while
# the ip commands run) SIGPIPE or SIGTERM would end it by the default action.
ready_line='Reconnect #0 in'

# An ip command that takes a second before it does its work, as on a loaded
# board or an emulated core: the signals below must wait for it.
real_ip=$(command -v ip || echo /sbin/ip)
mkdir -p "$work/slow_ip"
printf '#!/bin/sh\nsleep 1\nexec %s "$@"\n' "$real_ip" >"$work/slow_ip/ip"
chmod +x "$work/slow_ip/ip"

# start_and_stop <signal> <args...>: starts the client with the slow ip,
# waits for its first attempt to be scheduled, sends the signal and checks
# the clean stop.
start_and_stop() {
    local sig=$1
    shift
    : >"$work/out"  # the last run's lines must not pass for this one's
    PATH="$work/slow_ip:$PATH" "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null &
    local pid=$!
    wait_line "$work/out" "$ready_line" 20 || fail "$sig: '$ready_line' did not show ($(cat "$work/out"))"
    grep -q "try to exec: 'ip address add dev tun" "$work/out" || fail "$sig: the ip commands did not run"
    kill -PIPE "$pid" 2>/dev/null  # absorbed
    sleep 0.1
    stop_process "$pid" 5 "$sig"
    status=$?
    [ "$status" -ne 124 ] || fail "$sig: client did not stop"
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# check_keys <what> [file]: every settings key was logged, in the order read.
check_keys() {
    local keys
    keys=$(grep -oE "DEBUG .*config '[a-z_]+\.[a-z_]+'" "${2:-$work/out}" | grep -oE "'[a-z_.]+'" | tr -d "'" | tr '\n' ' ')
    [ "$keys" = "server.host server.port server.user device.description device.network device.ip device.mtu keepalive.idle keepalive.interval keepalive.count log.level log.syslog " ] \
        || fail "$1: keys logged in order: $keys"
}

check_load_order() {
    local what=$1
    check_keys "$what"
    grep -q "s3cret" "$work/out" && fail "$what: the password was logged"
    expect_out "Section 'webadmin' doesn't exists in config" "$what"
    expect_out "Signal received" "$what"
    expect_out "Shutdown main thread" "$what"
}

# Later start-up steps attach a TUN device and run ip: keep them in a network
# namespace of their own when we may make one.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    isolate=(unshare -n)
else
    isolate=()
fi
bin_plain=$bin
bin_wrapper="$work/run_isolated.sh"
printf '#!/bin/sh\nexec %s %s "%s" "$@"\n' "${isolate[*]}" "${emulator[*]}" "$bin_plain" >"$bin_wrapper"
chmod +x "$bin_wrapper"
bin=$bin_wrapper

for sig in TERM INT QUIT; do
    start_and_stop "$sig" -c good.ini
    expect_status 0 "SIG$sig"
    check_load_order "SIG$sig"
done

# The same settings from a UCI file named by its path.
mkdir -p config
cat >config/quib_client <<'UCI'
# quib_client settings
config section 'server'
	option host '127.0.0.1'
	option port '5000'
	option user 'alice'
	option password 's3cret'

config section 'device'
	option description 'test board'
	option network 'lab'
	option ip '10.8.3.7'
	option mtu '1400'

config section 'keepalive'
	option idle '10'
	option interval '10'
	option count '10'

config section 'log'
	option level '6'   # everything
	option syslog 'false'
UCI
start_and_stop TERM -u "$work/config/quib_client"
expect_status 0 "-u file"
grep -q "config 'server.host' string: 127.0.0.1$" "$work/out" || fail "-u: host line: $out"
grep -q "config 'device.description' string: test board$" "$work/out" || fail "-u: description line"
expect_out "Signal received" "-u file"

# The log reaches a file or a pipe line by line, as procd or systemd read it:
# each line is there while the client runs, and a kill -9 loses none of the
# lines logged before it.
if [ ${#isolate[@]} -eq 0 ]; then
    echo "SKIP: log lines through a file and a pipe need root and a network namespace of their own"
else
    for target in file pipe; do
        log=$work/log.$target
        reader=
        if [ "$target" = pipe ]; then
            rm -f "$work/fifo" && mkfifo "$work/fifo"
            cat "$work/fifo" >"$log" &
            reader=$!
            "$bin" -c good.ini >"$work/fifo" 2>"$work/err" </dev/null &
        else
            "$bin" -c good.ini >"$log" 2>"$work/err" </dev/null &
        fi
        pid=$!
        if ! wait_line "$log" "$ready_line" 5 || ! kill -0 "$pid" 2>/dev/null; then
            fail "log to a $target: '$ready_line' did not show while the client ran ($(wc -c <"$log") bytes so far)"
        fi
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        [ -n "$reader" ] && wait "$reader"
        check_keys "log to a $target, after kill -9" "$log"
        grep -q "try to exec: 'ip address add dev tun" "$log" || fail "log to a $target: the ip command line is lost"
        grep -qF "$ready_line" "$log" || fail "log to a $target: '$ready_line' is lost after kill -9"
        [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || fail "log to a $target: the last line was cut"
    done
fi

# SIGTERM again and again while the client shuts down (a second Ctrl-C, an
# impatient supervisor): each run still ends with status 0 and the normal
# shutdown lines. Without the fix the signals that come after the signal events
# are freed find the default action and end the client with status 143.
if [ ${#isolate[@]} -eq 0 ]; then
    echo "SKIP: repeated SIGTERM needs root and a network namespace of its own"
else
    runs=50
    bad=0
    statuses=
    for ((run = 0; run < runs; run++)); do
        # Emptied here, not by the child's redirection: the last run's ready
        # line would otherwise send the signal before this client handles it.
        : >"$work/out"
        "$bin" -c good.ini >"$work/out" 2>"$work/err" </dev/null &
        pid=$!
        if ! wait_line "$work/out" "$ready_line" 10; then
            kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            fail "repeated SIGTERM, run $run: the client did not come up"
            break
        fi
        # Back to back until the process is gone (a zombie), bounded; read is a
        # builtin, so no fork slows the stream of signals.
        for ((k = 0; k < 200000; k++)); do
            kill -TERM "$pid" 2>/dev/null || break
            read -r stat 2>/dev/null <"/proc/$pid/stat" || break
            state=${stat##*) }
            [ "${state:0:1}" = Z ] && break
        done
        wait "$pid"
        status=$?
        if [ "$status" -ne 0 ] || ! grep -q '^Signal received$' "$work/out" ||
            [ "$(count_lines "$work/out" 'Shutdown main thread$')" -ne 1 ]; then
            bad=$((bad + 1))
            statuses+=" $status"
        fi
    done
    [ "$bad" -eq 0 ] || fail "repeated SIGTERM: $bad of $runs runs did not stop cleanly (statuses:$statuses)"
fi

# A UCI name that is not a readable file fails before UCI is asked.
bin=$bin_plain
run -u no_such_config
expect_status 1 "-u missing"
expect_out "Can't find config no_such_config" "-u missing"

# A UCI option that is missing: libuci's message on stderr, status 1.
sed '/option mtu/d' config/quib_client >config/broken
run -u "$work/config/broken"
expect_status 1 "-u missing option"
expect_err "Entry not found" "-u missing option"

# An unnamed process section, the common UCI form, is not the section
# named 'process' that the account comes from: a settings error naming it,
# status 1, before anything is set up (no TUN device, no ip command).
{ cat config/quib_client; printf "config process\n\toption user 'nobody'\n"; } >config/anonymous
# Bounded: a client that took it would run as root until stopped.
timeout 10 "${emulator[@]}" "$bin" -u "$work/config/anonymous" >"$work/out" 2>"$work/err" </dev/null
status=$?
out=$(cat "$work/out")
err=$(cat "$work/err")
expect_status 1 "unnamed process section"
echo "$out" | grep -qE "${prefix_re}Config section @process\[0\] \(config process, without a name\) is not read: " ||
    fail "unnamed process section: no ERROR naming it: $out"
echo "$out" | grep -qE "TUN device|try to exec" && fail "unnamed process section: set up regardless: $out"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all command-line checks passed"
