#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# The lists live in scripts/packages/*.txt, one package per line, '#' starts a comment;
# a package may stand in several lists, one for each purpose it serves.
#
#   scripts/setup.sh            every list
#   scripts/setup.sh LIST...    only these, by name: base tunnel_tests installs
#                               scripts/packages/base.txt and tunnel_tests.txt
#
# A LIST with a '/' in it is the path of a list kept elsewhere, outside the
# default set (bench/run.sh installs bench/packages.txt that way).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=()
if [ $# -eq 0 ]; then
    lists=("$here"/packages/*.txt)
else
    for name in "$@"; do
        if [[ $name == */* ]]; then
            [ -f "$name" ] || { echo "setup: no list file '$name'" >&2; exit 2; }
            lists+=("$name")
            continue
        fi
        list=$here/packages/${name%.txt}.txt
        if [ ! -f "$list" ]; then
            echo "setup: no list '$name'; the lists are: $(cd "$here/packages" && ls *.txt | sed 's/\.txt$//' | tr '\n' ' ')" >&2
            exit 2
        fi
        lists+=("$list")
    done
fi
want=()
declare -A seen=()
for list in "${lists[@]}"; do
    while read -r pkg _; do
        [ -n "$pkg" ] && [ -z "${seen[$pkg]:-}" ] || continue
        seen[$pkg]=1
        want+=("$pkg")
    done < <(sed 's/#.*//' "$list")
done
missing=()
for pkg in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=false
update() {
    "${sudo_cmd[@]}" apt-get update
    updated=true
}
# apt-get knows only the packages of its lists: a fresh machine has none, and
# old ones may lack a name or a version wanted here. A simulated install finds
# that out quietly, without root.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
    ! apt-get install -s -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    update
fi
echo "setup: installing ${missing[*]}"
# Lists that know every name can still point at files the archive has replaced.
if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    $updated && exit 1
    update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
