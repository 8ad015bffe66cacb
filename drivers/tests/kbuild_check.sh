#!/usr/bin/env bash
# Builds the four drivers for the board's fixed addresses and for the
# simulated register blocks against Debian's kernel headers, with W=1, and
# fails on any warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/kernel_env.sh"
kernel_env
out=${BUILD_DIR:?}/drivers/kbuild
for variant in board sim; do
    build_modules "$variant" "$here/.." "$KDIR" "$out/$variant"
    for m in anaprobe lampctl tripin pairbtn; do
        license=$(modinfo -F license "$out/$variant/$m/$m.ko")
        if [ "$license" != GPL ]; then
            echo "FAIL: $variant $m.ko has license '$license'"
            exit 1
        fi
    done
    echo "ok: $variant modules built for $KVER without warnings"
done
