#!/bin/sh
# /init of the driver test VM: mounts what the test needs, runs it, powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
exec </dev/console >/dev/console 2>&1
echo "drivers_test: starting on $(uname -r)"
/bin/drivers_test /lib/modules
echo "drivers_test: exit status $?"
poweroff -f
