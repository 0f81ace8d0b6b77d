#!/usr/bin/env python3
"""An active/standby pair of gateways (MEBRIK_REDUNDANCY) in the kernel-CAN
test guest: the setting, the roles and their lines, and each fault once
under traffic (a request every 50 ms, a control message every 100 ms).

    test_redundancy.py [unittest args...]

Runs inside the guest (run-in-guest.sh) as root, with MEBRIK_BUILD_DIR naming
the build tree. The faults are harness.pair's (redundancy_faults.py runs
each of them ten times by hand, for its figures). Never two answers and never a
doubled command are checked exactly; takeover times are printed and checked
only against loose bounds.
"""
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness import pair  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.group import ACTIVE, STANDBY, STANDING_DOWN, TAKING_OVER  # noqa: E402
from harness.program import bus_env, report  # noqa: E402

NAMESAKE = L.NAMESAKE
# Loose bounds for a loaded 2-CPU machine; the figures are printed.
SILENT_TAKEOVER_BOUND = 2.5
CLEAN_TAKEOVER_BOUND = 1.0


class Faults(TestCase):
    """Each fault once; the figures are printed."""

    domain = 141

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
        Faults.domain += 1

    def fault(self, name):
        f, g = pair.run_fault(self, name, Faults.domain, self.work)
        for k in ("requests", "once", "late", "twice", "never", "commands_once", "commands_late",
                  "doubled", "lost"):
            report("%s %s" % (name, k), f[k])
        if f["gap"] is not None:
            report("%s longest time with nobody answering" % name, "%.0f ms" % (1000 * f["gap"]))
        self.assertEqual(f["requests"], f["sent"], f)  # the recorder saw every request
        self.assertEqual(f["twice"], 0, f)
        self.assertEqual(f["doubled"], 0, f)
        self.assertEqual(f["bus_replies"], f["gateway_replies"], f)
        return f, g

    def lines(self, g, i, run=-1):
        runs = [m for j, m in g.all_runs if j == i]
        return runs[run].lines(own=True)

    def test_kill9(self):
        f, g = self.fault("kill9")
        self.assertLess(f["gap"], SILENT_TAKEOVER_BOUND, f)
        # Whichever shows first: the heartbeats' silence, or the requests
        # that nobody answers on CAN.
        self.assertTrue(any(l.startswith((TAKING_OVER + "no heartbeat from ",
                                          TAKING_OVER + "requests unanswered on the CAN bus for "))
                            for l in self.lines(g, 1)))

    def test_sigterm(self):
        f, g = self.fault("sigterm")
        self.assertLess(f["gap"], CLEAN_TAKEOVER_BOUND, f)
        self.assertIn(L.HANDED_OVER, self.lines(g, 0))
        self.assertTrue(any(l.startswith(TAKING_OVER) and " handed over); answered " in l
                            for l in self.lines(g, 1)))

    def test_restart(self):
        f, g = self.fault("restart")
        back = self.lines(g, 0)
        self.assertNotIn(ACTIVE % pair.HIGH, back)  # no pre-emption: it stays standby

    def test_stopcont(self):
        f, g = self.fault("stopcont")
        self.assertLess(f["gap"], SILENT_TAKEOVER_BOUND, f)
        self.assertTrue(any(l.startswith(STANDING_DOWN + "lease expired") for l in self.lines(g, 0)))

    def test_ifdown(self):
        f, g = self.fault("ifdown")
        self.assertLess(f["gap"], SILENT_TAKEOVER_BOUND, f)
        self.assertIn(L.standing_down("CAN interface down"), self.lines(g, 0))

    def steady(self, name, runs=2):
        """A few runs of 3.5 s steady state beside CPU hogs (the figures
        script runs 20 and more, and its "starved" case, by hand): every
        request answered once, exactly, no lease lapsed, no role changed."""
        for n in range(runs):
            with self.subTest(run=n + 1):
                f, g = self.fault(name)
                self.assertEqual(f["bus_replies"], f["requests"], f)
                self.assertEqual(f["once"], f["requests"], f)
                self.assertEqual((f["never"], f["lost"], f["lapses"], f["said_unanswered"]),
                                 (0, 0, 0, 0), f)
                for i in (0, 1):
                    self.assertFalse([l for l in self.lines(g, i) if l.startswith((TAKING_OVER, STANDING_DOWN))])
            self.doCleanups()  # the pair, its wiring and the hogs, before the next run
            Faults.domain += 1

    def test_steady_under_load(self):
        self.steady("steady")

    def rogue(self, name, whom, naming=(0, 1)):
        """A rogue on the election topic changes nothing: every request
        answered once, no role changed, and each gateway of `naming` names
        it once (a message with a gateway's own key it ignores silently)."""
        f, g = self.fault(name)
        self.assertEqual((f["never"], f["lost"]), (0, 0), f)
        line = L.IGNORED_ELECTION_ANY
        for i in (0, 1):
            said = [l for l in self.lines(g, i) if "Redundancy" in l]
            self.assertFalse([l for l in said if l.startswith((TAKING_OVER, STANDING_DOWN))], said)
            ignored = [l for l in said if l.startswith(line)]
            self.assertEqual(len(ignored), 1 if i in naming else 0, said)
            self.assertTrue(all(l.endswith(whom) for l in ignored), ignored)

    def test_rogue_outside_the_group_claims_active(self):
        self.rogue("rogue-outside", L.IGNORED_FROM_OUTSIDE)

    def test_rogue_in_the_group_sends_leaving_for_the_active(self):
        self.rogue("rogue-leaving", L.IGNORED_FROM_ANOTHER, naming=(1,))

    def test_rogue_in_the_group_claims_active_at_255(self):
        # A member as far as the messages go, but none of its replies on CAN:
        # the active stays and names it once; the standby stays standby.
        f, g = self.fault("rogue-active")
        self.assertEqual((f["never"], f["lost"]), (0, 0), f)
        said = [l for l in self.lines(g, 0) if "Redundancy" in l]
        self.assertFalse([l for l in said if l.startswith((TAKING_OVER, STANDING_DOWN))], said)
        self.assertEqual(said.count(L.OTHER_BUS % "rogue/can9"), 1, said)

    def test_rogue_in_the_group_claims_active_at_1_then_the_active_is_killed(self):
        # A claim with no replies on CAN holds nobody back: the standby takes
        # over on the requests that nobody answers, and answers from then on.
        f, g = self.fault("rogue-low-kill9")
        self.assertLess(f["gap"], SILENT_TAKEOVER_BOUND, f)
        self.assertEqual((f["never_since"], f["lost_since"]), (0, 0), f)
        self.assertTrue(any(l.startswith(TAKING_OVER) for l in self.lines(g, 1)))

    def test_buscut(self):
        f, g = self.fault("buscut")
        self.assertEqual(f["never"], 0, f)
        self.assertFalse([l for l in self.lines(g, 1) if l.startswith(TAKING_OVER)])


class CanHeartbeat(TestCase):
    """The group's heartbeat on the CAN bus (MEBRIK_REDUNDANCY_CAN_ID): its
    frames on the bus, and a pair through a cut message bus with control
    messages only on CAN (no requests to witness the active by). The
    figures without it: redundancy_faults.py cut-controls."""

    CAN_ID = "7E0"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")

    def test_the_active_alone_writes_one_frame_a_period(self):
        from harness.group import Group
        g = Group(self, [pair.HIGH, pair.LOW], 190, workdir=self.work,
                  env={"MEBRIK_REDUNDANCY_CAN_ID": self.CAN_ID})
        a = g.start(0, "active")
        g.start(1, "standby")
        self.assertIn(L.CAN_HEARTBEAT_ID % self.CAN_ID, a.lines(own=True))
        seconds = 3
        dump = subprocess.run(["timeout", str(seconds), "candump", "-L", "vcan0,%s:7FF" % self.CAN_ID],
                              stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout.split("\n")
        frames = [l.split()[2] for l in dump if l.strip()]
        report("CAN heartbeat frames in %d s (candump)" % seconds, len(frames))
        report("CAN heartbeat, first frames", " ".join(frames[:3]))
        self.assertGreater(len(frames), 0)
        data = [bytes.fromhex(f.split("#", 1)[1]) for f in frames]
        self.assertTrue(all(f.startswith(self.CAN_ID + "#") and len(d) == 8 for f, d in zip(frames, data)), frames)
        # One writer (the active, priority 200, nothing pending), one more in
        # every frame.
        self.assertEqual({(d[0], d[1], d[2:6]) for d in data}, {(pair.HIGH, 0, data[0][2:6])})
        seqs = [int.from_bytes(d[6:8], "big") for d in data]
        self.assertEqual([(b - a) % 65536 for a, b in zip(seqs, seqs[1:])], [1] * (len(seqs) - 1))

    def controls_through_a_cut(self, fault, domain):
        f, g = pair.run_fault(self, fault, domain, self.work, env={"MEBRIK_REDUNDANCY_CAN_ID": self.CAN_ID})
        for k in ("commands", "forwarded", "lost"):
            report("%s with the CAN heartbeat: %s" % (fault, k), f[k])
        self.assertEqual(f["requests"], 0, f)
        self.assertLessEqual(f["forwarded"], f["commands"], f)  # none forwarded twice
        return f, g

    def test_cut_message_bus_stays_single_active(self):
        f, g = self.controls_through_a_cut("cut-controls", 191)
        self.assertEqual(f["lost"], 0, f)
        said = [l for _, m in g.all_runs for l in m.lines(own=True)]
        self.assertFalse([l for l in said if l.startswith((TAKING_OVER, STANDING_DOWN))], said)
        # The heartbeat frames are the election's: no traffic line, no warning.
        self.assertFalse([l for l in said if l.startswith(L.received_line(0, 0, 8)) or "0x7e0" in l.lower()
                          or "CAN heartbeat on" in l],
                         said)

    def test_active_killed_behind_a_cut_is_taken_over_when_its_heartbeat_stops(self):
        f, g = self.controls_through_a_cut("cut-controls-kill", 192)
        said = [l for i, m in g.all_runs if i == 1 for l in m.lines(own=True)]
        self.assertEqual(len([l for l in said if l.startswith(L.CAN_HEARTBEAT_STOPPED_ANY)]), 1, said)


class TwoBuses(TestCase):
    """Two gateways of one name and group on two CAN buses by mistake: each
    is active on its own bus, answers its requests, and names the other
    once."""

    def test_each_bus_gets_its_replies(self):
        from harness.group import Group
        second = pair.SECOND_BUS
        work = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
        g = Group(self, [pair.HIGH, pair.LOW], 148, workdir=work, buses=["vcan0", second])
        pair.peers_beside(self, g, 0, False)
        a = g.start(0, "active")
        b = g.start(1, "standby")
        first = [l for l in b.lines(own=True) if l.startswith(STANDBY % pair.LOW)][0]
        labels = [first[first.rindex("active: ") + len("active: "):-1]]
        labels.append(labels[0][:-len(g.ifaces[0])] + g.ifaces[1])
        nodes = {c: self.can_bus() if c == "vcan0" else hc.open_bus(channel=c) for c in ("vcan0", second)}
        self.addCleanup(nodes[second].shutdown)
        # vcan1's requests go unanswered until its gateway takes over.
        deadline = time.monotonic() + pair.WAIT
        while not b.count(TAKING_OVER, prefix=True) and time.monotonic() < deadline:
            nodes[second].send(hc.request_frame())
            time.sleep(0.05)
        b.wait_for(TAKING_OVER, prefix=True, timeout=1)
        time.sleep(0.5)
        recorders = {c: hc.telemetry_recorder(c) for c in nodes}
        for r in recorders.values():
            self.addCleanup(r.close)
        for _ in range(20):
            for node in nodes.values():
                node.send(hc.request_frame())
            time.sleep(0.05)
        for c, r in recorders.items():
            r.drain()
            with self.subTest(bus=c):
                self.assertEqual(r.replies, 20)
        # Each names the other once, and neither stands down.
        for m, other in ((a, labels[1]), (b, labels[0])):
            m.wait_for(L.OTHER_BUS % other, timeout=5)
        time.sleep(0.5)
        for m, other in ((a, labels[1]), (b, labels[0])):
            said = [l for l in m.lines(own=True) if "Redundancy" in l]
            self.assertEqual(said.count(L.OTHER_BUS % other), 1, said)
            self.assertFalse([l for l in said if l.startswith(STANDING_DOWN)], said)


class Roles(TestCase):
    """The lines of a pair, and the namesake warning only for a stranger."""

    def test_lines_and_namesake(self):
        from harness.group import Group
        work = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
        g = Group(self, [pair.HIGH, pair.LOW], 149, workdir=work)
        a = g.start(0, "active")
        b = g.start(1, "standby")
        standby = [l for l in b.lines(own=True) if l.startswith(STANDBY % pair.LOW)]
        self.assertEqual(len(standby), 1)
        self.assertRegex(standby[0], r"active: [^/ ]+/vg0b\)$")
        # Who is who, as `trelvo peers` shows it (the role follows within a
        # heartbeat period).
        time.sleep(0.5)
        peers = subprocess.run([bp.trelvo(), "peers", "--domain", "149"], env=bus_env(),
                               stdout=subprocess.PIPE, text=True, timeout=60).stdout
        report("trelvo peers", "\n" + peers)
        self.assertRegex(peers, r"Mebrik_Service +interface vg0b on [^,]+, active, ")
        self.assertRegex(peers, r"Mebrik_Service +interface vg1b on [^,]+, standby, ")
        # A namesake of the same group is no fault.
        time.sleep(2.5)
        for m in (a, b):
            self.assertEqual(m.count(NAMESAKE), 0)
        # A gateway of the same name outside the group is one.
        self.mebrikd(["vcan0"], env=bus_env(domain=149))
        a.wait_for(NAMESAKE, timeout=20)
        b.wait_for(NAMESAKE, timeout=20)


if __name__ == "__main__":
    unittest.main()
