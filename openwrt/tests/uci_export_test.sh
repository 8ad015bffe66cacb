#!/usr/bin/env bash
# libuci's own reading of the shipped default: `uci export` prints a package
# in exactly the form `uci commit` writes it, so the file must come back
# unchanged. It also shows options that libuci drops on reading (an empty
# value), which the client would then miss. Needs OpenWrt's uci command on
# PATH, which nothing here builds: it runs where a developer has one.
#
#   uci_export_test.sh <default UCI file>
set -euo pipefail
default=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
command -v uci >/dev/null || skip "no uci command on PATH (OpenWrt's uci command; none is built here)"
work=$(mktemp -d /tmp/quib_openwrt_uci.XXXXXX)
trap 'rm -rf "$work"' EXIT

cp "$default" "$work/quib_client"
exported=$(uci -c "$work" export quib_client) || die "uci export failed"
check_eq "uci export gives the file back" "$exported" "$(printf 'package quib_client\n'; cat "$default")"
finish
