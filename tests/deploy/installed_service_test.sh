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
dpkg -L mebrikd libtrelvo1 | grep -E 'bin/|\.so|\.service' | sed 's/^/     /'
check "mebrikd runs from /usr/bin and links the installed library" \
  bash -c 'ldd /usr/bin/mebrikd | grep -q "libtrelvo.so.1 => /lib/x86_64-linux-gnu/libtrelvo.so.1\|libtrelvo.so.1 => /usr/lib/x86_64-linux-gnu/libtrelvo.so.1"'
check "no run path in the installed programs" \
  bash -c '! readelf -d /usr/bin/mebrikd /usr/bin/trelvo /usr/lib/x86_64-linux-gnu/libtrelvo.so.1 | grep -q -E "RPATH|RUNPATH"'
check "the package made /etc/mebrikd for the instances' files" test -d /etc/mebrikd
check "man pages mebrikd(8) and trelvo(1) are found" bash -c 'man -w 8 mebrikd && man -w 1 trelvo >/dev/null' 
# Debian's python3 (-P: not from this tree, whose trelvo/ directory would
# pass for a package).
check "the Python module imports from dist-packages ($(/usr/bin/python3 -P -c 'import trelvo; print(trelvo.__file__)' 2>&1))" \
  /usr/bin/python3 -P -c "import trelvo; assert trelvo.__file__.startswith('/usr/lib/python3/dist-packages/'); trelvo.Bus"

echo "== the unit"
systemctl daemon-reload
check "systemd loads the package's unit ($(state FragmentPath))" \
  test "$(state FragmentPath)" = /lib/systemd/system/mebrikd@.service
check "systemd-analyze verify $UNIT" systemd-analyze verify "$UNIT"
systemd-analyze security --no-pager "$UNIT" > /tmp/security.txt 2>&1
grep -E '^→ Overall exposure level' /tmp/security.txt | sed 's/^/     /'
measured="$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' /tmp/security.txt)"
told="$(sed -n 's/.*`systemd-analyze security mebrikd@can0.service`: exposure \([0-9.]*\),.*/\1/p' "$HERE/../../README.md")"
check "the exposure is the README's ($measured, README: $told)" test -n "$measured" -a "$measured" = "$told"
echo "     (what still counts:)"
grep -E '^✗' /tmp/security.txt | sed 's/^/       /'

PROFILES=/usr/share/doc/mebrikd/examples/profiles
# The guest's only network is lo, without the MULTICAST flag (Fast DDS's
# discovery multicast goes through it all the same).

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
systemctl status --no-pager "$UNIT" > /tmp/status.txt 2>&1
sed -n '1,8p' /tmp/status.txt | sed 's/^/     /'
check "systemctl status shows the counts and peers" \
  grep -qE '^ +Status: "requests 0, replies 0, control forwarded 0, not delivered 0, frames dropped 0; matched: Command subscribers [0-9]+' /tmp/status.txt
check "the watchdog is on ($(state WatchdogUSec))" test "$(state WatchdogUSec)" = 10s
user="$(ps -o user= -p "$(state MainPID)")"
check "runs as a dynamic user, not root (user $user)" test "$user" != root
echo "     $(grep CapEff "/proc/$(state MainPID)/status")"

echo "== local peers of any user, in any order, all reach the service"
# A participant of another user that hands a message to one of the service's
# user through Fast DDS's shared memory leaves that one deaf to shared memory
# for good: mebrikd and the tool use UDP alone, and the Python module's
# shared memory (on by default) meets only other peers of its own user.
py_peer='import sys, time, trelvo
with trelvo.Bus(sys.argv[1]) as bus:
    for _ in range(200):
        r = bus.publish("Telemetry", bytes([int(sys.argv[2])]), dest="Mebrik_Service", kind="telemetry", qos="latest")
        if r.status == "delivered":
            break
        time.sleep(0.1)
    print(r.status)
    time.sleep(1)  # a moment for the snapshot to be taken
'
trelvo peers --timeout 3 > /tmp/peers.txt 2>&1
sed 's/^/     /' /tmp/peers.txt
check "root's trelvo peers shows mebrikd with its topics and its filter" bash -c \
  "grep -q '^Mebrik_Service  interface vcan0' /tmp/peers.txt &&
   grep -qx '  Telemetry  subscribes  filter \"dest = '\''Mebrik_Service'\''\"' /tmp/peers.txt &&
   grep -qx '  Command    publishes' /tmp/peers.txt"
as_service_user /usr/bin/trelvo pub Telemetry --dest Mebrik_Service --src User_Tool --hex 01 > /tmp/pub.out 2>&1
rc=$?
sed 's/^/     /' /tmp/pub.out
check "then the service's user's trelvo pub found it (exit $rc)" test "$rc" -eq 0
check "  and mebrikd took its snapshot" wait_for 10 in_journal "[INFO] Mebrik telemetry received from User_Tool to Mebrik_Service, size=1"
out="$(/usr/bin/python3 -P -c "$py_peer" Root_Peer 2 2>/tmp/py.err)"
check "then root's Python peer, with shared memory, has it: $out" test "$out" = delivered
check "  and mebrikd took its snapshot" wait_for 10 in_journal "[INFO] Mebrik telemetry received from Root_Peer to Mebrik_Service, size=1"
out="$(as_service_user /usr/bin/python3 -P -c "$py_peer" User_Peer 3 2>/tmp/py.err)"
check "then a Python peer of the service's user has it again: $out" test "$out" = delivered
check "  and mebrikd took its snapshot" wait_for 10 in_journal "[INFO] Mebrik telemetry received from User_Peer to Mebrik_Service, size=1"
# The README's first peer (step 5 of "From the demo to a real can0"), as root.
trelvo pub Telemetry --dest Mebrik_Service --src Tovrel_Service --hex 0102030405 --linger 2 > /tmp/pub.out 2>&1
rc=$?
check "root's trelvo pub of the README reached it (exit $rc)" wait_for 10 in_journal \
  "[INFO] Mebrik telemetry received from Tovrel_Service to Mebrik_Service, size=5"
trelvo echo Command --filter "dest = 'Tovrel_Service'" --count 1 --timeout 30 > /tmp/echo.out 2>/tmp/echo.err &
echo_pid=$!
check "root's trelvo echo of the README matched" wait_for 20 in_journal "[trelvo] Command: matched subscriber (1 in total)"
cansend vcan0 4F3#DEADBEEF
wait "$echo_pid"
check "the command reached it" \
  grep -qx "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=deadbeef" /tmp/echo.out
sed 's/^/     /' /tmp/echo.err
check "mebrikd has nothing in /dev/shm" bash -c '! find /dev/shm -user "'"$user"'" | grep -q .'

echo "== telemetry from a Fast DDS peer with the UDP-only profile answers a CAN request"
FASTRTPS_DEFAULT_PROFILES_FILE=$PROFILES/udp-only.xml \
  /usr/bin/python3 -P -c "$py_peer" Tel_Source 10 >/dev/null 2>&1 &
pub_pid=$!
check "the snapshot was stored" wait_for 20 in_journal "[INFO] Mebrik telemetry received from Tel_Source to Mebrik_Service, size=1"
cansend vcan0 4EB#01
check "reply frame with the snapshot" wait_for 10 grep -q '#020A$' /tmp/candump.out
check "the profile kept it out of /dev/shm" bash -c '! find /dev/shm -name "fastrtps_*" | grep -q .'
wait "$pub_pid"

echo "== warnings and errors reach the journal at their priorities"
cansend vcan0 4D7#0102         # an unknown service type: a warning
cansend vcan0 4F0#0102030405   # a middle frame without a start: an error (on standard output)
check "the error was logged" wait_for 10 in_journal "[ERROR] Multi-frame reassembly failed: type=0x4"
# The service's own lines (_SYSTEMD_UNIT), not systemd's lines about it.
own_journal() { journalctl -q -o cat --no-pager _SYSTEMD_UNIT="$UNIT" "$@"; }
own_journal -p warning > /tmp/warnings.txt
sed 's/^/     -p warning: /' /tmp/warnings.txt
check "-p warning has the warning" grep -qxF "[WARN] Unknown service type: 0x5" /tmp/warnings.txt
check "-p warning has the error" grep -qxF "[ERROR] Multi-frame reassembly failed: type=0x4" /tmp/warnings.txt
check "-p warning has only warnings and errors" bash -c '! grep -vE "^\[(WARN|ERROR)\] " /tmp/warnings.txt'
check "-p notice adds the [OK] and [CONFIG] lines, not [INFO]" bash -c \
  "own_() { journalctl -q -o cat --no-pager _SYSTEMD_UNIT=$UNIT -p notice; }; own_ | grep -qxF '[CONFIG] Using CAN device: vcan0' && ! own_ | grep -q '^\[INFO\]'"
check "the info lines are there at priority info" bash -c \
  "journalctl -q -o cat --no-pager _SYSTEMD_UNIT=$UNIT -p info | grep -qxF '[INFO] Press Ctrl+C to stop'"

echo "== a hung process: the watchdog has systemd restart it"
pid="$(state MainPID)"
restarts="$(state NRestarts)"
kill -STOP "$pid"
check "restarted after the watchdog's timeout" wait_for 60 bash -c \
  "test \"\$(systemctl show -P SubState $UNIT)\" = running && test \"\$(systemctl show -P MainPID $UNIT)\" != $pid"
check "systemd says it was the watchdog" bash -c \
  "journalctl -q -u $UNIT --no-pager | grep -q 'Watchdog timeout'"
# On a loaded machine the count may be read before systemd has raised it.
check "one restart more" wait_for 30 bash -c \
  "test \"\$(systemctl show -P NRestarts $UNIT)\" -eq $((restarts + 1))"

echo "== enabled, the instance follows the interface"
check "systemctl enable $UNIT" systemctl enable "$UNIT"
check "the device wants it" test -L "/etc/systemd/system/sys-subsystem-net-devices-vcan0.device.wants/$UNIT"
opened() { journal | grep -cxF "[OK] CAN SocketCAN initialized: vcan0"; }
before="$(opened)"
ip link del vcan0
check "stopped when the interface is deleted" wait_for 20 bash -c \
  "systemctl show -P ActiveState $UNIT | grep -qxE 'inactive|failed'"
sleep 7  # longer than RestartSec
check "and not restarted while it is away ($(state ActiveState)/$(state SubState))" bash -c \
  "systemctl show -P ActiveState $UNIT | grep -qxE 'inactive|failed'"
ip link add dev vcan0 type vcan && ip link set vcan0 up
check "started again when the interface appears" wait_for 30 bash -c \
  "test \"\$(systemctl show -P SubState $UNIT)\" = running"
check "with a new socket on it" wait_for 10 bash -c "test \$(journalctl -q -u $UNIT -o cat --no-pager | grep -cxF '[OK] CAN SocketCAN initialized: vcan0') -gt $before"

echo "== settings per instance: /etc/mebrikd/<interface>.conf over /etc/default/mebrikd"
check "the example of an instance's file is installed" \
  test -f /usr/share/doc/mebrikd/examples/mebrikd-instance.conf.example
cp /etc/default/mebrikd /tmp/default.saved
printf 'MEBRIK_NAME=Mebrik_every\nMEBRIK_PEER=Peer_every\n' >> /etc/default/mebrikd
cp /usr/share/doc/mebrikd/examples/mebrikd-instance.conf.example /etc/mebrikd/vcan0.conf
echo "MEBRIK_NAME=Mebrik_vcan0" >> /etc/mebrikd/vcan0.conf
echo "MEBRIK_METRICS=:9464" >> /etc/mebrikd/vcan0.conf
systemctl restart "$UNIT"
check "the instance's name wins, the common peer stays" \
  wait_for 20 in_journal "[CONFIG] Bus name: Mebrik_vcan0, commands to Peer_every"
# The metrics endpoint under the unit's sandbox, as it ships.
check "the metrics endpoint runs" \
  wait_for 20 in_journal "[CONFIG] Metrics endpoint: http://127.0.0.1:9464/metrics"
check "and answers a scrape in the sandbox" bash -c "python3 -c \"import urllib.request as u; \
print(u.build_opener(u.ProxyHandler({})).open('http://127.0.0.1:9464/metrics', timeout=10).read().decode())\" | \
  grep -q '^mebrik_build_info{interface=\"vcan0\",bus=\"Mebrik_vcan0\",'"
cp /tmp/default.saved /etc/default/mebrikd
rm /etc/mebrikd/vcan0.conf
systemctl restart "$UNIT"
check "running again with neither" wait_for 20 bash -c \
  "test \"\$(systemctl show -P SubState $UNIT)\" = running"

echo "== stop"
pid="$(state MainPID)"
check "systemctl stop" systemctl stop "$UNIT"
check "stopped cleanly (Result=$(state Result), status $(state ExecMainStatus))" \
  test "$(state Result)/$(state ExecMainStatus)" = "success/0"
check "its last line" bash -c "journal() { journalctl -q -u $UNIT -o cat --no-pager; }; journal | tail -n 3 | grep -qxF '[INFO] CAN Service terminated successfully'"
check "nothing of it left in /dev/shm" bash -c '! find /dev/shm -user "'"$user"'" 2>/dev/null | grep -q .'
kill "$dump_pid" 2>/dev/null

echo "== a wrong setting ends the instance once"
# A drop-in of this boot only, as an operator's typo in CAN_FILTER would be.
mkdir -p "/run/systemd/system/$UNIT.d"
printf '[Service]\nEnvironment=CAN_FILTER=4E0:7E0,zz\n' > "/run/systemd/system/$UNIT.d/typo.conf"
systemctl daemon-reload
restarts="$(state NRestarts)"
refusals() { journal | grep -c '^\[ERROR\] Invalid CAN_FILTER'; }
before="$(refusals)"
check "systemctl start fails" bash -c "! systemctl start $UNIT"
sleep 7  # longer than RestartSec
check "failed with exit 78 (ActiveState $(state ActiveState), Result $(state Result), status $(state ExecMainStatus))" \
  test "$(state ActiveState)/$(state Result)/$(state ExecMainStatus)" = "failed/exit-code/78"
check "not restarted (restarts $restarts -> $(state NRestarts))" test "$(state NRestarts)" = "$restarts"
check "one refusal in the journal ($(( $(refusals) - before )))" test "$(( $(refusals) - before ))" -eq 1
systemctl status --no-pager "$UNIT" 2>&1 | sed 's/^/     /'
rm -r "/run/systemd/system/$UNIT.d"
systemctl daemon-reload
systemctl reset-failed "$UNIT"

echo "== an interface that is not CAN is a wrong setting too"
# A dummy (Ethernet-like) interface, which has a device unit, as every
# interface but lo has (udev gives lo none, so mebrikd@lo never starts: its
# start fails on the device after the device timeout).
insmod "/usr/lib/uml/modules/$(uname -r)/kernel/drivers/net/dummy.ko" 2>/dev/null
ip link add mebrik0 type dummy
NOT_CAN=mebrikd@mebrik0.service
check "its device is there" wait_for 20 bash -c "systemctl show -P ActiveState sys-subsystem-net-devices-mebrik0.device | grep -qx active"
check "systemctl start $NOT_CAN fails" bash -c "! systemctl start $NOT_CAN"
sleep 7  # longer than RestartSec
nc_state() { systemctl show -P "$1" "$NOT_CAN"; }
check "failed with exit 78 (ActiveState $(nc_state ActiveState), Result $(nc_state Result), status $(nc_state ExecMainStatus))" \
  test "$(nc_state ActiveState)/$(nc_state Result)/$(nc_state ExecMainStatus)" = "failed/exit-code/78"
check "not restarted (restarts $(nc_state NRestarts))" test "$(nc_state NRestarts)" = 0
check "its journal says why" bash -c "journalctl -q -u $NOT_CAN -o cat --no-pager | grep -qxF '[ERROR] mebrik0 is not a CAN interface'"
systemctl status --no-pager "$NOT_CAN" 2>&1 | sed 's/^/     /'
systemctl reset-failed "$NOT_CAN"
ip link del mebrik0

echo "== upgrade: the running instance goes on with the new package"
check "systemctl start $UNIT" systemctl start "$UNIT"
# Version B: the same packages with the version raised, as a rebuild of the
# same source would give them.
A="$(dpkg-query -W -f='${Version}' mebrikd)"
B="$A+b1"
mkdir -p /tmp/upgrade
for deb in "$DEBS"/libtrelvo1_*.deb "$DEBS"/libtrelvo-dev_*.deb "$DEBS"/python3-trelvo_*.deb \
           "$DEBS"/mebrikd_*.deb; do
  tree="/tmp/upgrade/$(dpkg-deb -f "$deb" Package)"
  dpkg-deb -R "$deb" "$tree"
  sed -i -e "s/^Version: $A\$/Version: $B/" -e "s/(= $A)/(= $B)/g" "$tree/DEBIAN/control"
  dpkg-deb -Zgzip -z1 -b "$tree" /tmp/upgrade/ >/dev/null
done
echo '# the operator was here' >> /etc/default/mebrikd
LIB=/usr/lib/x86_64-linux-gnu/libtrelvo.so.1
# The inode of the program, and of the library the process has mapped.
exe_inode() { stat -L -c %i "/proc/$1/exe"; }
lib_inode() { awk '$6 ~ /libtrelvo\.so/ { print $5; exit }' "/proc/$1/maps"; }
running() {  # PID, program, library and version of the instance's process
  local pid="$1"
  echo "PID $pid, $(readlink "/proc/$pid/exe") (inode $(exe_inode "$pid")), libtrelvo (inode $(lib_inode "$pid")), $("/proc/$pid/exe" --version | head -n 1)"
}
clean_stops() { journal | grep -c -xF '[INFO] CAN Service terminated successfully'; }
stops="$(clean_stops)"
pid_a="$(state MainPID)"
inode_a="$(exe_inode "$pid_a")"
lib_a="$(lib_inode "$pid_a")"
check "version $A runs /usr/bin/mebrikd and $LIB as installed" \
  test "$inode_a/$lib_a" = "$(stat -c %i /usr/bin/mebrikd)/$(stat -L -c %i $LIB)"
echo "     before: mebrikd $A, libtrelvo1 $A: $(running "$pid_a")"

echo "     -- the library alone (and its -dev package, which needs that very version)"
dpkg -i /tmp/upgrade/libtrelvo1_*.deb /tmp/upgrade/libtrelvo-dev_*.deb > /tmp/dpkg-lib.txt 2>&1
rc=$?
sed 's/^/     /' /tmp/dpkg-lib.txt
check "dpkg -i of libtrelvo1 $B" test "$rc" -eq 0
forget_files
check "active (running) again ($(state ActiveState)/$(state SubState))" \
  wait_for 20 bash -c "test \"\$(systemctl show -P SubState $UNIT)\" = running && test \"\$(systemctl show -P MainPID $UNIT)\" != $pid_a"
pid_l="$(state MainPID)"
echo "     after:  mebrikd $(dpkg-query -W -f='${Version}' mebrikd), libtrelvo1 $(dpkg-query -W -f='${Version}' libtrelvo1): $(running "$pid_l")"
lib_l="$(lib_inode "$pid_l")"
check "a new process (PID $pid_a -> $pid_l) on the new library (inode $lib_a -> $lib_l)" \
  test "$lib_l" = "$(stat -L -c %i $LIB)" -a "$lib_l" != "$lib_a"
check "the old one stopped cleanly on the way, once" test "$(clean_stops)" -eq $((stops + 1))

echo "     -- then mebrikd"
check "dpkg -i of mebrikd and python3-trelvo $B" dpkg -i /tmp/upgrade/python3-trelvo_*.deb /tmp/upgrade/mebrikd_*.deb
forget_files
pid_b="$(state MainPID)"
echo "     after:  mebrikd $(dpkg-query -W -f='${Version}' mebrikd): $(running "$pid_b")"
check "active (running) again ($(state ActiveState)/$(state SubState))" test "$(state ActiveState)/$(state SubState)" = "active/running"
check "a new process (PID $pid_l -> $pid_b)" test "$pid_b" != "$pid_l" -a "$pid_b" != 0
check "the old one is gone" bash -c "! kill -0 $pid_l 2>/dev/null"
check "it runs version $B's /usr/bin/mebrikd, not the replaced file" bash -c \
  "test \"\$(readlink /proc/$pid_b/exe)\" = /usr/bin/mebrikd &&
   test \"\$(stat -L -c %i /proc/$pid_b/exe)\" = \"\$(stat -c %i /usr/bin/mebrikd)\" &&
   test \"\$(stat -L -c %i /proc/$pid_b/exe)\" != $inode_a"
check "the old one stopped cleanly on the way, once" test "$(clean_stops)" -eq $((stops + 2))
check "the operator's change to /etc/default/mebrikd is kept" grep -qxF '# the operator was here' /etc/default/mebrikd

echo "== a removal that fails after prerm: postinst abort-remove starts the instance again"
# What dpkg runs when prerm remove fails: prerm remove, then postinst
# abort-remove.
stops="$(clean_stops)"
check "prerm remove stops it" bash -c "/var/lib/dpkg/info/mebrikd.prerm remove && test \"\$(systemctl show -P ActiveState $UNIT)\" = inactive"
check "  cleanly" test "$(clean_stops)" -eq $((stops + 1))
check "postinst abort-remove starts it again" bash -c \
  "/var/lib/dpkg/info/mebrikd.postinst abort-remove && test \"\$(systemctl show -P SubState $UNIT)\" = running"
check "the stopped ones are forgotten" test ! -e /run/mebrikd-stopped-for-removal
pid_b="$(state MainPID)"
stops="$(clean_stops)"

echo "== remove: the instance stops"
check "dpkg -r mebrikd" dpkg -r mebrikd
check "stopped ($(state ActiveState))" test "$(state ActiveState)" = inactive
check "its process is gone" bash -c "! kill -0 $pid_b 2>/dev/null"
check "it stopped cleanly" test "$(clean_stops)" -eq $((stops + 1))
check "the conffile stays until a purge" test -f /etc/default/mebrikd
check "dpkg: $(dpkg-query -W -f='${Status}' mebrikd)" test "$(dpkg-query -W -f='${Status}' mebrikd)" = "deinstall ok config-files"

echo "== purge: the package's settings go, the operator's stay"
mkdir -p /etc/mebrikd && echo 'CAN_FILTER=4E0:C00007E0' > /etc/mebrikd/vcan0.conf
wants=/etc/systemd/system/sys-subsystem-net-devices-vcan0.device.wants
dpkg -P mebrikd > /tmp/purge.txt 2>&1
rc=$?
sed 's/^/     /' /tmp/purge.txt
check "dpkg -P mebrikd" test "$rc" -eq 0
check "/etc/default/mebrikd is gone" test ! -e /etc/default/mebrikd
check "the operator's /etc/mebrikd/vcan0.conf stays" grep -qxF 'CAN_FILTER=4E0:C00007E0' /etc/mebrikd/vcan0.conf
check "and the purge said so" grep -qxF '  /etc/mebrikd/vcan0.conf' /tmp/purge.txt
check "the enabled instance's link is gone" test ! -e "$wants/$UNIT" -a ! -L "$wants/$UNIT"
check "dpkg knows no mebrikd" bash -c '! dpkg-query -W mebrikd 2>/dev/null'

echo "== the journal of $UNIT"
journal | sed 's/^/     /'
summary
