#!/usr/bin/env bash
# The tunnel tests' startup group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): tun0 held by another
# process or the name of another kind of interface, no /dev/net/tun, no
# CAP_NET_ADMIN, a device.ip that is not an IPv4 address, every one of tun0 to
# tun255 held.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# tun_links: name, flags, MTU and state of each TUN device, which is what
# the client could change (the veth's carrier is not its own).
tun_links() { ip -n "$board" -o link show | awk '$2 ~ /^tun[0-9]+:$/ { print $2, $3, $5, $9 }'; }
# links_settled: links.before is a reading of tun_links that the next one,
# 0.1 s later, agrees with.
links_settled() {
    tun_links >"$tn_work/links.before"
    sleep 0.1
    tun_links >"$tn_work/links.settled"
    cmp -s "$tn_work/links.before" "$tn_work/links.settled"
}

tn_group_start startup
make_boards 1

# Refused before anything is started: no TUN device, no ip command.
for ip in 10.77.0 10.77.0.256 10.77.0.7.1 10.77.0.7x -1.77.0.7 board-7; do
    tn_write_ini "$tn_work/bad.ini" 172.30.1.1 board-1 "pass one" "$ip"
    ip netns exec "$board" timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/bad.ini" >"$tn_work/bad.out" 2>"$tn_work/bad.err" </dev/null
    status=$?
    check_cmp "device.ip '$ip': exit status 1" "$status" -eq 1
    check "device.ip '$ip': an ERROR line names the value" \
        grep -qE "^\[ERROR [^]]+\]: .*device\.ip.*'$ip'" "$tn_work/bad.out"
    check "device.ip '$ip': no TUN device was attached" bash -c "! grep -q 'TUN device' '$tn_work/bad.out'"
done
check "no interface was left behind" bash -c "! ip -n '$board' link show | grep -q tun"

# Without /dev/net/tun (hidden in a mount namespace of its own).
tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
ip netns exec "$board" unshare -m sh -c \
    'mount -t tmpfs none /dev/net && [ ! -e /dev/net/tun ] || exit 99; exec "$@"' sh \
    timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" >"$tn_work/notun.out" 2>"$tn_work/notun.err" </dev/null
status=$?
check_cmp "without /dev/net/tun: exit status 1" "$status" -eq 1
check "without /dev/net/tun: the open error on standard error" \
    grep -q '^open /dev/net/tun: No such file or directory$' "$tn_work/notun.err"
check "without /dev/net/tun: the event loop never ran" bash -c "! grep -q 'Reconnect #' '$tn_work/notun.out'"

# Without CAP_NET_ADMIN (a user who forgot sudo; /dev/net/tun is open to
# all): the first refusal is the answer for every name, and the ERROR
# line gives it, not a full table. Dropping a capability from the
# bounding set needs CAP_SETPCAP, which a confined root may lack.
nocap=(setpriv --inh-caps=-net_admin --bounding-set=-net_admin)
if ! nocap_why=$("${nocap[@]}" true 2>&1); then
    echo "skipped: the client without CAP_NET_ADMIN: setpriv can't drop it here (${nocap_why:-setpriv failed})"
else
    ip netns exec "$board" "${nocap[@]}" timeout 10 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" \
        >"$tn_work/nocap.out" 2>"$tn_work/nocap.err" </dev/null
    status=$?
    check_cmp "without CAP_NET_ADMIN: exit status 1" "$status" -eq 1
    check "without CAP_NET_ADMIN: the ERROR line names the refusal" \
        grep -qE "^\[ERROR [^]]+\]: Can't attach TUN device 'tun0': Operation not permitted$" "$tn_work/nocap.out"
    check "without CAP_NET_ADMIN: the scan ends at tun0, with its one line" \
        bash -c "[ \"\$(cat '$tn_work/nocap.err')\" = 'ioctl TUNSETIFF: Operation not permitted' ]"
    check "without CAP_NET_ADMIN: no interface was made" bash -c "! ip -n '$board' link show | grep -q tun"
fi

# tun0 held by a first client: the second one gets tun1. Another /24, so
# that the two interfaces do not route the same network.
tn_start_client a "$board" "$tn_work/a.ini"
a_pid=$tn_client_pid
check "the first client attaches tun0" wait_line "$tn_work/a.out" "TUN device 'tun0' is open fd [0-9]+$" 5
tn_write_ini "$tn_work/b.ini" 172.30.1.1 board-2 "pass two" 10.78.0.7
tn_start_client b "$board" "$tn_work/b.ini"
b_pid=$tn_client_pid
check "the second client attaches tun1" wait_line "$tn_work/b.out" "TUN device 'tun1' is open fd [0-9]+$" 5
wait_line "$tn_work/b.out" 'Reconnect #0 in 2 sec!$' 5
check "one line on its standard error for the device it passed over" \
    bash -c "[ \"\$(cat '$tn_work/b.err')\" = 'ioctl TUNSETIFF: Device or resource busy' ]"
check "tun1 carries the second client's addresses" bash -c \
    "ip -n '$board' address show dev tun1 | grep -q 'inet 10.78.0.7 peer 10.78.0.254/24'"
check "tun0 kept the first client's addresses" bash -c \
    "ip -n '$board' address show dev tun0 | grep -q 'inet $tn_network.7 peer $tn_network.254/24'"
stopped_cleanly a "$a_pid"
stopped_cleanly b "$b_pid"

# tun0 the name of another kind of interface (one end of a veth pair):
# taken as well, so the search goes on (EINVAL is no refusal of every
# name).
ip -n "$board" link add tun0 type veth peer name qtpeer0
tn_start_client c "$board" "$tn_work/a.ini"
check "beside a veth named tun0 the client attaches tun1" \
    wait_line "$tn_work/c.out" "TUN device 'tun1' is open fd [0-9]+$" 5
check "one line on its standard error for the veth" \
    bash -c "[ \"\$(cat '$tn_work/c.err')\" = 'ioctl TUNSETIFF: Invalid argument' ]"
stopped_cleanly c "$tn_client_pid"
ip -n "$board" link del tun0

# Every one of tun0 to tun255 attached by another process. Held open, not
# made persistent: a persistent device that nobody has open is free to
# attach, so only open descriptors reproduce a full table. perl is part
# of every Debian system; it runs natively also when the client is
# emulated.
ip netns exec "$board" perl -e '
        $| = 1;
        for my $i (0 .. 255) {
            sysopen(my $fd, "/dev/net/tun", 2) or die "open /dev/net/tun: $!\n";
            # struct ifreq: the name, then IFF_TUN | IFF_NO_PI; TUNSETIFF.
            ioctl($fd, 0x400454ca, pack("Z16 S x22", "tun$i", 0x1001)) or die "tun$i: $!\n";
            push @held, $fd;
        }
        print "held\n";
        sleep 1 for 1 .. 60;' >"$tn_work/holder.out" 2>&1 </dev/null &
holder_pid=$!
tn_pids+=("$holder_pid")
if wait_line "$tn_work/holder.out" '^held$' 20; then
    # Devices just made may still change for a moment: the snapshot to
    # compare with is one that two readings in a row agree on.
    wait_until 2 links_settled
    ip netns exec "$board" timeout 20 "${tn_client_cmd[@]}" -c "$tn_work/a.ini" \
        >"$tn_work/full.out" 2>"$tn_work/full.err" </dev/null
    status=$?
    tun_links >"$tn_work/links.after"
    ip -n "$board" -br address show >"$tn_work/addresses.after"
    check_cmp "every TUN device held: exit status 1" "$status" -eq 1
    check "every TUN device held: the ERROR line" \
        grep -qE '^\[ERROR [^]]+\]: No free TUN device \(tun0 to tun255 are all taken\)\.$' "$tn_work/full.out"
    check "every TUN device held: no ip command was run" bash -c "! grep -q 'try to exec' '$tn_work/full.out'"
    check "every TUN device held: one line per device on standard error" \
        bash -c "[ \"\$(grep -cx 'ioctl TUNSETIFF: Device or resource busy' '$tn_work/full.err')\" = 256 ] && \
                [ \"\$(wc -l <'$tn_work/full.err')\" = 256 ]"
    check "every TUN device held: no interface took our address" \
        bash -c "! grep -qwF '$tn_network.7' '$tn_work/addresses.after'"
    links=$(wc -l <"$tn_work/links.after")
    if [ "$links" -eq 256 ] && cmp -s "$tn_work/links.before" "$tn_work/links.after"; then
        echo "ok: every TUN device held: no TUN device changed its flags, state or MTU"
    else
        fail "every TUN device held: no TUN device changed its flags, state or MTU ($links TUN devices, want 256)"
        diff "$tn_work/links.before" "$tn_work/links.after" | head -n 10
    fi
    check "every TUN device held: tun255 still has the default MTU" \
        bash -c "ip -n '$board' link show dev tun255 | grep -q ' mtu 1500 '"
else
    fail "the holder did not attach tun0 to tun255: $(cat "$tn_work/holder.out")"
fi
kill -TERM "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null

tn_group_end
