# Shared by the chipinfo test scripts. The scripts take the same arguments:
# the chipinfo binary, then the directories of the stand-in libmpi.so and of
# the test variants no_symbol, no_nul, unresolved and probe (test_mpi.c).

chipinfo=$1
standin_dir=$2
no_symbol_dir=$3
no_nul_dir=$4
unresolved_dir=$5
probe_dir=$6
# How the tool is run: under $QUIB_EMULATOR (a command split at blanks) in a
# cross build; $chipinfo stays the file, for the symbol table checks.
read -ra chipinfo_cmd <<<"${QUIB_EMULATOR:-}"
chipinfo_cmd+=("$chipinfo")
standin_text="stand-in MPP V1.0 (no media platform present)"

help_text="    available options:
        --system_id
        --chip_id
        --isp_register
        --isp_version
        --isp_build
        --isp_sequence_number
        --mpp_version
        --help
"

passed=0
failed=0

# check NAME STATUS OUTPUT CMD...: runs CMD and compares its exit status and
# its whole standard output; standard error must stay empty.
check() {
    local name=$1 want_status=$2 want_out=$3 err out status
    shift 3
    err=$(mktemp)
    out=$("$@" 2>"$err"; echo "status=$?")
    status=${out##*status=}
    out=${out%status=*}
    if [ "$status" = "$want_status" ] && [ "$out" = "$want_out" ] && [ ! -s "$err" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $name"
        echo "  want status $want_status, output:"; printf '%s' "$want_out" | sed 's/^/    |/'
        echo "  got status $status, output:"; printf '%s' "$out" | sed 's/^/    |/'
        [ -s "$err" ] && { echo "  standard error:"; sed 's/^/    |/' "$err"; }
    fi
    rm -f "$err"
}

# fail NAME MESSAGE / pass: for checks that are not one run of the tool.
fail() {
    failed=$((failed + 1))
    echo "FAIL: $1: $2"
}
pass() {
    passed=$((passed + 1))
}

# The tool with libmpi.so taken from DIR, or with no DIR on the path at all.
with_lib() {
    local dir=$1
    shift
    LD_LIBRARY_PATH=$dir "$@"
}
without_lib() {
    env -u LD_LIBRARY_PATH "$@"
}

# A system library of the same name would be found without any path; the
# cases that need it to be missing cannot run then.
system_has_libmpi() {
    ldconfig -p 2>/dev/null | grep -q '[[:space:]]libmpi\.so[[:space:]]' && return 0
    compgen -G '/lib*/libmpi.so' >/dev/null || compgen -G '/usr/lib*/libmpi.so' >/dev/null ||
        compgen -G '/usr/lib/*/libmpi.so' >/dev/null || compgen -G '/lib/*/libmpi.so' >/dev/null
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
