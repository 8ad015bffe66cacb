# Builds the board's own versions of libevent (2.0.22) and of libuci with libubox
# from the archives in ../shared/third_party, into a prefix of the caller's.
# Source it, then:
#   third_party_dir                       the archives' folder, or "" when there is none
#   build_libevent20 <prefix> [<host>]    libevent 2.0.22, static, with PIC
#   build_libuci <prefix> [<toolchain>]   libubox and libuci (shared) and the uci command
# <host> is an autoconf triplet and <toolchain> a CMake toolchain file, for a
# cross build. Each build is skipped when <prefix> holds the result of the same
# archive and arguments, so a build directory caches what it built.

third_party_dir=""
for _tp in "${QUIB_THIRD_PARTY:-}" "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/third_party"; do
    if [ -n "$_tp" ] && [ -f "$_tp/libevent-2.0.22-stable.tar.gz" ]; then
        third_party_dir=$(cd "$_tp" && pwd)
        break
    fi
done
unset _tp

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
    _tp_cached "$prefix" libevent "$(_tp_sum $archive)" "$host" && return 0
    local work
    mkdir -p "$prefix"
    work=$(mktemp -d "${prefix%/}.libevent.XXXXXX")
    (
        set -e
        cd "$work"
        tar xzf "$third_party_dir/$archive"
        cd libevent-2.0.22-stable
        exec >"$work/build.log" 2>&1
        ./autogen.sh
        # glibc 2.36 declares arc4random but not arc4random_addrandom, which
        # libevent 2.0 expects to come with it.
        printf '#define arc4random_addrandom(b, n) ((void)(b), (void)(n))\n' > compat.h
        ./configure ${host:+--host=$host} --disable-openssl --disable-shared --with-pic \
            --prefix="$prefix" CPPFLAGS="-include $PWD/compat.h"
        make -j"$(nproc)"
        make install
    ) || { echo "third_party: libevent 2.0.22 build failed, see $work/build.log"; tail -20 "$work/build.log"; return 1; }
    rm -rf "$work"
    _tp_done
}

build_libuci() {
    local prefix=$1 toolchain=${2:-}
    local ubox=libubox-1aa36ee774c8 uci=uci-66127cd76c5d
    _tp_cached "$prefix" libuci "$(_tp_sum $ubox.tar.gz)" "$(_tp_sum $uci.tar.gz)" "$toolchain" rpath && return 0
    local work
    mkdir -p "$prefix"
    work=$(mktemp -d "${prefix%/}.libuci.XXXXXX")
    local cmake_args=(-DCMAKE_BUILD_TYPE=Release -DBUILD_LUA=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
                      -DCMAKE_PREFIX_PATH="$prefix")
    # A host build finds its libubox from libuci and the uci command without
    # LD_LIBRARY_PATH; a board build's libraries sit where the board looks.
    if [ -n "$toolchain" ]; then
        cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    else
        cmake_args+=(-DCMAKE_INSTALL_RPATH="$prefix/lib")
    fi
    (
        set -e
        cd "$work"
        exec >"$work/build.log" 2>&1
        tar xzf "$third_party_dir/$ubox.tar.gz"
        tar xzf "$third_party_dir/$uci.tar.gz"
        cmake -S $ubox -B ubox-build "${cmake_args[@]}" -DBUILD_EXAMPLES=OFF
        cmake --build ubox-build -j"$(nproc)"
        cmake --install ubox-build
        cmake -S $uci -B uci-build "${cmake_args[@]}"
        cmake --build uci-build -j"$(nproc)"
        cmake --install uci-build
    ) || { echo "third_party: libubox/libuci build failed, see $work/build.log"; tail -20 "$work/build.log"; return 1; }
    rm -rf "$work"
    _tp_done
}
