# Sourced by the driver tests: finds Debian's amd64 kernel headers and the
# version of the kernel they belong to. Sets KVER (e.g. 6.1.0-59-amd64),
# KPKG_VERSION (the Debian package version) and KDIR; exits 77 (skip) when
# the headers are not installed.
kernel_env() {
    local dep
    dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null) || dep=
    KVER=$(sed -n 's/^linux-headers-\([^ ,]*-amd64\).*/\1/p' <<<"$dep")
    if [ -z "$KVER" ]; then
        echo "SKIP: linux-headers-amd64 is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
    KPKG_VERSION=$(dpkg-query -W -f='${Version}' "linux-headers-$KVER")
    KDIR=/usr/src/linux-headers-$KVER
    if [ ! -f "$KDIR/Makefile" ]; then
        echo "SKIP: $KDIR has no kernel build tree"
        exit 77
    fi
}

# build_modules VARIANT OUT: copies the driver folders to OUT and builds each
# with Kbuild and W=1, VARIANT "board" for the fixed board addresses, "sim"
# for the simulated register blocks (this builds the simsoc module as well).
# Fails when a build fails or prints a warning; the log is OUT/build.log.
build_modules() {
    local variant=$1 out=$2 src=${SOURCE_DIR:?}/drivers m e args=() extra=()
    local mods=(anaprobe lampctl tripin pairbtn)
    rm -rf "$out"
    mkdir -p "$out"
    cp -r "$src/simsoc" "${mods[@]/#/$src/}" "$out/"
    if [ "$variant" = sim ]; then
        mods=(simsoc "${mods[@]}")
        args=(KCFLAGS=-DQUIB_SIM_REGS)
        extra=(KBUILD_EXTRA_SYMBOLS="$out/simsoc/Module.symvers")
    fi
    for m in "${mods[@]}"; do
        # The drivers resolve simsoc_block against the simsoc build.
        [ "$m" = simsoc ] && e=() || e=("${extra[@]}")
        if ! make -C "$KDIR" M="$out/$m" W=1 "${args[@]}" "${e[@]}" modules >>"$out/build.log" 2>&1; then
            echo "FAIL: $variant build of $m"
            tail -n 30 "$out/build.log"
            return 1
        fi
    done
    if grep -n 'warning:' "$out/build.log"; then
        echo "FAIL: $variant build has warnings (see $out/build.log)"
        return 1
    fi
}
