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

proto_quib_init_config() {
	no_device=1
	available=1
	# Only the last error counts, and renew is ours (SIGHUP). Older netifd
	# ignores both.
	lasterror=1
	renew_handler=1

	proto_config_add_string server
	proto_config_add_int port
	proto_config_add_int reconnect_spread
	proto_config_add_string username
	proto_config_add_string password
	proto_config_add_string ipaddr
	proto_config_add_string network
	proto_config_add_string description
	proto_config_add_int mtu
	proto_config_add_int keepalive_idle
	proto_config_add_int keepalive_interval
	proto_config_add_int keepalive_count
	proto_config_add_string log_level
	proto_config_add_boolean syslog
	proto_config_add_string tunlink
	proto_config_add_string zone
	proto_config_add_boolean admin_enable
	proto_config_add_string admin_host
	proto_config_add_int admin_port
	proto_config_add_string admin_log_level
	proto_config_add_int admin_log_limit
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

quib_is_true() {
	case "$1" in 1 | on | true | yes | enabled) return 0 ;; esac
	return 1
}

# quib_resolve <host>: its first IPv4 address, from resolveip where the
# image has it, else from busybox's nslookup.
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
		quib_is_ipv4 "$addr" && { echo "$addr"; return 0; }
	done
	return 1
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

	rm -f "$QUIB_RUN/$iface.fatal"

	# The device is quib-<interface>, at most 15 characters; the settings
	# file is named after the interface, so it takes no dot.
	case "$iface" in
	'' | *[!A-Za-z0-9_]* | ???????????*)
		quib_refuse "$iface" NO_IFNAME "interface name must be 1 to 10 of A-Z a-z 0-9 _"
		return 1
		;;
	esac

	local name value nl='
'
	for name in server username password network; do
		eval "value=\$$name"
		[ -n "$value" ] || { quib_refuse "$iface" MISSING_OPTION "$name"; return 1; }
	done
	[ -n "$ipaddr" ] || { quib_refuse "$iface" MISSING_ADDRESS; return 1; }
	quib_is_ipv4 "$ipaddr" || { quib_refuse "$iface" INVALID_ADDRESS "$ipaddr"; return 1; }
	# A line break would end the UCI word; nothing else needs refusing here,
	# the client checks the values itself.
	for name in server username password network description log_level admin_host admin_log_level; do
		eval "value=\$$name"
		case "$value" in *"$nl"*) quib_refuse "$iface" INVALID_OPTIONS "$name"; return 1 ;; esac
	done

	local addr
	addr=$(quib_resolve "$server") || {
		echo "quib: $iface: can't resolve $server"
		proto_notify_error "$iface" PEER_RESOLVE_FAIL "$server"
		# netifd runs setup again at once; the name may resolve once the
		# uplink is up, so wait a little between tries.
		sleep "$QUIB_RETRY_DELAY"
		proto_setup_failed "$iface"
		return 1
	}
	proto_add_host_dependency "$iface" "$addr" "$tunlink"

	mkdir -p "$QUIB_RUN"
	chmod 700 "$QUIB_RUN"
	local conf="$QUIB_RUN/$iface"
	rm -f "$conf"
	(
		# Made 0600 before the password is in it.
		umask 077
		{
			echo "config server 'server'"
			quib_option host "$addr"
			quib_option port "${port:-5000}"
			quib_option user "$username"
			quib_option password "$password"
			quib_option reconnect_spread "${reconnect_spread:-20}"
			echo
			echo "config device 'device'"
			quib_option ifname "quib-$iface"
			quib_option configure 0
			quib_option event_script "$QUIB_EVENT"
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
			quib_option syslog "${syslog:-1}"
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
	proto_run_command "$iface" "$QUIB_PROG" -u "$conf"
}

proto_quib_renew() {
	proto_kill_command "$1" HUP
}

proto_quib_teardown() {
	local iface="$1" reason= error=
	local fatal="$QUIB_RUN/$iface.fatal"
	if [ -f "$fatal" ]; then
		{ read -r reason; read -r error; } <"$fatal"
	fi
	rm -f "$fatal" "$QUIB_RUN/$iface"
	proto_kill_command "$iface"

	# ERROR is set when the client exited by itself; 0 is a stop signal.
	case "${ERROR:-0}" in
	0) return 0 ;;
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
