# Helpers of the package's script tests: source it, check, and end with finish.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# die <message>: a step the rest of the test needs has failed.
die() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# check_eq <what> <got> <expected>: shows both texts when they differ.
check_eq() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        fail "$1"
        diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /' || true
    fi
}

finish() {
    [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
    echo "all checks passed"
}
