# Helpers of the package's script tests: source it, check, and end with finish.
# fail, skip, check and check_eq are the tree's own (tests/support/testlib.sh).

source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/testlib.sh"

# die <message>: a step the rest of the test needs has failed.
die() { echo "FAIL: $*"; exit 1; }

finish() {
    [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
    echo "all checks passed"
}
