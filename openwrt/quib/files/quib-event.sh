#!/bin/sh
# Run by quib_client (device.event_script) on each change of state of the
# tunnel of a "quib" interface, which it tells netifd. From the client:
# QUIB_EVENT up|down|refused|fatal, QUIB_IFNAME, QUIB_LOCAL, QUIB_PEER,
# QUIB_MTU, QUIB_ERROR and QUIB_REASON. From the protocol handler (through
# the client's environment): QUIB_INTERFACE, QUIB_ZONE, QUIB_RUN.

[ -n "$INCLUDE_ONLY" ] || {
	. /lib/functions.sh
	. /lib/netifd/netifd-proto.sh
}

# quib_netifd_zone <interface>: netifd's own zone of the interface (netifd
# since 2022-07 puts its option zone into the data itself); nothing from an
# older one, or where jsonfilter is missing.
quib_netifd_zone() {
	command -v jsonfilter >/dev/null 2>&1 || return 0
	ubus call "network.interface.$1" status 2>/dev/null | jsonfilter -e '@.data.zone' 2>/dev/null
}

quib_event() {
	local iface="$QUIB_INTERFACE"
	[ -n "$iface" ] || { echo "quib-event: no QUIB_INTERFACE: not started by netifd"; return 1; }

	case "$QUIB_EVENT" in
	up)
		# The client has set the MTU and the link; netifd sets the addresses.
		proto_init_update "$QUIB_IFNAME" 1
		proto_add_ipv4_address "$QUIB_LOCAL" 24 "" "$QUIB_PEER"
		# The zone once: from netifd where it adds it, else from here.
		if [ -n "$QUIB_ZONE" ] && [ -z "$(quib_netifd_zone "$iface")" ]; then
			proto_add_data
			json_add_string zone "$QUIB_ZONE"
			proto_close_data
		fi
		proto_send_update "$iface"
		;;
	down)
		# The client stays and reconnects by itself. At its stop there is
		# nothing to tell: netifd stops it in a teardown, where it refuses
		# link reports, or sees it exit.
		[ "$QUIB_REASON" != stop ] || return 0
		proto_init_update "$QUIB_IFNAME" 0
		proto_send_update "$iface"
		;;
	refused)
		# The client tries again on its schedule; the interface stays
		# pending, with the backend's answer as its error until it is up.
		proto_notify_error "$iface" LOGIN_REFUSED "$QUIB_ERROR"
		;;
	fatal)
		# The client exits next; teardown turns this into the error code.
		local run="${QUIB_RUN:-/var/run/quib}"
		mkdir -p "$run"
		printf '%s\n%s\n' "$QUIB_REASON" "$QUIB_ERROR" >"$run/$iface.fatal"
		;;
	*)
		echo "quib-event: $iface: unknown event '$QUIB_EVENT'"
		return 1
		;;
	esac
}

[ -n "$INCLUDE_ONLY" ] || quib_event
