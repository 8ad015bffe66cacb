#!/usr/bin/env bash
# The tunnel tests' privilege group, the real quib_client against the
# reference backend in network namespaces of its own (lib.sh): process.user
# nobody and process.group nogroup: once set up, the client holds no uid, gid,
# group or capability of root and has no new privileges, and as that account
# it carries pings and 8 MiB each way, reconnects after a backend restart and
# on SIGHUP, answers SIGUSR1, /df and /status, runs its event script as that
# account, and stops with status 0, its device gone; a user that does not
# exist, and a start as another account than root or that one: refused before
# anything is set up; a drop the kernel refuses: status 1 and fatal privileges
# after the set-up, the loop never run.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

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
# set_up_first: both ip commands ran and the TUN device was attached.
set_up_first() {
    local calls
    calls=$(grep -c '' "$tn_work/ip.calls")
    [ "$calls" = 2 ] || { echo "$calls ip commands, want 2"; return 1; }
    grep -q 'TUN device .tun0. is open' "$tn_work/refused.out" || { echo "no TUN device was attached"; return 1; }
}

tn_group_start privilege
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

backend_up
account_ini "$tn_work/a.ini" "user = nobody\ngroup = nogroup"
tn_start_client a "$board" "$tn_work/a.ini"
a_pid=$tn_client_pid
out=$tn_work/a.out
check "the client logs in" wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
check "the INFO line names the account" \
    has_line "$out" "^\[INFO  [^]]+\]: Running as user 'nobody' \(uid $uid, gid $gid\) from now on\.$"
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
if ! userns_why=$(unshare --user --map-root-user true 2>&1); then
    echo "skipped: a drop the kernel refuses: no user namespace can be made here (${userns_why:-unshare failed})"
else
    ip netns exec "$board" timeout 20 unshare --user --map-root-user --net \
        "${tn_client_cmd[@]}" -c "$tn_work/a.ini" >"$tn_work/refused.out" 2>"$tn_work/refused.err" </dev/null
    status=$?
    check_cmp "a drop the kernel refuses: exit status 1" "$status" -eq 1
    check "a drop the kernel refuses: the ERROR line names the step" grep -qE \
        "^\[ERROR [^]]+\]: Can't give up root for user 'nobody': setgroups: Operation not permitted\$" "$tn_work/refused.out"
    check "a drop the kernel refuses: after the set-up" set_up_first
    check "a drop the kernel refuses: the loop never ran" bash -c "! grep -q 'Connecting to' '$tn_work/refused.out'"
    check "a drop the kernel refuses: fatal privileges, with the ERROR line" has_line "$tn_work/refused.out" \
        "\]: Event script \(fatal\): event fatal reason privileges "
    check "a drop the kernel refuses: no sanitizer report" sanitizer_clean "$tn_work/refused.err"
fi

tn_group_end
