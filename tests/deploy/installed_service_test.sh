#!/bin/bash
# The Debian packages, installed with dpkg and run by systemd from their
# installed paths: run inside the guest with systemd as PID 1
# (MEBRIK_GUEST_SYSTEMD=1 run-in-guest.sh), on its throw-away overlay.
#   installed_service_test.sh DEB_DIR
set -uo pipefail
DEBS="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=service_lib.sh
source "$HERE/service_lib.sh"

echo "== install"
install_packages
dpkg -L mebrikd libtrelvo0 | grep -E 'bin/|\.so|\.service' | sed 's/^/     /'
check "mebrikd runs from /usr/bin and links the installed library" \
  bash -c 'ldd /usr/bin/mebrikd | grep -q "libtrelvo.so.0 => /lib/x86_64-linux-gnu/libtrelvo.so.0\|libtrelvo.so.0 => /usr/lib/x86_64-linux-gnu/libtrelvo.so.0"'
check "no run path in the installed programs" \
  bash -c '! readelf -d /usr/bin/mebrikd /usr/bin/trelvo /usr/lib/x86_64-linux-gnu/libtrelvo.so.0 | grep -q -E "RPATH|RUNPATH"'
check "man pages mebrikd(8) and trelvo(1) are found" bash -c 'man -w 8 mebrikd && man -w 1 trelvo >/dev/null' 

echo "== the unit"
systemctl daemon-reload
check "systemd-analyze verify $UNIT" systemd-analyze verify "$UNIT"
systemd-analyze security --no-pager "$UNIT" > /tmp/security.txt 2>&1
grep -E '^→ Overall exposure level' /tmp/security.txt | sed 's/^/     /'
echo "     (what still counts:)"
grep -E '^✗' /tmp/security.txt | sed 's/^/       /'

# The root peer's profile: UDP only. (Fast DDS makes its shared-memory
# segments writable by their owner alone, so a peer of another user than the
# service's reaches it over UDP, never through shared memory.)
mkdir -p /run/peer
cat > /run/peer/udp-only.xml <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor><transport_id>udp</transport_id><type>UDPv4</type></transport_descriptor>
  </transport_descriptors>
  <participant profile_name="udp_only" is_default_profile="true">
    <rtps>
      <userTransports><transport_id>udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
    </rtps>
  </participant>
</profiles>
XML
# The guest's only network is lo: let multicast discovery run there.
ip link set lo multicast on

candump -L vcan0 > /tmp/candump.out &
dump_pid=$!

echo "== start"
t0=$(date +%s%N)
check "systemctl start returns once the service reports ready" systemctl start "$UNIT"
echo "     systemctl start took $(( ($(date +%s%N) - t0) / 1000000 )) ms"
check "active (running)" test "$(state ActiveState)/$(state SubState)" = "active/running"
check "systemd took it as started only after its last start-up line" bash -c \
  "journalctl -q -u $UNIT -o cat --no-pager | grep -n -e '^Started ' -e '^\[INFO\] Press Ctrl+C to stop\$' | cut -d: -f2- | head -2 | tr '\n' '|' | grep -qx '\[INFO\] Press Ctrl+C to stop|Started .*|'"
check "the CAN socket is open" in_journal "[OK] CAN SocketCAN initialized: vcan0"
user="$(ps -o user= -p "$(state MainPID)")"
check "runs as a dynamic user, not root (user $user)" test "$user" != root
echo "     $(grep CapEff "/proc/$(state MainPID)/status")"

echo "== control data to a peer of the same user, through shared memory"
# Units with the same User= and DynamicUser= share the dynamic user, and so
# can open each other's shared-memory segments.
systemd-run -q --wait --pipe -p DynamicUser=yes -p User=mebrikd \
  /usr/bin/trelvo echo Command --filter "dest = 'Tovrel_Service'" --count 1 --timeout 30 \
  > /tmp/echo.out 2>/tmp/echo.err &
echo_pid=$!
check "the peer matched the service's command writer" wait_for 20 in_journal "[trelvo] Command: matched subscriber (1 in total)"
segments=$(find /dev/shm -name 'fastrtps_*' ! -name '*_el' ! -name 'fastrtps_port*' -user "$user" | wc -l)
check "two participants of $user have segments in /dev/shm ($segments)" test "$segments" -eq 2
cansend vcan0 4F3#DEADBEEF
wait "$echo_pid"
check "the command reached it" \
  grep -qx "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=deadbeef" /tmp/echo.out
sed 's/^/     /' /tmp/echo.err

echo "== telemetry from a root peer over UDP answers a CAN request"
FASTRTPS_DEFAULT_PROFILES_FILE=/run/peer/udp-only.xml \
  trelvo pub Telemetry --dest Mebrik_Service --src Tel_Source --hex 0a0b0c --linger 3 >/dev/null 2>&1 &
pub_pid=$!
check "the snapshot was stored" wait_for 20 in_journal "[INFO] Telemetry data updated, size=3"
cansend vcan0 4EB#01
check "reply frame with the snapshot" wait_for 10 grep -q '#020A0B0C$' /tmp/candump.out
wait "$pub_pid"

echo "== the interface goes away, the service fails and systemd restarts it"
ip link del vcan0
check "the service noticed the interface is gone" wait_for 10 bash -c \
  "systemctl show -P NRestarts $UNIT | grep -qx 1 || test \"\$(systemctl show -P SubState $UNIT)\" = auto-restart"
ip link add dev vcan0 type vcan && ip link set vcan0 up
check "running again once the interface is back" wait_for 30 bash -c \
  "test \"\$(systemctl show -P SubState $UNIT)\" = running && systemctl show -P NRestarts $UNIT | grep -qv '^0$'"
echo "     restarts: $(state NRestarts)"

echo "== stop"
pid="$(state MainPID)"
check "systemctl stop" systemctl stop "$UNIT"
check "stopped cleanly (Result=$(state Result), status $(state ExecMainStatus))" \
  test "$(state Result)/$(state ExecMainStatus)" = "success/0"
check "its last line" bash -c "journal() { journalctl -q -u $UNIT -o cat --no-pager; }; journal | tail -n 3 | grep -qxF '[INFO] CAN Service terminated successfully'"
check "nothing of it left in /dev/shm" bash -c '! find /dev/shm -user "'"$user"'" 2>/dev/null | grep -q .'
kill "$dump_pid" 2>/dev/null

echo "== the journal of $UNIT"
journal | sed 's/^/     /'
summary
