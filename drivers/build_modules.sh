# Sourced by the driver tests and by scripts/board_kernel.sh: Kbuild runs of
# the four drivers (and of simsoc) out of a copy of their sources, so that a
# build never leaves objects in the checkout.

# build_modules VARIANT SRC KDIR OUT [MAKE_ARGS...]: copies the driver folders
# of SRC (a drivers/ folder) to OUT and builds each against the kernel tree
# KDIR with W=1 and MAKE_ARGS. VARIANT "board" builds the four drivers for the
# fixed board addresses, "sim" for the simulated register blocks (this builds
# the simsoc module first). Fails when a build fails or prints a warning; each
# log is OUT/<module>.log and each module OUT/<module>/<module>.ko.
build_modules() {
    local variant=$1 src=$2 kdir=$3 out=$4 m failed=0
    shift 4
    local mods=(anaprobe lampctl tripin pairbtn) args=(W=1 "$@") pids=()
    rm -rf "$out"
    mkdir -p "$out"
    cp -r "${mods[@]/#/$src/}" "$out/"
    if [ "$variant" = sim ]; then
        cp -r "$src/simsoc" "$out/"
        args+=(KCFLAGS=-DQUIB_SIM_REGS)
        build_one "$kdir" "$out" simsoc "${args[@]}" || return 1
        # The drivers resolve simsoc_block against that build.
        args+=(KBUILD_EXTRA_SYMBOLS="$out/simsoc/Module.symvers")
    fi
    for m in "${mods[@]}"; do
        build_one "$kdir" "$out" "$m" "${args[@]}" &
        pids+=($!)
    done
    for m in "${pids[@]}"; do
        wait "$m" || failed=1
    done
    return $failed
}

# build_one KDIR OUT MODULE MAKE_ARGS...: one module's Kbuild run, see build_modules.
build_one() {
    local kdir=$1 out=$2 m=$3
    shift 3
    if ! make -C "$kdir" M="$out/$m" "$@" modules >"$out/$m.log" 2>&1; then
        echo "FAIL: build of $m in $out"
        tail -n 30 "$out/$m.log"
        return 1
    fi
    # Kbuild prints compiler and modpost warnings alike as "warning:".
    if grep -n 'warning:' "$out/$m.log"; then
        echo "FAIL: build of $m in $out has warnings (see $out/$m.log)"
        return 1
    fi
}
