#!/usr/bin/env bash
# The admin pages in a real browser: headless Chromium loads "/" and shows
# "Quib", and loads the never-ending "/logs" stream and shows its first lines.
# The client and the browser run in a network namespace of their own.
set -u

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace and TUN device)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "no ip command"
command -v curl >/dev/null || skip "no curl"
browser=$(command -v chromium || command -v chromium-browser) ||
    skip "no Chromium here (scripts/setup.sh installs Debian's chromium where the archive has it)"

bin=$BUILD_DIR/quib_client/quib_client
[ -x "$bin" ] || { echo "FAIL: no $bin"; exit 1; }

if [ "${1:-}" != --in-namespace ]; then
    ns=qbbrw$$
    ip netns add "$ns" 2>/dev/null || skip "can't make a network namespace"
    ip netns exec "$ns" bash "$0" --in-namespace
    status=$?
    ip netns del "$ns"
    exit $status
fi
ip link set lo up

work=$(mktemp -d)
client_pid=
cleanup() {
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/client.ini" <<INI
[server]
host = 127.0.0.1
port = 5000
user = alice
password = s3cret
[device]
description = browser test
network = lab
ip = 10.8.3.7
mtu = 1400
[keepalive]
idle = 10
interval = 10
count = 10
[log]
level = INFO
syslog = false
[webadmin]
enable = true
host = 127.0.0.1
port = 8000
log_level = INSANE
log_buf_limit = 1048576
INI
"$bin" -c "$work/client.ini" >"$work/client.out" 2>"$work/client.err" </dev/null &
client_pid=$!
for ((i = 0; i < 300; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8000/)" = 200 ] && break
    sleep 0.1
done

failures=0
check() {
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# dump_dom <url> <out> [extra flags]: the DOM as the browser built it, with a
# fresh profile each time.
dump_dom() {
    local url=$1 out=$2
    shift 2
    local profile
    profile=$(mktemp -d -p "$work")
    local sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    HOME=$work timeout 60 "$browser" --headless --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$profile" "$@" \
        --dump-dom "$url" >"$out" 2>>"$work/browser.err"
}

dump_dom http://127.0.0.1:8000/ "$work/index.dom"
check "the browser shows the index page titled 'Mjpeg test'" grep -q '<title>Mjpeg test</title>' "$work/index.dom"
check "with 'Quib' centred in its body" grep -qzE '<center>[[:space:]]*Quib[[:space:]]*</center>' "$work/index.dom"

# The stream never ends: the browser stops loading after 3 s and shows what came.
dump_dom http://127.0.0.1:8000/logs "$work/logs.dom" --timeout=3000
check "the browser shows the first log line of the run" \
    grep -qE "\[DEBUG [0-9. :]+\]: config 'server.host' string: '127.0.0.1'" "$work/logs.dom"
check "and the line of the admin server's start" grep -q "Admin http server was started on 127.0.0.1:8000" "$work/logs.dom"

if [ "$failures" -ne 0 ]; then
    echo "--- browser stderr (tail)"; tail -20 "$work/browser.err"
    echo "--- index DOM"; head -20 "$work/index.dom"
    echo "--- logs DOM"; head -5 "$work/logs.dom"
    exit 1
fi
echo "the browser shows both pages"
