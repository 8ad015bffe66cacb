#!/usr/bin/env bash
# The tunnel tests' burst group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): with a send buffer
# smaller than a batch of TUN reads, so that batches go out in part and the
# rest is queued: 500 numbered datagrams sent at once from the board, far more
# than one batch, arrive complete and in order, and 8 MiB from the board
# arrive unchanged.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

tn_group_start burst
make_boards 1
# A send buffer of 16 KiB at most, a quarter of a batch of TUN reads:
# every large batch is sent in part and the rest queued behind it.
ip netns exec "$board" sysctl -qw net.ipv4.tcp_wmem="4096 8192 16384" || exit 1
one_client "$board"
check "the board pings the server's .254" pings "$board" "$tn_network.254"

# The device's queue holds the whole burst, so that a slow client (an
# emulator) only delays it; the receiver's buffer holds it too. What is
# missing or out of order was lost or reordered by the client. 1200 bytes
# each: a batch then holds 64 KiB, which the socket takes only in part.
ip -n "$board" link set tun0 txqueuelen 1000
ip netns exec "$tn_server_ns" perl -MSocket -MIO::Socket::INET -e '
        $| = 1;
        my $s = IO::Socket::INET->new(Proto => "udp", LocalAddr => $ARGV[0], LocalPort => 9100) or die "bind: $!\n";
        setsockopt($s, SOL_SOCKET, 33, pack("i", 4 << 20)) or die "SO_RCVBUFFORCE: $!\n";  # root only
        print "ready\n";
        my ($n, $buf) = (0);
        my $rin = "";
        vec($rin, fileno($s), 1) = 1;
        while ($n < 500 && select(my $r = $rin, undef, undef, 15)) {
            $s->recv($buf, 2048);
            print STDERR "$buf\n";
            $n++;
        }' "$tn_network.254" >"$tn_work/burst.ready" 2>"$tn_work/burst.got" &
receiver=$!
tn_pids+=("$receiver")
wait_line "$tn_work/burst.ready" '^ready$' 5 || fail "the UDP receiver did not start"
ip netns exec "$board" perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(Proto => "udp", PeerAddr => $ARGV[0], PeerPort => 9100) or die "socket: $!\n";
        $s->send(sprintf("burst %04d %s", $_, "." x 1189)) or die "send: $!\n" for 0 .. 499;' "$tn_network.254"
wait "$receiver"
got=$(sed -nE 's/^burst ([0-9]{4}) \.{1189}$/\1/p' "$tn_work/burst.got" | tr '\n' ' ')
check_eq "500 datagrams sent at once arrive complete and in order ($(wc -l <"$tn_work/burst.got") received)" \
    "$got" "$(seq -f %04g -s ' ' 0 499) "
check "8 MiB from the board arrive unchanged through a send buffer smaller than a batch" \
    transfer "$board" "$tn_server_ns" "$tn_network.254" 7001
never_dropped "the connection was never dropped"
stopped_cleanly a "$a_pid"
backend_stopped_cleanly

tn_group_end
