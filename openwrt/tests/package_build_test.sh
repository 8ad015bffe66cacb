#!/usr/bin/env bash
# The package Makefile's steps off the SDK: its Build/Prepare copies the
# sources, CMake configures, builds and stages them as cmake.mk does, and the
# install recipes pick the packages' files from that stage. Checks that the
# stage holds exactly what the recipes take, that each package gets exactly
# its files, and that DEPENDS covers the libraries the client is linked with.
#
#   package_build_test.sh <work dir> <file of extra configure arguments>
set -euo pipefail
work=$1
args_file=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

extra=()
while IFS= read -r arg; do
    case "$arg" in
    PKG_CONFIG_PATH=*) export "$arg" ;;
    ?*) extra+=("$arg") ;;
    esac
done <"$args_file"

rm -rf "$work"
mkdir -p "$work"
pkgmake() {
    make -s --no-print-directory -C "$SOURCE_DIR/openwrt/quib" TOPDIR="$here/sdk_stub" \
        BUILD_DIR="$work/build_dir" PKG_ROOT="$work/ipkg" "$@"
}

pkgmake prepare
src=$(pkgmake build-dir)
bin=$src/$(pkgmake cmake-binary-subdir)
read -ra options <<<"$(pkgmake cmake-options)"
# The fixed part of cmake.mk's configure line, then the package's options.
cmake -S "$src" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_RPATH=TRUE -DBUILD_TESTING=OFF "${options[@]}" "${extra[@]}" >"$work/configure.log" ||
    die "configure of the prepared sources failed, see $work/configure.log"
cmake --build "$bin" -j"$(nproc)" >"$work/build.log" || die "build failed, see $work/build.log"
DESTDIR="$src/ipkg-install" cmake --install "$bin" >"$work/install.log"

# Files (and links) under a directory, with their modes, sorted.
tree() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%m %P\n' | sort)
}

check_eq "staged install" "$(tree "$src/ipkg-install")" "755 usr/bin/chipinfo
755 usr/sbin/quib_client"

# The package's copy of the sources is no git checkout, so the client
# reports the plain project version, which must be the package's. A cross
# build's client runs under $QUIB_EMULATOR, a command split at blanks. The
# stage is linked without a run path, as cmake.mk links it: its libraries
# are looked for where this build's own client finds them.
read -ra emulator <<<"${QUIB_EMULATOR:-}"
libpath=$(readelf -d "$BUILD_DIR/quib_client/quib_client" 2>/dev/null | sed -nE 's/.*\((RPATH|RUNPATH)\).*\[(.*)\]/\2/p')
pkg_dir=$(basename "$src")
check_eq "quib_client --version" \
    "$(LD_LIBRARY_PATH=$libpath${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "${emulator[@]}" "$src/ipkg-install/usr/sbin/quib_client" --version)" \
    "quib_client ${pkg_dir#quib-}"

pkgmake install-quib-client install-quib-proto install-quib-chipinfo >/dev/null || die "the install recipes failed"
# The configuration holds the backend password: readable by root alone.
check_eq "quib-client files" "$(tree "$work/ipkg/quib-client")" "600 etc/config/quib_client
755 etc/init.d/quib_client
755 usr/sbin/quib_client"
check_eq "quib-chipinfo files" "$(tree "$work/ipkg/quib-chipinfo")" "755 usr/bin/chipinfo"
check_eq "quib-proto files" "$(tree "$work/ipkg/quib-proto")" "755 lib/netifd/proto/quib.sh
755 lib/netifd/quib-event.sh"
for pair in proto/quib.sh:quib.sh quib-event.sh:quib-event.sh; do
    cmp -s "$work/ipkg/quib-proto/lib/netifd/${pair%%:*}" "$SOURCE_DIR/openwrt/quib/files/${pair#*:}" ||
        fail "the installed /lib/netifd/${pair%%:*} is not files/${pair#*:}"
done
check_eq "quib-proto needs the client" "$(pkgmake metadata-quib-proto)" "+quib-client"
# netifd learns of a handler only when it starts; an image build has no
# netifd running.
restart='#!/bin/sh
[ -n "${IPKG_INSTROOT}" ] || /etc/init.d/network restart'
check_eq "quib-proto postinst: netifd restarted" "$(pkgmake postinst-quib-proto)" "$restart"
check_eq "quib-proto postrm: netifd restarted" "$(pkgmake postrm-quib-proto)" "$restart"
cmp -s "$work/ipkg/quib-client/etc/config/quib_client" "$SOURCE_DIR/openwrt/quib/files/quib_client.config" ||
    fail "the installed configuration is not the shipped default"

# The package creates the account the default settings drop to. An id of 0
# would be root's.
conf=$work/ipkg/quib-client/etc/config/quib_client
process_option() {
    sed -n "/^config process 'process'\$/,/^\$/ s/^\toption $1 '\(.*\)'\$/\1/p" "$conf"
}
userid=$(pkgmake userid-quib-client)
if [[ $userid =~ ^([a-z_][a-z0-9_-]*)=[1-9][0-9]*:([a-z_][a-z0-9_-]*)=[1-9][0-9]*$ ]]; then
    check_eq "quib-client's USERID: the default settings' process.user and process.group" \
        "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}" "$(process_option user):$(process_option group)"
else
    fail "quib-client's USERID is '$userid', not <user>=<uid>:<group>=<gid> with ids above 0"
fi

while read -r conffile; do
    [ -z "$conffile" ] && continue
    [ -f "$work/ipkg/quib-client$conffile" ] || fail "conffile $conffile is not installed"
done <<<"$(pkgmake conffiles-quib-client)"

# Each module file the kernel package takes is where its Kbuild puts it.
for ko in $(pkgmake kmod-files-quib-drivers); do
    name=$(basename "$ko" .ko)
    dir=$(dirname "$ko")
    [ "$(basename "$dir")" = "$name" ] || fail "$ko: not in a directory of its own name"
    grep -qx "obj-m := $name.o" "$dir/Kbuild" 2>/dev/null || fail "$ko: $dir/Kbuild does not build $name.o"
done
[ "$(pkgmake kmod-files-quib-drivers | wc -w)" -eq 4 ] || fail "the kernel package does not take four modules"

# Libraries a package pulls in must be in DEPENDS; the C++ runtime is not
# there, so the client must not need it.
depends=" $(pkgmake metadata-quib-client) "
needed=$(readelf -d "$src/ipkg-install/usr/sbin/quib_client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || die "readelf shows no libraries for quib_client"
for lib in $needed; do
    case "$lib" in
    libevent-*|libevent.so*) want=+libevent2 ;;
    libuci.so*) want=+libuci ;;
    libc.so*|libm.so*|libdl.so*|libpthread.so*|librt.so*|ld-*) continue ;;
    *) fail "quib_client needs $lib, which no DEPENDS entry provides"; continue ;;
    esac
    case "$depends" in
    *" $want "*) ;;
    *) fail "quib_client needs $lib, but DEPENDS lacks $want" ;;
    esac
done

finish
