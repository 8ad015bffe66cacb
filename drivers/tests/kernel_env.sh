# Sourced by the driver tests: finds Debian's amd64 kernel headers and the
# version of the kernel they belong to. Sets KVER (e.g. 6.1.0-59-amd64),
# KPKG_VERSION (the Debian package version) and KDIR; exits 77 (skip) when
# the headers are not installed. Brings build_modules along.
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

. "$(dirname "${BASH_SOURCE[0]}")/../build_modules.sh"
