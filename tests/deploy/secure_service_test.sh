#!/bin/bash
# The documented secure deployment with the packaged unit: dpkg -i, the
# installed make-deployment.sh, then the steps the comment at the top of
# examples/profiles/secure.xml gives (a copy of the profile, a drop-in that
# hands the root-only private key to the dynamic user as a credential). Run
# inside the guest with systemd as PID 1 (MEBRIK_GUEST_SYSTEMD=1
# run-in-guest.sh), on its throw-away overlay.
#   secure_service_test.sh DEB_DIR
set -uo pipefail
DEBS="$1"
BUS=/etc/mebrikd/bus
EX=/usr/share/doc/mebrikd/examples
KEY="$BUS/Mebrik_Service/key.pem"
COMMAND_LINE="src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=deadbeef"
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=service_lib.sh
source "$HERE/service_lib.sh"
matches() { journal | grep -c '^\[trelvo\] Command: matched subscriber'; }
fails() { ! "$@" >/dev/null 2>&1; }
# A command is forwarded while the Tovrel_Service peer is matched, and goes
# nowhere (and says so) once it has left; none fails.
handled() { journal | grep -cxF -e '[INFO] Telemetry control forwarded via FastDDS' \
  -e '[WARN] Telemetry control not delivered: no subscriber on Command'; }
handled_all() { test "$(handled)" -eq "$sent"; }
none_failed() { ! journal | grep -qF '[ERROR] Telemetry control not forwarded'; }

echo "== install, make the deployment"
install_packages
check "make-deployment.sh $BUS" bash "$EX/security/make-deployment.sh" "$BUS"

echo "== the steps in the comment at the top of secure.xml"
stat -c '     %A %U:%G %n' /etc/mebrikd "$BUS" "$BUS/ca" "$BUS/Mebrik_Service" "$KEY"
sed 's|/run/credentials/mebrikd@can0.service/|/run/credentials/mebrikd@vcan0.service/|' \
  "$EX/profiles/secure.xml" > /etc/mebrikd/secure-vcan0.xml
mkdir -p /etc/systemd/system/mebrikd@.service.d
cat > /etc/systemd/system/mebrikd@.service.d/secure.conf <<'CONF'
[Service]
LoadCredential=key.pem:/etc/mebrikd/bus/Mebrik_Service/key.pem
Environment=FASTRTPS_DEFAULT_PROFILES_FILE=/etc/mebrikd/secure-%i.xml
CONF
systemctl daemon-reload
check "systemctl start $UNIT" systemctl start "$UNIT"
check "active (running)" test "$(state ActiveState)/$(state SubState)" = "active/running"
user="$(ps -o user= -p "$(state MainPID)")"
check "runs as the dynamic user $user" test "$user" = mebrikd
check "the bus is secure: its permissions refuse mebrikd a Telemetry writer" \
  wait_for 10 in_journal "[trelvo] create_datawriter failed for topic 'Telemetry'"
stat -c '     %A %U:%G %n' "/run/credentials/$UNIT/key.pem"
check "the service user cannot read $KEY itself" fails as_service_user cat "$KEY"

echo "== a Tovrel_Service peer, then a peer without credentials"
# Both peers run as the service's dynamic user. The Tovrel_Service peer gets
# its key as the service does, as a credential, and its profile is the
# deployment's with the key's path changed to the credential's (under /run: a
# unit of a dynamic user has a /tmp of its own). The other peer has no
# profile: it reaches the service over UDP alike, so only DDS Security keeps
# it out.
mkdir -p /run/peer
sed "s|file://$BUS/Tovrel_Service/key.pem|file:///run/credentials/tovrel-peer.service/key.pem|" \
  "$BUS/Tovrel_Service/profile.xml" > /run/peer/tovrel.xml
as_service_user -p LoadCredential=key.pem:"$BUS/Tovrel_Service/key.pem" --unit=tovrel-peer \
  -E FASTRTPS_DEFAULT_PROFILES_FILE=/run/peer/tovrel.xml \
  /usr/bin/trelvo echo Command --filter "dest = 'Tovrel_Service'" --count 1 --timeout 30 \
  > /tmp/secure.out 2>/tmp/secure.err &
secure_pid=$!
check "the service matched the Tovrel_Service peer" wait_for 30 in_journal "[trelvo] Command: matched subscriber (1 in total)"
as_service_user /usr/bin/trelvo echo Command --filter "dest = 'Tovrel_Service'" --count 1 --timeout 8 --verbose \
  > /tmp/open.out 2>/tmp/open.err &
open_pid=$!
cansend vcan0 4F3#DEADBEEF
wait "$secure_pid"
check "the Tovrel_Service peer received the command" grep -qxF "$COMMAND_LINE" /tmp/secure.out
sed 's/^/     /' /tmp/secure.out /tmp/secure.err
sent=1 during=0
while kill -0 "$open_pid" 2>/dev/null; do
  cansend vcan0 4F3#DEADBEEF; sent=$((sent + 1)) during=$((during + 1)); sleep 1
done
wait "$open_pid"; open_status=$?
check "the peer without credentials joined the bus" grep -q "^\[trelvo\] participant '.*' joined domain 0$" /tmp/open.err
check "the service handled all $sent commands, none failed" wait_for 10 handled_all
check "no control message failed" none_failed
check "the peer without credentials received none of the $during sent while it ran (status $open_status)" \
  test ! -s /tmp/open.out -a "$open_status" -eq 1
sed 's/^/     /' /tmp/open.out /tmp/open.err
check "the service matched no other subscriber ($(matches) in all)" test "$(matches)" -eq 1

echo "== stop"
check "systemctl stop" systemctl stop "$UNIT"
check "stopped cleanly (Result=$(state Result), status $(state ExecMainStatus))" \
  test "$(state Result)/$(state ExecMainStatus)" = "success/0"
check "the key is still root's alone: $(stat -c '%a %U:%G' "$KEY")" test "$(stat -c '%a %U:%G' "$KEY")" = "600 root:root"

echo "== purge with the deployment in place: the bus's CA, keys and the drop-in stay"
sums() { find /etc/mebrikd /etc/systemd/system/mebrikd@.service.d -type f -print0 | sort -z | xargs -0 sha256sum; }
sums > /tmp/before.sums
journal > /tmp/journal.txt  # the unit's journal, before the unit goes
dpkg -P mebrikd > /tmp/purge.txt 2>&1
rc=$?
sed 's/^/     /' /tmp/purge.txt
check "dpkg -P mebrikd" test "$rc" -eq 0
check "/etc/default/mebrikd, the package's, is gone" test ! -e /etc/default/mebrikd
sums > /tmp/after.sums
check "every file the operator made is there, unchanged ($(wc -l < /tmp/before.sums) files)" \
  cmp -s /tmp/before.sums /tmp/after.sums
check "the CA's private key among them, still root's alone" test "$(stat -c '%a %U' "$BUS/ca/ca.key")" = "600 root"
check "the purge named what it left" bash -c \
  "grep -qxF '  $BUS' /tmp/purge.txt && grep -qxF '  /etc/systemd/system/mebrikd@.service.d/secure.conf' /tmp/purge.txt"

echo "== the journal of $UNIT"
sed 's/^/     /' /tmp/journal.txt
summary
