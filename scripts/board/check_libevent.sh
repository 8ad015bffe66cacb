#!/usr/bin/env bash
# check_libevent.sh [--nm NM] [--readelf READELF] [--lib-dir DIR]... [--list FILE] PROGRAM...
#
# Fails when a program imports from libevent what the board's libevent 2.0.22
# may lack. A build against Debian's libevent 2.1 links whatever 2.1 has, so
# every libevent import must be on libevent-2.0.symbols beside this script
# (or on --list FILE): the functions known to be in 2.0, each with its release.
# An import is libevent's when its name is in libevent's namespaces (event_*,
# evbuffer_*, bufferevent_*, evhttp_*, evutil_*, evdns_*, evconnlistener_*, ...),
# or when one of the program's NEEDED libevent libraries, looked up in the
# --lib-dir folders, exports it. A few functions that 2.1 brought are refused
# whatever the list says. Each refused import is named; symbol versions
# (@...) are ignored.
# Exit status: 0 every libevent import is listed, 1 one is not, 2 usage or a
# malformed list.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/elf_lib.sh"
list=$here/libevent-2.0.symbols
list_name=scripts/board/libevent-2.0.symbols
nm=nm readelf=readelf lib_dirs=()
usage() {
    sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"
    exit "${1:-2}"
}
while [ $# -gt 0 ]; do
    case $1 in
        --nm) [ $# -ge 2 ] || usage; nm=$2; shift 2 ;;
        --readelf) [ $# -ge 2 ] || usage; readelf=$2; shift 2 ;;
        --lib-dir) [ $# -ge 2 ] || usage; lib_dirs+=("$2"); shift 2 ;;
        --list) [ $# -ge 2 ] || usage; list=$2; list_name=$2; shift 2 ;;
        -h|--help) usage 0 ;;
        --) shift; break ;;
        -*) echo "check_libevent: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || usage
[ -r "$list" ] || { echo "check_libevent: cannot read $list" >&2; exit 2; }

# The names alone catch an import whose library is not NEEDED or not in the
# folders; the internal ones (_evthread_*, ...) are what 2.0 exported.
libevent_name() {
    case $1 in
        event_* | evbuffer_* | bufferevent_* | evhttp_* | evutil_* | evdns_* | evconnlistener_* | \
        evtag_* | evrpc_* | evmap_* | evsig_* | evsignal_* | evtimer_* | evthread_* | evthreadimpl_* | \
        ev_token_bucket_* | libevent_* | EVUTIL_* | \
        _event_* | _evbuffer_* | _bufferevent_* | _evutil_* | _evthread_* | _evsig_* | _evhttp_*)
            return 0 ;;
    esac
    return 1
}

# Brought by 2.1 (its whatsnew-2.1.txt) and close to what the client calls:
# a line on the list that claims one for 2.0 is wrong.
only_in_2_1() {
    case $1 in
        event_self_cbarg | event_base_get_npriorities | \
        event_config_set_max_dispatch_interval | event_enable_debug_logging | libevent_global_shutdown | \
        evbuffer_file_segment_new | evbuffer_add_file_segment | evbuffer_add_buffer_reference | \
        evbuffer_add_iovec | evbuffer_copyout_from | bufferevent_getcb | \
        bufferevent_set_max_single_read | bufferevent_set_max_single_write | \
        evhttp_set_timeout_tv | evhttp_connection_set_timeout_tv | evhttp_set_bevcb | \
        evhttp_connection_base_bufferevent_new | evhttp_foreach_bound_socket)
            return 0 ;;
    esac
    return 1
}

declare -A release=()
n=0
while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    entry=${line%%#*}
    read -r sym rel extra <<<"$entry" || true
    [ -n "${sym:-}" ] || continue
    if [ -n "${extra:-}" ] || ! [[ ${rel:-} =~ ^2\.0\.([0-9]+)$ ]] ||
       [ $((10#${BASH_REMATCH[1]})) -lt 1 ] || [ $((10#${BASH_REMATCH[1]})) -gt 22 ]; then
        echo "check_libevent: $list_name:$n: not '<function> 2.0.N' with N from 1 to 22: $line" >&2
        exit 2
    fi
    release[$sym]=$((10#${BASH_REMATCH[1]}))
done <"$list"

# check_program <program> <name>: its libevent imports against the list.
check_program() {
    local prog=$1 name=$2 lib found sym imports count=0 newest=0 bad=0
    local -A exported=()
    for lib in $(elf_needed "$prog" | grep -E '^libevent[-_.]' || true); do
        found=$(elf_find_lib "$lib" "${lib_dirs[@]}") || continue
        while read -r sym; do
            exported[$sym]=1
        done < <(elf_exports "$found")
    done
    if ! imports=$(elf_imports "$prog"); then
        echo "check_libevent: FAIL $name: $nm cannot read its dynamic symbols"
        elf_refused=1
        return 0
    fi
    for sym in $imports; do
        libevent_name "$sym" || [ -n "${exported[$sym]:-}" ] || continue
        count=$((count + 1))
        if only_in_2_1 "$sym"; then
            echo "check_libevent: FAIL $name imports $sym, which only libevent 2.1 has, whatever $list_name says"
            bad=1
        elif [ -n "${release[$sym]:-}" ]; then
            [ "${release[$sym]}" -le "$newest" ] || newest=${release[$sym]}
        else
            echo "check_libevent: FAIL $name imports $sym, which libevent 2.0.22 lacks or is not on $list_name"
            bad=1
        fi
    done
    if [ "$bad" -ne 0 ]; then
        elf_refused=1
    elif [ "$count" -eq 0 ]; then
        echo "check_libevent: $name: no libevent imports"
    else
        echo "check_libevent: $name: $count libevent imports, all in 2.0.22 (newest: 2.0.$newest)"
    fi
}

elf_for_each_program check_libevent check_program "$@"
