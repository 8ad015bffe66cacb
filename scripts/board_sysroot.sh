#!/usr/bin/env bash
# board_sysroot.sh <dir>: the board's libraries and headers for a cross build,
# in <dir>/usr as on the board:
#   libevent: Debian's armel development package and its runtime libraries,
#   downloaded and unpacked, never installed (the board has libevent 2.0.22;
#   what keeps the client working on it is scripts/board/libevent-2.0.symbols
#   and the check beside it);
#   libuci: our own platform/uci, cross-built as the shared libuci.so with its
#   uci.h, whose records have the board's libuci layouts;
#   GoogleTest, Debian's armel package, for the cross-built tests.
# Use it with cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
# -DQUIB_SYSROOT=<dir>. A second run with the same inputs rebuilds nothing and
# needs no network.
#
# Environment: QUIB_CROSS_PREFIX (default arm-linux-gnueabi-).
# Exit status: 0 ready, 1 a build failed, 77 the cross compiler or the
# packages cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [ $# -ne 1 ]; then
    echo "usage: $0 <sysroot dir>" >&2
    exit 2
fi
mkdir -p "$1"
sysroot=$(cd "$1" && pwd)
cross=${QUIB_CROSS_PREFIX:-arm-linux-gnueabi-}

cannot() {
    echo "board_sysroot: $*" >&2
    exit 77
}
command -v "${cross}gcc" >/dev/null ||
    cannot "${cross}gcc not found (package gcc-arm-linux-gnueabi, scripts/setup.sh installs it)"

debs=(libevent-dev libevent-2.1-7 libevent-core-2.1-7 libevent-extra-2.1-7 libevent-pthreads-2.1-7
      libgtest-dev)
stamp=$sysroot/.built-debs
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${debs[*]}" ]; then
    bash "$here/armel_unpack.sh" "$sysroot/.debs" "$sysroot" "${debs[@]}" ||
        cannot "cannot fetch Debian's armel ${debs[*]}"
    echo "${debs[*]}" >"$stamp"
fi

# The board's core, as the toolchain file gives it to CMake.
arch_flags=$(sed -n 's/^set(quib_arch_flags "\(.*\)")$/\1/p' "$root/cmake/arm-linux-gnueabi.cmake")
uci=$root/platform/uci
inputs="$(cat "$uci/uci.c" "$uci/uci.h" "$uci/uci_internal.h" | sha256sum | cut -d' ' -f1) $cross $arch_flags"
stamp=$sysroot/.built-libuci
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$inputs" ]; then
    mkdir -p "$sysroot/usr/lib" "$sysroot/usr/include"
    # The board's libuci.so carries no version in its name.
    # shellcheck disable=SC2086
    "${cross}gcc" $arch_flags -std=gnu11 -O2 -fPIC -shared -Wall -Wextra -Wl,-soname,libuci.so \
        -o "$sysroot/usr/lib/libuci.so" "$uci/uci.c" || { echo "board_sysroot: libuci build failed" >&2; exit 1; }
    cp "$uci/uci.h" "$sysroot/usr/include/uci.h"
    echo "$inputs" >"$stamp"
fi
echo "board_sysroot: $sysroot"
