#!/bin/bash
# Runs a command inside a qemu guest with Debian's own kernel and several
# CPUs, the same way as run-in-guest.sh (same command line, same output, same
# exit status, same directories writable): for the benchmarks whose figures
# need more than the one CPU of user-mode Linux. CI does not use it.
#
#   tests/guest/run-in-qemu.sh COMMAND [ARG...]
#
# The guest: the host's file tree read-only over virtio-9p under a tmpfs
# overlay (what the guest writes there ends with it), this project's tree, the
# current directory and MEBRIK_GUEST_MOUNTS writable over 9p at their own
# paths, the kernel's CAN, vcan, vxcan, can-gw, veth, bridge and tbf modules,
# vcan0 and lo up, and no network device at all (-nic none): nothing it runs
# can reach the host's network.
#
# MEBRIK_GUEST_CPUS (default 2, at most 6) vCPUs, MEBRIK_GUEST_MEM (default
# 1G) memory, MEBRIK_GUEST_TIMEOUT (seconds, default 900) bounds the run.
# qemu runs on the host CPUs MEBRIK_GUEST_CPUSET (default 9-14), emulating
# the guest's CPUs in software (TCG, a thread per vCPU). The kernel is the newest /boot/vmlinuz-* (or
# MEBRIK_QEMU_KERNEL), unpacked once with a small initramfs into
# MEBRIK_QEMU_CACHE (default /var/tmp/mebrik-qemu).
# `scripts/setup.sh --bench` installs what it needs. Exits 77 (skip) when
# qemu or the kernel is missing, unless MEBRIK_REQUIRE_GUEST=1.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
QEMU="${MEBRIK_QEMU:-$(command -v qemu-system-x86_64 || true)}"
KERNEL="${MEBRIK_QEMU_KERNEL:-$(ls -1v /boot/vmlinuz-* 2>/dev/null | tail -n 1 || true)}"
BUSYBOX="$(command -v busybox || true)"
QBOOT=/usr/share/qemu/qboot.rom

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
missing=""
[ -n "$QEMU" ] && [ -x "$QEMU" ] || missing="qemu-system-x86_64 (qemu-system-x86)"
[ -n "$KERNEL" ] && [ -f "$KERNEL" ] || missing="$missing /boot/vmlinuz-* (linux-image-amd64)"
[ -n "$BUSYBOX" ] && file -L "$BUSYBOX" | grep -q 'statically linked' || missing="$missing a static busybox (busybox-static)"
[ -f "$QBOOT" ] || missing="$missing $QBOOT (qemu-system-data)"
if [ -n "$missing" ]; then
  if [ "${MEBRIK_REQUIRE_GUEST:-0}" = 1 ]; then
    echo "run-in-qemu: not found: $missing (scripts/setup.sh --bench)" >&2
    exit 1
  fi
  echo "run-in-qemu: not found: $missing; skipping" >&2
  exit 77
fi
if [ "${MEBRIK_GUEST_SYSTEMD:-0}" = 1 ]; then
  echo "run-in-qemu: MEBRIK_GUEST_SYSTEMD is for run-in-guest.sh only" >&2
  exit 2
fi

CPUS="${MEBRIK_GUEST_CPUS:-2}"
if [ "$CPUS" -gt 6 ]; then
  echo "run-in-qemu: MEBRIK_GUEST_CPUS=$CPUS: at most 6" >&2
  exit 2
fi
KVER="${KERNEL##*/vmlinuz-}"
MODULES="/lib/modules/$KVER"
CACHE="${MEBRIK_QEMU_CACHE:-/var/tmp/mebrik-qemu}/$KVER"

# --- the kernel, unpacked (booted directly by its PVH entry), and the
# initramfs that mounts the root: built once per kernel.
prepare() {
  local tmp
  tmp="$(mktemp -d "$CACHE.XXXXXX")"
  # The bzImage holds the ELF kernel compressed: find the compressor's magic
  # and unpack from there (trailing data is ignored).
  local off
  for magic in 'xz:\xfd7zXZ\x00' 'zstd:\x28\xb5\x2f\xfd' 'gzip:\x1f\x8b\x08'; do
    off="$(LC_ALL=C grep -obUaP "${magic#*:}" "$KERNEL" | head -n 1 | cut -d: -f1 || true)"
    [ -n "$off" ] || continue
    tail -c +"$((off + 1))" "$KERNEL" | "${magic%%:*}" -dc > "$tmp/vmlinux" 2>/dev/null || true
    if file "$tmp/vmlinux" | grep -q ELF; then break; fi
  done
  if ! file "$tmp/vmlinux" | grep -q ELF; then
    echo "run-in-qemu: cannot unpack $KERNEL" >&2
    rm -rf "$tmp"
    return 1
  fi
  # The modules that mounting the root needs, each after what it needs
  # (modules.dep lists every module's dependencies, the first loaded last).
  local order=() seen=" "
  need() {
    local m="$1" d deps k
    case "$seen" in *" $m "*) return ;; esac
    seen="$seen$m "
    deps="$(grep -E "^(kernel/)?[^:]*/$m\.ko:" "$MODULES/modules.dep" | head -n 1)"
    [ -n "$deps" ] || { echo "run-in-qemu: no module $m in $MODULES" >&2; return 1; }
    local self="${deps%%:*}" rest="${deps#*:}" list=()
    read -r -a list <<< "$rest"
    for ((k = ${#list[@]} - 1; k >= 0; k--)); do
      d="${list[k]##*/}"
      need "${d%.ko}"
    done
    order+=("$self")
  }
  for m in virtio_pci 9pnet_virtio 9p overlay; do need "$m"; done
  local ir="$tmp/initramfs"
  mkdir -p "$ir/bin" "$ir/lib/modules" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/lower" "$ir/rw" "$ir/root"
  cp "$BUSYBOX" "$ir/bin/busybox"
  : > "$ir/modules"
  for m in "${order[@]}"; do
    cp "$MODULES/$m" "$ir/lib/modules/"
    echo "/lib/modules/${m##*/}" >> "$ir/modules"
  done
  cat > "$ir/init" <<'INIT'
#!/bin/busybox sh
# The guest's first stage: the host tree over 9p, read-only, under a tmpfs
# overlay, as the root; then the project's guest-init.sh from it.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod "$m" || echo "initramfs: insmod $m failed"; done < /modules
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=512000,cache=loose hostroot /lower
mount -t tmpfs -o mode=755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /root
mount --move /dev /root/dev
umount /sys /proc
exec switch_root /root "$mebrik_init"
INIT
  chmod +x "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) > "$tmp/initramfs.gz"
  rm -rf "$ir"
  rm -rf "$CACHE"
  mv "$tmp" "$CACHE"
}
mkdir -p "${CACHE%/*}"
exec 9> "$CACHE.lock"
flock 9
if [ ! -f "$CACHE/initramfs.gz" ] || [ "$CACHE/initramfs.gz" -ot "$KERNEL" ] || [ "$CACHE/initramfs.gz" -ot "$0" ]; then
  prepare
fi
flock -u 9

# Software emulation: KVM inside this kind of host cannot be relied on (a
# guest was seen to hang at boot).
accel=(-accel "tcg,thread=multi" -cpu max)

# The exchange directory, as run-in-guest.sh's (the guest's /tmp is its own).
BASE="${MEBRIK_GUEST_BASE:-/var/tmp}"
RUN="$(mktemp -d "$BASE/mebrik-guest.XXXXXX")"
cleanup() { rm -rf "$RUN"; }
trap cleanup EXIT

{
  export -p | grep -v -E '^declare -x (PWD|OLDPWD|SHLVL|_|TMPDIR)='
  printf 'MEBRIK_GUEST_CWD=%q\n' "$PWD"
  printf 'MEBRIK_GUEST_ROOT=%q\n' "$(cd "$HERE/../.." && pwd)"
  printf 'MEBRIK_GUEST_MOUNTS=%q\n' "${MEBRIK_GUEST_MOUNTS:-}"
} > "$RUN/env"
printf '%q ' "$@" > "$RUN/cmd"
echo >> "$RUN/cmd"

# Each writable directory is a 9p share of its own, its tag listed with its
# path for guest-init.sh.
virtfs=(-virtfs "local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap,id=hostroot"
        -virtfs "local,path=$RUN,mount_tag=mebrikrun,security_model=passthrough,multidevs=remap,id=mebrikrun")
IFS=: read -r -a extra <<< "${MEBRIK_GUEST_MOUNTS:-}"
k=0
: > "$RUN/mounts"
for d in "$(cd "$HERE/../.." && pwd)" "$PWD" "${extra[@]}"; do
  [ -n "$d" ] || continue
  d="$(cd "$d" && pwd)"
  grep -qxF "$d" "$RUN/shared" 2>/dev/null && continue
  echo "$d" >> "$RUN/shared"
  virtfs+=(-virtfs "local,path=$d,mount_tag=rw$k,security_model=passthrough,multidevs=remap,id=rw$k")
  printf 'rw%d %s\n' "$k" "$d" >> "$RUN/mounts"
  k=$((k + 1))
done

status=0
timeout -k 5 "${MEBRIK_GUEST_TIMEOUT:-900}" taskset -c "${MEBRIK_GUEST_CPUSET:-9-14}" "$QEMU" \
  -M q35 "${accel[@]}" -smp "$CPUS" -m "${MEBRIK_GUEST_MEM:-1G}" -bios "$QBOOT" \
  -nodefaults -nic none -display none -monitor none -no-reboot \
  -serial "file:$RUN/console.log" \
  -kernel "$CACHE/vmlinux" -initrd "$CACHE/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 mebrik_guest=qemu mebrik_run=$RUN mebrik_init=$HERE/guest-init.sh" \
  "${virtfs[@]}" </dev/null >"$RUN/qemu.log" 2>&1 || status=$?

[ -f "$RUN/stdout" ] && cat "$RUN/stdout"
[ -f "$RUN/stderr" ] && cat "$RUN/stderr" >&2
if [ ! -f "$RUN/rc" ]; then
  echo "run-in-qemu: the guest ended without a result (status $status); qemu said:" >&2
  tail -n 10 "$RUN/qemu.log" >&2
  echo "run-in-qemu: its console:" >&2
  tail -n 40 "$RUN/console.log" >&2
  exit 1
fi
exit "$(cat "$RUN/rc")"
