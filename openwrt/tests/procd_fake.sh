# Stand-ins for what /etc/rc.common, /lib/functions.sh and procd.sh give an
# init script, for running its functions off the board. Each procd call and
# each logger line is appended to $CALLS, its words joined by '|' so that a
# quoting fault shows. config_load reads $UCI_FILE as a committed UCI file.

record() {
	local IFS='|'
	echo "$*" >>"$CALLS"
}

procd_open_instance() { record open_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_add_reload_trigger() { record reload_trigger "$@"; }
logger() { record logger "$@"; }

config_load() {
	[ "$1" = quib_client ] || { record config_load "$1"; return 1; }
	local word name value section=
	while read -r word name value; do
		value=${value#\'}
		value=${value%\'}
		case "$word" in
		config) section=$value ;;
		option) eval "CONFIG_${section}_${name}=\$value" ;;
		esac
	done <"$UCI_FILE"
}

# config_get <variable> <section> <option> [default]
config_get() {
	eval "$1=\${CONFIG_$2_$3:-\$4}"
}

# config_get_bool <variable> <section> <option> [default]: 1 or 0, the words
# uci accepts for either, the default for anything else.
config_get_bool() {
	local _value
	config_get _value "$2" "$3"
	case "$_value" in
	1|on|true|yes|enabled) _value=1 ;;
	0|off|false|no|disabled) _value=0 ;;
	*) _value=$4 ;;
	esac
	eval "$1=\$_value"
}
