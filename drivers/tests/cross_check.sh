#!/usr/bin/env bash
# Cross-builds the four drivers for the board's ARMv5 core with
# scripts/board_kernel.sh and checks what it delivers: modules of the board's
# kernel flavour (ARMv5, no SMP, no preemption), that call into the kernel
# only through the calls reviewed for Linux 3.4 (drivers/README.md). A second
# run must work from the cache, without any network, and both refusals must
# be a skip (77): no cross compiler, no packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/board_kernel.sh
top=${BUILD_DIR:?}/drivers/cross
work=$top/work out=$top/modules
mods=(anaprobe lampctl tripin pairbtn)

# The kernel symbols a 6.1 ARM build of the drivers may import, each the form
# of a call that 3.4 has too; see the table in drivers/README.md. A new one
# fails here until it has been checked against 3.4 and added to both lists.
reviewed=(__aeabi_unwind_cpp_pr0 __current __get_user_1 __put_user_1 __put_user_4
          _printk misc_deregister misc_register msleep mutex_lock mutex_unlock)

start=$SECONDS
rc=0
bash "$script" "$work" "$out" || rc=$?
if [ "$rc" -eq 77 ]; then
    echo "SKIP: board_kernel.sh cannot build for the board here (see above)"
    exit 77
fi
[ "$rc" -eq 0 ] || { echo "FAIL: board_kernel.sh exited with $rc"; exit 1; }
echo "ok: first run in $((SECONDS - start)) s"

check_modules() {
    local m ko vermagic sym
    for m in "${mods[@]}"; do
        ko=$out/$m.ko
        [ -f "$ko" ] || { echo "FAIL: $1: $ko missing"; exit 1; }
        vermagic=$(modinfo -F vermagic "$ko")
        # The board's kernel says "3.4.35 mod_unload ARMv5 p2v8"; the flavour
        # must agree on everything but the version and module versioning.
        if ! grep -qE '^[^ ]+ mod_unload (modversions )?ARMv5 p2v8 ?$' <<<"$vermagic"; then
            echo "FAIL: $1: $m.ko has vermagic '$vermagic'"
            exit 1
        fi
        [ "$(modinfo -F license "$ko")" = GPL ] || { echo "FAIL: $1: $m.ko license"; exit 1; }
        for sym in $(arm-linux-gnueabi-nm -u "$ko" | awk '{print $2}'); do
            if ! printf '%s\n' "${reviewed[@]}" | grep -qxF -- "$sym"; then
                echo "FAIL: $1: $m.ko imports $sym, not reviewed for Linux 3.4"
                exit 1
            fi
        done
    done
}
check_modules "first run"

if [ "$(id -u)" -ne 0 ] || ! unshare --net -- true 2>/dev/null; then
    echo "note: no network namespace (needs root), the offline runs are left out"
    exit 0
fi

# A network namespace of its own has only a loopback device: no archive.
offline() {
    unshare --net -- "$@"
}

rm -f "$out"/*.ko
start=$SECONDS
log=$(offline bash "$script" "$work" "$out" 2>&1) || {
    echo "$log"
    echo "FAIL: the cached run failed without network"
    exit 1
}
if grep -q fetching <<<"$log"; then
    echo "$log"
    echo "FAIL: the cached run fetched packages again"
    exit 1
fi
echo "ok: cached run without network in $((SECONDS - start)) s"
check_modules "cached run"

# Each refusal: status 77 and one line saying why.
expect_skip() {
    local what=$1 rc=0 err
    shift
    err=$("$@" 2>&1 >/dev/null) || rc=$?
    if [ "$rc" -ne 77 ] || [ "$(wc -l <<<"$err")" -ne 1 ]; then
        echo "FAIL: $what: status $rc, stderr:"
        echo "$err"
        exit 1
    fi
    echo "ok: $what: $err"
}
rm -rf "$top/empty"
mkdir -p "$top/empty"
# Without a network apt's retries only add seconds to the same answer.
echo 'Acquire::Retries "0";' >"$top/empty/apt.conf"
expect_skip "no packages" offline env APT_CONFIG="$top/empty/apt.conf" \
    bash "$script" "$top/empty/work" "$top/empty/out"
expect_skip "no cross compiler" env CROSS_COMPILE=/nonexistent/arm- \
    bash "$script" "$top/empty/work" "$top/empty/out"
rm -rf "$top/empty"
