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
# for the simulated register blocks (this builds the simsoc module first).
# Fails when a build fails or prints a warning; each log is OUT/<module>.log.
build_modules() {
    local variant=$1 out=$2 src=${SOURCE_DIR:?}/drivers m failed=0
    local mods=(anaprobe lampctl tripin pairbtn) args=(W=1) pids=()
    rm -rf "$out"
    mkdir -p "$out"
    cp -r "$src/simsoc" "${mods[@]/#/$src/}" "$out/"
    if [ "$variant" = sim ]; then
        args+=(KCFLAGS=-DQUIB_SIM_REGS)
        build_one "$out" simsoc "${args[@]}" || return 1
        # The drivers resolve simsoc_block against that build.
        args+=(KBUILD_EXTRA_SYMBOLS="$out/simsoc/Module.symvers")
    fi
    for m in "${mods[@]}"; do
        build_one "$out" "$m" "${args[@]}" &
        pids+=($!)
    done
    for m in "${pids[@]}"; do
        wait "$m" || failed=1
    done
    return $failed
}

# build_one OUT MODULE MAKE_ARGS...: one module's Kbuild run, see build_modules.
build_one() {
    local out=$1 m=$2
    shift 2
    if ! make -C "$KDIR" M="$out/$m" "$@" modules >"$out/$m.log" 2>&1; then
        echo "FAIL: build of $m in $out"
        tail -n 30 "$out/$m.log"
        return 1
    fi
    if grep -n 'warning:' "$out/$m.log"; then
        echo "FAIL: build of $m in $out has warnings (see $out/$m.log)"
        return 1
    fi
}
