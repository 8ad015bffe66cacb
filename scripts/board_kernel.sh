#!/usr/bin/env bash
# board_kernel.sh <work dir> <out dir>: cross-builds the four drivers for the
# board's ARMv5 core with W=1 against Debian's armel kernel headers (the
# marvell flavour, an ARMv5TE configuration) and writes anaprobe.ko,
# lampctl.ko, tripin.ko and pairbtn.ko to <out dir>. Any warning fails it.
#
# The modules are built for Debian's 6.1 kernel, not for the board's 3.4.35
# one: the build proves that the sources compile warning-free for 32-bit ARM,
# the board's own modules come from its kernel tree (drivers/README.md).
#
# The header packages and the amd64 kbuild tools (the armel linux-kbuild
# package holds ARM binaries that cannot run here) are downloaded and unpacked
# by scripts/armel_unpack.sh into <work dir>/headers/<version>/, never
# installed. A later run reuses that tree without any network access, and
# falls back on it when a newer version cannot be fetched.
#
# Environment: CROSS_COMPILE (default arm-linux-gnueabi-), QUIB_DRIVERS_DIR
# (the drivers/ folder to build, default this checkout's).
# Exit status: 0 built, 1 a build failed or warned, 77 the cross compiler or
# the packages cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 2 ]; then
    echo "usage: $0 <work dir> <out dir>" >&2
    exit 2
fi
mkdir -p "$1" "$2"
work=$(cd "$1" && pwd) out=$(cd "$2" && pwd)
src=${QUIB_DRIVERS_DIR:-$here/../drivers}
cross=${CROSS_COMPILE:-arm-linux-gnueabi-}
mods=(anaprobe lampctl tripin pairbtn)
. "$src/build_modules.sh"

cannot() {
    echo "board_kernel: $*" >&2
    exit 77
}

command -v "${cross}gcc" >/dev/null ||
    cannot "${cross}gcc not found (package gcc-arm-linux-gnueabi, scripts/setup.sh installs it)"

candidate() {
    apt-cache policy linux-headers-marvell:armel 2>/dev/null |
        sed -n 's/^ *Candidate: \([^(].*\)$/\1/p'
}

# fetch_tree VERSION: downloads and unpacks the headers of VERSION into
# $work/headers/VERSION; fails when apt cannot have them.
fetch_tree() {
    local ver=$1 tree=$work/headers/$1 flavour common kbuild
    echo "board_kernel: fetching the armel kernel headers $ver"
    rm -rf "$tree"
    mkdir -p "$tree/debs"
    flavour=$(apt-cache show "linux-headers-marvell:armel=$ver" 2>/dev/null |
        sed -n 's/^Depends:.*\(linux-headers-[^ ,]*-marvell\).*/\1/p' | head -n 1)
    [ -n "$flavour" ] || return 1
    common=${flavour%-marvell}-common
    kbuild=$(apt-cache show "$flavour:armel=$ver" 2>/dev/null |
        sed -n 's/^Depends:.*\(linux-kbuild-[0-9.]*\).*/\1/p' | head -n 1)
    [ -n "$kbuild" ] || return 1
    # The candidate amd64 host tools may be of a later version than the armel
    # headers (here 6.1.195 against 6.1.176). Those of the headers' own version are
    # taken where the archive still has them: armel_unpack.sh then finds them
    # in its cache instead of fetching the candidate.
    (cd "$tree/debs" && apt-get download -qq "$kbuild:amd64=$ver") >/dev/null 2>&1 || true
    bash "$here/armel_unpack.sh" "$tree/debs" "$tree/root" \
        "$flavour" "$common:all" "$kbuild:amd64" >"$work/fetch.log" 2>&1 || return 1
    # The flavour's Makefile includes the common tree by its installed path.
    sed -i "s|^include /usr/src/|include $tree/root/usr/src/|" \
        "$tree/root/usr/src/$flavour/Makefile" || return 1
    echo "$flavour" >"$tree/ready"
}

ver=$(candidate)
if [ -z "$ver" ] && ! ls "$work"/headers/*/ready >/dev/null 2>&1; then
    # Without packages armel_unpack.sh only makes apt read the armel lists.
    bash "$here/armel_unpack.sh" "$work/lists" "$work/lists" ||
        cannot "cannot read Debian's armel package lists"
    rm -rf "$work/lists"
    ver=$(candidate)
fi
if [ -n "$ver" ] && [ ! -f "$work/headers/$ver/ready" ]; then
    if fetch_tree "$ver"; then
        # Older versions' trees are of no further use; they are large.
        find "$work/headers" -mindepth 1 -maxdepth 1 ! -name "$ver" -exec rm -rf {} +
    else
        rm -rf "${work:?}/headers/$ver"
        why="cannot fetch linux-headers-marvell:armel $ver and its kbuild tools (offline? see $work/fetch.log)"
        ver=
    fi
fi
if [ -z "$ver" ] || [ ! -f "$work/headers/$ver/ready" ]; then
    # Offline, or apt has moved on: the tree of an earlier run still serves.
    ready=$(ls -d "$work"/headers/*/ready 2>/dev/null | tail -n 1 || true)
    [ -n "$ready" ] || cannot "${why:-apt knows no linux-headers-marvell:armel}"
    ver=$(basename "$(dirname "$ready")")
fi

tree=$work/headers/$ver
flavour=$(cat "$tree/ready")
kdir=$tree/root/usr/src/$flavour
tools=$(ls "$tree/debs" | sed -n 's/^linux-kbuild-[0-9.]*_\([^_]*\)_amd64.deb$/\1/p')
echo "board_kernel: $flavour ($ver), kbuild tools $tools"

for m in "${mods[@]}"; do
    rm -f "$out/$m.ko"
done
build_modules board "$src" "$kdir" "$work/build" ARCH=arm CROSS_COMPILE="$cross"

for m in "${mods[@]}"; do
    ko=$work/build/$m/$m.ko
    header=$(readelf -h "$ko")
    if ! grep -q 'Machine: *ARM$' <<<"$header" || ! grep -q 'Type: *REL ' <<<"$header"; then
        echo "FAIL: $ko is not an ARM relocatable object:"
        echo "$header"
        exit 1
    fi
    # The ARM926EJ-S runs ARMv5TEJ: an instruction of a later architecture would trap.
    if ! readelf -A "$ko" | grep -qE 'Tag_CPU_arch: v(4|4T|5T|5TE|5TEJ)$'; then
        echo "FAIL: $ko is built for a later core than ARMv5:"
        readelf -A "$ko"
        exit 1
    fi
    cp "$ko" "$out/"
done
echo "board_kernel: ${mods[*]/%/.ko} in $out ($(modinfo -F vermagic "$out/${mods[0]}.ko"))"
