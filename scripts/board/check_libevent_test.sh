#!/usr/bin/env bash
# check_libevent_test.sh PROGRAM: the build's quib_client passes
# scripts/board/check_libevent.sh and fails it, naming the function, once a
# function it imports is off the list; small programs built here against
# libevent fail it, naming what libevent 2.0.22 lacks. CC, NM and READELF pick
# the tools (default cc, nm, readelf). The programs built here take libevent's
# flags from pkg-config: for a cross compiler point PKG_CONFIG_LIBDIR and
# PKG_CONFIG_SYSROOT_DIR at the sysroot, and LIB_DIRS at its library folders
# (natively they are where the loader finds them). Without libevent 2.1 for
# CC (a board SDK's sysroot has 2.0) those programs are skipped, saying so.
# Exit status: 0 pass, 1 fail, 2 usage, 77 no NM to read programs with.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/elf_lib.sh"
cc=${CC:-cc} nm=${NM:-nm} readelf=${READELF:-readelf} pkg_config=${PKG_CONFIG:-pkg-config}
[ $# -eq 1 ] || { echo "usage: $0 PROGRAM" >&2; exit 2; }
client=$1
command -v "$nm" >/dev/null || { echo "SKIP: no $nm"; exit 77; }
list=$here/libevent-2.0.symbols
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# One listed function that the client imports comes off the list.
imports=$(elf_imports "$client")
removed=$(sed 's/#.*//' "$list" | awk 'NF { print $1 }' | grep -Fxm1 -f - <(echo "$imports") || true)
[ -n "$removed" ] || fail "$(basename "$client") imports none of the listed functions"
grep -v "^$removed " "$list" >"$work/without"
{ cat "$list"; echo "evbuffer_add_file_segment 2.1.1"; } >"$work/2.1"
{ cat "$list"; echo "evbuffer_add_file_segment 2.0.23"; } >"$work/past"
{ cat "$list"; echo "event_self_cbarg 2.0.22"; } >"$work/mislabeled"

# name | program | list | exit status | the refused import
cases=(
    "the client|$client|$list|0|"
    "the client, $removed off the list|$client|$work/without|1|$removed"
    "a 2.1 release on the list|$client|$work/2.1|2|"
    "a release past 2.0.22 on the list|$client|$work/past|2|"
)

# One call of 2.0's beside one of 2.1's: only the 2.1 one is refused. selectops
# is exported by 2.1's library under no libevent name: only its exports can
# tell that it is libevent's.
lib_dirs=()
if ! "$pkg_config" --exists libevent 2>/dev/null; then
    echo "note: the programs built against libevent skipped: $pkg_config finds no libevent for $cc"
elif ! "$pkg_config" --atleast-version=2.1 libevent; then
    echo "note: the programs built against libevent skipped: they need 2.1, $pkg_config finds $("$pkg_config" --modversion libevent)"
else
    read -ra le_flags <<<"$("$pkg_config" --cflags --libs libevent)"
    printf '#include <event2/event.h>\nint main(void) { return event_base_new() == event_self_cbarg(); }\n' >"$work/new21.c"
    printf '#include <event2/event.h>\nextern char selectops[];\nint main(void) { return event_base_new() == (void *)selectops; }\n' >"$work/export.c"
    for fx in new21 export; do
        # PIC code reaches the library's data through the GOT, so selectops
        # stays an import rather than a copy in the program.
        "$cc" -fPIC -o "$work/$fx" "$work/$fx.c" "${le_flags[@]}" 2>"$work/cc.log" ||
            fail "$fx: the fixture does not build: $(cat "$work/cc.log")"
    done
    cases+=(
        "a function 2.1 brought|$work/new21|$list|1|event_self_cbarg"
        "a 2.1 function listed as 2.0|$work/new21|$work/mislabeled|1|event_self_cbarg"
    )
    if [ -n "${LIB_DIRS:-}" ]; then
        read -ra lib_dirs <<<"$LIB_DIRS"
    else
        mapfile -t lib_dirs < <( (ldd "$work/export" 2>/dev/null || true) |
            awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | xargs -r -n1 dirname | sort -u)
    fi
    if [ "${#lib_dirs[@]}" -gt 0 ]; then
        cases+=("a libevent export under no libevent name|$work/export|$list|1|selectops")
    else
        echo "note: the export case skipped: no LIB_DIRS and ldd cannot tell where libevent is"
    fi
fi

dirs=()
for d in "${lib_dirs[@]}"; do dirs+=(--lib-dir "$d"); done
for entry in "${cases[@]}"; do
    IFS='|' read -r name prog case_list want refused <<<"$entry"
    [ -e "$prog" ] || continue
    rc=0
    bash "$here/check_libevent.sh" --nm "$nm" --readelf "$readelf" "${dirs[@]}" --list "$case_list" \
        "$prog" >"$work/out" 2>&1 || rc=$?
    if [ "$rc" -ne "$want" ]; then
        fail "$name: exit $rc, not $want: $(cat "$work/out")"
    elif [ -n "$refused" ]; then
        grep -q "FAIL $(basename "$prog") imports $refused," "$work/out" ||
            fail "$name: $refused is not named: $(cat "$work/out")"
        if grep "FAIL" "$work/out" | grep -qv " imports $refused,"; then
            fail "$name: more than $refused is refused: $(cat "$work/out")"
        fi
    fi
done

# A file that is no program is named and fails the run; the programs after it
# are still checked.
echo 'not a program' >"$work/text"
rc=0
bash "$here/check_libevent.sh" --nm "$nm" --readelf "$readelf" "$work/text" "$client" >"$work/out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -qF "check_libevent: FAIL $work/text: not an ELF program" "$work/out" &&
    grep -q "^check_libevent: $(basename "$client"): [0-9]* libevent imports, all in 2.0.22" "$work/out" ||
    fail "a text file before the client: exit $rc: $(cat "$work/out")"

[ "$failures" -eq 0 ] || exit 1
echo "check_libevent: $(basename "$client") and ${#cases[@]} cases as expected"
