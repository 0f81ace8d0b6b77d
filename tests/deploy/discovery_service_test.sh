#!/bin/bash
# A site's discovery server from the Debian packages: mebrik-discovery@0
# run by systemd, mebrikd@vcan0 its client through the installed example
# profile, trelvo peers seeing it through the server; run inside the guest
# with systemd as PID 1 (MEBRIK_GUEST_SYSTEMD=1 run-in-guest.sh).
#   discovery_service_test.sh DEB_DIR
set -uo pipefail
DEBS="$1"  # for service_lib.sh
export DEBS
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=service_lib.sh
source "$HERE/service_lib.sh"
SERVER=mebrik-discovery@0.service
EXAMPLES=/usr/share/doc/mebrikd/examples
server_state() { systemctl show -P "$1" "$SERVER"; }

echo "== install"
install_packages
systemctl daemon-reload
check "systemd loads the package's server unit ($(server_state FragmentPath))" \
  test "$(server_state FragmentPath)" = /lib/systemd/system/mebrik-discovery@.service
check "systemd-analyze verify $SERVER" systemd-analyze verify "$SERVER"

echo "== the server, on the address of its settings file"
mkdir -p /etc/mebrikd
cp "$EXAMPLES/mebrik-discovery.conf.example" /etc/mebrikd/discovery-0.conf
echo "DISCOVERY_ADDRESS=127.0.0.1" >> /etc/mebrikd/discovery-0.conf
check "systemctl start $SERVER" systemctl start "$SERVER"
check "it runs ### Server is running ###" wait_for 30 bash -c \
  "journalctl -q -u $SERVER -o cat --no-pager | grep -qxF '### Server is running ###'"
user="$(ps -o user= -p "$(server_state MainPID)")"
check "as a dynamic user, not root (user $user)" test "$user" != root
check "with its installed settings (-x)" bash -c \
  "tr '\\0' ' ' < /proc/$(server_state MainPID)/cmdline | grep -qF -- '-x /usr/share/mebrikd/mebrik-discovery.xml'"

echo "== mebrikd its client, through the installed example profile"
# The single-server example names server 0 at 127.0.0.1:11811.
echo "FASTRTPS_DEFAULT_PROFILES_FILE=$EXAMPLES/profiles/discovery-client.xml" > /etc/mebrikd/vcan0.conf
check "systemctl start $UNIT" systemctl start "$UNIT"
FASTRTPS_DEFAULT_PROFILES_FILE="$EXAMPLES/profiles/discovery-client.xml" trelvo peers --timeout 3 > /tmp/peers.txt 2>&1
sed 's/^/     /' /tmp/peers.txt
check "trelvo peers, a super-client of the server, lists the gateway" \
  grep -qE '^Mebrik_Service +interface vcan0 on ' /tmp/peers.txt

echo "== killed, the server is restarted once its lease (3 s) has run out"
check "RestartSec above the lease ($(server_state RestartUSec))" test "$(server_state RestartUSec)" = 5s
pid="$(server_state MainPID)"
kill -9 "$pid"
check "running again with another process" wait_for 30 bash -c \
  "test \"\$(systemctl show -P SubState $SERVER)\" = running && test \"\$(systemctl show -P MainPID $SERVER)\" != $pid"
check "and the gateway is found through it again" wait_for 30 bash -c \
  "FASTRTPS_DEFAULT_PROFILES_FILE=$EXAMPLES/profiles/discovery-client.xml trelvo peers --timeout 2 | grep -qE '^Mebrik_Service +interface vcan0 on '"

systemctl stop "$UNIT" "$SERVER"
check "stopped cleanly (Result=$(server_state Result))" test "$(server_state Result)" = success
summary
