#!/usr/bin/env bash
# armel_unpack.sh <cache dir> <dest dir> <package>...: fetches Debian's armel
# builds of the packages with apt-get download into <cache dir> (once) and
# unpacks each into <dest dir> with dpkg-deb -x. Nothing is installed: amd64
# and armel development packages cannot be installed side by side, and the
# board's files have no business in the machine's own directories. A package
# given as name:amd64 is fetched for the machine's architecture instead (host
# tools that a cross build runs), and one given as name:all is an
# architecture-independent package.
set -euo pipefail
cache=$1 dest=$2
shift 2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# apt-get download needs the armel package lists; adding the architecture
# lets apt read them, it installs nothing.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    "${sudo_cmd[@]}" dpkg --add-architecture armel
    "${sudo_cmd[@]}" apt-get update -qq
elif ! apt-cache show libc6:armel >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update -qq
fi

mkdir -p "$cache" "$dest"
for pkg in "$@"; do
    # The package and its architecture as name:arch, armel unless it names one.
    case $pkg in
        *:*) pkg_arch=$pkg ;;
        *) pkg_arch=$pkg:armel ;;
    esac
    name=${pkg_arch%%:*} arch=${pkg_arch#*:}
    get=$pkg_arch
    [ "$arch" = all ] && get=$name
    # Architecture-independent packages come as _all.deb whatever was asked.
    find_deb() {
        local f
        for f in "$cache/${name}_"*"_$arch.deb" "$cache/${name}_"*"_all.deb"; do
            [ -f "$f" ] && echo "$f" && return 0
        done
        return 1
    }
    deb=$(find_deb || true)
    if [ -z "$deb" ]; then
        # As root apt warns that its sandbox user cannot write here; harmless.
        rc=0
        (cd "$cache" && apt-get download -qq "$get") 2>"$cache/.stderr" || rc=$?
        grep -v 'Download is performed unsandboxed' "$cache/.stderr" >&2 || true
        [ "$rc" -eq 0 ] || { echo "armel_unpack: cannot download $get" >&2; exit 1; }
        deb=$(find_deb)
    fi
    dpkg-deb -x "$deb" "$dest"
done
