#!/usr/bin/env bash
# The admin pages in a real browser: headless Chromium loads "/" and shows
# "Quib", and loads the never-ending "/logs" stream and shows its first lines.
# The client and the browser run in a network namespace of their own.
browser=$(command -v chromium || command -v chromium-browser) ||
    { echo "SKIP: no Chromium here (scripts/setup.sh installs Debian's chromium where the archive has it)"; exit 77; }
ns_prefix=qbbrw
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"

write_ini "$work/client.ini" 8000 10.8.3.7
start_client client "$work/client.ini"
wait_admin 8000 || { fail "the admin server did not start"; cat "$work/client.out" "$work/client.err"; exit 1; }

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
