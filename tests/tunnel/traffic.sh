#!/usr/bin/env bash
# The tunnel tests' traffic group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): ping both ways, several
# MiB each way byte for byte, an echo request with its payload, two boards
# reaching each other.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

tn_group_start traffic
make_boards 2
backend_up
tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
tn_write_ini "$tn_work/b.ini" 172.30.2.1 board-2 "pass two" "$tn_network.8"
tn_start_client a "${tn_board[1]}" "$tn_work/a.ini"
a_pid=$tn_client_pid
tn_start_client b "${tn_board[2]}" "$tn_work/b.ini"
b_pid=$tn_client_pid
check "both clients connect and log in" \
    wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
wait_line "$tn_work/backend.log" "login ok user=board-2 ip=$tn_network\.8 " 5 || fail "board-2 did not log in"

check "the server side pings the board's tunnel address" pings "$tn_server_ns" "$tn_network.7"
check "the board pings the server's .254" pings "${tn_board[1]}" "$tn_network.254"
check "one board pings the other through the backend" pings "${tn_board[1]}" "$tn_network.8"
check "8 MiB from the server side to the board arrive unchanged" \
    transfer "$tn_server_ns" "${tn_board[1]}" "$tn_network.7" 7000
check "8 MiB from the board to the server side arrive unchanged" \
    transfer "${tn_board[1]}" "$tn_server_ns" "$tn_network.254" 7001

# The backend compares the reply's payload with what it sent (it sends at
# most 256 bytes).
payload="payload with blanks, digits 0123456789 and $(printf 'x%.0s' {1..200})"
echo "echo $tn_network.7 $payload" >"$tn_work/control"
check "an echo request is answered with the same payload" wait_line "$tn_work/backend.log" \
    "echo reply from $tn_network\.7: ${#payload} bytes in [0-9]+ us, payload ok" 5

never_dropped "no connection was dropped on the way"
stopped_cleanly a "$a_pid"
stopped_cleanly b "$b_pid"
backend_stopped_cleanly

tn_group_end
