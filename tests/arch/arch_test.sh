#!/usr/bin/env bash
# The tests' emulator is an ARMv5 core and the board's program is built for
# one:
#   arch_test.sh <armv5te probe> <armv6 probe> <quib_client> <objdump> <readelf>
# The ARMv5TE probe runs under $QUIB_EMULATOR, the ARMv6 one dies there of
# SIGILL at its rev instruction, and quib_client's build attributes name
# ARMv5TE with no floating-point unit.
set -u
. "$(dirname "$0")/../support/testlib.sh"
[ $# -eq 5 ] || { echo "usage: $0 <armv5te probe> <armv6 probe> <quib_client> <objdump> <readelf>"; exit 2; }
v5=$1 v6=$2 client=$3 objdump=$4 readelf=$5
read -ra emulator <<<"${QUIB_EMULATOR:-}"
if [ ${#emulator[@]} -eq 0 ]; then
    echo "FAIL: no emulator: configure the cross build with CMAKE_CROSSCOMPILING_EMULATOR"
    exit 1
fi
echo "emulator: ${emulator[*]}"

out=$("${emulator[@]}" "$v5" 2>&1)
status=$?
check "the ARMv5TE probe runs (status $status)" [ "$status" -eq 0 ]
check "the ARMv5TE probe swaps the bytes (printed '$out')" [ "$out" = 44332211 ]

check "the ARMv6 probe holds a rev instruction" bash -c "'$objdump' -d '$v6' | grep -qE '\srev\s'"
"${emulator[@]}" "$v6" >/dev/null 2>&1
status=$?
check "the ARMv6 probe dies of SIGILL (status $status, want $((128 + 4)))" [ "$status" -eq $((128 + 4)) ]

attributes=$("$readelf" -A "$client")
check "quib_client is built for ARMv5TE" grep -qx '  Tag_CPU_arch: v5TE' <<<"$attributes"
check "quib_client asks for no floating-point unit" bash -c "! grep -q 'Tag_FP_arch' <<<'$attributes'"

if [ "$failures" -ne 0 ]; then
    echo "--- build attributes of $client"
    echo "$attributes"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all architecture checks passed"
