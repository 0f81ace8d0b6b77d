#!/bin/bash
# PID 1 of the test guest (see run-in-guest.sh, and run-in-qemu.sh, whose
# initramfs starts it with mebrik_guest=qemu). The kernel passes mebrik_run=
# and mebrik_guest= from its command line in the environment.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
QEMU=0
[ "${mebrik_guest:-}" = qemu ] && QEMU=1

# Modules first: their directory is on the host tree that is about to get mounts.
if [ "$QEMU" = 1 ]; then
  # Debian's kernel: its modules and modules.dep are on the host tree.
  for m in can can-raw can-bcm can-dev vcan vxcan can-gw sch_tbf veth overlay bridge; do
    modprobe "$m"
  done
else
  MODULES="/usr/lib/uml/modules/$(uname -r)/kernel"
  for m in net/can/can.ko net/can/can-raw.ko net/can/can-bcm.ko drivers/net/can/dev/can-dev.ko \
           drivers/net/can/vcan.ko drivers/net/can/vxcan.ko net/can/can-gw.ko net/sched/sch_tbf.ko drivers/net/veth.ko \
           fs/overlayfs/overlay.ko; do
    insmod "$MODULES/$m" 2>/dev/null
  done
fi

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# /dev is the kernel's devtmpfs here, without shm and pts.
mkdir -p /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t devpts devpts /dev/pts
[ "$QEMU" = 1 ] && hostname mebrik-guest
ip link set lo up
ip link add dev vcan0 type vcan
ip link set vcan0 up

RUN="$mebrik_run"
if [ "$QEMU" = 1 ]; then
  # 9p shares: the exchange directory, then each writable directory by the
  # tag run-in-qemu.sh gave it.
  P9=trans=virtio,version=9p2000.L,msize=512000,cache=mmap
  mkdir -p "$RUN"
  mount -t 9p -o "$P9" mebrikrun "$RUN"
  while read -r tag d; do
    mkdir -p "$d" && mount -t 9p -o "$P9" "$tag" "$d"
  done < "$RUN/mounts"
  # shellcheck disable=SC1091
  source "$RUN/env"
else
  mount -t hostfs none "$RUN" -o "$RUN"
  # shellcheck disable=SC1091
  source "$RUN/env"
  IFS=: read -r -a extra <<< "${MEBRIK_GUEST_MOUNTS:-}"
  for d in "$MEBRIK_GUEST_ROOT" "$MEBRIK_GUEST_CWD" "${extra[@]}"; do
    # A host directory under /tmp, /run or /dev/shm needs its mount point made
    # on the guest's own tmpfs first.
    [ -n "$d" ] && mkdir -p "$d" && mount -t hostfs none "$d" -o "$d"
  done
fi
if ! cd "$MEBRIK_GUEST_CWD"; then
  echo "guest: cannot enter $MEBRIK_GUEST_CWD" > "$RUN/stderr"
  echo 1 > "$RUN/rc"
  if [ "$QEMU" = 1 ]; then poweroff -f; else halt -f; fi
fi
export HOME="${HOME:-/root}"

if [ "${MEBRIK_GUEST_SYSTEMD:-0}" = 1 ]; then
  # systemd as PID 1, the command as a unit of its own, on a writable overlay
  # of the host tree (what the command installs or changes ends with the guest).
  SYS=/tmp/.sysroot
  mkdir -p "$SYS/upper" "$SYS/work" "$SYS/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$SYS/upper,workdir=$SYS/work" "$SYS/root"
  # The guest's own /tmp, and no boot-time clean-up of temporary directories:
  # the writable host directories below must keep what they hold.
  mount -t tmpfs tmpfs "$SYS/root/tmp"
  for u in systemd-tmpfiles-setup.service systemd-tmpfiles-clean.timer systemd-tmpfiles-clean.service tmp.mount; do
    ln -sf /dev/null "$SYS/root/etc/systemd/system/$u"
  done
  for d in "$RUN" "$MEBRIK_GUEST_ROOT" "$MEBRIK_GUEST_CWD" "${extra[@]}"; do
    [ -n "$d" ] && mkdir -p "$SYS/root$d" && mount -t hostfs none "$SYS/root$d" -o "$d"
  done
  cat > "$SYS/root/etc/systemd/system/mebrik-guest.service" <<UNIT
[Unit]
Description=Guest test command
Requires=basic.target
After=basic.target

FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/bin/bash -c 'source "$RUN/env"; cd "\$MEBRIK_GUEST_CWD" && bash "$RUN/cmd" >"$RUN/stdout" 2>"$RUN/stderr" </dev/null; echo \$? > "$RUN/rc.tmp"; mv "$RUN/rc.tmp" "$RUN/rc"; sync; systemctl poweroff -ff'
UNIT
  printf '[Unit]\nDescription=Guest test\nRequires=mebrik-guest.service\nAfter=mebrik-guest.service\n' \
    > "$SYS/root/etc/systemd/system/mebrik-guest.target"
  ln -sf /etc/systemd/system/mebrik-guest.target "$SYS/root/etc/systemd/system/default.target"
  mkdir -p "$SYS/root/oldroot"
  umount /dev/pts /dev/shm /run /sys /proc 2>/dev/null
  cd "$SYS/root"
  pivot_root . oldroot
  # systemd makes / a shared mount at boot (services' credentials and
  # namespaces rely on it), but not when it takes itself for a container,
  # as a host tree with /.dockerenv makes it do.
  mount --make-rshared /
  exec chroot . /lib/systemd/systemd
fi

bash "$RUN/cmd" >"$RUN/stdout" 2>"$RUN/stderr" </dev/null
echo $? > "$RUN/rc.tmp"
mv "$RUN/rc.tmp" "$RUN/rc"
sync
# (user-mode Linux ends at a halt; qemu only when the machine powers off)
if [ "$QEMU" = 1 ]; then poweroff -f; else halt -f; fi
