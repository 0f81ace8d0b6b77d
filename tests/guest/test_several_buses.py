#!/usr/bin/env python3
"""Several buses on one host: a gateway per CAN interface, each under a bus
name of its own, on one DDS domain.

    test_several_buses.py PROBE [unittest args...]

Two `mebrikd` processes, on vcan0 as Mebrik_can0 and on vcan1 (made here)
as Mebrik_can1. A snapshot addressed to either answers only its own bus's
requests; each bus's control data reaches the peer with that gateway's name
as source and the interface's name as correlation id (PROBE, a libtrelvo
subscriber that prints every field); neither warns of a namesake; `trelvo
peers` lists both with their interface and host. Runs inside the test guest
(run-in-guest.sh).
"""
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.children import Child, ip  # noqa: E402
from harness.program import bus_env, report  # noqa: E402

DOMAIN = 41
PROBE = None  # the command probe's path, from the command line
BUSES = [("vcan0", "Mebrik_can0"), ("vcan1", "Mebrik_can1")]
# How long to watch for something that must not happen.
QUIET = 2.0


def parse_probe(line):
    fields = dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
    return fields if "src" in fields else None


class SeveralBuses(TestCase):
    def setUp(self):
        # The guest's own host name is "(none)": one a reader can tell.
        subprocess.run(["hostname", "host-a"], check=True)
        ip("link", "add", "dev", "vcan1", "type", "vcan")
        self.addCleanup(ip, "link", "del", "vcan1", check=False)
        ip("link", "set", "vcan1", "up")
        self.frames = {}
        self.gateways = {}
        for channel, name in BUSES:
            self.frames[channel] = hc.telemetry_recorder(channel)
            self.addCleanup(self.frames[channel].close)
        for channel, name in BUSES:
            self.gateways[channel] = self.mebrikd([channel], env=bus_env(domain=DOMAIN, MEBRIK_NAME=name))

    def test_each_gateway_serves_its_own_bus(self):
        for channel, name in BUSES:
            m = self.gateways[channel]
            self.assertIn(L.BUS_NAMES % (name, bp.PEER), m.lines(own=True))
            self.assertIn("[trelvo] participant '%s' joined domain %d" % (name, DOMAIN), m.lines())

        # A snapshot for Mebrik_can0 only: vcan0's request is answered with
        # it; vcan1's waits, and no frame goes out on vcan1.
        marks = {c: m.mark() for c, m in self.gateways.items()}
        first = b"\x10\x20\x30"
        bp.publish(first, DOMAIN, dest="Mebrik_can0", src="Body_Source")
        self.gateways["vcan0"].wait_for(L.UPDATED % 3, after=marks["vcan0"])
        hc.cansend("4EB#01", channel="vcan0")
        hc.cansend("4EB#01", channel="vcan1")
        got = self.frames["vcan0"].wait_count(1)
        self.assertEqual([bytes(f.data) for _, f in got], [b"\x02" + first])
        self.gateways["vcan1"].wait_for(L.PENDING, after=marks["vcan1"])
        time.sleep(QUIET)
        self.assertEqual(self.frames["vcan1"].count(), 0)
        self.assertEqual(self.gateways["vcan1"].count(L.TELEMETRY_RECEIVED_ANY, marks["vcan1"], prefix=True), 0)

        # Mebrik_can1's own snapshot answers the request waiting on vcan1,
        # and nothing more goes out on vcan0.
        second = b"\xa1\xb2\xc3\xd4"
        bp.publish(second, DOMAIN, dest="Mebrik_can1", src="Body_Source")
        got = self.frames["vcan1"].wait_count(1)
        self.assertEqual([bytes(f.data) for _, f in got], [b"\x02" + second])
        self.gateways["vcan1"].wait_for(L.PENDING_REPLY, after=marks["vcan1"])
        time.sleep(QUIET)
        self.assertEqual(self.frames["vcan0"].count(), 1)
        self.assertEqual(self.frames["vcan1"].count(), 1)
        for channel, name in BUSES:
            received = [l for l in self.gateways[channel].lines(after=marks[channel])
                        if l.startswith(L.TELEMETRY_RECEIVED_ANY)]
            self.assertEqual(received, [L.TELEMETRY_RECEIVED % ("Body_Source", name, len(
                first if channel == "vcan0" else second))])

    def test_commands_say_which_bus(self):
        probe = self.child(Child([PROBE, str(DOMAIN), bp.PEER, "3600"]).start())
        probe.expect("ready")
        for channel, name in BUSES:
            bp.wait_matched(self.gateways[channel], "Command: matched subscriber", 1)
        time.sleep(0.5)  # the probe's reader matches the writers too
        hc.cansend("4F3#DEADBEEF", channel="vcan0")
        hc.cansend("4F3#C0FFEE01", channel="vcan1")
        probe.wait_count(2, pred=lambda l: parse_probe(l) is not None)
        got = sorted(tuple(sorted(m.items())) for m in map(parse_probe, probe.texts()) if m)
        want = sorted(tuple(sorted(m.items())) for m in [
            {"src": "Mebrik_can0", "dest": bp.PEER, "kind": "command", "corr": "vcan0", "type": "",
             "size": "4", "data": "deadbeef"},
            {"src": "Mebrik_can1", "dest": bp.PEER, "kind": "command", "corr": "vcan1", "type": "",
             "size": "4", "data": "c0ffee01"}])
        self.assertEqual(got, want)
        for channel, _ in BUSES:
            self.gateways[channel].wait_for(L.FORWARDED)

    def test_no_namesake_and_peers_lists_both(self):
        host = socket.gethostname()
        want = ["Mebrik_can0  interface vcan0 on %s  guid " % host,
                "Mebrik_can1  interface vcan1 on %s  guid " % host]
        listing = ""
        for _ in range(5):
            done = subprocess.run([bp.trelvo(), "peers", "--domain", str(DOMAIN), "--timeout", "2"],
                                  env=bus_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            listing = done.stdout
            heads = [l for l in listing.splitlines() if not l.startswith(" ") and "guid" in l]
            if [h[:h.index("guid ") + 5] for h in heads] == want:
                break
        report("trelvo peers with two buses", "\n" + listing)
        heads = [l for l in listing.splitlines() if not l.startswith(" ") and "guid" in l]
        self.assertEqual([h[:h.index("guid ") + 5] for h in heads], want, listing)
        time.sleep(QUIET)
        for channel, name in BUSES:
            m = self.gateways[channel]
            self.assertEqual([l for l in m.lines() if "Another participant named" in l], [])
            self.assert_no_errors(m)


def main():
    global PROBE
    if len(sys.argv) < 2:
        sys.exit("usage: test_several_buses.py PROBE [unittest args...]")
    PROBE = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
