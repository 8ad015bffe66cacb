# Small shell helpers shared by the script tests: source it, then use
# check/fail to count failures and wait_line to wait for a log line.

# skip <reason>: ends the test as skipped (ctest SKIP_RETURN_CODE 77).
skip() { echo "SKIP: $*"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# check <description> <command...>: runs the command, counts a failure.
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# wait_line <file> <extended regex> [seconds, default 10]: true once a line matches.
wait_line() {
    local i
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        grep -qE -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# count_lines <file> <extended regex>: the number of matching lines.
count_lines() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

# wait_count <file> <extended regex> <n> [seconds, default 10]: true once at
# least n lines match.
wait_count() {
    local i
    for ((i = 0; i < ${4:-10} * 10; i++)); do
        [ "$(count_lines "$1" "$2")" -ge "$3" ] && return 0
        sleep 0.1
    done
    return 1
}

# client_ini <server host> <port> <user> <password> <device ip> <log level>:
# the settings a test client starts from, every required key, on stdout;
# callers add the webadmin section they need.
client_ini() {
    cat <<INI
[server]
host = $1
port = $2
user = $3
password = $4
[device]
description = test board
network = lab
ip = $5
mtu = 1400
[keepalive]
idle = 10
interval = 10
count = 10
[log]
level = $6
syslog = false
INI
}
