# Builds the board's own versions of libevent (2.0.22) and of libuci with libubox
# from the archives in ../shared/third_party, into a prefix of the caller's.
# Source it, then:
#   third_party_dir                       the archives' folder, or "" when there is none
#   build_libevent20 <prefix> [<host>]    libevent 2.0.22
#   build_libuci <prefix> [<toolchain>]   libubox and libuci (shared) and the uci command
# Without <host> or <toolchain> the build is for this machine, installed in
# <prefix> (libevent static, with PIC). With an autoconf triplet <host> or a
# CMake toolchain file it is for the board, installed in /usr of the sysroot
# <prefix>, compiled with $QUIB_CROSS_PREFIX (default <host>-) and the flags
# of cmake/arm-linux-gnueabi.cmake. Each build is skipped when <prefix> holds
# the result of the same archive and arguments, so a build directory caches
# what it built.

third_party_dir=""
for _tp in "${QUIB_THIRD_PARTY:-}" "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/third_party"; do
    if [ -n "$_tp" ] && [ -f "$_tp/libevent-2.0.22-stable.tar.gz" ]; then
        third_party_dir=$(cd "$_tp" && pwd)
        break
    fi
done
unset _tp

# The board's core: the flags the toolchain file gives CMake.
board_toolchain=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/arm-linux-gnueabi.cmake
board_arch_flags=$(sed -n 's/^set(quib_arch_flags "\(.*\)")$/\1/p' "$board_toolchain")

# _tp_cached <prefix> <name> <what...>: true when <prefix> was built from the same inputs;
# otherwise remembers the stamp to write once the build succeeds.
_tp_cached() {
    local prefix=$1 name=$2
    shift 2
    _tp_stamp_file="$prefix/.built-$name"
    _tp_stamp="$*"
    [ -f "$_tp_stamp_file" ] && [ "$(cat "$_tp_stamp_file")" = "$_tp_stamp" ]
}
_tp_done() { mkdir -p "$(dirname "$_tp_stamp_file")" && echo "$_tp_stamp" > "$_tp_stamp_file"; }

_tp_sum() { sha256sum "$third_party_dir/$1" | cut -d' ' -f1; }

build_libevent20() {
    local prefix=$1 host=${2:-}
    local archive=libevent-2.0.22-stable.tar.gz
    _tp_cached "$prefix" libevent "$(_tp_sum $archive)" "$host" "${QUIB_CROSS_PREFIX:-}" sysroot && return 0
    local work
    mkdir -p "$prefix"
    work=$(mktemp -d "${prefix%/}.libevent.XXXXXX")
    # For the machine itself: a static library with PIC in <prefix>. For the
    # board: shared and static, as the board ships it, in <prefix>/usr.
    local args=(--disable-openssl --with-pic) install=(make install)
    if [ -n "$host" ]; then
        local cross=${QUIB_CROSS_PREFIX:-$host-}
        args+=(--host="$host" --prefix=/usr CC="${cross}gcc" AR="${cross}ar" RANLIB="${cross}ranlib"
               CFLAGS="-O2 $board_arch_flags")
        install+=(DESTDIR="$prefix")
    else
        args+=(--disable-shared --prefix="$prefix")
    fi
    # One chain of steps: set -e does not act inside a subshell that is
    # itself tested, so each step is joined with &&.
    (
        cd "$work" &&
        tar xzf "$third_party_dir/$archive" &&
        cd libevent-2.0.22-stable &&
        exec >"$work/build.log" 2>&1 &&
        ./autogen.sh &&
        # glibc 2.36 declares arc4random but not arc4random_addrandom, which
        # libevent 2.0 expects to come with it.
        printf '#define arc4random_addrandom(b, n) ((void)(b), (void)(n))\n' > compat.h &&
        ./configure "${args[@]}" CPPFLAGS="-include $PWD/compat.h" &&
        make -j"$(nproc)" &&
        "${install[@]}"
    ) || { echo "third_party: libevent 2.0.22 build failed, see $work/build.log"; tail -20 "$work/build.log"; return 1; }
    # libtool archives name the install paths; nothing here links through them.
    find "$prefix" -name 'libevent*.la' -delete
    rm -rf "$work"
    _tp_done
}

build_libuci() {
    local prefix=$1 toolchain=${2:-}
    local ubox=libubox-1aa36ee774c8 uci=uci-66127cd76c5d
    _tp_cached "$prefix" libuci "$(_tp_sum $ubox.tar.gz)" "$(_tp_sum $uci.tar.gz)" "$toolchain" \
        "${QUIB_CROSS_PREFIX:-}" rpath sysroot && return 0
    local work
    mkdir -p "$prefix"
    work=$(mktemp -d "${prefix%/}.libuci.XXXXXX")
    local cmake_args=(-DCMAKE_BUILD_TYPE=Release -DBUILD_LUA=OFF) destdir=
    if [ -n "$toolchain" ]; then
        # Into the sysroot <prefix> as the board holds them, in /usr.
        cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUIB_SYSROOT="$prefix"
                     -DCMAKE_INSTALL_PREFIX=/usr)
        [ -n "${QUIB_CROSS_PREFIX:-}" ] && cmake_args+=(-DQUIB_CROSS_PREFIX="$QUIB_CROSS_PREFIX")
        destdir=$prefix
    else
        # The host build finds its libubox from libuci and the uci command
        # without LD_LIBRARY_PATH.
        cmake_args+=(-DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
                     -DCMAKE_INSTALL_RPATH="$prefix/lib")
    fi
    (
        cd "$work" &&
        exec >"$work/build.log" 2>&1 &&
        tar xzf "$third_party_dir/$ubox.tar.gz" &&
        tar xzf "$third_party_dir/$uci.tar.gz" &&
        cmake -S $ubox -B ubox-build "${cmake_args[@]}" -DBUILD_EXAMPLES=OFF &&
        cmake --build ubox-build -j"$(nproc)" &&
        DESTDIR=$destdir cmake --install ubox-build &&
        cmake -S $uci -B uci-build "${cmake_args[@]}" &&
        cmake --build uci-build -j"$(nproc)" &&
        DESTDIR=$destdir cmake --install uci-build
    ) || { echo "third_party: libubox/libuci build failed, see $work/build.log"; tail -20 "$work/build.log"; return 1; }
    rm -rf "$work"
    _tp_done
}
