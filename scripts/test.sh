#!/usr/bin/env bash
# Runs every test: unit, end-to-end (as root: TUN, namespaces, qemu), the same
# suites under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzzers for a
# bounded time, the board build with its checks, and the suites again on the
# board's architecture under qemu-arm. Installs what it needs first.
#
#   scripts/test.sh            every leg
#   scripts/test.sh LEG...     only these: release asan fuzz board qemu
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUIB_BUILD_ROOT:-$root/build}
jobs=$(nproc)
bash "$root/scripts/setup.sh"

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

# run_ctest <build dir> [ctest option...]: ctest, then why each skipped test
# or case was skipped, which ctest itself does not show: a test that exits 77
# is only "***Skipped", and a GoogleTest case that skips passes.
run_ctest() {
    local dir=$1 rc=0
    shift
    (cd "$dir" && ctest --output-on-failure "$@") || rc=$?
    [ -f "$dir/Testing/Temporary/LastTest.log" ] && awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[^:]*: /, "", name); out = 0; why = "" }
        /^<end of output>$/ { out = 0 }
        out && /^SKIP: / { print "=== skipped " name ": " substr($0, 7) }
        # GoogleTest: "file:line: Skipped", the message, a trace when the skip
        # was inside a SCOPED_TRACE, then "[  SKIPPED ] Case (N ms)".
        out && /: Skipped$/ { gskip = 1; why = ""; next }
        out && gskip && /^Google Test trace:$/ { gskip = 2; next }
        out && gskip && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
            c = $0; sub(/^\[  SKIPPED \] /, "", c); sub(/ \([0-9]+ ms\)$/, "", c)
            print "=== skipped " name " " c ": " why; gskip = 0; next
        }
        out && gskip == 1 { why = why (why == "" ? "" : " ") $0 }
        /^Output:$/ { out = 1; gskip = 0 }
    ' "$dir/Testing/Temporary/LastTest.log"
    return "$rc"
}

leg_release() {
    echo "=== release build: every test"
    configure_and_build "$out/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_ctest "$out/release" -j3
}

leg_asan() {
    echo "=== sanitizer build (ASan + UBSan)"
    configure_and_build "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DQUIB_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$out/asan" -j3 -LE noasan
}

leg_fuzz() {
    echo "=== fuzz targets (${FUZZ_SECONDS:-20} s each)"
    CC=clang CXX=clang++ configure_and_build "$out/fuzz" -DCMAKE_BUILD_TYPE=Debug -DQUIB_FUZZ=ON \
        -DQUIB_TESTS=OFF -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}"
    # A crash's stack shows function names only through llvm-symbolizer
    # (package llvm-14, which clang merely recommends). Debian's runtime looks
    # for it at this path by default; naming it keeps the leg off that patch.
    ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14 run_ctest "$out/fuzz" -L fuzz
}

# Every deliverable cross-built for the board.
leg_board() {
    echo "=== board build (ARMv5)"
    bash "$root/scripts/board.sh" --build-dir "$out/board"
}

# The cross-built tests on the board's architecture under qemu-arm.
leg_qemu() {
    echo "=== ARMv5 under qemu-arm: unit and end-to-end tests"
    local qemu
    qemu=$(command -v qemu-arm-static) ||
        { echo "=== qemu: skipped, no qemu-arm-static (package qemu-user-static)"; return 0; }
    local sysroot=$out/board-sysroot rc=0
    bash "$root/scripts/board_sysroot.sh" "$sysroot" || rc=$?
    if [ "$rc" -eq 77 ]; then
        echo "=== qemu: skipped, no board sysroot (see the board_sysroot line above)"
        return 0
    fi
    [ "$rc" -eq 0 ]
    # The end-to-end tests run the ARM client against a quib_backend of this
    # machine: the release leg's when there is one, else a build of it alone.
    local host=$out/release
    if [ ! -f "$host/CMakeCache.txt" ]; then
        host=$out/qemu-host
        cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_TESTS=OFF >/dev/null
    fi
    cmake --build "$host" -j"$jobs" --target quib_backend
    # The emulator is the board's core, with Debian's armel loader and C
    # library under -L. The sysroot's libraries are found through the
    # programs' build-tree path, written as DT_RPATH: a DT_RUNPATH would serve
    # only the program's own libraries, not theirs (a board SDK's libuci
    # needs libubox).
    configure_and_build "$out/qemu" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabi.cmake" -DQUIB_SYSROOT="$sysroot" \
        -DBUILD_TESTING=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu;-cpu;arm926;-L;/usr/arm-linux-gnueabi" \
        -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags \
        -DQUIB_HOST_BACKEND="$host/backend_server/quib_backend"
    run_ctest "$out/qemu" -j3
}

all_legs=(release asan fuzz board qemu)
[ $# -gt 0 ] && legs=("$@") || legs=("${all_legs[@]}")
status=0
failed=()
for leg in "${legs[@]}"; do
    if ! declare -F "leg_$leg" >/dev/null; then
        echo "unknown leg '$leg'; the legs are: ${all_legs[*]}"
        exit 2
    fi
    start=$SECONDS
    # A subshell of its own, outside any condition, so that the first failing
    # step ends the leg.
    set +e
    (set -e; "leg_$leg")
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
        status=1
        failed+=("$leg")
    fi
    echo "=== $leg: $((SECONDS - start)) s"
done

[ "$status" -eq 0 ] && echo "=== all tests passed" || echo "=== some tests FAILED: ${failed[*]}"
exit "$status"
