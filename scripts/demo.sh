#!/usr/bin/env bash
# The tunnel end to end in one command: installs what the build and the
# tunnel need, builds the programs, starts quib_backend and quib_client in two network namespaces
# of their own joined by a veth pair, pings across the tunnel both ways,
# shows the client's log and follows it (with the backend's) until Ctrl-C.
# On exit it stops only what it started and removes its namespaces.
#
#   bash scripts/demo.sh [--once] [--build-dir DIR] [--no-build]
#
#   --once            stop after the pings: status 0 when both ways answered, else 1
#   --build-dir DIR   build here (default build/demo of the checkout, without
#                     the tests); an existing build directory is built with its
#                     own settings
#   --no-build        run the programs already built in DIR as they are:
#                     nothing is installed or built (the test of this script
#                     runs it so, from inside the build it would rebuild)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
once=false
no_build=false
build=$root/build/demo
while [ $# -gt 0 ]; do
    case $1 in
    --once) once=true ;;
    --no-build) no_build=true ;;
    --build-dir)
        [ $# -ge 2 ] || { echo "demo: --build-dir wants a directory" >&2; exit 2; }
        build=$(realpath -m "$2")
        shift
        ;;
    *) echo "usage: $0 [--once] [--build-dir DIR] [--no-build]" >&2; exit 2 ;;
    esac
    shift
done

# Namespaces and TUN devices need root.
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "demo: needs root (network namespaces, TUN devices)" >&2; exit 1; }
    args=(--build-dir "$build")
    $once && args+=(--once)
    $no_build && args+=(--no-build)
    exec sudo bash "$0" "${args[@]}"
fi

# Only what the programs and the tunnel need: the test lists (a browser, QEMU,
# clang, ...) are most of a fresh machine's set-up time. An existing build
# with its unit tests on needs GoogleTest as well. With --no-build, tn_init
# below names a program that is missing.
if ! $no_build; then
    lists=(base backend_server tunnel_tests)
    grep -qiE '^QUIB_TESTS:BOOL=(ON|TRUE|YES|Y|1)$' "$build/CMakeCache.txt" 2>/dev/null && lists+=(unit_tests)
    bash "$root/scripts/setup.sh" "${lists[@]}" || exit 1
    echo "== building in $build"
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null || exit 1
    fi
    if ! cmake --build "$build" -j"$(nproc)" >"$build/demo-build.log" 2>&1; then
        tail -n 40 "$build/demo-build.log"
        echo "demo: the build failed (whole output in $build/demo-build.log)"
        exit 1
    fi
fi

. "$root/tests/tunnel/lib.sh"
why=$(tn_check) || { echo "demo: $why" >&2; exit 1; }
tn_init demo "$build" || { echo "demo: nothing to run in $build" >&2; exit 1; }
demo_exit() {
    tn_cleanup
    echo "== demo stopped: its processes are ended and its namespaces removed"
}
trap demo_exit EXIT

# show_logs: everything logged so far, after a failure.
show_logs() {
    local log
    for log in "$tn_work"/backend.log "$tn_work"/client.out "$tn_work"/client.err; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
}

printf '# demo board\nboard-1 demo password\n' >"$tn_work/users"
if ! tn_make_server || ! tn_make_board 1; then
    echo "demo: couldn't make the two network namespaces and the veth pair between them (the ip command's message is above)" >&2
    exit 1
fi
board=${tn_board[1]}
echo "== namespaces: $tn_server_ns (backend side) and $board (board side), joined by veth"
if ! tn_start_backend backend --echo-interval 5; then
    echo "demo: quib_backend did not start"
    show_logs
    exit 1
fi
echo "== quib_backend pid $tn_backend_pid: listens on 172.30.1.1:$tn_port, TUN $tn_network.254/24"
tn_write_ini "$tn_work/quib_client.ini" 172.30.1.1 board-1 "demo password" "$tn_network.7"
tn_start_client client "$board" "$tn_work/quib_client.ini"
echo "== quib_client pid $tn_client_pid: device.ip $tn_network.7, backend 172.30.1.1:$tn_port"
echo "== settings (the password left out):"
sed -e 's/^password = .*/password = (set)/' -e 's/^/    /' "$tn_work/quib_client.ini"
# The first attempt comes 2 seconds after start-up.
if ! wait_line "$tn_work/client.out" '\]: Connected!$' 15; then
    echo "demo: quib_client did not connect"
    show_logs
    exit 1
fi

status=0
echo "== ping from the backend side to the board's tunnel address $tn_network.7"
ip netns exec "$tn_server_ns" timeout 15 ping -n -c 3 -W 2 "$tn_network.7" || status=1
echo "== ping from the board to the backend's $tn_network.254"
ip netns exec "$board" timeout 15 ping -n -c 3 -W 2 "$tn_network.254" || status=1
echo "== the client's log"
cat "$tn_work/client.out"
if [ "$status" -ne 0 ]; then
    echo "demo: a ping got no answer"
    show_logs
fi
$once && exit "$status"

echo "== following the logs of quib_client and quib_backend (echo round trips every 5 s); Ctrl-C stops the demo"
tail -n 0 -f "$tn_work/client.out" "$tn_work/backend.log" &
tn_pids+=("$!")
wait "$!"
