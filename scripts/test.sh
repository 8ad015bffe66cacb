#!/usr/bin/env bash
# Runs every test: unit, end-to-end (as root: TUN, namespaces, qemu), the same
# suites under AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzers
# for a bounded time. Installs what it needs first.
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

status=0
echo "=== release build: every test"
configure_and_build "$out/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$out/release" && ctest --output-on-failure -j3) || status=1

echo "=== sanitizer build (ASan + UBSan)"
configure_and_build "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DQUIB_SANITIZE=ON
(cd "$out/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j3 -LE noasan) || status=1

echo "=== fuzz targets (${FUZZ_SECONDS:-20} s each)"
CC=clang CXX=clang++ configure_and_build "$out/fuzz" -DCMAKE_BUILD_TYPE=Debug -DQUIB_FUZZ=ON \
    -DQUIB_TESTS=OFF -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}"
(cd "$out/fuzz" && ctest --output-on-failure -L fuzz) || status=1

[ "$status" -eq 0 ] && echo "=== all tests passed" || echo "=== some tests FAILED"
exit "$status"
