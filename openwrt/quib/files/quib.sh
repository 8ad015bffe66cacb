#!/bin/sh
# netifd protocol handler "quib": an interface of /etc/config/network with
# option proto 'quib' is a tunnel run by quib_client. Setup writes the
# client's settings from the interface's options and starts it; the client
# owns its TUN device quib-<interface> and reports each change of state
# through quib-event.sh, which tells netifd. Teardown stops it and turns its
# exit into an error code.

[ -n "$INCLUDE_ONLY" ] || {
	. /lib/functions.sh
	. /lib/netifd/netifd-proto.sh
	init_proto "$@"
}

QUIB_PROG=/usr/sbin/quib_client
QUIB_EVENT=/lib/netifd/quib-event.sh
# The client's settings, one file per interface, and what the event script
# leaves for teardown. The client splits UCI lookups at dots: no directory
# of this path may have one in its name.
QUIB_RUN=/var/run/quib
# Seconds between tries while the server's name does not resolve.
QUIB_RETRY_DELAY=5
# Seconds a client left from an earlier netifd has to stop on SIGTERM.
QUIB_STOP_WAIT=5

proto_quib_init_config() {
	no_device=1
	available=1
	# Only the last error counts, and renew is ours (SIGHUP). Older netifd
	# ignores both.
	lasterror=1
	renew_handler=1

	# The numbers are declared as strings: netifd drops an int option that
	# is not a number before setup sees it, and a typo would come up on the
	# default without a word. Setup checks them.
	proto_config_add_string server
	proto_config_add_string port
	proto_config_add_string reconnect_spread
	proto_config_add_string username
	proto_config_add_string password
	proto_config_add_string ipaddr
	proto_config_add_string network
	proto_config_add_string description
	proto_config_add_string mtu
	proto_config_add_string keepalive_idle
	proto_config_add_string keepalive_interval
	proto_config_add_string keepalive_count
	proto_config_add_string log_level
	proto_config_add_boolean syslog
	proto_config_add_string tunlink
	proto_config_add_string zone
	proto_config_add_boolean admin_enable
	proto_config_add_string admin_host
	proto_config_add_string admin_port
	proto_config_add_string admin_log_level
	proto_config_add_string admin_log_limit
}

# quib_quote <value>: the value as one single-quoted UCI word.
quib_quote() {
	printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# quib_option <name> <value>: one option line of the client's settings.
quib_option() {
	printf '\toption %s %s\n' "$1" "$(quib_quote "$2")"
}

# quib_is_ipv4 <text>: four dotted numbers 0 to 255 of one to three digits.
quib_is_ipv4() {
	case "$1" in
	*[!0-9.]* | .* | *. | *..*) return 1 ;;
	esac
	local IFS=. part
	set -- $1
	[ $# -eq 4 ] || return 1
	for part; do
		case "$part" in ????*) return 1 ;; esac
		[ "$part" -le 255 ] || return 1
	done
}

# quib_name_ok <interface>: a name the handler's files and the device can
# take: quib-<interface> is at most 15 characters, and no dot or slash.
quib_name_ok() {
	case "$1" in
	'' | *[!A-Za-z0-9_]* | ???????????*) return 1 ;;
	esac
}

# quib_stale_client <settings file>: the pid of a client of this interface
# that an earlier netifd started (one killed outright, or the image before
# `network restart` re-executed itself), which this one does not know. Its
# pid file is root's, in a directory of root's alone; the process must still
# be root's and started with "-u <settings file>" last, or the pid is
# another's by now.
quib_stale_client() {
	local pid uid
	[ -f "$1.pid" ] && read -r pid <"$1.pid" || return 1
	case "$pid" in '' | *[!0-9]*) return 1 ;; esac
	uid=$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
	[ "$uid" = 0 ] || return 1
	[ "$(tr '\000' '\n' <"/proc/$pid/cmdline" 2>/dev/null | tail -n 2)" = "-u
$1" ] || return 1
	echo "$pid"
}

# quib_stop_stale <interface> <settings file>: such a client is stopped
# (SIGTERM, SIGKILL after QUIB_STOP_WAIT s), so that its device is free.
quib_stop_stale() {
	local pid i=0
	pid=$(quib_stale_client "$2") || return 0
	echo "quib: $1: stopping quib_client $pid, left from an earlier netifd"
	kill -TERM "$pid" 2>/dev/null
	while kill -0 "$pid" 2>/dev/null && [ $i -lt $((QUIB_STOP_WAIT * 10)) ]; do
		# A busybox without fractional sleep waits whole seconds.
		if sleep 0.1 2>/dev/null; then i=$((i + 1)); else sleep 1; i=$((i + 10)); fi
	done
	kill -0 "$pid" 2>/dev/null || return 0
	kill -KILL "$pid" 2>/dev/null
	sleep 1
}

quib_is_true() {
	case "$1" in 1 | on | true | yes | enabled) return 0 ;; esac
	return 1
}

# quib_resolve <host>: its IPv4 addresses, one a line, from resolveip where
# the image has it, else from busybox's nslookup.
quib_resolve() {
	if quib_is_ipv4 "$1"; then
		echo "$1"
		return 0
	fi
	local addr
	if command -v resolveip >/dev/null 2>&1; then
		addr=$(resolveip -4 -t 5 "$1" 2>/dev/null)
	else
		# Both busybox layouts: "Address 1: A.B.C.D name" and "Address: A.B.C.D",
		# after the "Name:" line (before it is the nameserver's own address).
		addr=$(nslookup "$1" 2>/dev/null | sed -n '/^Name:/,$ s/^Address[ 0-9]*:[[:space:]]*\([0-9.]*\).*/\1/p')
	fi
	for addr in $addr; do
		quib_is_ipv4 "$addr" && echo "$addr"
	done
}

# quib_resolve_all <interface> <servers>: sets quib_addrs to the addresses
# of the servers (apart by blanks or commas, as the client reads them), in
# their order, each once, at most 8, which is what the client holds. A name
# that does not resolve is left out with a line in the log; false only when
# none does.
quib_resolve_all() {
	local entry addr found count=0
	quib_addrs=
	set -f
	for entry in $(printf '%s\n' "$2" | tr ',\t' '  '); do
		found=
		for addr in $(quib_resolve "$entry"); do
			found=1
			case " $quib_addrs " in *" $addr "*) continue ;; esac
			[ $count -lt 8 ] || break
			quib_addrs="${quib_addrs:+$quib_addrs }$addr"
			count=$((count + 1))
		done
		[ -n "$found" ] || echo "quib: $1: can't resolve $entry"
	done
	set +f
	[ -n "$quib_addrs" ]
}

# quib_refuse <interface> <code> [data...]: a setting a retry cannot mend.
quib_refuse() {
	local iface="$1"
	shift
	echo "quib: $iface: $*"
	proto_notify_error "$iface" "$@"
	proto_block_restart "$iface"
}

proto_quib_setup() {
	local iface="$1"
	local server port reconnect_spread username password ipaddr network description mtu
	local keepalive_idle keepalive_interval keepalive_count log_level syslog
	local tunlink zone admin_enable admin_host admin_port admin_log_level admin_log_limit
	json_get_vars server port reconnect_spread username password ipaddr network description mtu \
		keepalive_idle keepalive_interval keepalive_count log_level syslog \
		tunlink zone admin_enable admin_host admin_port admin_log_level admin_log_limit

	# The device is quib-<interface>, at most 15 characters; the files
	# below are named after the interface: checked before any is touched.
	quib_name_ok "$iface" || {
		quib_refuse "$iface" NO_IFNAME "interface name must be 1 to 10 of A-Z a-z 0-9 _"
		return 1
	}
	rm -f "$QUIB_RUN/$iface.fatal" "$QUIB_RUN/$iface.ended"

	local name value nl='
'
	for name in server username password network; do
		eval "value=\$$name"
		[ -n "$value" ] || { quib_refuse "$iface" MISSING_OPTION "$name"; return 1; }
	done
	[ -n "$ipaddr" ] || { quib_refuse "$iface" MISSING_ADDRESS; return 1; }
	quib_is_ipv4 "$ipaddr" || { quib_refuse "$iface" INVALID_ADDRESS "$ipaddr"; return 1; }
	# Digits only; the client checks the range.
	for name in port reconnect_spread mtu keepalive_idle keepalive_interval keepalive_count admin_port admin_log_limit; do
		eval "value=\$$name"
		case "$value" in *[!0-9]*) quib_refuse "$iface" INVALID_OPTIONS "$name '$value' is not a number"; return 1 ;; esac
	done
	# A line break would end the UCI word; nothing else needs refusing here,
	# the client checks the values itself.
	for name in server username password network description log_level admin_host admin_log_level; do
		eval "value=\$$name"
		case "$value" in *"$nl"*) quib_refuse "$iface" INVALID_OPTIONS "$name"; return 1 ;; esac
	done

	# Resolved here, so that netifd keeps a route to every address the
	# client may use; the client is given the addresses.
	local quib_addrs addr
	quib_resolve_all "$iface" "$server" || {
		proto_notify_error "$iface" PEER_RESOLVE_FAIL "$server"
		# netifd runs setup again at once; the name may resolve once the
		# uplink is up, so wait a little between tries.
		sleep "$QUIB_RETRY_DELAY"
		proto_setup_failed "$iface"
		return 1
	}
	for addr in $quib_addrs; do
		proto_add_host_dependency "$iface" "$addr" "$tunlink"
	done

	mkdir -p "$QUIB_RUN"
	chmod 700 "$QUIB_RUN"
	local conf="$QUIB_RUN/$iface"
	quib_stop_stale "$iface" "$conf"
	rm -f "$conf"
	(
		# Made 0600 before the password is in it.
		umask 077
		{
			echo "config server 'server'"
			quib_option host "$quib_addrs"
			quib_option port "${port:-5000}"
			quib_option user "$username"
			quib_option password "$password"
			quib_option reconnect_spread "${reconnect_spread:-20}"
			echo
			echo "config device 'device'"
			quib_option ifname "quib-$iface"
			quib_option configure 0
			quib_option event_script "$QUIB_EVENT"
			quib_option stop_with_parent 1
			quib_option description "${description:-$iface}"
			quib_option network "$network"
			quib_option ip "$ipaddr"
			quib_option mtu "${mtu:-1400}"
			echo
			echo "config keepalive 'keepalive'"
			quib_option idle "${keepalive_idle:-10}"
			quib_option interval "${keepalive_interval:-10}"
			quib_option count "${keepalive_count:-10}"
			echo
			echo "config log 'log'"
			quib_option level "${log_level:-INFO}"
			quib_option syslog "${syslog:-0}"
			echo
			echo "config webadmin 'webadmin'"
			if quib_is_true "$admin_enable"; then
				quib_option enable 1
				quib_option host "${admin_host:-127.0.0.1}"
				quib_option port "${admin_port:-8000}"
				quib_option log_level "${admin_log_level:-INSANE}"
				quib_option log_buf_limit "${admin_log_limit:-1048576}"
			else
				quib_option enable 0
			fi
		} >"$conf"
	) || { quib_refuse "$iface" INVALID_OPTIONS "can't write $conf"; return 1; }

	# For the event script, which the client runs with its own environment.
	proto_export "QUIB_INTERFACE=$iface"
	proto_export "QUIB_ZONE=$zone"
	proto_export "QUIB_RUN=$QUIB_RUN"
	# The client's pid in <settings file>.pid, for a later netifd that does
	# not know it: the shell writes its own and becomes the client.
	proto_run_command "$iface" /bin/sh -c 'echo $$ >"$1.pid" && exec "$2" -u "$1"' quib_client "$conf" "$QUIB_PROG"
}

proto_quib_renew() {
	# SIGHUP, by its number: netifd takes the signal as an int, and a name
	# would be 0, which sends nothing.
	proto_kill_command "$1" 1
}

proto_quib_teardown() {
	local iface="$1" reason= error=
	proto_kill_command "$iface"
	quib_name_ok "$iface" || return 0
	local fatal="$QUIB_RUN/$iface.fatal" ended="$QUIB_RUN/$iface.ended"
	rm -f "$QUIB_RUN/$iface" "$QUIB_RUN/$iface.pid"
	# netifd keeps a failed setup's host dependency until the next setup and
	# tears down again, with the same ERROR, when that route goes: the first
	# teardown has told netifd why, and the note is gone.
	[ ! -e "$ended" ] || return 0
	[ ! -d "$QUIB_RUN" ] || : >"$ended"
	if [ -f "$fatal" ]; then
		{ read -r reason; read -r error; } <"$fatal"
	fi
	rm -f "$fatal"

	# ERROR is set only when the client ended by itself, as its
	# WEXITSTATUS: 0 for a death by a signal, or a stop signal from
	# another than netifd (the client exits 0 only on one).
	[ -n "${ERROR+set}" ] || return 0
	case "$ERROR" in
	0)
		echo "quib: $iface: quib_client was stopped by a signal"
		proto_notify_error "$iface" CLIENT_FAILED "stopped by a signal"
		;;
	1)
		# Settings or the TUN device: the same again would fail the same way.
		local code
		case "$reason" in
		settings) code=INVALID_OPTIONS ;;
		no_tun) code=NO_DEVICE ;;
		ifname_busy) code=IFNAME_BUSY ;;
		'') code=CLIENT_FAILED ;;
		*) code=$(echo "$reason" | tr a-z A-Z) ;;
		esac
		quib_refuse "$iface" "$code" ${error:+"$error"}
		;;
	*)
		# Neither a settings nor a device error: worth a new start.
		echo "quib: $iface: quib_client ended with status $ERROR"
		proto_notify_error "$iface" CLIENT_FAILED "$ERROR"
		;;
	esac
}

[ -n "$INCLUDE_ONLY" ] || add_protocol quib
