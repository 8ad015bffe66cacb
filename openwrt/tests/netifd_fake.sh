# A stand-in for netifd and the shell API it gives a protocol handler
# (/lib/functions.sh, netifd-proto.sh, the json helpers, the ubus and
# jsonfilter commands as a handler uses them), for running the handler and
# its event script off the board. Sourced by busybox ash.
#
# Every call is appended to $NETIFD_DIR/calls, its words joined by '|' so
# that a quoting fault shows. State of interface <if> in $NETIFD_DIR:
#   <if>.data     its options, one name=value a line (netifd passes JSON; a
#                 value here runs to the end of its line)
#   <if>.state    setup, up, teardown or down
#   <if>.pid      the daemon of proto_run_command while this netifd knows it
#   <if>.log      the daemon's output, as it wrote it
#   <if>.errors   the interface's errors, one subsystem|code|data... a line
#   <if>.blocked  proto_block_restart was called: no setup until ifup
#   <if>.failed   proto_setup_failed was called during the setup running
#   <if>.stopping netifd stops the daemon: its exit is expected
#   <if>.dependency  the host dependencies of the last setup, one
#                 host|uplink a line
#   <if>.ended    the status the daemon of the last setup ended with
#   <if>.pdata    the data of the last link report while up
#   <if>.since    when it came up
#   syslog        the system log as netifd writes it
#
# What netifd does around the handler, as this stand-in does it (netifd of
# 2026-02; with NETIFD_AGE=old one of 2014: no zone of its own, lasterror
# ignored, no errors flushed when the interface comes up):
#   netifd_ifup <if>     clears the errors (not with lasterror), setup;
#                        after a proto_setup_failed, teardown and setup again
#   netifd_ifdown <if>   teardown, then wait for the daemon to be gone
#   netifd_renew <if>    renew
#   netifd_uplink_down <uplink>  the route of each host dependency through
#                        it (the handler's uplink argument) goes: the interface is unavailable; one with a
#                        daemon is torn down (netifd then adds its own
#                        NO_DEVICE); one whose daemon ended by itself is
#                        torn down again, with the same ERROR
#   netifd_uplink_up <uplink>    available again: setup where autostart
#   netifd_crash         netifd killed with SIGKILL: its daemons run on,
#                        orphaned; the next netifd knows nothing of them
#   netifd_stop          netifd ended with SIGTERM: every daemon killed
#   netifd_network_restart  every interface torn down and the started ones
#                        set up again at once; a second later netifd
#                        re-executes itself (same pid): the daemons of that
#                        second run on, unknown, and setup runs again
#   the daemon exits by itself: teardown with ERROR=<its WEXITSTATUS> (0 for
#                        a death by a signal), then setup again unless
#                        restarts are blocked (netifd has no back-off; this
#                        stand-in stops after $NETIFD_MAX_SETUPS setups,
#                        default 3, and records that, so a test sees a loop
#                        as a count)
#   proto_kill_command   a signal is a number; a name becomes 0 (jshn's int)
#                        and netifd calls kill(pid, 0): nothing is sent
#   proto_send_update with UP=1 applies the reported addresses to the
#                        device and sets it up (errors flushed, the
#                        interface is up), UP=0 flushes them (pending
#                        again); during a teardown it is refused
#   an int option that is not a number is dropped before the handler runs
#   each line of the daemon's output goes to syslog as
#                        "daemon.notice netifd: <if> (<pid>): <line>"
#   netifd_status <if>   `ifstatus <if>`, with the fields netifd gives
#
# $NETIFD_HANDLER is the handler script; $NETIFD_SITE, when set, a file
# sourced after it (a test's own paths for the program and the scripts);
# $NETIFD_SHELL the shell the handler runs in (default "busybox ash");
# $NETIFD_IP the ip command that applies updates (default ip: busybox's
# own applet when the shell is a busybox that prefers them).

record() {
	local IFS='|'
	echo "$*" >>"$NETIFD_DIR/calls"
}

_netifd_new() { [ "${NETIFD_AGE:-new}" != old ]; }
_netifd_state() { cat "$NETIFD_DIR/$1.state" 2>/dev/null || echo down; }
_netifd_set_state() { echo "$2" >"$NETIFD_DIR/$1.state"; }
# _netifd_flag <name>: the handler's flag, from its init_config.
_netifd_flag() {
	grep -q "^$1=1\$" "$NETIFD_DIR/flags" 2>/dev/null
}

# --- /lib/functions.sh and jshn, as far as a handler uses them

json_init() { :; }

# json_load <name=value lines>: an option netifd's type check drops (an int
# that is not a number) is not there.
json_load() {
	local line name value
	while IFS= read -r line; do
		[ -n "$line" ] || continue
		name=${line%%=*}
		value=${line#*=}
		case " ${_netifd_ints:-} " in
		*" $name "*)
			case "${value#-}" in '' | *[!0-9]*) continue ;; esac
			;;
		esac
		eval "_json_$name=\$value"
	done <<EOF
$1
EOF
}

json_get_var() { eval "$1=\${_json_$2}"; }

json_get_vars() {
	local name
	for name; do json_get_var "$name" "$name"; done
}

json_add_string() {
	record json_add_string "$@"
	[ -z "${_update_in_data:-}" ] || _update_data="$_update_data$1=$2
"
}
json_add_int() { record json_add_int "$@"; }
json_add_boolean() { record json_add_boolean "$@"; }

# --- netifd-proto.sh

# While netifd reads the declarations for a run, nothing is recorded.
proto_config_add() { [ -n "${_netifd_quiet:-}" ] || record config "$1" "$2"; }
proto_config_add_string() { proto_config_add "$1" string; }
proto_config_add_int() {
	proto_config_add "$1" int
	_netifd_ints="${_netifd_ints:-} $1"
}
proto_config_add_boolean() { proto_config_add "$1" boolean; }
proto_config_add_array() { proto_config_add "$1" array; }

init_proto() {
	proto=$1
	cmd=$2
	config=$3
	data=$4
	ifname=$5
}

add_protocol() {
	local no_device available lasterror renew_handler
	case "$cmd" in
	dump)
		"proto_$1_init_config"
		record flags "no_device=$no_device" "available=$available" \
			"lasterror=$lasterror" "renew_handler=$renew_handler"
		;;
	setup | teardown | renew)
		# netifd knows the declarations from the dump it ran at its start.
		_netifd_quiet=1
		"proto_$1_init_config"
		_netifd_quiet=
		printf 'lasterror=%s\n' "$lasterror" >"$NETIFD_DIR/flags"
		record "$cmd" "$config" ${ERROR+"ERROR=$ERROR"}
		json_load "$data"
		"proto_$1_$cmd" "$config" "$ifname"
		;;
	esac
}

# _netifd_add_error <if> <subsystem> <code> [data...]
_netifd_add_error() {
	local iface=$1
	shift
	if _netifd_new && _netifd_flag lasterror; then
		: >"$NETIFD_DIR/$iface.errors"
	fi
	local IFS='|'
	echo "$*" >>"$NETIFD_DIR/$iface.errors"
}

# _netifd_clear_errors <if>: what ifup does; a handler with lasterror keeps
# its error (netifd since 2015).
_netifd_clear_errors() {
	_netifd_new && _netifd_flag lasterror && return 0
	rm -f "$NETIFD_DIR/$1.errors"
}

proto_notify_error() {
	record notify_error "$@"
	local iface=$1
	shift
	_netifd_add_error "$iface" quib "$@"
}
proto_block_restart() {
	record block_restart "$@"
	: >"$NETIFD_DIR/$1.blocked"
}
proto_setup_failed() {
	record setup_failed "$@"
	: >"$NETIFD_DIR/$1.failed"
}
proto_add_host_dependency() {
	record host_dependency "$@"
	echo "$2|${3:-}" >>"$NETIFD_DIR/$1.dependency"
}

proto_export() {
	record export "$1"
	export -- "$1"
}

# The generation of this netifd: a re-executed one knows nothing of the
# daemons of the one before.
_netifd_generation() { cat "$NETIFD_DIR/generation" 2>/dev/null || echo 0; }

proto_run_command() {
	local iface="$1"
	shift
	record run_command "$iface" "$@"
	(
		generation=$(_netifd_generation)
		fifo=$NETIFD_DIR/$iface.out.$generation.$$
		rm -f "$fifo"
		mkfifo "$fifo"
		"$@" >"$fifo" 2>&1 </dev/null &
		pid=$!
		echo "$pid" >"$NETIFD_DIR/$iface.pid"
		# This subshell's own pid ($$ is its parent's): the task netifd is.
		read -r task _ </proc/self/stat
		echo "$task" >"$NETIFD_DIR/$iface.task"
		while IFS= read -r line; do
			printf '%s\n' "$line" >>"$NETIFD_DIR/$iface.log"
			printf 'daemon.notice netifd: %s (%s): %s\n' "$iface" "$pid" "$line" >>"$NETIFD_DIR/syslog"
		done <"$fifo"
		rm -f "$fifo"
		wait "$pid"
		status=$?
		# WEXITSTATUS: a death by a signal (128 + its number here) is 0.
		[ "$status" -le 128 ] || status=0
		if [ "$generation" != "$(_netifd_generation)" ]; then
			record exited_unknown "$iface" "$status"
			exit 0
		fi
		rm -f "$NETIFD_DIR/$iface.pid" "$NETIFD_DIR/$iface.task"
		record exited "$iface" "$status"
		if [ -f "$NETIFD_DIR/$iface.stopping" ]; then
			rm -f "$NETIFD_DIR/$iface.stopping"
			exit 0
		fi
		echo "$status" >"$NETIFD_DIR/$iface.ended"
		(
			export ERROR=$status
			_netifd_teardown "$iface"
		)
		netifd_restart "$iface"
	) </dev/null >>"$NETIFD_DIR/netifd.log" 2>&1 &
}

proto_kill_command() {
	record kill_command "$@"
	local pid signal=${2:-15}
	case "$signal" in *[!0-9]*) signal=0 ;; esac
	[ -f "$NETIFD_DIR/$1.pid" ] && read -r pid <"$NETIFD_DIR/$1.pid" && kill -s "$signal" "$pid" 2>/dev/null
	return 0
}

proto_init_update() {
	record init_update "$@"
	_update_ifname=$1
	_update_up=$2
	_update_addrs=
	_update_data=
}

proto_add_ipv4_address() {
	record add_ipv4_address "$@"
	# <address> <mask> [broadcast] [peer]
	_update_addrs="$_update_addrs $1/$2/$4"
}

proto_add_data() {
	record add_data
	_update_in_data=1
}
proto_close_data() {
	record close_data
	_update_in_data=
}

proto_send_update() {
	record send_update "$@"
	local iface=$1 a addr mask peer
	if [ "$(_netifd_state "$iface")" = teardown ]; then
		record refused send_update "$iface"
		echo "Command failed: Permission denied" >&2
		return 250
	fi
	if [ "$_update_up" = 1 ]; then
		${NETIFD_IP:-ip} link set dev "$_update_ifname" up || record apply_failed link "$_update_ifname"
		for a in $_update_addrs; do
			addr=${a%%/*}
			peer=${a##*/}
			mask=${a#*/}
			mask=${mask%/*}
			if [ -n "$peer" ]; then
				${NETIFD_IP:-ip} address add dev "$_update_ifname" local "$addr" peer "$peer/$mask"
			else
				${NETIFD_IP:-ip} address add dev "$_update_ifname" "$addr/$mask"
			fi || record apply_failed address "$_update_ifname" "$a"
		done
		if [ "$(_netifd_state "$iface")" = setup ]; then
			_netifd_set_state "$iface" up
			date +%s >"$NETIFD_DIR/$iface.since"
			echo "$_update_ifname" >"$NETIFD_DIR/$iface.l3"
			printf '%s\n' $_update_addrs >"$NETIFD_DIR/$iface.addrs"
			_netifd_new && rm -f "$NETIFD_DIR/$iface.errors"
		fi
		printf '%s' "$_update_data" >"$NETIFD_DIR/$iface.pdata"
	else
		${NETIFD_IP:-ip} address flush dev "$_update_ifname" || record apply_failed flush "$_update_ifname"
		# The connection is lost: pending again, the device set down.
		if [ "$(_netifd_state "$iface")" = up ]; then
			_netifd_set_state "$iface" setup
			${NETIFD_IP:-ip} link set dev "$_update_ifname" down || record apply_failed link "$_update_ifname"
			rm -f "$NETIFD_DIR/$iface.since" "$NETIFD_DIR/$iface.l3" "$NETIFD_DIR/$iface.addrs" \
				"$NETIFD_DIR/$iface.pdata"
		fi
	fi
}

# --- ubus and jsonfilter, as far as a handler uses them

ubus() {
	case "$1 $2 $3" in
	"call network.interface."*" status")
		netifd_status "${2#network.interface.}"
		;;
	*)
		echo "Command failed: Not found" >&2
		return 4
		;;
	esac
}

# jsonfilter -e @.data.<key>, on what netifd_status prints: the first value.
jsonfilter() {
	case "$*" in
	"-e @.data."*)
		sed -n "/^	\"data\": {/,/^	}/ s/^		\"${2#@.data.}\": \"\(.*\)\",\{0,1\}\$/\1/p" | head -n 1
		;;
	*)
		echo "jsonfilter: the stand-in knows only -e @.data.<key>" >&2
		return 1
		;;
	esac
}

# --- netifd itself

# netifd_exec <command> <interface>: the handler run as netifd runs it, in
# a shell of its own.
netifd_exec() {
	local data=
	[ -f "$NETIFD_DIR/$2.data" ] && data=$(cat "$NETIFD_DIR/$2.data")
	${NETIFD_SHELL:-busybox ash} -c '
		. "$0"
		INCLUDE_ONLY=1
		. "$NETIFD_HANDLER"
		[ -z "$NETIFD_SITE" ] || . "$NETIFD_SITE"
		init_proto quib "$1" "$2" "$3"
		add_protocol quib' "$NETIFD_FAKE" "$1" "$2" "$data"
}

# _netifd_teardown <if>: while it runs, link reports are refused.
_netifd_teardown() {
	_netifd_set_state "$1" teardown
	netifd_exec teardown "$1"
	_netifd_set_state "$1" down
	rm -f "$NETIFD_DIR/$1.since" "$NETIFD_DIR/$1.l3" "$NETIFD_DIR/$1.addrs" "$NETIFD_DIR/$1.pdata"
}

netifd_restart() {
	if [ -f "$NETIFD_DIR/$1.blocked" ]; then
		record restart_blocked "$1"
	elif [ -f "$NETIFD_DIR/$1.unavailable" ]; then
		record restart_unavailable "$1"
	elif [ "$(grep -c "^setup|$1\$" "$NETIFD_DIR/calls")" -ge "${NETIFD_MAX_SETUPS:-3}" ]; then
		record restart_limit "$1"
	else
		_netifd_clear_errors "$1"
		netifd_setup "$1"
	fi
}

netifd_setup() {
	rm -f "$NETIFD_DIR/$1.failed" "$NETIFD_DIR/$1.dependency" "$NETIFD_DIR/$1.ended"
	_netifd_set_state "$1" setup
	netifd_exec setup "$1"
	if [ -f "$NETIFD_DIR/$1.failed" ]; then
		rm -f "$NETIFD_DIR/$1.failed"
		_netifd_teardown "$1"
		netifd_restart "$1"
	fi
}

netifd_ifup() {
	rm -f "$NETIFD_DIR/$1.blocked"
	: >"$NETIFD_DIR/$1.autostart"
	case "$(_netifd_state "$1")" in setup | up | teardown) return 0 ;; esac
	_netifd_clear_errors "$1"
	if [ -f "$NETIFD_DIR/$1.unavailable" ]; then
		_netifd_add_error "$1" interface NO_DEVICE
		return 1
	fi
	netifd_setup "$1"
}

# _netifd_stop <if>: teardown of a set-up interface, as netifd asks for
# it, then wait for its daemon to be gone.
_netifd_stop() {
	case "$(_netifd_state "$1")" in setup | up) ;; *) return 0 ;; esac
	[ -f "$NETIFD_DIR/$1.pid" ] && : >"$NETIFD_DIR/$1.stopping"
	_netifd_set_state "$1" teardown
	netifd_exec teardown "$1"
	local i=0
	while [ -f "$NETIFD_DIR/$1.pid" ] && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	[ ! -f "$NETIFD_DIR/$1.pid" ] || record ifdown_timeout "$1"
	_netifd_set_state "$1" down
	rm -f "$NETIFD_DIR/$1.since" "$NETIFD_DIR/$1.l3" "$NETIFD_DIR/$1.addrs" "$NETIFD_DIR/$1.pdata"
}

netifd_ifdown() {
	rm -f "$NETIFD_DIR/$1.autostart"
	_netifd_stop "$1"
}

netifd_renew() { netifd_exec renew "$1"; }

# _netifd_interfaces: every interface with options.
_netifd_interfaces() {
	local file
	for file in "$NETIFD_DIR"/*.data; do
		[ -f "$file" ] || continue
		file=${file##*/}
		echo "${file%.data}"
	done
}

netifd_uplink_down() {
	local iface dep
	for iface in $(_netifd_interfaces); do
		[ -f "$NETIFD_DIR/$iface.dependency" ] || continue
		while read -r dep; do
			[ "${dep#*|}" != "$1" ] || break
		done <"$NETIFD_DIR/$iface.dependency"
		[ "${dep#*|}" = "$1" ] || continue
		record uplink_down "$iface"
		: >"$NETIFD_DIR/$iface.unavailable"
		case "$(_netifd_state "$iface")" in
		setup | up)
			_netifd_stop "$iface"
			_netifd_add_error "$iface" interface NO_DEVICE
			;;
		*)
			# The failed setup's dependency is kept until the next setup.
			if [ -f "$NETIFD_DIR/$iface.ended" ]; then
				(
					export ERROR="$(cat "$NETIFD_DIR/$iface.ended")"
					_netifd_teardown "$iface"
				)
			fi
			;;
		esac
	done
}

netifd_uplink_up() {
	local iface
	for iface in $(_netifd_interfaces); do
		[ -f "$NETIFD_DIR/$iface.unavailable" ] || continue
		rm -f "$NETIFD_DIR/$iface.unavailable"
		record uplink_up "$iface"
		[ -f "$NETIFD_DIR/$iface.autostart" ] && [ ! -f "$NETIFD_DIR/$iface.blocked" ] && netifd_ifup "$iface"
	done
	return 0
}

# _netifd_forget: a new netifd starts with no interface state but the
# options; its daemons' supervisors are told they belong to the old one.
_netifd_forget() {
	echo $(($(_netifd_generation) + 1)) >"$NETIFD_DIR/generation"
	local iface
	for iface in $(_netifd_interfaces); do
		rm -f "$NETIFD_DIR/$iface".pid "$NETIFD_DIR/$iface".task "$NETIFD_DIR/$iface".state \
			"$NETIFD_DIR/$iface".errors "$NETIFD_DIR/$iface".blocked "$NETIFD_DIR/$iface".stopping \
			"$NETIFD_DIR/$iface".dependency "$NETIFD_DIR/$iface".ended "$NETIFD_DIR/$iface".since \
			"$NETIFD_DIR/$iface".l3 "$NETIFD_DIR/$iface".addrs "$NETIFD_DIR/$iface".pdata \
			"$NETIFD_DIR/$iface".unavailable
	done
}

netifd_crash() {
	local iface pid
	record crash
	for iface in $(_netifd_interfaces); do
		[ -f "$NETIFD_DIR/$iface.task" ] && read -r pid <"$NETIFD_DIR/$iface.task" && kill -KILL "$pid" 2>/dev/null
	done
	_netifd_forget
}

netifd_stop() {
	local iface pid
	record stop
	for iface in $(_netifd_interfaces); do
		[ -f "$NETIFD_DIR/$iface.pid" ] || continue
		: >"$NETIFD_DIR/$iface.stopping"
		read -r pid <"$NETIFD_DIR/$iface.pid" && kill -KILL "$pid" 2>/dev/null
	done
	sleep 0.2
	_netifd_forget
}

# netifd_start <if>...: a new netifd sets up these (autostart) interfaces.
netifd_start() {
	local iface
	for iface; do
		: >"$NETIFD_DIR/$iface.autostart"
		netifd_ifup "$iface"
	done
}

netifd_network_restart() {
	local iface started=
	record network_restart
	for iface in $(_netifd_interfaces); do
		[ -f "$NETIFD_DIR/$iface.autostart" ] || continue
		started="$started $iface"
		_netifd_stop "$iface"
	done
	for iface in $started; do netifd_ifup "$iface"; done
	sleep 1
	record reexec
	_netifd_forget
	netifd_start $started
}

# netifd_status <if>: ifstatus, with the fields a no_device handler's
# interface has in netifd's status.
netifd_status() {
	local iface=$1 state up=false pending=false available=true autostart=false l3= since=
	state=$(_netifd_state "$iface")
	case "$state" in
	up) up=true ;;
	setup) pending=true ;;
	esac
	[ ! -f "$NETIFD_DIR/$iface.unavailable" ] || available=false
	[ ! -f "$NETIFD_DIR/$iface.autostart" ] || [ -f "$NETIFD_DIR/$iface.blocked" ] || autostart=true
	echo "{"
	printf '\t"up": %s,\n\t"pending": %s,\n\t"available": %s,\n\t"autostart": %s,\n\t"dynamic": false,\n' \
		"$up" "$pending" "$available" "$autostart"
	if [ "$state" = up ]; then
		read -r since <"$NETIFD_DIR/$iface.since"
		read -r l3 <"$NETIFD_DIR/$iface.l3"
		printf '\t"uptime": %s,\n\t"l3_device": "%s",\n' "$(($(date +%s) - since))" "$l3"
	fi
	printf '\t"proto": "quib",\n\t"metric": 0,\n\t"dns_metric": 0,\n\t"delegation": true,\n'
	printf '\t"ipv4-address": [\n'
	if [ "$state" = up ]; then
		local a sep=
		while read -r a; do
			[ -n "$a" ] || continue
			printf '%s\t\t{\n\t\t\t"address": "%s",\n\t\t\t"mask": %s,\n\t\t\t"ptpaddress": "%s"\n\t\t}' \
				"$sep" "${a%%/*}" "$(a=${a#*/}; echo "${a%/*}")" "${a##*/}"
			sep=',
'
		done <"$NETIFD_DIR/$iface.addrs"
		echo
	fi
	printf '\t],\n\t"ipv6-address": [\n\t],\n\t"ipv6-prefix": [\n\t],\n\t"ipv6-prefix-assignment": [\n\t],\n'
	printf '\t"route": [\n\t],\n\t"dns-server": [\n\t],\n\t"dns-search": [\n\t],\n\t"neighbors": [\n\t],\n'
	printf '\t"inactive": {\n\t\t"ipv4-address": [\n\t\t],\n\t\t"ipv6-address": [\n\t\t],\n\t\t"route": [\n\t\t],\n\t\t"dns-server": [\n\t\t],\n\t\t"dns-search": [\n\t\t],\n\t\t"neighbors": [\n\t\t]\n\t},\n'
	# netifd's own zone (since 2022-07), then the handler's data.
	local lines= zone
	if _netifd_new; then
		zone=$(sed -n 's/^zone=//p' "$NETIFD_DIR/$iface.data" 2>/dev/null)
		[ -z "$zone" ] || lines="zone=$zone
"
	fi
	[ ! -f "$NETIFD_DIR/$iface.pdata" ] || lines="$lines$(cat "$NETIFD_DIR/$iface.pdata")"
	printf '\t"data": {\n'
	printf '%s\n' "$lines" | awk -F= 'NF { if (n++) printf ",\n"; v = substr($0, length($1) + 2); printf "\t\t\"%s\": \"%s\"", $1, v } END { if (n) printf "\n" }'
	if [ -s "$NETIFD_DIR/$iface.errors" ]; then
		printf '\t},\n\t"errors": [\n'
		awk -F'|' '{
			if (NR > 1) printf ",\n"
			printf "\t\t{\n\t\t\t\"subsystem\": \"%s\",\n\t\t\t\"code\": \"%s\"", $1, $2
			if (NF > 2) {
				printf ",\n\t\t\t\"data\": [\n"
				for (i = 3; i <= NF; i++) printf "\t\t\t\t\"%s\"%s\n", $i, i < NF ? "," : ""
				printf "\t\t\t]"
			}
			printf "\n\t\t}"
		} END { printf "\n" }' "$NETIFD_DIR/$iface.errors"
		printf '\t]\n}\n'
	else
		printf '\t}\n}\n'
	fi
}
