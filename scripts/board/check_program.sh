#!/usr/bin/env bash
# check_program.sh [--readelf READELF] PROGRAM...: fails, saying why, unless
# each PROGRAM can run on the board's ARM926EJ-S: a 32-bit little-endian ARM
# ELF for ARMv5TE at most, soft-float, no run path, and NEEDED only libraries
# the board's root file system holds.
# Exit status: 0 every program fits, 1 one does not, 2 usage.
set -euo pipefail
readelf=readelf
if [ "${1:-}" = --readelf ]; then
    readelf=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--readelf READELF] PROGRAM..." >&2; exit 2; }

# The C library (glibc's names for a Debian build, uClibc's for a vendor
# one), its loader, libdl and libpthread, and the libraries of the sysroot:
# libevent 2.0 as the board has it or 2.1 as Debian's armel sysroot has it,
# libuci and the libubox that the board's libuci needs.
# No libstdc++, libgcc_s or libm: the board has them only by accident.
board_lib() {
    case $1 in
        libc.so.[06] | ld-linux.so.3 | ld-uClibc.so.0 | libdl.so.[02] | libpthread.so.0 | \
        libevent-2.0.so.5 | libevent_core-2.0.so.5 | libevent-2.1.so.7 | libevent_core-2.1.so.7 | \
        libuci.so | libubox.so) return 0 ;;
    esac
    return 1
}

status=0
for f in "$@"; do
    p=$(basename "$f")
    bad=0
    fail() {
        echo "check_program: FAIL $p $*"
        bad=1
    }
    if ! header=$("$readelf" -h "$f" 2>&1); then
        fail "is not an ELF file"
        status=1
        continue
    fi
    grep -q 'Class: *ELF32$' <<<"$header" && grep -q 'Machine: *ARM$' <<<"$header" &&
        grep -q "Data: *2's complement, little endian" <<<"$header" ||
        fail "is not a 32-bit little-endian ARM ELF: $(grep -E 'Class|Data|Machine' <<<"$header" | tr -s ' ' | tr '\n' ' ')"
    attrs=$("$readelf" -A "$f")
    # The ARM926EJ-S runs ARMv5TEJ: an instruction of a later architecture would trap.
    grep -qE 'Tag_CPU_arch: v(4|4T|5T|5TE|5TEJ)$' <<<"$attrs" ||
        fail "is built for another core than ARMv5TE: $(grep Tag_CPU_arch: <<<"$attrs" || echo 'no Tag_CPU_arch')"
    # The core has no FPU: a floating-point unit attribute or the VFP calling convention is wrong.
    fp=$(grep -E 'Tag_FP_arch|Tag_ABI_VFP_args|Tag_Advanced_SIMD_arch' <<<"$attrs" || true)
    [ -z "$fp" ] || fail "is not soft-float: $(tr -s ' ' <<<"$fp" | tr '\n' ' ')"
    dynamic=$("$readelf" -d "$f")
    # A build tree's library path means nothing on the board.
    rpath=$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" || true)
    [ -z "$rpath" ] || fail "has a library search path: $(tr -s ' ' <<<"$rpath")"
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
    for lib in $needed; do
        board_lib "$lib" || fail "needs $lib, which the board does not have"
    done
    if [ "$bad" -eq 0 ]; then
        echo "check_program: $p: $(grep -o 'Tag_CPU_arch: .*' <<<"$attrs"), soft-float, needs" $needed
    else
        status=1
    fi
done
exit "$status"
