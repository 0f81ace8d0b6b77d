#!/usr/bin/env python3
"""Discovery without multicast: the example profiles of config/profiles/ with
the real mebrikd, the real trelvo tool, the real Fast DDS discovery server
(`fastdds discovery`) and the kernel's CAN stack.

    test_discovery_server.py [unittest args...]

Runs inside the test guest (run-in-guest.sh: only lo and vcan0). For the whole
run a tc filter on lo drops every IPv4 multicast packet (224.0.0.0/4). Neither
the guest's lo, which has no MULTICAST flag anyway, nor a blackhole or
unreachable route for 224.0.0.0/4 stops Fast DDS: it sends its discovery
multicast with IP_MULTICAST_IF=127.0.0.1, which skips the routing table. The
filters' counters show what each case sent by multicast: discovery datagrams
in the control case, none with either profile (a discovery client of Fast DDS
2.9.1 still joins 239.255.0.1; the second filter takes its IGMP reports).

The cases run in order, one set of processes at a time (a discovery server's
clients match whatever their DDS domain):
1. control: Fast DDS's default configuration finds no peer;
2. discovery-client.xml with the server: commands and telemetry both ways,
   and `trelvo peers` lists mebrikd through the server;
3. loopback.xml, no server: a command gets through, no multicast sent.
"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import children  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import PATIENCE, report, source_dir  # noqa: E402
from harness.program import bus_env as _bus_env  # noqa: E402

PROFILES = os.path.join(source_dir(), "config", "profiles")
SERVER = ["fastdds", "discovery", "-i", "0", "-l", "127.0.0.1", "-p", "11811"]

CONTROL_FRAME = "4F3#C0FFEE01"      # 4 bytes of control data (node 0x27, type 4, single)
COMMAND = "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=c0ffee01"
SNAPSHOT = bytes([0x0A, 0x0B, 0x0C])
REQUEST_FRAME = "4EB#01"            # telemetry request (type 2, single)
REPLY_FRAME = "4EB#020A0B0C"        # 0x02 + snapshot, as candump -L prints it
RECEIVED = L.TELEMETRY_RECEIVED % ("Tovrel_Service", "Mebrik_Service", 3)
SENT = L.SENT % (3, 4)
PEER_FILTER = "dest = 'Tovrel_Service'"
COMMAND_MATCHED = L.library_line("Command: matched subscriber")

# How long participants that should not meet are given to meet anyway; the
# bus lease is 3 s and a participant announces itself every second.
WINDOW = 6.0


def bus_env(profile=None):
    """The environment of a bus program: the example profile named, nothing
    else that configures Fast DDS or the domain."""
    return _bus_env(os.path.join(PROFILES, profile) if profile else None)


def tc(*args):
    return subprocess.run(["tc"] + list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True).stdout


def drop_multicast():
    """Every IPv4 multicast packet sent on lo is dropped (clsact egress
    filters): UDP datagrams by one filter, the rest (IGMP reports of group
    joins) by another."""
    modules = "/usr/lib/uml/modules/%s/kernel/net/sched" % os.uname().release
    for m in ("sch_ingress", "cls_flower", "act_gact"):
        subprocess.run(["insmod", os.path.join(modules, m + ".ko")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # may be loaded
    tc("qdisc", "add", "dev", "lo", "clsact")
    for pref, match in (("1", ["ip_proto", "udp"]), ("2", [])):
        tc("filter", "add", "dev", "lo", "egress", "pref", pref, "protocol", "ip", "flower",
           "dst_ip", "224.0.0.0/4", *match, "action", "drop")


def multicast_dropped():
    """(UDP datagrams, other packets) to multicast addresses dropped so far."""
    found = re.findall(r"dropped (\d+)", tc("-s", "filter", "show", "dev", "lo", "egress"))
    assert len(found) == 2, "the multicast filters are gone"
    return int(found[0]), int(found[1])


def dropped_since(before):
    return tuple(n - b for n, b in zip(multicast_dropped(), before))


def command_echo(profile, count=None):
    """`trelvo echo Command` as Tovrel_Service would listen."""
    args = ["--filter", PEER_FILTER]
    if count:
        args += ["--count", str(count), "--timeout", str(PATIENCE)]
    return bp.Echo("Command", args, env=bus_env(profile)).start()


class WithoutMulticast(TestCase):
    @classmethod
    def setUpClass(cls):
        drop_multicast()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "clsact"], check=False)

    def mebrikd(self, profile):
        return super().mebrikd(env=bus_env(profile))

    def echo(self, profile, count=None):
        return self.child(command_echo(profile, count))

    @staticmethod
    def kill_group(proc, kill=os.killpg):
        """After a failure: a child (or its group) that is still there."""
        if proc.poll() is None:
            kill(proc.pid, signal.SIGKILL)
            proc.wait()

    def stop(self, m):
        status, _ = m.stop()
        self.assertEqual(status, 0, m.transcript())

    def test_1_default_profile_finds_no_peer(self):
        """The control: with multicast dropped, Fast DDS's default discovery
        never brings mebrikd and a peer together."""
        before = multicast_dropped()
        m = self.mebrikd(None)
        peer = self.echo(None)
        time.sleep(WINDOW)
        mark = m.mark()
        hc.cansend(CONTROL_FRAME)
        m.wait_for(L.UNDELIVERED, after=mark)  # written into an empty bus
        time.sleep(1.0)
        udp, other = dropped_since(before)
        report("default profile, %g s" % WINDOW, "Command matches %d, commands received %d, "
               "multicast dropped: %d UDP, %d other" % (m.count(COMMAND_MATCHED, prefix=True),
                                                        peer.count(), udp, other))
        self.assertEqual(m.count(COMMAND_MATCHED, prefix=True), 0, m.transcript())
        self.assertEqual(peer.texts(), [])
        self.assertGreater(udp, 0)  # discovery was tried, by multicast only
        self.assertEqual(peer.stop(), 0)
        self.stop(m)

    def test_2_discovery_server_carries_commands_and_telemetry(self):
        """discovery-client.xml: mebrikd, the command listener and a telemetry
        source meet through the server only."""
        before = multicast_dropped()
        # setsid: the wrapper and the server in a group of their own, which
        # gets the SIGINT of a Ctrl+C.
        server = children.Child(SERVER, env=bus_env(), stderr=subprocess.STDOUT,
                                prefix=["setsid"]).start()
        self.addCleanup(server.stop)
        self.addCleanup(self.kill_group, server.proc)
        self.assertTrue(server.wait_count(1, pred=lambda l: l == "### Server is running ###"),
                        server.texts())
        dump = hc.candump(3, timeout=120)  # before mebrikd: it sees every frame
        self.addCleanup(self.kill_group, dump, os.kill)
        started = time.monotonic()
        m = self.mebrikd("discovery-client.xml")
        peer = self.echo("discovery-client.xml", count=1)
        bp.wait_matched(m, "Command: matched subscriber", 1)
        report("discovery-client: mebrikd started to Command matched", "%.2f s"
               % (time.monotonic() - started))

        hc.cansend(CONTROL_FRAME)
        self.assertEqual(peer.proc.wait(PATIENCE), 0)
        self.assertEqual(peer.texts(), [COMMAND])

        # `trelvo peers`, which shares no topic with anyone, sees mebrikd
        # through the server as a super-client, configured by the profile
        # or by ROS_DISCOVERY_SERVER.
        for how, env in (("the profile", bus_env("discovery-client.xml")),
                         ("ROS_DISCOVERY_SERVER", dict(bus_env(), ROS_DISCOVERY_SERVER="127.0.0.1:11811"))):
            listed = subprocess.run([bp.trelvo(), "peers", "--timeout", "3"], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=PATIENCE).stdout
            self.assertRegex(listed, r"(?m)^Mebrik_Service +interface vcan0 on ", "with " + how)

        source = bp.telemetry_publisher(SNAPSHOT, linger=0, src="Tovrel_Service",
                                        env=bus_env("discovery-client.xml"))
        self.addCleanup(source.stop)
        m.wait_for(RECEIVED)
        self.assertEqual(source.proc.wait(PATIENCE), 0)
        mark = m.mark()
        hc.cansend(REQUEST_FRAME)
        m.wait_for(SENT, after=mark)
        out, _ = dump.communicate(timeout=PATIENCE)
        self.assertEqual([l.split()[2] for l in out.splitlines()],
                         [CONTROL_FRAME, REQUEST_FRAME, REPLY_FRAME])
        udp, other = dropped_since(before)
        report("discovery-client", "multicast dropped: %d UDP, %d other" % (udp, other))
        self.assertEqual(udp, 0)
        self.stop(m)
        os.killpg(server.proc.pid, signal.SIGINT)  # as Ctrl+C
        self.assertEqual(server.proc.wait(PATIENCE), 0)
        server.stop()
        self.assertIn("### Server shut down ###", server.texts())

    def test_3_loopback_profile_needs_no_multicast(self):
        """loopback.xml: a command gets through with no server, and not one
        datagram was sent by multicast."""
        before = multicast_dropped()
        m = self.mebrikd("loopback.xml")
        peer = self.echo("loopback.xml", count=1)
        bp.wait_matched(m, "Command: matched subscriber", 1)
        hc.cansend(CONTROL_FRAME)
        self.assertEqual(peer.proc.wait(PATIENCE), 0)
        self.assertEqual(peer.texts(), [COMMAND])
        self.stop(m)
        udp, other = dropped_since(before)
        report("loopback", "multicast dropped: %d UDP, %d other" % (udp, other))
        # (Other: the kernel repeats the IGMP reports of earlier cases' joins.)
        self.assertEqual(udp, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
