#!/bin/bash
# Runs a command inside a user-mode Linux guest that has the kernel's real
# SocketCAN: the host's file tree is the guest's root (read-only), vcan0 and lo
# are up, and this project's tree, the current directory and MEBRIK_GUEST_MOUNTS
# (a colon-separated list of host directories) are mounted writable at their
# own paths (the guest's /tmp is its own, so a tree under /tmp needs that).
#
#   tests/guest/run-in-guest.sh COMMAND [ARG...]
#
# Prints the command's standard output and standard error and exits with its
# status. Exits 77 (skip) when user-mode Linux is not installed, unless
# MEBRIK_REQUIRE_GUEST=1, which makes that a failure.
# MEBRIK_GUEST_TIMEOUT (seconds, default 900) bounds the whole run;
# MEBRIK_GUEST_MEM (default 512M) is the guest's memory.
# MEBRIK_GUEST_SYSTEMD=1 boots systemd as the guest's PID 1 and runs the
# command as a unit, as root, on a writable overlay of the host tree that is
# thrown away with the guest (to install packages and run services there).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
UML="${MEBRIK_UML:-$(command -v linux.uml || true)}"

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
if [ -z "$UML" ] || [ ! -x "$UML" ]; then
  if [ "${MEBRIK_REQUIRE_GUEST:-0}" = 1 ]; then
    echo "run-in-guest: linux.uml not found (Debian package user-mode-linux)" >&2
    exit 1
  fi
  echo "run-in-guest: linux.uml not found, skipping" >&2
  exit 77
fi

# The guest mounts a fresh tmpfs over /tmp, so the exchange directory lives
# elsewhere on the host.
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

# UML keeps the guest's memory in a file under TMPDIR.
export TMPDIR="${MEBRIK_UML_TMPDIR:-/tmp}"
status=0
timeout -k 5 "${MEBRIK_GUEST_TIMEOUT:-900}" "$UML" mem="${MEBRIK_GUEST_MEM:-512M}" root=/dev/root rootfstype=hostfs \
  rootflags=/ ro quiet init="$HERE/guest-init.sh" mebrik_run="$RUN" \
  con=null con0=fd:0,fd:1 </dev/null >"$RUN/console.log" 2>&1 || status=$?

[ -f "$RUN/stdout" ] && cat "$RUN/stdout"
[ -f "$RUN/stderr" ] && cat "$RUN/stderr" >&2
if [ ! -f "$RUN/rc" ]; then
  echo "run-in-guest: the guest ended without a result (status $status); its console:" >&2
  tail -n 40 "$RUN/console.log" >&2
  exit 1
fi
exit "$(cat "$RUN/rc")"
