#!/usr/bin/env bash
# check_program_test.sh: scripts/board/check_program.sh accepts a plain C
# program built for the board's core and refuses, saying why, each program
# that would not run there. The fixtures are built with the board's cross
# compiler (QUIB_CROSS_PREFIX, default arm-linux-gnueabi-).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cross=${QUIB_CROSS_PREFIX:-arm-linux-gnueabi-}
readelf=$(command -v "${cross}readelf" || command -v readelf)
command -v "${cross}gcc" >/dev/null || { echo "SKIP: no ${cross}gcc (scripts/setup.sh installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
board="-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -marm"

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
    if bash "$here/check_program.sh" --readelf "$readelf" "$work/case$i" >"$work/out" 2>&1; then
        [ -z "$reason" ] && continue
        echo "FAIL: $name: accepted: $(cat "$work/out")"
    else
        [ -n "$reason" ] && grep -q "FAIL case$i .*$reason" "$work/out" && continue
        echo "FAIL: $name: expected ${reason:-acceptance}, got: $(cat "$work/out")"
    fi
    failures=$((failures + 1))
done
[ "$failures" -eq 0 ] || exit 1
echo "check_program: ${#cases[@]} fixtures as expected"
