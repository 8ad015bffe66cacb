#!/usr/bin/env bash
# check_imports_test.sh PROGRAM...: the given programs (the build's
# quib_client and chipinfo) pass scripts/board/check_imports.sh, and small
# programs built here that import what the board lacks fail it, naming the
# symbol. CC, NM and READELF pick the tools (default cc, nm, readelf), so
# that scripts/board.sh runs the same cases with the cross compiler.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc} nm=${NM:-nm} readelf=${READELF:-readelf}
check=(bash "$here/check_imports.sh" --nm "$nm" --readelf "$readelf")
command -v "$cc" >/dev/null || { echo "SKIP: no C compiler $cc"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The programs of the build, their libraries found where the loader finds
# them here (a cross build passes its sysroot's folder in LIB_DIRS).
# A build against a static libevent (the libevent 2.0 test leg) carries
# libevent's own imports, which on the board are the shared library's.
for prog in "$@"; do
    # grep reads all of nm's output: with -q it would stop at the first
    # match, and pipefail would take nm's broken pipe for a failure.
    if "$nm" "$prog" 2>/dev/null | grep ' T event_base_new$' >/dev/null; then
        echo "note: $(basename "$prog") not checked: libevent is linked into it, the board's is shared"
        continue
    fi
    dirs=()
    if [ -n "${LIB_DIRS:-}" ]; then
        for d in $LIB_DIRS; do dirs+=(--lib-dir "$d"); done
    else
        for d in $(ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | xargs -r -n1 dirname | sort -u); do
            dirs+=(--lib-dir "$d")
        done
    fi
    "${check[@]}" "${dirs[@]}" "$prog" >"$work/out" 2>&1 ||
        fail "$(basename "$prog") is refused: $(cat "$work/out")"
done

# A library of our own stands for libevent: the program is linked against one
# version and checked against an older one that lacks a function, as when the
# machine's libevent 2.1 has what the sysroot's 2.0 has not.
mkdir -p "$work/new" "$work/old"
printf 'int fx_old(void) { return 1; }\nint fx_new(void) { return 2; }\n' >"$work/new.c"
printf 'int fx_old(void) { return 1; }\n' >"$work/old.c"
"$cc" -shared -fPIC -Wl,-soname,libfx.so.1 -o "$work/new/libfx.so.1" "$work/new.c"
"$cc" -shared -fPIC -Wl,-soname,libfx.so.1 -o "$work/old/libfx.so.1" "$work/old.c"
ln -s libfx.so.1 "$work/new/libfx.so"

# name | source of main's body | extra compiler flags | library folder | the refused symbol ("" = passes)
cases=(
    "listed calls|puts(argv[0]); return strlen(argv[0]) > 3;||new|"
    "library export|return fx_old() + fx_new();|-lfx|new|"
    "fortified sprintf|char b[4]; sprintf(b, \"%s\", argv[0]); puts(b); return 0;|-O2 -D_FORTIFY_SOURCE=2||__sprintf_chk"
    "ISO C99 sscanf|int n = 0; sscanf(argv[0], \"%d\", &n); return n;|-std=c11||__isoc99_sscanf"
    "getrandom|char b[4]; return (int)getrandom(b, sizeof b, 0);|||getrandom"
    "reallocarray|return reallocarray(NULL, 2, 8) != NULL;|-D_DEFAULT_SOURCE||reallocarray"
    "explicit_bzero|char b[4]; explicit_bzero(b, sizeof b); return b[0];|-D_DEFAULT_SOURCE||explicit_bzero"
    "secure_getenv|return secure_getenv(\"HOME\") != NULL;|-D_GNU_SOURCE||secure_getenv"
    "unlisted libc call|return strverscmp(argv[0], \"a\");|-D_GNU_SOURCE||strverscmp"
    "gone from the older library|return fx_old() + fx_new();|-lfx|old|fx_new"
    "library not in the folders|return fx_old();|-lfx|none|libfx.so.1"
)
i=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name body flags libdir refused <<<"$entry"
    i=$((i + 1))
    src=$work/case$i.c prog=$work/case$i
    printf '#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <sys/random.h>\n' >"$src"
    printf 'int fx_old(void);\nint fx_new(void);\nint main(int argc, char **argv) { (void)argc; %s }\n' "$body" >>"$src"
    # shellcheck disable=SC2086  # flags is a list of words; -l after the source
    if ! "$cc" -o "$prog" "$src" $flags -L"$work/new" 2>"$work/cc.log"; then
        fail "$name: the fixture does not build: $(cat "$work/cc.log")"
        continue
    fi
    dirs=()
    [ -n "$libdir" ] && [ "$libdir" != none ] && dirs=(--lib-dir "$work/$libdir")
    [ "$libdir" = none ] && dirs=(--lib-dir "$work/old/missing")
    if "${check[@]}" "${dirs[@]}" "$prog" >"$work/out" 2>&1; then
        [ -z "$refused" ] || fail "$name: passed, though it imports $refused"
    else
        if [ -z "$refused" ]; then
            fail "$name: refused: $(cat "$work/out")"
        elif ! grep -q "FAIL.* $refused[ :,]" "$work/out"; then
            fail "$name: refused without naming $refused: $(cat "$work/out")"
        fi
    fi
done

# The real programs passing means nothing if the check accepts everything:
# one refused import among many still fails the whole program, and every
# program given is checked, not only the first.
"$cc" -o "$work/good" -x c - <<<'#include <stdio.h>
int main(void) { return puts("x"); }'
if "${check[@]}" "$work/good" "$work/case3" >"$work/out" 2>&1; then
    fail "a bad program after a good one passes"
fi
grep -q "FAIL.*__sprintf_chk" "$work/out" || fail "the second program is not named: $(cat "$work/out")"

[ "$failures" -eq 0 ] || exit 1
echo "check_imports: ${#cases[@]} fixtures and $# programs as expected"
