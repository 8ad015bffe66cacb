#!/usr/bin/env bash
# The tunnel tests' flow group, the real quib_client against the reference
# backend in network namespaces of its own (lib.sh): a backend that stops
# reading while packets flood the board's TUN device: the client's memory
# stays bounded, echo replies that do not fit are dropped with one WARNING,
# and traffic goes on in order once the backend reads again.
set -u
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"

tun_drops() { ip netns exec "$board" cat /sys/class/net/tun0/statistics/tx_dropped; }
replies() { count_lines "$tn_work/backend.log" "echo reply from $tn_network\.7: "; }
# all_answered: every echo request of the episode has been answered or its
# reply dropped.
all_answered() { [ $(($(replies) - replies_before + dropped)) -ge "$echoes" ]; }

tn_group_start flow
make_boards 1
# Socket buffers of a small board's size (these are per namespace): with
# this machine's, both kernels would take many MiB of the flood before
# the client's own queue filled, and how much depends on the load.
ip netns exec "$tn_server_ns" sysctl -qw net.ipv4.tcp_rmem="4096 87380 262144" || exit 1
ip netns exec "$board" sysctl -qw net.ipv4.tcp_wmem="4096 16384 262144" || exit 1
one_client "$board"
check "the board pings the server's .254" pings "$board" "$tn_network.254"
transfer "$board" "$tn_server_ns" "$tn_network.254" 7000 || fail "the warm-up transfer failed"
idle=$(rss_kib "$a_pid")
# The client holds at most its queue bound (256 KiB) and a frame more
# than idle, plus what the allocator keeps of the chains it has freed:
# 4 MiB is checked. A client without a bound grows by hundreds of MiB a
# second here. Under an emulator the figure is the emulator's, whose code
# cache grows as new paths run: bounded still, but not to the client's.
rss_slack=4096
[ -n "${QUIB_EMULATOR:-}" ] && rss_slack=32768
for episode in 1 2; do
    echo "pause $tn_network.7" >"$tn_work/control"
    wait_count "$tn_work/backend.log" 'reading paused$' "$episode" 5
    replies_before=$(replies)
    warned_before=$(count_lines "$tn_work/a.out" 'Backend link full')
    summaries_before=$(count_lines "$tn_work/a.out" 'Backend link drained: ')
    # 1400-byte packets (the MTU) as fast as the board's stack takes them.
    drops_before=$(tun_drops)
    # It runs until the samples are taken: once it stops, the little the
    # backend's kernel still takes empties the queue.
    ip netns exec "$board" timeout 20 socat -u -b 1372 /dev/zero "UDP-SENDTO:$tn_network.254:9" 2>"$tn_work/flood.err" &
    flood=$!
    tn_pids+=("$flood")
    peak=$idle
    echoes=0
    warned_at=
    # An echo request every 0.2 s until the client has warned that it
    # drops the replies, then for one more second. Those sent before its
    # queue was full are answered once the backend reads again. How soon
    # the queue fills depends on how fast the client runs (a sanitizer
    # build, a loaded machine, an emulator): the device may drop packets
    # well before, only because the client is slower than the flood.
    for ((i = 0; i < 80; i++)); do
        sleep 0.1
        rss=$(rss_kib "$a_pid")
        [ "${rss:-0}" -gt "$peak" ] && peak=$rss
        if [ $((i % 2)) = 1 ]; then
            echo "echo $tn_network.7 probe-$episode-$echoes" >"$tn_work/control"
            echoes=$((echoes + 1))
        fi
        if [ -z "$warned_at" ] &&
            [ "$(count_lines "$tn_work/a.out" 'Backend link full')" -gt "$warned_before" ]; then
            warned_at=$i
        fi
        [ -n "$warned_at" ] && [ "$i" -ge $((warned_at + 10)) ] && break
    done
    rss=$(rss_kib "$a_pid")
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    warned=$(($(count_lines "$tn_work/a.out" '^\[WARN [^]]+\]: Backend link full.*echo replies are dropped') - warned_before))
    kill "$flood" 2>/dev/null
    wait "$flood"
    rss=$(rss_kib "$a_pid")
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    echo "episode $episode: RSS idle $idle KiB, peak $peak KiB under the flood"
    check_cmp "episode $episode: the device drops what the client does not take" \
        "$(tun_drops)" -gt "$drops_before"
    if [ -z "${QUIB_EMULATOR:-}" ] && asan_build "$tn_client"; then
        echo "note: episode $episode: RSS not checked under ASan (its quarantine keeps freed blocks; peak $peak KiB)"
    else
        check_cmp "episode $episode: RSS stays within $rss_slack KiB of idle ($idle KiB; peak $peak KiB)" \
            "$peak" -le $((idle + rss_slack))
    fi
    echo "resume $tn_network.7" >"$tn_work/control"
    # An episode lasts until the queue is empty. While the backend's
    # kernel still grows its receive window after the pause, the queue
    # may empty once or twice, each time a new episode.
    wait_count "$tn_work/a.out" 'Backend link drained: ' $((summaries_before + warned)) 10
    dropped=$(grep -E 'Backend link drained: ' "$tn_work/a.out" | tail -n +$((summaries_before + 1)) |
        sed -E 's/.*drained: ([0-9]+) .*/\1/' | awk '{ n += $1 } END { print n + 0 }')
    check_cmp "episode $episode: WARNINGs say echo replies are dropped, one per episode, not one per reply ($warned for $dropped)" \
        "$warned" -ge 1 "$warned" -lt "$dropped"
    check_cmp "episode $episode: each episode's end counts its dropped replies" \
        "$(count_lines "$tn_work/a.out" 'Backend link drained: ')" -eq $((summaries_before + warned))
    wait_until 5 all_answered
    check_cmp "episode $episode: of $echoes requests, $dropped replies dropped and the others delivered" \
        $(($(replies) - replies_before + dropped)) -eq "$echoes"
    check "after the backend reads again, 8 MiB from the board arrive unchanged" \
        transfer "$board" "$tn_server_ns" "$tn_network.254" 7001
    ip netns exec "$board" timeout 15 ping -n -c 20 -i 0.05 -W 2 "$tn_network.254" >"$tn_work/ping" 2>&1
    check_eq "after the backend reads again, 20 numbered pings come back, in order" \
        "$(sed -nE 's/.*icmp_seq=([0-9]+) .*/\1/p' "$tn_work/ping" | tr '\n' ' ')" "$(seq -s ' ' 1 20) "
done
payload="after the floods"
echo "echo $tn_network.7 $payload" >"$tn_work/control"
check "echo requests are answered again" wait_line "$tn_work/backend.log" \
    "echo reply from $tn_network\.7: ${#payload} bytes in [0-9]+ us, payload ok" 5
never_dropped "the connection was never dropped"
stopped_cleanly a "$a_pid"
backend_stopped_cleanly

tn_group_end
