#!/bin/bash
# PID 1 of the test guest (see run-in-guest.sh). The kernel passes mebrik_run=
# from its command line in the environment.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Modules first: their directory is on the host tree that is about to get mounts.
MODULES="/usr/lib/uml/modules/$(uname -r)/kernel"
for m in net/can/can.ko net/can/can-raw.ko net/can/can-bcm.ko drivers/net/can/dev/can-dev.ko \
         drivers/net/can/vcan.ko drivers/net/can/vxcan.ko net/sched/sch_tbf.ko drivers/net/veth.ko; do
  insmod "$MODULES/$m" 2>/dev/null
done

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# /dev is the kernel's devtmpfs here, without shm and pts.
mkdir -p /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
ip link set lo up
ip link add dev vcan0 type vcan
ip link set vcan0 up

RUN="$mebrik_run"
mount -t hostfs none "$RUN" -o "$RUN"
# shellcheck disable=SC1091
source "$RUN/env"
IFS=: read -r -a extra <<< "${MEBRIK_GUEST_MOUNTS:-}"
for d in "$MEBRIK_GUEST_ROOT" "$MEBRIK_GUEST_CWD" "${extra[@]}"; do
  # A host directory under /tmp, /run or /dev/shm needs its mount point made
  # on the guest's own tmpfs first.
  [ -n "$d" ] && mkdir -p "$d" && mount -t hostfs none "$d" -o "$d"
done
if ! cd "$MEBRIK_GUEST_CWD"; then
  echo "guest: cannot enter $MEBRIK_GUEST_CWD" > "$RUN/stderr"
  echo 1 > "$RUN/rc"
  halt -f
fi
export HOME="${HOME:-/root}"

bash "$RUN/cmd" >"$RUN/stdout" 2>"$RUN/stderr" </dev/null
echo $? > "$RUN/rc.tmp"
mv "$RUN/rc.tmp" "$RUN/rc"
sync
halt -f
