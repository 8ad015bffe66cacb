# A stand-in for netifd and the shell API it gives a protocol handler
# (/lib/functions.sh, netifd-proto.sh, the json helpers), for running the
# handler and its event script off the board. Sourced by busybox ash.
#
# Every call is appended to $NETIFD_DIR/calls, its words joined by '|' so
# that a quoting fault shows. State of interface <if> in $NETIFD_DIR:
#   <if>.data     its options, one name=value a line (netifd passes JSON; a
#                 value here runs to the end of its line)
#   <if>.pid      the daemon of proto_run_command while it runs
#   <if>.log      the daemon's output
#   <if>.blocked  proto_block_restart was called
#   <if>.failed   proto_setup_failed was called during the setup running
#   <if>.stopping netifd_ifdown runs: the daemon's exit is expected
#
# What netifd does around the handler, as this stand-in does it:
#   netifd_ifup <if>     setup; after a proto_setup_failed, teardown and
#                        setup again unless restarts are blocked
#   netifd_ifdown <if>   teardown, then wait for the daemon to be gone
#   netifd_renew <if>    renew
#   the daemon exits by itself: teardown with ERROR=<status>, then setup
#                        again unless restarts are blocked (netifd has no
#                        back-off; this stand-in stops after
#                        $NETIFD_MAX_SETUPS setups, default 3, and records
#                        that, so a test sees a loop as a count)
#   proto_send_update with UP=1 applies the reported addresses to the
#                        device and sets it up, UP=0 flushes them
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

# --- /lib/functions.sh and jshn, as far as a handler uses them

json_init() { :; }

# json_load <name=value lines>
json_load() {
	local line
	while IFS= read -r line; do
		[ -n "$line" ] || continue
		eval "_json_${line%%=*}=\${line#*=}"
	done <<EOF
$1
EOF
}

json_get_var() { eval "$1=\${_json_$2}"; }

json_get_vars() {
	local name
	for name; do json_get_var "$name" "$name"; done
}

json_add_string() { record json_add_string "$@"; }
json_add_int() { record json_add_int "$@"; }
json_add_boolean() { record json_add_boolean "$@"; }

# --- netifd-proto.sh

proto_config_add_string() { record config "$1" string; }
proto_config_add_int() { record config "$1" int; }
proto_config_add_boolean() { record config "$1" boolean; }
proto_config_add_array() { record config "$1" array; }

init_proto() {
	proto=$1
	cmd=$2
	config=$3
	data=$4
	ifname=$5
}

add_protocol() {
	case "$cmd" in
	dump)
		local no_device available lasterror renew_handler
		"proto_$1_init_config"
		record flags "no_device=$no_device" "available=$available" \
			"lasterror=$lasterror" "renew_handler=$renew_handler"
		;;
	setup | teardown | renew)
		record "$cmd" "$config" ${ERROR+"ERROR=$ERROR"}
		json_load "$data"
		"proto_$1_$cmd" "$config" "$ifname"
		;;
	esac
}

proto_notify_error() { record notify_error "$@"; }
proto_block_restart() {
	record block_restart "$@"
	: >"$NETIFD_DIR/$1.blocked"
}
proto_setup_failed() {
	record setup_failed "$@"
	: >"$NETIFD_DIR/$1.failed"
}
proto_add_host_dependency() { record host_dependency "$@"; }

proto_export() {
	record export "$1"
	export -- "$1"
}

proto_run_command() {
	local iface="$1"
	shift
	record run_command "$iface" "$@"
	(
		"$@" >>"$NETIFD_DIR/$iface.log" 2>&1 </dev/null &
		pid=$!
		echo "$pid" >"$NETIFD_DIR/$iface.pid"
		wait "$pid"
		status=$?
		rm -f "$NETIFD_DIR/$iface.pid"
		record exited "$iface" "$status"
		if [ -f "$NETIFD_DIR/$iface.stopping" ]; then
			rm -f "$NETIFD_DIR/$iface.stopping"
			exit 0
		fi
		(
			export ERROR=$status
			netifd_exec teardown "$iface"
		)
		netifd_restart "$iface"
	) </dev/null >>"$NETIFD_DIR/netifd.log" 2>&1 &
}

proto_kill_command() {
	record kill_command "$@"
	local pid
	[ -f "$NETIFD_DIR/$1.pid" ] && read -r pid <"$NETIFD_DIR/$1.pid" && kill "-${2:-TERM}" "$pid"
	return 0
}

proto_init_update() {
	record init_update "$@"
	_update_ifname=$1
	_update_up=$2
	_update_addrs=
}

proto_add_ipv4_address() {
	record add_ipv4_address "$@"
	# <address> <mask> [broadcast] [peer]
	_update_addrs="$_update_addrs $1/$2/$4"
}

proto_add_data() { record add_data; }
proto_close_data() { record close_data; }

proto_send_update() {
	record send_update "$@"
	local a addr mask peer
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
	else
		${NETIFD_IP:-ip} address flush dev "$_update_ifname" || record apply_failed flush "$_update_ifname"
	fi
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

netifd_restart() {
	if [ -f "$NETIFD_DIR/$1.blocked" ]; then
		record restart_blocked "$1"
	elif [ "$(grep -c "^setup|$1\$" "$NETIFD_DIR/calls")" -ge "${NETIFD_MAX_SETUPS:-3}" ]; then
		record restart_limit "$1"
	else
		netifd_setup "$1"
	fi
}

netifd_setup() {
	rm -f "$NETIFD_DIR/$1.failed"
	netifd_exec setup "$1"
	if [ -f "$NETIFD_DIR/$1.failed" ]; then
		rm -f "$NETIFD_DIR/$1.failed"
		netifd_exec teardown "$1"
		netifd_restart "$1"
	fi
}

netifd_ifup() {
	rm -f "$NETIFD_DIR/$1.blocked"
	netifd_setup "$1"
}

netifd_ifdown() {
	[ -f "$NETIFD_DIR/$1.pid" ] && : >"$NETIFD_DIR/$1.stopping"
	netifd_exec teardown "$1"
	local i=0
	while [ -f "$NETIFD_DIR/$1.pid" ] && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	[ ! -f "$NETIFD_DIR/$1.pid" ] || record ifdown_timeout "$1"
}

netifd_renew() { netifd_exec renew "$1"; }
