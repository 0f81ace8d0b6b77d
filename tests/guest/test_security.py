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
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mebrik_guest as mg  # noqa: E402

SOURCE = os.environ.get("MEBRIK_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("MEBRIK_BUILD_DIR") or os.getcwd()
MEBRIKD = os.path.join(BUILD, "mebrikd")
TRELVO = os.path.join(BUILD, "trelvo", "trelvo")
MAKE = os.path.join(SOURCE, "security", "make-deployment.sh")

CHANNEL = "vcan0"
REQUEST_FRAME = "4EB#01"            # telemetry request (node 0x27, type 2, single)
CONTROL_FRAME = "4F3#01020304"      # control data (type 4), forwarded as a command
SNAPSHOT = "0a0b0c"                 # the secure telemetry source's snapshot
REPLY = "4EB#020A0B0C"              # 0x02 + snapshot, as candump -L prints it
FORGED = "ffff"                     # what outsiders try to hand mebrikd

# Bounds waits for things that must happen; measures nothing.
PATIENCE = 20.0
# How long an outsider is given to get through once discovery has had time to
# happen (a matched secure peer shows it has).
WINDOW = 3.0

TELEMETRY_RECEIVED = "[INFO] Mebrik telemetry received from "
STARTED = "[INFO] CAN Service started successfully"


def figure(case, text):
    print("  [count] %s: %s" % (case, text), flush=True)


class Proc:
    """A program with standard output and error recorded in files."""

    def __init__(self, tmp, name, argv, profile=None):
        self.name = name
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        env = mg.bus_env(profile)
        # The working directory holds no DEFAULT_FASTRTPS_PROFILES.xml.
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=env, cwd=tmp)

    def out(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def lines(self, prefix):
        return [l for l in self.out().splitlines() if l.startswith(prefix)]

    def wait_for(self, what, count=1, stream="out", patience=PATIENCE):
        deadline = time.monotonic() + patience
        while True:
            text = self.out() if stream == "out" else self.err()
            if text.count(what) >= count:
                return
            if time.monotonic() >= deadline or (self.proc.poll() is not None and text.count(what) < count):
                raise AssertionError("%s: %r seen %d times, wanted %d\n--- stdout\n%s\n--- stderr\n%s"
                                     % (self.name, what, text.count(what), count, self.out()[-3000:],
                                        self.err()[-3000:]))
            time.sleep(0.05)

    def finish(self, timeout=PATIENCE):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("%s did not end on SIGTERM" % self.name)
        return self.proc.returncode


def cansend(frame, times):
    for _ in range(times):
        subprocess.run(["cansend", CHANNEL, frame], check=True)
        time.sleep(0.05)


class SecureBus(unittest.TestCase):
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
                p.proc.wait()

    def profile(self, service, deployment=None):
        return os.path.join(deployment or self.dep, service, "profile.xml")

    def start(self, name, argv, profile=None):
        p = Proc(self.run_dir, name, argv, profile)
        self.procs.append(p)
        return p

    def mebrikd(self):
        m = self.start("mebrikd", [MEBRIKD, CHANNEL], self.profile("Mebrik_Service"))
        m.wait_for(STARTED)
        return m

    def echo(self, name, topic, profile, extra=()):
        # --verbose puts the library's log (matches) on standard error.
        return self.start(name, [TRELVO, "echo", topic, "--verbose"] + list(extra), profile)

    def pub(self, name, topic, dest, payload, profile, count=1, extra=()):
        return self.start(name, [TRELVO, "pub", topic, "--dest", dest, "--src", "Tovrel_Service",
                                 "--hex", payload, "--count", str(count), "--verbose"] + list(extra),
                          profile)

    def candump(self):
        return self.start("candump", ["candump", "-L", CHANNEL])

    def replies(self, dump):
        return [l for l in dump.out().splitlines() if l.endswith(" " + REPLY) or l.endswith(REPLY)]

    def stop_mebrikd(self, m):
        self.assertEqual(m.stop(), 0, m.err()[-2000:])

    # (1) The deployment works: secure source -> mebrikd -> secure consumer.
    def test_1_secure_services_exchange(self):
        m = self.mebrikd()
        consumer = self.echo("consumer", "Command", self.profile("Tovrel_Service"))
        consumer.wait_for("Command: matched publisher", stream="err")
        m.wait_for("[trelvo] Command: matched subscriber")

        source = self.pub("source", "Telemetry", "Mebrik_Service", SNAPSHOT, self.profile("Tovrel_Service"))
        self.assertEqual(source.finish(), 0, source.err())
        m.wait_for(TELEMETRY_RECEIVED + "Tovrel_Service to Mebrik_Service, size=3")
        figure("secure telemetry", "sent 1, received by mebrikd %d" % len(m.lines(TELEMETRY_RECEIVED)))

        dump = self.candump()
        time.sleep(0.3)  # candump has its socket bound
        cansend(REQUEST_FRAME, 3)
        cansend(CONTROL_FRAME, 3)
        m.wait_for("[INFO] Telemetry response sent", 3)
        m.wait_for("[INFO] Telemetry control forwarded via FastDDS", 3)
        deadline = time.monotonic() + PATIENCE
        while len(self.replies(dump)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        figure("secure CAN request", "sent 3, replies on vcan0 %d" % len(self.replies(dump)))
        self.assertEqual(len(self.replies(dump)), 3, dump.out())

        consumer.wait_for("data=01020304", 3)
        got = consumer.lines("src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=01020304")
        figure("secure command", "control frames sent 3, commands received by Tovrel_Service %d" % len(got))
        self.assertEqual(len(got), 3, consumer.out())

        # mebrikd holds no Telemetry write permission (it never publishes
        # telemetry): its writer is refused at start, the rest works.
        self.assertIn("create_datawriter failed for topic 'Telemetry'", m.out())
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
        consumer.wait_for("Command: matched publisher", stream="err")
        m.wait_for("[trelvo] Command: matched subscriber")

        # Forged telemetry while the genuine source's snapshot comes too.
        forged = self.pub("outsider_pub", "Telemetry", "Mebrik_Service", FORGED, tovrel_out, count=20,
                          extra=["--rate", "20", "--wait", str(WINDOW), "--linger", "1"])
        source = self.pub("source", "Telemetry", "Mebrik_Service", SNAPSHOT, self.profile("Tovrel_Service"))
        self.assertEqual(source.finish(), 0, source.err())
        m.wait_for(TELEMETRY_RECEIVED + "Tovrel_Service to Mebrik_Service, size=3")

        # Forged commands to the genuine consumer.
        forged_cmd = self.start("outsider_cmd", [TRELVO, "pub", "Command", "--dest", "Tovrel_Service",
                                                 "--hex", "deadbeef", "--count", "20", "--wait", str(WINDOW),
                                                 "--verbose"], mebrik_out)
        cansend(CONTROL_FRAME, 5)
        consumer.wait_for("data=01020304", 5)
        forged.finish()
        forged_cmd.finish()
        time.sleep(1.0)  # anything still in flight would have arrived

        forged_in = [l for l in m.lines(TELEMETRY_RECEIVED) if "size=2" in l]
        genuine_in = [l for l in m.lines(TELEMETRY_RECEIVED) if "size=3" in l]
        figure(case + " telemetry", "sent 20, received by mebrikd %d (genuine: sent 1, received %d)"
               % (len(forged_in), len(genuine_in)))
        genuine_line = "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=01020304"
        spy_got = spy.lines(genuine_line)
        spy_own = [l for l in spy.out().splitlines() if "deadbeef" in l]
        genuine_got = consumer.lines(genuine_line)
        figure(case + " command reader", "bridge's commands sent 5, outsider received %d, Tovrel_Service "
               "received %d (the outsider's reader took %d of its own side's 20)"
               % (len(spy_got), len(genuine_got), len(spy_own)))
        injected = [l for l in consumer.out().splitlines() if "deadbeef" in l]
        figure(case + " command writer", "sent 20, Tovrel_Service received %d" % len(injected))

        self.assertEqual(forged_in, [], m.out())
        self.assertEqual(len(genuine_in), 1)
        self.assertEqual(spy_got, [], spy.out())
        self.assertEqual(len(genuine_got), 5)
        self.assertEqual(injected, [], consumer.out())
        # The outsiders do talk among themselves: their reader works.
        self.assertEqual(len(spy_own), 20, spy.out())
        # Not even discovery went through between the two sides.
        self.assertNotIn("Command: matched subscriber (2 in total)", m.out())
        self.assertNotIn("Command: matched publisher (2 in total)", consumer.err())
        self.assertNotIn("Telemetry: matched subscriber", forged.err())
        self.assertEqual(m.out().count("[trelvo] Telemetry: matched publisher"), 1, m.out())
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
        bridge = self.start("bridge_cmd", [TRELVO, "pub", "Command", "--dest", "Tovrel_Service",
                                           "--hex", "01020304", "--count", "5", "--verbose"],
                            self.profile("Mebrik_Service"))
        self.assertEqual(bridge.finish(), 0, bridge.err())
        consumer.wait_for("data=01020304", 5)
        time.sleep(0.5)
        injected = [l for l in consumer.out().splitlines() if "deadbeef" in l]
        figure("no write permission", "Tovrel_Service's Command writer: %s (exit %d); sent 0 of 20, "
               "received %d; bridge sent 5, received %d"
               % ("refused" if "cannot create a writer for 'Command'" in intruder.err() else "created", rc,
                  len(injected), len(consumer.lines("src=trelvo dest=Tovrel_Service kind=command size=4 data=01020304"))))
        self.assertEqual(rc, 1, intruder.err())
        self.assertIn("cannot create a writer for 'Command'", intruder.err())
        self.assertIn("create_datawriter failed for topic 'Command'", intruder.err())
        self.assertEqual(injected, [])
        consumer.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
