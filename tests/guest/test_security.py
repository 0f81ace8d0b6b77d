#!/usr/bin/env python3
"""Who may speak on a secure bus: DDS Security as security/make-deployment.sh
sets it up, with the real mebrikd, the real trelvo tool and the real CAN stack.

    test_security.py [unittest args...]

Runs inside the test guest (run-in-guest.sh: only lo and vcan0, so nothing
leaves the machine). Takes mebrikd from $MEBRIK_BUILD_DIR/mebrikd and the tool
from $MEBRIK_BUILD_DIR/trelvo/trelvo. Every run makes fresh deployments (keys
included) in a temporary directory: the one under test and a second one with
its own CA and the same service names (an outsider's).

Every case prints its counts (sent / received). A negative case ("receives
nothing") always runs next to a positive control on the same channel, in the
same window, so silence means refusal and not a slow bus.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.bus import trelvo  # noqa: E402
from harness.children import RECORD, Child  # noqa: E402
from harness.program import (CHANNEL, PATIENCE, STDERR, STDOUT, Mebrikd, bus_env,  # noqa: E402
                             program, source_dir)

MEBRIKD = program()
TRELVO = trelvo()
MAKE = os.path.join(source_dir(), "security", "make-deployment.sh")

REQUEST_FRAME = "4EB#01"            # telemetry request (node 0x27, type 2, single)
CONTROL_FRAME = "4F3#01020304"      # control data (type 4), forwarded as a command
SNAPSHOT = "0a0b0c"                 # the secure telemetry source's snapshot
REPLY = "4EB#020A0B0C"              # 0x02 + snapshot, as candump -L prints it
FORGED = "ffff"                     # what outsiders try to hand mebrikd

# How long an outsider is given to get through once discovery has had time to
# happen (a matched secure peer shows it has).
WINDOW = 3.0

TELEMETRY_RECEIVED = L.TELEMETRY_RECEIVED_ANY
MATCHED = L.library_line("Command: matched subscriber")


def figure(case, text):
    print("  [count] %s: %s" % (case, text), flush=True)


def cansend(frame, times):
    for _ in range(times):
        hc.cansend(frame)
        time.sleep(0.05)


def starting(p, prefix):
    """The lines of standard output (of a Child or of mebrikd) that start with prefix."""
    got = p.texts() if isinstance(p, Child) else p.lines(STDOUT)
    return [l for l in got if l.startswith(prefix)]


def out(p):
    """Standard output as one text (of a Child or of mebrikd)."""
    return p.text() if isinstance(p, Child) else "".join(l + "\n" for l in p.lines(STDOUT))


class SecureBus(TestCase):
    @classmethod
    def setUpClass(cls):
        for p in (MEBRIKD, TRELVO, MAKE):
            if not os.path.exists(p):
                raise unittest.SkipTest("missing %s" % p)
        cls.tmp = tempfile.mkdtemp(prefix="mebrik-security.")
        cls.dep = os.path.join(cls.tmp, "deployment")
        cls.foreign = os.path.join(cls.tmp, "outsider")
        for d in (cls.dep, cls.foreign):
            subprocess.run(["bash", MAKE, d], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.procs = []
        self.run_dir = tempfile.mkdtemp(dir=self.tmp, prefix=self._testMethodName + ".")

    def tearDown(self):
        for p in self.procs:
            if p.proc.poll() is None:
                p.proc.kill()
            if isinstance(p, Child):
                p.stop()
            else:
                p.wait()

    def profile(self, service, deployment=None):
        return os.path.join(deployment or self.dep, service, "profile.xml")

    def start(self, name, argv, profile=None):
        """A program with both streams recorded, on the bus as `profile`
        configures it; its working directory holds no
        DEFAULT_FASTRTPS_PROFILES.xml."""
        p = Child(argv, env=bus_env(profile), stderr=RECORD, cwd=self.run_dir, name=name).start()
        self.procs.append(p)
        return p

    def mebrikd(self):
        m = Mebrikd([CHANNEL], exe=MEBRIKD, env=bus_env(self.profile("Mebrik_Service")),
                    cwd=self.run_dir, wait_running=False).start()
        self.procs.append(m)
        m.wait_for(L.STARTED_OK)
        return m

    def echo(self, name, topic, profile, extra=()):
        # --verbose puts the library's log (matches) on standard error.
        return self.start(name, [TRELVO, "echo", topic, "--verbose"] + list(extra), profile)

    def pub(self, name, topic, dest, payload, profile, count=1, extra=()):
        # Secure matching takes a handshake per pair, slower still beside
        # outsiders whose handshakes fail: a genuine publisher waits for its
        # addressee longer than the tool's 5 s (the wait ends at the match).
        extra = list(extra)
        if "--wait" not in extra:
            extra += ["--wait", "30"]
        return self.start(name, [TRELVO, "pub", topic, "--dest", dest, "--src", "Tovrel_Service",
                                 "--hex", payload, "--count", str(count), "--verbose"] + extra,
                          profile)

    def candump(self):
        return self.start("candump", ["candump", "-L", CHANNEL])

    def replies(self, dump):
        return [l for l in dump.texts() if l.endswith(" " + REPLY) or l.endswith(REPLY)]

    def stop_mebrikd(self, m):
        self.assertEqual(m.stop()[0], 0, "\n".join(m.lines(STDERR))[-2000:])

    # (1) The deployment works: secure source -> mebrikd -> secure consumer.
    def test_1_secure_services_exchange(self):
        m = self.mebrikd()
        consumer = self.echo("consumer", "Command", self.profile("Tovrel_Service"))
        consumer.expect("Command: matched publisher", stream=STDERR)
        m.wait_for(MATCHED, prefix=True)

        source = self.pub("source", "Telemetry", "Mebrik_Service", SNAPSHOT, self.profile("Tovrel_Service"))
        self.assertEqual(source.finish(), 0, source.text(STDERR))
        m.wait_for(TELEMETRY_RECEIVED + "Tovrel_Service to Mebrik_Service, size=3")
        figure("secure telemetry", "sent 1, received by mebrikd %d" % len(starting(m, TELEMETRY_RECEIVED)))

        dump = self.candump()
        time.sleep(0.3)  # candump has its socket bound
        cansend(REQUEST_FRAME, 3)
        cansend(CONTROL_FRAME, 3)
        m.wait_for(L.SENT_ANY, 3, prefix=True)
        m.wait_for(L.FORWARDED, 3)
        deadline = time.monotonic() + PATIENCE
        while len(self.replies(dump)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        figure("secure CAN request", "sent 3, replies on vcan0 %d" % len(self.replies(dump)))
        self.assertEqual(len(self.replies(dump)), 3, dump.text())

        consumer.expect("data=01020304", 3)
        got = starting(consumer, "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=01020304")
        figure("secure command", "control frames sent 3, commands received by Tovrel_Service %d" % len(got))
        self.assertEqual(len(got), 3, consumer.text())

        # mebrikd holds no Telemetry write permission (it never publishes
        # telemetry): its writer is refused at start, the rest works.
        self.assertIn("create_datawriter failed for topic 'Telemetry'", out(m))
        self.stop_mebrikd(m)

    # (2) Unauthenticated participants: their telemetry never reaches mebrikd,
    # they read no command, and a secure consumer takes no command from them.
    def test_2_unauthenticated_participants_get_nothing(self):
        self._outsiders("unauthenticated", None)

    # (3) An identity from another CA (same service names, full permissions
    # signed by that CA): the same.
    def test_3_identity_from_another_ca_gets_nothing(self):
        self._outsiders("other CA", self.foreign)

    def _outsiders(self, case, foreign):
        tovrel_out = None if foreign is None else self.profile("Tovrel_Service", foreign)
        mebrik_out = None if foreign is None else self.profile("Mebrik_Service", foreign)
        m = self.mebrikd()
        # The outsider's reader first, so it has every chance to match.
        spy = self.echo("outsider_echo", "Command", tovrel_out)
        consumer = self.echo("consumer", "Command", self.profile("Tovrel_Service"))
        consumer.expect("Command: matched publisher", stream=STDERR)
        m.wait_for(MATCHED, prefix=True)

        # Forged telemetry while the genuine source's snapshot comes too.
        forged = self.pub("outsider_pub", "Telemetry", "Mebrik_Service", FORGED, tovrel_out, count=20,
                          extra=["--rate", "20", "--wait", str(WINDOW), "--linger", "1"])
        source = self.pub("source", "Telemetry", "Mebrik_Service", SNAPSHOT, self.profile("Tovrel_Service"))
        self.assertEqual(source.finish(), 0, source.text(STDERR))
        m.wait_for(TELEMETRY_RECEIVED + "Tovrel_Service to Mebrik_Service, size=3")

        # Forged commands to the genuine consumer.
        forged_cmd = self.start("outsider_cmd", [TRELVO, "pub", "Command", "--dest", "Tovrel_Service",
                                                 "--hex", "deadbeef", "--count", "20", "--wait", str(WINDOW),
                                                 "--verbose"], mebrik_out)
        cansend(CONTROL_FRAME, 5)
        consumer.expect("data=01020304", 5)
        forged.finish()
        forged_cmd.finish()
        time.sleep(1.0)  # anything still in flight would have arrived

        forged_in = [l for l in starting(m, TELEMETRY_RECEIVED) if "size=2" in l]
        genuine_in = [l for l in starting(m, TELEMETRY_RECEIVED) if "size=3" in l]
        figure(case + " telemetry", "sent 20, received by mebrikd %d (genuine: sent 1, received %d)"
               % (len(forged_in), len(genuine_in)))
        genuine_line = "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=01020304"
        spy_got = starting(spy, genuine_line)
        spy_own = [l for l in spy.texts() if "deadbeef" in l]
        genuine_got = starting(consumer, genuine_line)
        figure(case + " command reader", "bridge's commands sent 5, outsider received %d, Tovrel_Service "
               "received %d (the outsider's reader took %d of its own side's 20)"
               % (len(spy_got), len(genuine_got), len(spy_own)))
        injected = [l for l in consumer.texts() if "deadbeef" in l]
        figure(case + " command writer", "sent 20, Tovrel_Service received %d" % len(injected))

        self.assertEqual(forged_in, [], out(m))
        self.assertEqual(len(genuine_in), 1)
        self.assertEqual(spy_got, [], spy.text())
        self.assertEqual(len(genuine_got), 5)
        self.assertEqual(injected, [], consumer.text())
        # The outsiders do talk among themselves: their reader works.
        self.assertEqual(len(spy_own), 20, spy.text())
        # Not even discovery went through between the two sides.
        self.assertNotIn("Command: matched subscriber (2 in total)", out(m))
        self.assertNotIn("Command: matched publisher (2 in total)", consumer.text(STDERR))
        self.assertNotIn("Telemetry: matched subscriber", forged.text(STDERR))
        self.assertEqual(out(m).count(L.library_line("Telemetry: matched publisher")), 1, out(m))
        spy.stop()
        self.stop_mebrikd(m)

    # (4) An authenticated participant without Command write permission
    # (Tovrel_Service) cannot publish commands: its writer is refused.
    def test_4_no_write_permission_no_writer(self):
        consumer = self.echo("consumer", "Command", self.profile("Tovrel_Service"))
        intruder = self.start("tovrel_cmd", [TRELVO, "pub", "Command", "--dest", "Tovrel_Service",
                                             "--hex", "deadbeef", "--count", "20", "--wait", str(WINDOW),
                                             "--verbose"], self.profile("Tovrel_Service"))
        rc = intruder.finish()
        # The genuine bridge's commands reach the same consumer.
        # The consumer is a trelvo echo, not a participant named Tovrel_Service.
        bridge = self.start("bridge_cmd", [TRELVO, "pub", "Command", "--dest", "Tovrel_Service",
                                           "--hex", "01020304", "--count", "5", "--any-subscriber",
                                           "--verbose"],
                            self.profile("Mebrik_Service"))
        self.assertEqual(bridge.finish(), 0, bridge.text(STDERR))
        consumer.expect("data=01020304", 5)
        time.sleep(0.5)
        injected = [l for l in consumer.texts() if "deadbeef" in l]
        figure("no write permission", "Tovrel_Service's Command writer: %s (exit %d); sent 0 of 20, "
               "received %d; bridge sent 5, received %d"
               % ("refused" if "cannot create a writer for 'Command'" in intruder.text(STDERR) else "created",
                  rc, len(injected),
                  len(starting(consumer, "src=trelvo dest=Tovrel_Service kind=command size=4 data=01020304"))))
        self.assertEqual(rc, 1, intruder.text(STDERR))
        self.assertIn("cannot create a writer for 'Command'", intruder.text(STDERR))
        self.assertIn("create_datawriter failed for topic 'Command'", intruder.text(STDERR))
        self.assertEqual(injected, [])
        consumer.stop()


    # (5) The gateways' election (MEBRIK_REDUNDANCY): only the bridge's
    # identity may speak on Mebrik_Redundancy; nobody else can forge a
    # heartbeat that makes the active gateway stand down.
    def test_5_only_the_bridge_identity_takes_part_in_the_election(self):
        m = Mebrikd([CHANNEL], exe=MEBRIKD, cwd=self.run_dir, wait_running=False,
                    env=bus_env(self.profile("Mebrik_Service"), MEBRIK_REDUNDANCY="100")).start()
        self.procs.append(m)
        m.wait_for(L.REDUNDANCY_ACTIVE % 100, timeout=30)
        # A heartbeat that claims the active role with the highest priority.
        beat = "role=active priority=255 can=up".encode().hex()
        argv = ["--kind", "heartbeat", "--corr", "forger/can0#1", "--rate", "20",
                "--wait", str(WINDOW), "--any-subscriber"]
        forgers = [("unauthenticated", None), ("other CA", self.profile("Mebrik_Service", self.foreign)),
                   ("Tovrel_Service", self.profile("Tovrel_Service"))]
        for case, profile in forgers:
            p = self.pub("forger " + case, "Mebrik_Redundancy", "Mebrik_Service", beat, profile,
                         count=20, extra=argv)
            p.finish()
        time.sleep(1.0)
        down = starting(m, L.STANDING_DOWN_ANY)
        figure("forged heartbeats", "3 outsiders sent 20 each; mebrikd stood down %d times" % len(down))
        self.assertEqual(down, [], out(m))
        self.assertEqual(starting(m, L.IGNORED_ELECTION_ANY), [], out(m))  # none even arrived
        # Control: the same heartbeat with the bridge's identity arrives (the
        # permissions let it through); the election then ignores it, as it
        # ignores every participant that does not announce the group.
        genuine = self.pub("bridge identity", "Mebrik_Redundancy", "Mebrik_Service", beat,
                           self.profile("Mebrik_Service"), count=20, extra=argv)
        genuine.finish()
        m.wait_for(L.IGNORED_ELECTION_ANY + "forger/can0#1" + L.IGNORED_FROM_OUTSIDE)
        self.assertEqual(starting(m, L.STANDING_DOWN_ANY), [], out(m))
        self.stop_mebrikd(m)


if __name__ == "__main__":
    unittest.main(verbosity=2)
