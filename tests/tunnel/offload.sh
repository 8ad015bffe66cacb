#!/usr/bin/env bash
# The tunnel tests' offload group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): device.offload on: 100 MB
# from the board arrive unchanged, with and without 1 % of the link's frames
# lost, and 8 MiB to it; the kernel handed the client segments larger than the
# MTU, and the backend saw no packet over the MTU and no bad checksum.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# lossy_link <on|off>: 1 % of the frames on the board's link to the backend
# lost, each way: by netem where the kernel has it, else by an nftables rule
# on each end. False, with the reason, when neither can be had.
lossy_link() {
    local ns
    if [ "$1" = off ]; then
        tc -n "$board" qdisc del dev vs0 root 2>/dev/null
        tc -n "$tn_server_ns" qdisc del dev vb1 root 2>/dev/null
        for ns in "$board" "$tn_server_ns"; do ip netns exec "$ns" nft delete table inet lossy 2>/dev/null; done
        return 0
    fi
    if tc -n "$board" qdisc add dev vs0 root netem loss 1% 2>/dev/null; then
        tc -n "$tn_server_ns" qdisc add dev vb1 root netem loss 1% && return 0
        echo "netem on the board's end only"
        return 1
    fi
    command -v nft >/dev/null || { echo "no netem qdisc in this kernel and no nft command"; return 1; }
    local dev
    for ns in "$board" "$tn_server_ns"; do
        [ "$ns" = "$board" ] && dev=vs0 || dev=vb1
        ip netns exec "$ns" nft -f - <<NFT || { echo "no netem qdisc in this kernel, and nftables refused the rule"; return 1; }
table inet lossy {
    chain out {
        type filter hook output priority 0;
        oifname "$dev" numgen random mod 100 0 counter drop
    }
}
NFT
    done
}
# lost_frames: how many frames lossy_link has dropped so far, both ends.
lost_frames() {
    local ns total=0 n
    for ns in "$board" "$tn_server_ns"; do
        n=$( (tc -n "$ns" -s qdisc show 2>/dev/null | sed -nE 's/.*\(dropped ([0-9]+),.*/\1/p'
            ip netns exec "$ns" nft list table inet lossy 2>/dev/null | sed -nE 's/.*counter packets ([0-9]+) .*/\1/p') |
            awk '{ s += $1 } END { print s + 0 }')
        total=$((total + n))
    done
    echo "$total"
}

tn_group_start offload
make_boards 1
tn_start_backend backend --echo-interval 0 --check-packets ||
    { echo "FAIL: the backend did not start"; cat "$tn_work/backend.log"; exit 1; }
tn_write_ini "$tn_work/a.ini" 172.30.1.1 board-1 "pass one" "$tn_network.7"
sed -i -e 's/^mtu = 1400$/mtu = 1400\noffload = true/' -e "$webadmin_on" "$tn_work/a.ini"
tn_start_client a "$board" "$tn_work/a.ini"
a_pid=$tn_client_pid
check "the client connects and logs in" \
    wait_line "$tn_work/backend.log" "login ok user=board-1 ip=$tn_network\.7 " 10
check "the device took the offload" has_line "$tn_work/a.out" "TUN device 'tun0': TCP segmentation offload on$"
check "the board pings the server's .254" pings "$board" "$tn_network.254"

before_packets=$(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_packets)
before_bytes=$(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_bytes)
check "100 MB from the board arrive unchanged" \
    transfer "$board" "$tn_server_ns" "$tn_network.254" 7001 100M 120
packets=$(($(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_packets) - before_packets))
bytes=$(($(ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_bytes) - before_bytes))
# The kernel counts a segment as one packet: in packets of the MTU
# 100 MB would be some 75000.
check_cmp "the kernel handed over segments larger than the MTU ($packets for $bytes bytes)" \
    "$((bytes / packets))" -gt 2800
# /status counts the packets as sent: the bytes are the kernel's, in
# packets of the MTU at most.
status "$tn_work/s1"
check "/status: the offload on, nothing dropped, every packet sent counted" holds_json "$tn_work/s1" \
    's["offload"] == {"on": True, "dropped": 0} and s["tx"]["bytes"] >= n["bytes"]
         and s["tx"]["packets"] >= n["bytes"] // 1400 > n["packets"]' bytes="$bytes" packets="$packets"
rm -f "$tn_work"/bulk.*

if why=$(lossy_link on); then
    check "100 MB from the board arrive unchanged with 1 % of the link's frames lost" \
        transfer "$board" "$tn_server_ns" "$tn_network.254" 7002 100M 240
    check_cmp "the link lost frames meanwhile" "$(lost_frames)" -gt 100
    lossy_link off
    rm -f "$tn_work"/bulk.*
else
    echo "SKIP: the transfer over a lossy link: $why"
    lossy_link off
fi
check "8 MiB to the board arrive unchanged" transfer "$tn_server_ns" "$board" "$tn_network.7" 7003
rm -f "$tn_work"/bulk.*
never_dropped "the connection was never dropped"
stopped_cleanly a "$a_pid"
backend_stopped_cleanly
checked=$(sed -nE 's/.*packets checked: ([0-9]+), over the MTU: 0, with a bad checksum: 0$/\1/p' "$tn_work/backend.log")
check_cmp "the backend checked every packet and found none over the MTU or with a bad checksum" \
    "${checked:-0}" -gt 70000

tn_group_end
