#!/usr/bin/env bash
# Boots Debian's amd64 kernel in qemu (software emulation) with a small
# initramfs: busybox, the drivers built for the simulated register blocks,
# the simsoc module and drivers_test, which checks the drivers through their
# device nodes. Pass or fail is read from the console output.
#
# The kernel image is Debian's linux-image package of the same version as the
# installed linux-headers-amd64, fetched with apt-get download and unpacked
# (not installed) into a cache under the build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/kernel_env.sh"
kernel_env
for tool in qemu-system-x86_64 g++ cpio gzip; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
busybox=/bin/busybox
if ! [ -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    echo "SKIP: $busybox is not the static busybox (package busybox-static)"
    exit 77
fi

work=${BUILD_DIR:?}/drivers/qemu
cache=$BUILD_DIR/drivers/kernel-cache/$KVER
vmlinuz=$cache/boot/vmlinuz-$KVER
mkdir -p "$work" "$cache"

if [ ! -f "$vmlinuz" ]; then
    pkg=linux-image-$KVER
    dl=$(mktemp -d "$cache/download.XXXXXX")
    # apt's sandbox user must be able to write the download folder.
    chmod 755 "$dl"
    if ! (cd "$dl" && timeout 300 apt-get download -q "$pkg=$KPKG_VERSION" >"$dl/apt.log" 2>&1); then
        cat "$dl/apt.log"
        echo "FAIL: cannot download $pkg $KPKG_VERSION, the kernel of the installed headers."
        echo "      When the archive has moved on, 'apt-get update && apt-get install"
        echo "      linux-headers-amd64' brings headers whose kernel it still has."
        exit 1
    fi
    # Only the kernel image is needed from the package.
    dpkg-deb --fsys-tarfile "$dl"/"${pkg}"_*.deb | tar -x -C "$cache" "./boot/vmlinuz-$KVER"
    rm -rf "$dl"
fi
# Unpacking the xz-compressed kernel takes emulated seconds on every boot;
# the ELF image inside it boots directly through its PVH entry point.
kernel=$cache/vmlinux
if [ ! -s "$kernel" ]; then
    off=$(LC_ALL=C grep -m 1 -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
    rm -f "$kernel.tmp"
    # xz stops with an error at the bytes after its stream; what it wrote is the whole image.
    if [ -n "$off" ]; then
        tail -c +$((off + 1)) "$vmlinuz" | xz -dc >"$kernel.tmp" 2>/dev/null || true
    fi
    if [ "$(head -c 4 "$kernel.tmp" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        mv "$kernel.tmp" "$kernel"
    else
        echo "note: cannot unpack $vmlinuz, booting it compressed"
        rm -f "$kernel.tmp"
        kernel=$vmlinuz
    fi
fi

build_modules sim "$here/.." "$KDIR" "$work/modules"
g++ -std=c++17 -O2 -static -Wall -Wextra -Wshadow -Werror \
    -o "$work/drivers_test" "$here/drivers_test.cpp"

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$work/drivers_test" "$root/bin/"
cp "$here/initramfs_init.sh" "$root/init"
chmod 755 "$root/init"
for m in simsoc anaprobe lampctl tripin pairbtn; do
    cp "$work/modules/$m/$m.ko" "$root/lib/modules/"
done
# With a console node the kernel hands init its console from the start;
# without one (not root) the init script opens it after mounting devtmpfs.
[ "$(id -u)" -eq 0 ] && mknod "$root/dev/console" c 5 1
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.cpio.gz"

console=$work/console.log
rm -f "$console"
start=$SECONDS
rc=0
timeout 120 qemu-system-x86_64 -accel tcg -machine pc -m 512 -smp 2 \
    -nodefaults -no-user-config -display none -no-reboot \
    -serial "file:$console" \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" </dev/null || rc=$?
echo "qemu ended with status $rc after $((SECONDS - start)) s; console: $console"

tr -d '\r' <"$console" | grep -E '^(ok|FAIL) - |^drivers_test: ' || true
if tr -d '\r' <"$console" | grep -qE '^drivers_test: [0-9]+ passed, 0 failed$'; then
    exit 0
fi
echo "FAIL: the driver test did not pass; last console lines:"
tail -n 40 "$console"
exit 1
