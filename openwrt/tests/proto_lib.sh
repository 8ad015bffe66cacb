# The protocol handler's tests: the handler and its event script under
# busybox ash against netifd_fake.sh. Source it after lib.sh (or the tunnel
# tests' lib.sh), then proto_init.
#
#   proto_init <handler> <event script> <work dir> <client program>
#       The work directory's path must have no dot in it: the client's
#       settings file goes under it, read through UCI lookups.
#   netifd <ifup|ifdown|renew|exec ...> <interface>   the stand-in's netifd
#   netifd <uplink_down|uplink_up> <uplink>, netifd <crash|stop>,
#   netifd network_restart, netifd start <interface>...  (netifd_fake.sh)
#   status <interface>                                what ifstatus shows
#   error_codes                                       its errors, from a status
#   options <interface> <name=value lines>            the interface section
#   calls                                             what was recorded
#   calls_since <n>                                   from line n+1 on

proto_init() {
    proto_handler=$1
    proto_event=$2
    proto_work=$3
    proto_fake=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/netifd_fake.sh
    proto_busybox=$(command -v busybox) || die "busybox not found (scripts/setup.sh installs it): the board's shell is its ash"
    case "$proto_work" in *.*) die "$proto_work: a dot in the path" ;; esac
    mkdir -p "$proto_work/netifd" "$proto_work/run"
    # The client runs the event script without a shell: this one loads the
    # stand-in first, then the real script.
    cat >"$proto_work/event" <<EOF
#!$proto_busybox ash
NETIFD_DIR='$proto_work/netifd'
. '$proto_fake'
INCLUDE_ONLY=1
. '$proto_event'
quib_event
EOF
    chmod 755 "$proto_work/event"
    # The handler's paths, moved into the work directory.
    cat >"$proto_work/site" <<EOF
QUIB_PROG='$4'
QUIB_EVENT='$proto_work/event'
QUIB_RUN='$proto_work/run'
QUIB_RETRY_DELAY=1
EOF
    export NETIFD_DIR=$proto_work/netifd NETIFD_HANDLER=$proto_handler NETIFD_SITE=$proto_work/site \
        NETIFD_FAKE=$proto_fake NETIFD_SHELL="$proto_busybox ash"
    : >"$NETIFD_DIR/calls"
}

# $proto_path, when set, is the PATH the handler runs with; $proto_ns, when
# set, the network namespace it runs in. What it prints (netifd's system
# log) goes to $NETIFD_DIR/netifd.log.
netifd() {
    local in_ns=()
    [ -z "${proto_ns:-}" ] || in_ns=(ip netns exec "$proto_ns")
    PATH=${proto_path:-$PATH} "${in_ns[@]}" "$proto_busybox" ash -c '. "$NETIFD_FAKE"; cmd=$1; shift; "netifd_$cmd" "$@"' netifd "$@" >>"$NETIFD_DIR/netifd.log" 2>&1
}

# proto_cleanup: every daemon the stand-in still runs is stopped (as
# expected, so no setup follows) and waited for; SIGKILL after 5 s.
proto_cleanup() {
    local file pid i
    [ -d "${NETIFD_DIR:-}" ] || return 0
    for file in "$NETIFD_DIR"/*.pid; do
        [ -f "$file" ] || continue
        : >"${file%.pid}.stopping"
        read -r pid <"$file" && kill -TERM "$pid" 2>/dev/null
    done
    for ((i = 0; i < 50; i++)); do
        compgen -G "$NETIFD_DIR/*.pid" >/dev/null || return 0
        sleep 0.1
    done
    for file in "$NETIFD_DIR"/*.pid; do
        read -r pid <"$file" && kill -KILL "$pid" 2>/dev/null
    done
    sleep 0.2
}

options() { printf '%s\n' "$2" >"$NETIFD_DIR/$1.data"; }

calls() { cat "$NETIFD_DIR/calls"; }
calls_count() { wc -l <"$NETIFD_DIR/calls"; }
calls_since() { tail -n +$(($1 + 1)) "$NETIFD_DIR/calls"; }
# reset_calls: a fresh record, for the next case.
reset_calls() { : >"$NETIFD_DIR/calls"; }

# wait_line comes with tests/support/testlib.sh, which both lib.sh files source.

# wait_call <extended regex> [seconds, default 10]: true once a call matches.
wait_call() { wait_line "$NETIFD_DIR/calls" "$@"; }

# status <interface>: what ifstatus shows of it.
status() { "$proto_busybox" ash -c '. "$NETIFD_FAKE"; netifd_status "$1"' status "$1"; }
# error_codes: from a status on stdin, each error as "subsystem code data...".
error_codes() {
    sed -n '/^	"errors": \[/,/^	\]/p' | awk '
        /"subsystem":/ { if (e != "") print e; split($0, a, "\""); e = a[4] }
        /"code":/ { split($0, a, "\""); e = e " " a[4] }
        /^\t\t\t\t"/ { split($0, a, "\""); e = e " " a[2] }
        END { if (e != "") print e }'
}
