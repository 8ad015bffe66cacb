#!/usr/bin/env bash
# check_program.sh [--readelf READELF] [--strict] PROGRAM...: fails, saying
# why, unless each PROGRAM can run on the board's ARM926EJ-S: a 32-bit
# little-endian ARM ELF for ARMv5TE at most, soft-float, no run path, and a
# loader and NEEDED libraries that a root file system holds.
#   --strict  only the board's own: uClibc's loader (/lib/ld-uClibc.so.0) and
#             libraries, libevent 2.0's sonames, libuci and libubox. Without
#             it glibc's names and libevent 2.1's are taken too, which a
#             program of Debian's toolchain and armel sysroot has, and which
#             the board has not.
# Exit status: 0 every program fits, 1 one does not, 2 usage.
set -euo pipefail
readelf=readelf
strict=false
while [ $# -gt 0 ]; do
    case $1 in
        --readelf) [ $# -ge 2 ] || break; readelf=$2; shift 2 ;;
        --strict) strict=true; shift ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--readelf READELF] [--strict] PROGRAM..." >&2; exit 2; }

# The board: uClibc 0.9.33's loader, C library, libdl and libpthread; the
# libevent 2.0 and libuci of its SDK, and the libubox that libuci needs.
# Never libstdc++, libgcc_s or libm: the board has them only by accident.
board_lib() {
    case $1 in
        libc.so.0 | ld-uClibc.so.0 | libdl.so.0 | libpthread.so.0 | \
        libevent-2.0.so.5 | libevent_core-2.0.so.5 | libuci.so | libubox.so) return 0 ;;
    esac
    $strict && return 1
    # What a build with Debian's toolchain and armel sysroot names in their place.
    case $1 in
        libc.so.6 | ld-linux.so.3 | libdl.so.2 | libevent-2.1.so.7 | libevent_core-2.1.so.7) return 0 ;;
    esac
    return 1
}
board_loader() {
    [ "$1" = /lib/ld-uClibc.so.0 ] || { ! $strict && [ "$1" = /lib/ld-linux.so.3 ]; }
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
    loader=$("$readelf" -l "$f" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    [ -z "$loader" ] || board_loader "$loader" || fail "is loaded by $loader, which the board does not have"
    if [ "$bad" -eq 0 ]; then
        echo "check_program: $p: $(grep -o 'Tag_CPU_arch: .*' <<<"$attrs"), soft-float, loaded by ${loader:-nothing}, needs" $needed
    else
        status=1
    fi
done
exit "$status"
