#!/usr/bin/env bash
# check_program_test.sh: scripts/board/check_program.sh accepts a plain C
# program built for the board's core and refuses, saying why, each program
# that would not run there; with --strict, also each one that names a loader
# or library the board does not have. The fixtures are built with the board's
# cross compiler (QUIB_CROSS_PREFIX, default arm-linux-gnueabi-).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cross=${QUIB_CROSS_PREFIX:-arm-linux-gnueabi-}
readelf=$(command -v "${cross}readelf" || command -v readelf)
command -v "${cross}gcc" >/dev/null || { echo "SKIP: no ${cross}gcc (scripts/setup.sh installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
board="-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -marm"

# judge <name> <reason> <acceptance> [--strict]: check_program.sh on case$i
# refuses it saying the reason, or with no reason accepts it, its report then
# matching the acceptance pattern if one is given; else a failure is counted.
judge() {
    local name=$1 reason=$2 acceptance=$3 strict=${4:-}
    if bash "$here/check_program.sh" --readelf "$readelf" ${strict:+"$strict"} "$work/case$i" >"$work/out" 2>&1; then
        [ -z "$reason" ] && { [ -z "$acceptance" ] || grep -q "$acceptance" "$work/out"; } && return
        echo "FAIL: $name: accepted${strict:+ by $strict}: $(cat "$work/out")"
    else
        [ -n "$reason" ] && grep -q "FAIL case$i .*$reason" "$work/out" && return
        echo "FAIL: $name: ${strict:+$strict }expected ${reason:-acceptance}, got: $(cat "$work/out")"
    fi
    failures=$((failures + 1))
}

# name | compiler | source | flags | the reason expected in the refusal ("" = accepted)
cases=(
    "board C program|gcc|int main(void) { return 0; }|$board|"
    "libdl for dlopen|gcc|#include <dlfcn.h>
int main(void) { return dlopen(\"x\", RTLD_NOW) != 0; }|$board -ldl|"
    "ARMv7 code|gcc|int main(void) { return 0; }|-march=armv7-a -marm|another core"
    "VFP instructions|gcc|double d; int main(void) { return (int)(d * 3.0); }|-march=armv5te -mfpu=vfp -mfloat-abi=softfp|not soft-float"
    "C++ runtime|g++|#include <string>
int main(int c, char **v) { std::string s(v[0]); return (int)s.size() + c; }|$board|needs libstdc++"
    "libm|gcc|#include <math.h>
int main(int c, char **v) { (void)v; return (int)sqrt((double)c); }|$board -fno-builtin -lm -Wl,--no-as-needed|needs libm"
    "run path|gcc|int main(void) { return 0; }|$board -Wl,-rpath,/tmp/sysroot/usr/lib|library search path"
    "machine's own program|cc|int main(void) { return 0; }||not a 32-bit little-endian ARM"
)
i=0
for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' name compiler src flags reason <<<"$entry" || true
    reason=${reason%$'\n'}
    i=$((i + 1))
    case $compiler in
        cc) tool=cc ext=c ;;
        gcc) tool=${cross}gcc ext=c ;;
        g++) tool=${cross}g++ ext=cpp ;;
    esac
    printf '%s\n' "$src" >"$work/case$i.$ext"
    # shellcheck disable=SC2086  # flags is a list of words, libraries after the source
    if ! "$tool" -o "$work/case$i" "$work/case$i.$ext" $flags 2>"$work/cc.log"; then
        echo "FAIL: $name: the fixture does not build: $(cat "$work/cc.log")"
        failures=$((failures + 1))
        continue
    fi
    judge "$name" "$reason" ""
done

# --strict, on programs that name a loader and libraries as a board SDK's or
# Debian's build would: real ELF files, linked with no C library against
# empty shared objects of those sonames, so that any toolchain makes them.
for soname in libc.so.0 libc.so.6 libevent-2.0.so.5 libevent-2.1.so.7 libuci.so; do
    if ! "${cross}gcc" $board -shared -nostdlib -Wl,-soname,"$soname" -o "$work/$soname" \
        -x c /dev/null 2>"$work/cc.log"; then
        echo "FAIL: the stub $soname does not build: $(cat "$work/cc.log")"
        exit 1
    fi
done
# name | loader | libraries | the reason expected in the strict refusal ("" = accepted)
strict_cases=(
    "the board's names|/lib/ld-uClibc.so.0|libc.so.0 libevent-2.0.so.5 libuci.so|"
    "Debian's libevent|/lib/ld-uClibc.so.0|libc.so.0 libevent-2.1.so.7 libuci.so|needs libevent-2.1.so.7"
    "glibc|/lib/ld-uClibc.so.0|libc.so.6 libevent-2.0.so.5|needs libc.so.6"
    "glibc's loader|/lib/ld-linux.so.3|libc.so.0 libevent-2.0.so.5|loaded by /lib/ld-linux.so.3"
)
printf 'void _start(void) { for (;;) ; }\n' >"$work/start.c"
for entry in "${strict_cases[@]}"; do
    IFS='|' read -r name loader libs reason <<<"$entry"
    i=$((i + 1))
    # shellcheck disable=SC2086  # libs is a list of words
    if ! "${cross}gcc" $board -nostdlib -Wl,--no-as-needed -Wl,--dynamic-linker="$loader" \
        -o "$work/case$i" "$work/start.c" $(printf "$work/%s " $libs) 2>"$work/cc.log"; then
        echo "FAIL: $name: the fixture does not build: $(cat "$work/cc.log")"
        failures=$((failures + 1))
        continue
    fi
    # Without --strict every one of them is taken.
    if ! bash "$here/check_program.sh" --readelf "$readelf" "$work/case$i" >"$work/out" 2>&1; then
        echo "FAIL: $name: refused without --strict: $(cat "$work/out")"
        failures=$((failures + 1))
    fi
    judge "$name" "$reason" "loaded by $loader, needs $libs$" --strict
done
[ "$failures" -eq 0 ] || exit 1
echo "check_program: $((${#cases[@]} + ${#strict_cases[@]})) fixtures as expected"
