#!/usr/bin/env bash
# The procd init script under busybox ash (the board's shell) and dash: it
# parses, and its start_service, fed the shipped default configuration with
# a few edits, asks procd for the expected instance or for none.
#
#   init_test.sh <init script> <default UCI file>
set -euo pipefail
init=$1
default=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d /tmp/quib_openwrt_init.XXXXXX)
trap 'rm -rf "$work"' EXIT

shells=()
command -v busybox >/dev/null && shells+=("busybox sh")
command -v dash >/dev/null && shells+=("dash")
command -v busybox >/dev/null || die "busybox not found (scripts/setup.sh installs it): the board's shell is its ash"

check_eq "rc.common runs it" "$(head -n1 "$init")" "#!/bin/sh /etc/rc.common"

# Edits that fill in every option the package ships as 'unset' and turn it on.
set_up="s/option enabled '0'/option enabled '1'/
s/option host 'unset'/option host 'vpn.example.net'/
s/option user 'unset'/option user 'board7'/
s/option password 'unset'/option password 's3cret'/
s/option network 'unset'/option network 'lab'/
s/option ip 'unset'/option ip '10.8.3.7'/"

instance="open_instance
set_param|command|/usr/sbin/quib_client|-u|/etc/config/quib_client
set_param|respawn
set_param|stdout|1
set_param|stderr|1
set_param|file|/etc/config/quib_client
close_instance
start_service 0"

refused() {
    printf 'logger|-s|-t|quib_client|-p|daemon.err|%s is not set; not starting\nstart_service 1' "$1"
}

# <what> | sed script applied to the default | the calls expected
cases=(
    "as shipped: off" "" "start_service 0"
    "no switch at all: off" "/option enabled/d" "start_service 0"
    "switched on, nothing else set" "s/option enabled '0'/option enabled '1'/" "$(refused server.host)"
    "switched on, password still the placeholder" "$set_up
s/'s3cret'/'unset'/" "$(refused server.password)"
    "switched on, password deleted (what uci set to '' does)" "$set_up
/option password/d" "$(refused server.password)"
    "switched on, no tunnel address" "$set_up
s/'10.8.3.7'/'unset'/" "$(refused device.ip)"
    "switched on and set up" "$set_up" "$instance"
    "switched on as 'yes' and set up" "$set_up
s/option enabled '1'/option enabled 'yes'/" "$instance"
)

# run <shell> <UCI file> <commands>: the init script's functions in <shell>
# with the fakes; prints the calls they made.
run() {
    : >"$work/calls"
    # The script's own path and the fakes' come in as $0 and $1.
    CALLS=$work/calls UCI_FILE=$2 $1 -c ". \"\$1\"; . \"\$0\"; $3" "$init" "$here/procd_fake.sh" ||
        echo "shell status $?" >>"$work/calls"
    cat "$work/calls"
}

for shell in "${shells[@]}"; do
    echo "--- $shell"
    $shell -n "$init" && echo "ok: $shell -n" || fail "$shell -n: syntax error"
    check_eq "$shell: USE_PROCD, START, STOP" \
        "$(run "$shell" "$default" 'echo "$USE_PROCD ${START:-none} ${STOP:-none}" >>"$CALLS"')" "1 90 10"
    check_eq "$shell: reload trigger" "$(run "$shell" "$default" service_triggers)" "reload_trigger|quib_client"
    for ((i = 0; i < ${#cases[@]}; i += 3)); do
        sed -e "${cases[i + 1]}" "$default" >"$work/quib_client"
        check_eq "$shell: ${cases[i]}" \
            "$(run "$shell" "$work/quib_client" 'start_service; echo "start_service $?" >>"$CALLS"')" "${cases[i + 2]}"
    done
done
finish
