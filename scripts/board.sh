#!/usr/bin/env bash
# board.sh [--build-dir DIR] [--cross-prefix PREFIX] [--sysroot DIR]: builds
# every deliverable for the board (ARM926EJ-S, ARMv5TE soft-float, Linux
# 3.4.35, uClibc 0.9.33) and checks it.
#
# Two builds, for two ends:
#   without --sysroot  Debian's cross compiler (glibc) and Debian's armel
#                      libevent 2.1: programs that load with Debian's armel
#                      libraries, not with the board's (they name libc.so.6,
#                      /lib/ld-linux.so.3 and libevent-2.1.so.7). This build is
#                      for proving the code: that it compiles to ARMv5TE
#                      soft-float, that every import is one uClibc 0.9.33 and
#                      libevent 2.0.22 have, and (scripts/test.sh qemu) that
#                      the tests pass on an emulated ARMv5 core.
#   with --sysroot     the board SDK's toolchain (--cross-prefix) and sysroot
#                      (the board's uClibc, libevent 2.0 and libuci): the
#                      programs that go on a board. The checks are then strict:
#                      the loader and every NEEDED library must be the board's
#                      own (ld-uClibc.so.0, libc.so.0, libevent-2.0.so.5, ...).
#
# On a fresh Debian 12 machine it first installs what it needs
# (scripts/setup.sh), then:
#   DIR/sysroot   Debian's armel libevent and our own libuci, cross-built
#                 (scripts/board_sysroot.sh; cached, a second run rebuilds nothing);
#                 with --sysroot, the board SDK's own sysroot in its place
#   DIR/cmake     quib_client and chipinfo: Release, no tests, with
#                 cmake/arm-linux-gnueabi.cmake
#   DIR/kernel    the four kernel modules (scripts/board_kernel.sh), skipped
#                 with a message when their headers cannot be had
#   DIR/out       the stripped programs and modules: quib_client, chipinfo,
#                 anaprobe.ko, lampctl.ko, tripin.ko, pairbtn.ko
# and checks each program: a 32-bit ARM ELF for ARMv5TE at most, soft-float
# (no FP attributes), a loader and NEEDED libraries a root file system has
# (no libstdc++, libgcc_s or libm; with --sysroot only the board's), no
# RPATH (scripts/board/check_program.sh); every import provided by uClibc
# 0.9.33 or by the sysroot's own libraries (scripts/board/check_imports.sh);
# every libevent import one that libevent 2.0.22 has
# (scripts/board/check_libevent.sh). Prints a table of the stripped sizes.
#
# Options:
#   --build-dir DIR        default build/board
#   --cross-prefix PREFIX  the toolchain's prefix, default arm-linux-gnueabi-
#                          (Debian's); for the board SDK's give its full
#                          prefix, e.g. /opt/vendor/bin/arm-vendor-linux-uclibcgnueabi-
#   --sysroot DIR          build against a board SDK's sysroot (the board's own
#                          uClibc, libevent 2.0 and libuci in DIR) and make
#                          none; the checks take only the board's names
#   -h, --help             this text
# Exit status: 0 built and checked, 1 a build or a check failed, 2 usage,
# 77 the sysroot cannot be made (no cross compiler or no board libraries).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/board
cross=arm-linux-gnueabi-
sysroot=
usage() {
    sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"
    exit "${1:-2}"
}
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
        --build-dir=*) build=${1#*=}; shift ;;
        --cross-prefix) [ $# -ge 2 ] || usage; cross=$2; shift 2 ;;
        --cross-prefix=*) cross=${1#*=}; shift ;;
        --sysroot) [ $# -ge 2 ] || usage; sysroot=$2; shift 2 ;;
        --sysroot=*) sysroot=${1#*=}; shift ;;
        -h|--help) usage 0 ;;
        *) echo "board: unknown argument $1" >&2; usage ;;
    esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
if [ -n "$sysroot" ]; then
    [ -d "$sysroot/usr" ] || { echo "board: --sysroot $sysroot has no usr/"; exit 2; }
    sysroot=$(cd "$sysroot" && pwd)
    make_sysroot=false
else
    sysroot=$build/sysroot
    make_sysroot=true
fi
out=$build/out
export QUIB_CROSS_PREFIX=$cross

bash "$root/scripts/setup.sh"
command -v "${cross}gcc" >/dev/null || { echo "board: ${cross}gcc not found"; exit 1; }
# binutils of the toolchain where it has them; the machine's read ARM files too.
tool() {
    if command -v "${cross}$1" >/dev/null; then echo "${cross}$1"; else echo "$1"; fi
}
strip=$(tool strip) readelf=$(tool readelf) nm=$(tool nm)

if $make_sysroot; then
    echo "=== board: sysroot"
    rc=0
    bash "$root/scripts/board_sysroot.sh" "$sysroot" || rc=$?
    if [ "$rc" -eq 77 ]; then
        echo "board: cannot make the sysroot, nothing built"
        exit 77
    fi
    [ "$rc" -eq 0 ] || exit 1
else
    echo "=== board: the SDK's sysroot $sysroot"
fi
# Where a sysroot keeps its libraries: the board's own in usr/lib and lib,
# Debian's armel packages in the multiarch folder.
lib_dirs=() lib_dir_args=()
for d in usr/lib usr/lib/arm-linux-gnueabi lib lib/arm-linux-gnueabi; do
    [ -d "$sysroot/$d" ] || continue
    lib_dirs+=("$sysroot/$d")
    lib_dir_args+=(--lib-dir "$sysroot/$d")
done

echo "=== board: quib_client, chipinfo"
# No run path into the build machine's sysroot in the programs; the linker
# still has to find the libraries' own dependencies there (the board's libuci
# needs libubox).
cmake -S "$root" -B "$build/cmake" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabi.cmake" \
    -DQUIB_CROSS_PREFIX="$cross" -DQUIB_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_SKIP_RPATH=ON -DCMAKE_EXE_LINKER_FLAGS="$(printf -- '-Wl,-rpath-link,%s ' "${lib_dirs[@]}")" \
    >"$build/cmake.log" || { cat "$build/cmake.log"; exit 1; }
cmake --build "$build/cmake" -j"$(nproc)" --target quib_client chipinfo || exit 1

rm -rf "$out"
mkdir -p "$out"
programs=(quib_client chipinfo)
"$strip" -o "$out/quib_client" "$build/cmake/quib_client/quib_client"
"$strip" -o "$out/chipinfo" "$build/cmake/chipinfo/chipinfo"

echo "=== board: kernel modules"
modules=(anaprobe lampctl tripin pairbtn)
built_modules=()
if [ -f "$root/scripts/board_kernel.sh" ]; then
    rc=0
    CROSS_COMPILE=$cross bash "$root/scripts/board_kernel.sh" "$build/kernel" "$build/kernel/modules" || rc=$?
    if [ "$rc" -eq 0 ]; then
        for m in "${modules[@]}"; do
            "$strip" --strip-debug -o "$out/$m.ko" "$build/kernel/modules/$m.ko"
            built_modules+=("$m.ko")
        done
    elif [ "$rc" -eq 77 ]; then
        echo "board: kernel modules skipped (see the reason above)"
    else
        exit 1
    fi
else
    echo "board: kernel modules skipped (no scripts/board_kernel.sh)"
fi

echo "=== board: checks"
failed=0
fail() {
    echo "board: FAIL $*"
    failed=1
}
strict=()
$make_sysroot || strict=(--strict)
bash "$root/scripts/board/check_program.sh" --readelf "$readelf" "${strict[@]}" "${programs[@]/#/$out/}" || failed=1
bash "$root/scripts/board/check_imports.sh" --nm "$nm" --readelf "$readelf" \
    "${lib_dir_args[@]}" "${programs[@]/#/$out/}" || failed=1
bash "$root/scripts/board/check_libevent.sh" --nm "$nm" --readelf "$readelf" "${lib_dir_args[@]}" \
    "$out/quib_client" || failed=1
# Both checks must refuse what the board cannot run in this toolchain's output too.
bash "$root/scripts/board/check_program_test.sh" || failed=1
if "${cross}gcc" -dumpmachine | grep -q uclibc; then
    # Its headers cannot even declare what the fixtures import from glibc.
    echo "board: the import check's fixtures skipped: ${cross}gcc builds for uClibc itself"
else
    CC=${cross}gcc NM=$nm READELF=$readelf bash "$root/scripts/board/check_imports_test.sh" || failed=1
fi
# The libevent check on a fixture built against the sysroot's libevent: a
# board SDK's 2.0 cannot build the 2.1 import, and the test skips that part.
CC=${cross}gcc NM=$nm READELF=$readelf PKG_CONFIG_LIBDIR=$sysroot/usr/lib/arm-linux-gnueabi/pkgconfig:$sysroot/usr/lib/pkgconfig \
    PKG_CONFIG_SYSROOT_DIR=$sysroot LIB_DIRS="${lib_dirs[*]}" \
    bash "$root/scripts/board/check_libevent_test.sh" "$out/quib_client" || failed=1
for m in "${built_modules[@]}"; do
    header=$("$readelf" -h "$out/$m")
    grep -q 'Machine: *ARM$' <<<"$header" && grep -q 'Type: *REL ' <<<"$header" ||
        fail "$m is not an ARM kernel module"
done

echo
printf '| %-14s | %9s | %7s |\n' file bytes KiB
printf '|%s|%s|%s|\n' ---------------- ----------: --------:
for f in "${programs[@]}" "${built_modules[@]}"; do
    size=$(stat -c %s "$out/$f")
    awk -v f="\`$f\`" -v s="$size" 'BEGIN { printf "| %-14s | %9d | %7.1f |\n", f, s, s / 1024 }'
done
echo
if [ "$failed" -ne 0 ]; then
    echo "board: some checks FAILED"
    exit 1
fi
if $make_sysroot; then
    echo "board: built and checked in $out, with Debian's toolchain and armel libraries: these"
    echo "board: programs do not load on the board; its own come from its SDK (--cross-prefix, --sysroot)"
else
    echo "board: deliverables in $out"
fi
