#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# The lists live in scripts/packages/*.txt, one package per line, '#' starts a comment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=()
for list in "$here"/packages/*.txt; do
    while read -r pkg _; do
        [ -n "$pkg" ] && want+=("$pkg")
    done < <(sed 's/#.*//' "$list")
done
missing=()
for pkg in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
