# Helpers of the tests that install the packages and run mebrikd@vcan0 under
# systemd in the guest (sourced; DEBS is the directory of the .deb files).
# shellcheck source=check_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"
UNIT=mebrikd@vcan0.service
journal() { journalctl -q -u "$UNIT" -o cat --no-pager; }
in_journal() { journal | grep -qxF -- "$1"; }
state() { systemctl show -P "$1" "$UNIT"; }
# as_service_user [-p PROPERTY]... COMMAND...: a transient unit of the same
# dynamic user as the service (DynamicUser=yes, User=mebrikd).
as_service_user() {
  local props=()
  while [ "${1:-}" = -p ]; do props+=(-p "$2"); shift 2; done
  systemd-run -q --wait --pipe -p DynamicUser=yes -p User=mebrikd "${props[@]}" "$@"
}

# Every file the guest's kernel has open on the host tree holds a descriptor
# of the guest's process there: no man-db index run (it opens every manual),
# and the file caches dropped after dpkg has read its whole database.
rm -f /var/lib/man-db/auto-update
# A container image's policy-rc.d (exit 101: "not now") keeps maintainer
# scripts from starting, restarting or stopping services; the guest is a
# machine of its own, where the packages' scripts act as on any other.
rm -f /usr/sbin/policy-rc.d
# A source install on the host (cmake --install, prefix /usr/local) leaves a
# unit that systemd prefers to the package's: the guest's copy of the host
# drops it, so that the package's unit is the one run.
rm -f /usr/local/lib/systemd/system/mebrikd@.service
forget_files() { sync; echo 3 > /proc/sys/vm/drop_caches; }
install_packages() {
  check "dpkg -i of the four packages" \
    dpkg -i "$DEBS"/libtrelvo1_*.deb "$DEBS"/libtrelvo-dev_*.deb "$DEBS"/python3-trelvo_*.deb \
    "$DEBS"/mebrikd_*.deb
  forget_files
}
