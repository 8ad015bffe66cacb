#!/usr/bin/env bash
# scripts/demo.sh on this build: --once pings both ways and exits 0; the
# following mode runs until SIGINT (what Ctrl-C sends); either way nothing it
# started or made is left behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
why=$(tn_check) || { echo "SKIP: $why"; exit 77; }
: "${BUILD_DIR:?BUILD_DIR names the build directory}" "${SOURCE_DIR:?SOURCE_DIR names the checkout}"

work=$(mktemp -d)
demo_pid=
cleanup() {
    [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# left_nothing <demo output>: its namespaces are gone and the processes it
# announced have ended.
left_nothing() {
    local names pids ns pid
    names=$(sed -nE 's/^== namespaces: (\S+) \(backend side\) and (\S+) \(board side\).*/\1 \2/p' "$1")
    pids=$(sed -nE 's/^== quib_(backend|client) pid ([0-9]+):.*/\2/p' "$1")
    [ -n "$names" ] && [ -n "$pids" ] || { echo "the demo did not name its namespaces and processes"; return 1; }
    for ns in $names; do
        ip netns list | grep -qw -- "$ns" && { echo "namespace $ns is left"; return 1; }
    done
    for pid in $pids; do
        kill -0 "$pid" 2>/dev/null && { echo "process $pid is still running"; return 1; }
    done
    return 0
}

# The programs ctest runs from are built already; building them again here
# would race the other tests that use them.
demo=(bash "$SOURCE_DIR/scripts/demo.sh" --build-dir "$BUILD_DIR" --no-build)

timeout 300 "${demo[@]}" --once >"$work/once" 2>&1
status=$?
check_cmp "--once exits with status 0" "$status" -eq 0
check "--once: the client connected" has_line "$work/once" '\]: Connected!$'
check "--once: the board's tunnel address answers" has_line "$work/once" '^64 bytes from 10\.77\.0\.7: icmp_seq=3 '
check "--once: the backend's .254 answers" has_line "$work/once" '^64 bytes from 10\.77\.0\.254: icmp_seq=3 '
check "--once leaves nothing behind" left_nothing "$work/once"
check "--once shows the settings without the password" bash -c \
    'grep -q "^    password = (set)\$" "$1" && ! grep -q "demo password" "$1"' _ "$work/once"
check "--no-build neither installs nor builds" bash -c '! grep -qE "^(== building in|setup: )" "$1"' _ "$work/once"

# A background job starts with SIGINT ignored; the demo must get it as from
# a terminal.
env --default-signal=INT "${demo[@]}" >"$work/follow" 2>&1 &
demo_pid=$!
# following_or_gone: the demo follows the logs, or has ended.
following_or_gone() { has_line "$work/follow" 'Ctrl-C stops the demo' || ! kill -0 "$demo_pid" 2>/dev/null; }
wait_until 60 following_or_gone
check "the demo follows the logs" has_line "$work/follow" 'Ctrl-C stops the demo'
# Echo round trips every 5 s show in the followed backend log.
wait_line "$work/follow" 'echo reply from 10\.77\.0\.7: .* payload ok' 8
check "the followed log shows echo round trips" has_line "$work/follow" 'echo reply from 10\.77\.0\.7: .* payload ok'
kill -INT "$demo_pid"
# Not killed when it outlives the bound: the clean-up's SIGTERM lets it
# remove what it made.
if ! wait_gone 10 "$demo_pid"; then
    fail "the demo did not stop on SIGINT"
else
    wait "$demo_pid"
    status=$?
    demo_pid=
    check_cmp "SIGINT ends the demo with status 130" "$status" -eq 130
    check "it announced its clean-up" has_line "$work/follow" '^== demo stopped'
    check "after SIGINT nothing is left behind" left_nothing "$work/follow"
fi

# A machine whose kernel can't make veth pairs: the demo says so itself,
# after the ip command's own message, and leaves no namespace behind.
mkdir "$work/bin"
real_ip=$(command -v ip)
printf '#!/bin/sh\n[ "$1 $2" = "link add" ] && { echo "Error: Unknown device type." >&2; exit 2; }\nexec %s "$@"\n' \
    "$real_ip" >"$work/bin/ip"
chmod +x "$work/bin/ip"
demo_namespaces() { ip netns list | grep -c '^qt-demo-' || true; }
before=$(demo_namespaces)
PATH=$work/bin:$PATH timeout 60 "${demo[@]}" --once >"$work/noveth" 2>&1
status=$?
check_cmp "without veth pairs: status 1" "$status" -eq 1
check "without veth pairs: the demo says why" \
    has_line "$work/noveth" "^demo: couldn't make the two network namespaces and the veth pair between them"
check_cmp "without veth pairs: no namespace left" "$(demo_namespaces)" -eq "$before"

if [ "$failures" -ne 0 ]; then
    for out in once follow noveth; do echo "--- demo output ($out)"; cat "$work/$out"; done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all demo checks passed"
