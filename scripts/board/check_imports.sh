#!/usr/bin/env bash
# check_imports.sh [--nm NM] [--readelf READELF] [--lib-dir DIR]... PROGRAM...
#
# Fails when a program would not find what it imports on the board. A build
# against glibc links whatever glibc has, and the board runs uClibc 0.9.33, so:
#   - a glibc-only symbol (fortified __*_chk, __isoc99_*, getrandom, ...) is
#     always refused;
#   - every other import must be exported by one of the program's NEEDED
#     libraries outside the C library, looked up in the --lib-dir folders (for
#     the board: the sysroot's usr/lib, so libevent 2.0's own exports count,
#     not the machine's), or be listed in uclibc-0.9.33.symbols beside this
#     script.
# Each refused import is named. Symbol versions (@GLIBC_2.4) are ignored.
# Exit status: 0 every import is provided, 1 one is not, 2 usage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/elf_lib.sh"
list=$here/uclibc-0.9.33.symbols
nm=nm readelf=readelf lib_dirs=()
usage() {
    sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"
    exit "${1:-2}"
}
while [ $# -gt 0 ]; do
    case $1 in
        --nm) nm=$2; shift 2 ;;
        --readelf) readelf=$2; shift 2 ;;
        --lib-dir) lib_dirs+=("$2"); shift 2 ;;
        -h|--help) usage 0 ;;
        --) shift; break ;;
        -*) echo "check_imports: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || usage

# Added to glibc after uClibc 0.9.33, or glibc's own ABI: never on the board,
# whatever the list says.
glibc_only() {
    case $1 in
        __*_chk | __isoc99_* | __isoc23_* | *_time64 | __libc_single_threaded | \
        getrandom | getentropy | secure_getenv | reallocarray | explicit_bzero | \
        memfd_create | copy_file_range | statx | close_range | getauxval | pidfd_* | \
        __cxa_thread_atexit_impl | _dl_find_object | gnu_get_libc_version)
            return 0 ;;
    esac
    return 1
}

# The C library's own objects: their imports are checked against the list.
c_library() {
    case $1 in
        libc.so.* | ld-*.so* | libdl.so.* | libpthread.so.*) return 0 ;;
    esac
    return 1
}

declare -A listed=()
while read -r sym _; do
    [ -n "$sym" ] && listed[$sym]=1
done < <(sed 's/#.*//' "$list")

# check_program <program> <name>: its NEEDED libraries and its imports.
check_program() {
    local prog=$1 name=$2 lib found sym imports n_lib=0 n_libc=0 bad=0
    local -A provider=()
    for lib in $(elf_needed "$prog"); do
        c_library "$lib" && continue
        if ! found=$(elf_find_lib "$lib" "${lib_dirs[@]}"); then
            echo "check_imports: FAIL $name needs $lib, which is in none of: ${lib_dirs[*]:-(no --lib-dir)}"
            bad=1
            continue
        fi
        while read -r sym; do
            provider[$sym]=$lib
        done < <(elf_exports "$found")
    done
    imports=$(elf_imports "$prog")
    for sym in $imports; do
        if glibc_only "$sym"; then
            echo "check_imports: FAIL $name imports $sym: glibc only, uClibc 0.9.33 has no such symbol"
            bad=1
        elif [ -n "${provider[$sym]:-}" ]; then
            n_lib=$((n_lib + 1))
        elif [ -n "${listed[$sym]:-}" ]; then
            n_libc=$((n_libc + 1))
        else
            echo "check_imports: FAIL $name imports $sym: neither exported by its libraries" \
                 "nor in $(basename "$list") (a C library symbol uClibc 0.9.33 is known to have)"
            bad=1
        fi
    done
    if [ "$bad" -eq 0 ]; then
        echo "check_imports: $name: $n_libc imports from the C library, $n_lib from its other libraries, all provided"
    else
        elf_refused=1
    fi
}

elf_for_each_program check_imports check_program "$@"
