#!/usr/bin/env bash
# chipinfo against register images. In a mount namespace of its own the test
# puts a small tmpfs on /dev and bind-mounts a sparse file over /dev/mem, with
# register values planted at their physical addresses; the tool maps it just
# as it maps the board's physical memory.
# Arguments: see test_lib.sh.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --in-namespace ]; then
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for a mount namespace"; exit 77; }
    unshare -m true 2>/dev/null || { echo "SKIP: mount namespaces are unavailable"; exit 77; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/chipinfo_test.$$.XXXXXX")
    unshare -m bash "$0" --in-namespace "$work" "$@"
    status=$?
    rm -rf "$work"
    exit $status
fi
work=$2
shift 2
. "$here/test_lib.sh"

img=$work/mem
truncate -s $((0x205A0084)) "$img"
touch "$work/null"
if ! { mount --make-rprivate / && mount --bind /dev/null "$work/null" &&
       mount -t tmpfs -o size=64k,mode=755 chipinfo-dev /dev && touch /dev/null /dev/mem &&
       mount --bind "$work/null" /dev/null && mount --bind "$img" /dev/mem; }; then
    echo "SKIP: cannot mount over /dev in the mount namespace"
    exit 77
fi

# put32 ADDRESS VALUE: one little-endian register word into the image.
put32() {
    local v=$(($2))
    printf "$(printf '\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
        dd of="$img" bs=1 seek=$(($1)) conv=notrunc status=none
}

# plant SCSYSID0 SCSYSID1 SCSYSID2 SCSYSID3 ISP
plant() {
    put32 0x20050EE0 "$1"
    put32 0x20050EE4 "$2"
    put32 0x20050EE8 "$3"
    put32 0x20050EEC "$4"
    put32 0x205A0080 "$5"
}

all_lines() {  # all_lines SYSTEM_ID CHIP_ID ISP_REGISTER VERSION BUILD SEQUENCE
    printf 'System id: %s    SCSYSID0 chip_id: %s\n' "$1" "$2"
    printf 'ISP register: %s    isp version: %s    isp build: %s    isp sequence number: %s\n' \
        "$3" "$4" "$5" "$6"
}

# Only the low byte of each SCSYSIDn belongs to the system id and only bits
# 31..24 of SCSYSID0 to the chip code, so the other bits carry noise.
while IFS='|' read -r name s0 s1 s2 s3 isp sid cid reg ver build seq; do
    plant "$s0" "$s1" "$s2" "$s3" "$isp"
    check "$name: no argument" 0 "$(all_lines "$sid" "$cid" "$reg" "$ver" "$build" "$seq")
MPP version: $standin_text
" with_lib "$standin_dir" "${chipinfo_cmd[@]}"
    for pair in "--system_id=$sid" "--chip_id=$cid" "--isp_register=$reg" "--isp_version=$ver" \
                "--isp_build=$build" "--isp_sequence_number=$seq" "--mpp_version=$standin_text"; do
        check "$name: ${pair%%=*}" 0 "${pair#*=}
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" "${pair%%=*}"
    done
done <<'CASES'
code 2, id 3518e100, ISP 0|0x02A5C300|0xFFFFFFE1|0x12345618|0xABCDEF35|0x00000000|3518e100|hi3518ev200|0x00000000|V0|B00|0
code 1, leading zero bytes, ISP all ones|0x01000035|0x00000012|0x00000000|0x00000000|0xFFFFFFFF|1235|hi3516cv200|0xFFFFFFFF|V409500|B15|65535
code 3, leading zero digit|0x03FFFF01|0x00000002|0x00000003|0x00000004|0x0053000A|4030201|hi3518ev201|0x0053000A|V500|B03|10
code 0, all id bytes zero|0x00000000|0x00000000|0x00000000|0x00000000|0x12345678|0|reserved value 0|0x12345678|V29100|B04|22136
code 4|0x04000000|0x00000000|0x00000000|0x00000000|0x00000000|0|reserved value 4|0x00000000|V0|B00|0
code 255, high id bytes|0xFF0000C3|0x000000B0|0x0000007F|0x00000080|0xABCDEF01|807fb0c3|reserved value 255|0xABCDEF01|V274800|B13|61185
CASES

plant 0x02000000 0xE1 0x18 0x35 0x00000000
first_two=$(all_lines 3518e100 hi3518ev200 0x00000000 V0 B00 0)

if system_has_libmpi; then
    echo "note: this system has a libmpi.so of its own; the no-library case is not run"
else
    check "no library: the first two lines stand" 1 "$first_two
Can't find libmpi.so
" without_lib "${chipinfo_cmd[@]}"
fi

# How the memory device is opened and mapped matters on the board, where the
# system controller is mapped shared and the ISP window privately.
if [ -n "${QUIB_EMULATOR:-}" ]; then
    echo "note: strace would see the emulator's calls, not the tool's; the open and mmap arguments are not checked"
elif strace -qq -o /dev/null true 2>/dev/null; then
    with_lib "$standin_dir" strace -qq -e trace=open,openat,mmap -o "$work/trace" "$chipinfo" >/dev/null
    for want in 'open(at\(AT_FDCWD, )?"/dev/mem", O_RDWR\|O_SYNC\) = ([0-9]+)' \
                'mmap\(NULL, 4208, PROT_READ, MAP_SHARED, [0-9]+, 0x20050000\) = 0x' \
                'open(at\(AT_FDCWD, )?"/dev/mem", O_RDONLY\|O_SYNC\) = ([0-9]+)' \
                'mmap\(NULL, 131204, PROT_READ, MAP_PRIVATE, [0-9]+, 0x20580000\) = 0x'; do
        grep -Eq "$want" "$work/trace" && pass || fail "system calls" "no match for $want"
    done
else
    echo "note: strace cannot run here; the open and mmap arguments are not checked"
fi

# A read-only memory device: only the ISP reader opens it read-only.
mount -o remount,bind,ro /dev/mem
check "read-only device: --chip_id" 1 "can't open /dev/mem 
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" --chip_id
check "read-only device: --isp_version" 0 "V0
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" --isp_version
umount /dev/mem

# A device that opens but cannot be mapped.
mount --bind "$work/null" /dev/mem
check "unmappable device: no argument" 1 "sc_ctrl_map mmap error -1
Error: No such device (19)
" with_lib "$standin_dir" "${chipinfo_cmd[@]}"
check "unmappable device: --isp_build" 1 "isp_version_map mmap error -1
Error: No such device (19)
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" --isp_build
umount /dev/mem

# No memory device: every reader of it fails, the library query still works.
rm /dev/mem
for opt in "" --system_id --chip_id --isp_register --isp_version --isp_build --isp_sequence_number; do
    check "no device: ${opt:-no argument}" 1 "can't open /dev/mem 
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" $opt
done
check "no device: --mpp_version" 0 "$standin_text
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" --mpp_version

finish
