#!/usr/bin/env bash
# board_sysroot.sh <dir>: the board's libraries and headers for a cross build,
# in <dir>/usr as on the board:
#   libevent 2.0.22 (shared and static), libubox and libuci (shared), built
#   from ../shared/third_party with the cross compiler;
#   json-c, which libubox needs, and GoogleTest for the cross-built tests:
#   Debian's armel packages, downloaded and unpacked, never installed.
# Use it with cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
# -DQUIB_SYSROOT=<dir>. A second run with the same inputs rebuilds nothing and
# needs no network.
#
# Environment: QUIB_CROSS_PREFIX (default arm-linux-gnueabi-).
# Exit status: 0 ready, 1 a build failed, 77 the cross compiler, the archives
# or the packages cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ]; then
    echo "usage: $0 <sysroot dir>" >&2
    exit 2
fi
mkdir -p "$1"
sysroot=$(cd "$1" && pwd)
cross=${QUIB_CROSS_PREFIX:-arm-linux-gnueabi-}
source "$here/third_party.sh"

cannot() {
    echo "board_sysroot: $*" >&2
    exit 77
}
command -v "${cross}gcc" >/dev/null ||
    cannot "${cross}gcc not found (package gcc-arm-linux-gnueabi, scripts/setup.sh installs it)"
[ -n "$third_party_dir" ] ||
    cannot "../shared/third_party (the board's libevent 2.0 and libuci) not found"

debs=(libjson-c-dev libjson-c5 libgtest-dev)
stamp="$sysroot/.built-debs"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${debs[*]}" ]; then
    bash "$here/armel_unpack.sh" "$sysroot/.debs" "$sysroot" "${debs[@]}" ||
        cannot "cannot fetch Debian's armel ${debs[*]}"
    echo "${debs[*]}" >"$stamp"
fi

build_libevent20 "$sysroot" arm-linux-gnueabi
build_libuci "$sysroot" "$board_toolchain"
echo "board_sysroot: $sysroot"
