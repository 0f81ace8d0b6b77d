#!/usr/bin/env python3
"""The Python module `trelvo` over real participants: two buses of this
process on a DDS domain of each case's own, in a network namespace and
/dev/shm of the test's own (harness.netns).

    test_trelvo_module.py [unittest args...]

The module is found on PYTHONPATH (<build>/python, set by CMake).
"""
import ast
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import warnings

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness import netns  # noqa: E402

netns.isolate()
import trelvo  # noqa: E402

# A bound on behaviour (a message arrives, a peer matches), never a measure.
PATIENCE = 20.0

_next_domain = [40]


class LogLines:
    """A bus's log, kept."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()

    def __call__(self, line):
        with self.lock:
            self.lines.append(line)

    def matching(self, text):
        with self.lock:
            return [line for line in self.lines if text in line]


class BusCase(unittest.TestCase):
    """Two buses, "Tovrel_Service" (self.peer) and "Mebrik_Service"
    (self.gateway), on a domain of the case's own."""

    def setUp(self):
        self.domain = _next_domain[0]
        _next_domain[0] += 1
        self.peer_log, self.gateway_log = LogLines(), LogLines()
        self.peer = self.bus("Tovrel_Service", self.peer_log)
        self.gateway = self.bus("Mebrik_Service", self.gateway_log)

    def bus(self, name, log=None):
        b = trelvo.Bus(name, domain=self.domain, log=log)
        self.addCleanup(b.close)
        return b

    def matched(self, bus, topic, count=1):
        self.assertTrue(bus.wait_for_subscribers(topic, count, PATIENCE), "no subscriber on " + topic)


class RoundTrip(BusCase):
    def test_every_field_arrives_as_sent(self):
        commands = self.peer.subscribe("Command", dest="Tovrel_Service")
        self.matched(self.gateway, "Command")
        payload = bytes(range(256)) * 4  # zero bytes and every value
        r = self.gateway.publish("Command", payload, "Tovrel_Service", kind="setpoint",
                                 source="Rig", correlation_id="vcan0:7", content_type="raw")
        self.assertEqual((r.status, r.error, bool(r)), ("delivered", "", True))
        m = commands.get(timeout=PATIENCE)
        self.assertIsInstance(m, trelvo.Message)
        self.assertEqual((m.topic, m.source, m.dest, m.kind, m.correlation_id, m.content_type),
                         ("Command", "Rig", "Tovrel_Service", "setpoint", "vcan0:7", "raw"))
        self.assertEqual(m.payload, payload)
        self.assertIsInstance(m.payload, bytes)

    def test_defaults_of_kind_and_source_whatever_the_topic(self):
        cases = [  # topic, its qos, the kind given, the kind that arrives
            ("Command", "reliable", None, "data"),
            ("Telemetry", "latest", None, "data"),
            ("Telemetry_2", "latest", "telemetry", "telemetry"),
            ("Diagnostics", "shallow", "command", "command"),
        ]
        for topic, qos, given, kind in cases:
            with self.subTest(topic=topic):
                got = self.gateway.subscribe(topic, dest="Mebrik_Service", qos=qos)
                self.assertTrue(self.peer.wait_for_subscribers(topic, 1, PATIENCE, qos=qos))
                self.assertTrue(self.peer.publish(topic, bytearray(b"\x01\x02"), "Mebrik_Service", kind=given,
                                                  qos=qos))
                m = got.get(timeout=PATIENCE)
                self.assertEqual((m.source, m.kind, m.correlation_id, m.content_type, m.payload),
                                 ("Tovrel_Service", kind, "", "", b"\x01\x02"))

    def test_callback_runs_on_a_library_thread(self):
        got, threads, done = [], [], threading.Event()

        def on_message(m):
            got.append(m)
            threads.append(threading.current_thread())
            if len(got) == 3:
                done.set()

        self.assertIsNone(self.gateway.subscribe("Telemetry", on_message, qos="latest"))
        self.assertTrue(self.peer.wait_for_subscribers("Telemetry", 1, PATIENCE, qos="latest"))
        for i in range(3):  # the latest per dest is kept: one dest each
            self.peer.publish("Telemetry", bytes([i]), "Mebrik_Service_%d" % i, qos="latest")
        self.assertTrue(done.wait(PATIENCE))
        self.assertEqual(sorted(m.payload for m in got), [b"\x00", b"\x01", b"\x02"])
        self.assertNotIn(threading.main_thread(), threads)

    def test_outcomes_without_subscriber_and_too_large(self):
        r = self.gateway.publish("Command", b"x", "Nobody")
        self.assertEqual((r.status, r.error), ("no_subscriber", ""))
        # qos 'latest' keeps the latest per dest: kept, and a late joiner gets it.
        r = self.peer.publish("Telemetry", b"snapshot", "Mebrik_Service", qos="latest")
        self.assertEqual((r.status, r.error, bool(r)), ("kept", "", True))
        late = self.gateway.subscribe("Telemetry", dest="Mebrik_Service", qos="latest")
        self.assertEqual(late.get(timeout=PATIENCE).payload, b"snapshot")
        r = self.gateway.publish("Command", bytes(65536), "Nobody")
        self.assertEqual(r.status, "failed")
        self.assertIn("65535", r.error)
        self.assertFalse(r)
        with self.assertRaises(TypeError):
            self.gateway.publish("Command", "text is not bytes", "Nobody")
        with self.assertRaises(ValueError):
            self.gateway.publish("Command", b"x", "Nobody", qos="telemetry")


class DestFilter(BusCase):
    def test_only_messages_for_the_name_arrive(self):
        mine = self.peer.subscribe("Command", dest="Tovrel_Service")
        everything = self.peer.subscribe("Command")
        self.matched(self.gateway, "Command", 2)
        for dest in ("Someone_Else", "Tovrel_Service", "tovrel_service", "Someone_Else"):
            self.gateway.publish("Command", dest.encode(), dest)
        # (In order per dest; dests are instances of their own, in any order.)
        seen = [everything.get(timeout=PATIENCE).dest for _ in range(4)]
        self.assertEqual(sorted(seen), ["Someone_Else", "Someone_Else", "Tovrel_Service", "tovrel_service"])
        # Everything has arrived; the filtered one got its one message only.
        self.assertEqual(mine.get(timeout=PATIENCE).payload, b"Tovrel_Service")
        self.assertIsNone(mine.get(timeout=0.5))

    def test_a_name_with_a_quote(self):
        odd = self.peer.subscribe("Command", dest="O'Brien")
        self.matched(self.gateway, "Command")
        for dest in ("O", "O'Brien"):
            self.gateway.publish("Command", dest.encode(), dest)
        self.assertEqual(odd.get(timeout=PATIENCE).dest, "O'Brien")
        self.assertIsNone(odd.get(timeout=0.5))


class RaisingCallback(BusCase):
    def test_each_raise_is_one_log_line_and_delivery_goes_on(self):
        got = []
        bus = self.peer

        def on_message(m):
            got.append(m.payload)
            if m.payload == b"raise":
                raise ValueError("bad payload")
            if m.payload == b"close":
                bus.close()  # from its own callback: refused, reported like a raise

        self.peer.subscribe("Command", on_message, dest="Tovrel_Service")
        self.matched(self.gateway, "Command")
        for p in (b"raise", b"close", b"after", b"raise"):
            self.assertEqual(self.gateway.publish("Command", p, "Tovrel_Service").status, "delivered")
        # The line of a raise follows the callback's return.
        deadline = time.monotonic() + PATIENCE
        while ((len(got) < 4 or len(self.peer_log.matching("callback threw")) < 3)
               and time.monotonic() < deadline):
            time.sleep(0.05)
        time.sleep(0.2)  # and nothing more comes
        self.assertEqual(got, [b"raise", b"close", b"after", b"raise"])
        raised = self.peer_log.matching("callback threw")
        here = os.path.basename(__file__)
        self.assertEqual(len(raised), 3, raised)
        self.assertRegex(raised[0], r"^\[trelvo\] Command: data callback threw: ValueError: bad payload "
                                    r"\(.*%s:\d+\)$" % here)
        self.assertRegex(raised[1], r"^\[trelvo\] Command: data callback threw: RuntimeError: "
                                    r"Bus.close\(\) called from one of its own callbacks")
        self.assertEqual(raised[2], raised[0])
        self.assertFalse(self.peer.closed)

    def test_without_a_log_the_line_goes_to_standard_error(self):
        script = (
            "import threading, trelvo\n"
            "done = threading.Event()\n"
            "def boom(m):\n"
            "    done.set()\n"
            "    raise KeyError('k')\n"
            "with trelvo.Bus('A', domain=%d) as a, trelvo.Bus('B', domain=%d) as b:\n"
            "    b.subscribe('Command', boom)\n"
            "    assert a.wait_for_subscribers('Command', 1, %f)\n"
            "    a.publish('Command', b'1', 'B')\n"
            "    assert done.wait(%f)\n"
            "print('still running')\n" % (self.domain + 100, self.domain + 100, PATIENCE, PATIENCE))
        run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=PATIENCE * 3)
        self.assertEqual((run.returncode, run.stdout), (0, "still running\n"), run.stderr)
        self.assertEqual([line for line in run.stderr.splitlines() if "threw" in line],
                         ["[trelvo] Command: data callback threw: KeyError: 'k' (<string>:5)"])


class GetWithTimeout(BusCase):
    def test_time_out_returns_none(self):
        sub = self.peer.subscribe("Command", dest="Tovrel_Service")
        for timeout in (0, 0.3):
            with self.subTest(timeout=timeout):
                start = time.monotonic()
                self.assertIsNone(sub.get(timeout=timeout))
                self.assertGreaterEqual(time.monotonic() - start, timeout)
        for wait in (sub.get, lambda timeout: self.peer.wait_for_subscribers("Command", 1, timeout)):
            with self.assertRaises(ValueError):
                wait(timeout=-1)

    def test_get_without_timeout_waits_without_holding_the_gil(self):
        sub = self.peer.subscribe("Command", dest="Tovrel_Service")
        got = []
        reader = threading.Thread(target=lambda: got.append(sub.get()))
        reader.start()
        # The main thread runs Python while the reader waits in get().
        self.matched(self.gateway, "Command")
        time.sleep(0.2)
        self.assertEqual(got, [])
        self.gateway.publish("Command", b"\x07", "Tovrel_Service")
        reader.join(PATIENCE)
        self.assertEqual([m.payload for m in got], [b"\x07"])

    def test_close_ends_a_waiting_get(self):
        sub = self.peer.subscribe("Command")
        got = []
        reader = threading.Thread(target=lambda: got.append(sub.get()))
        reader.start()
        time.sleep(0.2)
        self.peer.close()
        reader.join(PATIENCE)
        self.assertEqual(got, [None])
        with self.assertRaises(RuntimeError):
            self.peer.publish("Command", b"", "X")


class TwoBuses(BusCase):
    def test_both_ways_then_one_leaves(self):
        to_peer = self.peer.subscribe("Command", dest="Tovrel_Service")
        with trelvo.Bus("Mebrik_Service", domain=self.domain, log=self.gateway_log) as gateway:
            to_gateway = gateway.subscribe("Telemetry", dest="Mebrik_Service", qos="latest")
            self.matched(gateway, "Command")
            self.assertTrue(self.peer.wait_for_subscribers("Telemetry", 1, PATIENCE, qos="latest"))
            self.assertEqual(gateway.domain, self.domain)
            gateway.publish("Command", b"c", "Tovrel_Service")
            self.peer.publish("Telemetry", b"t", "Mebrik_Service", qos="latest")
            self.assertEqual(to_peer.get(timeout=PATIENCE).source, "Mebrik_Service")
            self.assertEqual(to_gateway.get(timeout=PATIENCE).source, "Tovrel_Service")
        self.assertTrue(gateway.closed)
        gateway.close()  # twice is harmless
        # The one left goes on: its own subscription still gets its messages.
        self.assertFalse(self.peer.closed)
        self.peer.publish("Command", b"self", "Tovrel_Service")
        self.assertEqual(to_peer.get(timeout=PATIENCE).payload, b"self")

    def test_domain_none_follows_trelvo_domain_id(self):
        cases = [  # TRELVO_DOMAIN_ID, domain argument, domain joined
            ("%d" % (self.domain + 100), None, self.domain + 100),
            ("%d" % (self.domain + 100), self.domain, self.domain),
            (None, None, 0),
        ]
        for env, arg, joined in cases:
            with self.subTest(env=env, arg=arg):
                saved = os.environ.pop("TRELVO_DOMAIN_ID", None)
                if env is not None:
                    os.environ["TRELVO_DOMAIN_ID"] = env
                try:
                    with trelvo.Bus("Probe", domain=arg, log=LogLines()) as b:
                        self.assertEqual(b.domain, joined)
                finally:
                    os.environ.pop("TRELVO_DOMAIN_ID", None)
                    if saved is not None:
                        os.environ["TRELVO_DOMAIN_ID"] = saved
        for bad, error in ((233, ValueError), (-1, ValueError), ("7", TypeError)):
            with self.subTest(domain=bad), self.assertRaises(error):
                trelvo.Bus("Probe", domain=bad)


def another_domain():
    """A DDS domain no other case uses."""
    _next_domain[0] += 1
    return _next_domain[0] - 1


# A script that opens two buses, forks, runs a case's code in the child, and
# in the parent reports as JSON the child's exit status and whether the
# parent's subscriptions (one read with get(), one with a callback) and
# publishes still work. Nothing is printed before the fork (the child would
# print it again).
FORK_SCRIPT = r"""
import gc, json, os, sys, threading, trelvo
domain, patience = %(domain)d, %(patience)f
quiet = lambda line: None
a = trelvo.Bus("Tovrel_Service", domain=domain, log=quiet)
b = trelvo.Bus("Mebrik_Service", domain=domain, log=quiet)
queued = b.subscribe("Command", dest="Mebrik_Service")
called, call = [], threading.Event()
b.subscribe("Telemetry", lambda m: (called.append(m.payload), call.set()))
assert a.wait_for_subscribers("Command", 1, patience) and a.wait_for_subscribers("Telemetry", 1, patience)
parent = os.getpid()
pid = os.fork()
if pid == 0:
    def tell(what, call):
        try:
            print("%%s: %%r" %% (what, call()), flush=True)
        except Exception as e:
            print("%%s: %%s: %%s" %% (what, type(e).__name__, e), flush=True)
%(child)s
else:
    _, status = os.waitpid(pid, 0)
    report = {"parent": parent, "status": os.waitstatus_to_exitcode(status)}
    report["publish"] = a.publish("Command", b"after", "Mebrik_Service").status
    got = []
    while True:
        m = queued.get(timeout=patience)
        got.append(m.payload.decode() if m else None)
        if m is None or m.payload == b"after":
            break
    report["got"] = got
    a.publish("Telemetry", b"after", "Mebrik_Service")
    report["callback"] = [p.decode() for p in called] if call.wait(patience) else []
    print(json.dumps(report), flush=True)
"""


def run_script(script, timeout):
    """Runs python -c script in a session of its own: (stdout, stderr, exit
    status). Past timeout the whole session is killed (a forked child that
    hangs with it) and the status is "timed out"."""
    script_run = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = script_run.communicate(timeout=timeout)
        return stdout, stderr, script_run.returncode
    except subprocess.TimeoutExpired:
        os.killpg(script_run.pid, signal.SIGKILL)
        stdout, stderr = script_run.communicate()
        return stdout, stderr, "timed out"


def child_code(*lines):
    return "\n".join("    " + line for line in lines)


# What a child's call on its parent's bus or subscription raises (%d: the parent).
OWNED = "RuntimeError: this bus belongs to process %d; a forked child must open its own"
SUBSCRIPTION = "RuntimeError: this subscription belongs to process %d; a forked child must open its own bus"

_EVERY_CALL = [  # what the child calls on the parent's bus, as it prints it
    ("publish", "a.publish('Command', b'child', 'Mebrik_Service')"),
    ("subscribe", "a.subscribe('Command')"),
    ("wait_for_subscribers", "a.wait_for_subscribers('Command', 1, 0.1)"),
    ("wait_for_publishers", "b.wait_for_publishers('Command', 1, 0.1)"),
    ("flush", "a.flush('Command', 0.1)"),
    ("domain", "a.domain"),
]
# case, the child's code, its exit status, the lines it prints (%d: the
# parent), what the parent's queued subscription gets after the child ended
# and the parent published "after".
FORK_CASES = [
    ("nothing", child_code("pass"), 0, [], ["after"]),
    ("sys.exit", child_code("sys.exit(3)"), 3, [], ["after"]),
    ("os._exit", child_code("os._exit(4)"), 4, [], ["after"]),
    ("normal end", child_code(
        "with a:",  # leaves the block: close() on the parent's bus
        "    pass",
        "b.close()",
        "tell('closed', lambda: (a.closed, b.closed))",
        "del a, b, queued",
        "gc.collect()"), 0, ["closed: (True, True)"], ["after"]),
    ("raises", child_code("raise ValueError('the child fails')"), 1, [], ["after"]),
    ("calls publish", child_code(
        "tell('publish', lambda: a.publish('Command', b'child', 'Mebrik_Service'))"),
     0, ["publish: " + OWNED], ["after"]),
    ("calls get", child_code("tell('get', lambda: queued.get(timeout=1))"),
     0, ["get: " + SUBSCRIPTION], ["after"]),
    ("calls every method", child_code(
        *["tell(%r, lambda: %s)" % (name, call) for name, call in _EVERY_CALL],
        "tell('closed', lambda: a.closed)",
        "tell('name', lambda: a.name)",
        "sys.exit(5)"),
     5, ["%s: %s" % (name, OWNED) for name, _ in _EVERY_CALL]
        + ["closed: True", "name: 'Tovrel_Service'"], ["after"]),
    ("opens its own bus", child_code(
        "with trelvo.Bus('Child', domain=domain, log=quiet) as own:",
        "    assert own.wait_for_subscribers('Command', 1, patience)",
        "    tell('own publish', lambda: own.publish('Command', b'child', 'Mebrik_Service').status)",
        "    assert own.flush('Command', patience)"),
     0, ["own publish: 'delivered'"], ["child", "after"]),
]


class ForkedChild(unittest.TestCase):
    """A child forked from a process with open buses (each case's script in
    a subprocess of its own, on a domain of its own): whatever the child does
    with its copies, it ends with its own exit status (never a signal), its
    calls on the parent's bus say whose bus it is, and the parent's
    subscriptions and publishes go on."""

    def run_case(self, child):
        script = FORK_SCRIPT % {"domain": another_domain(), "patience": PATIENCE, "child": child}
        stdout, stderr, returncode = run_script(script, PATIENCE * 4)
        self.assertEqual(returncode, 0, stderr)
        lines = stdout.splitlines()
        self.assertTrue(lines, stderr)
        return json.loads(lines[-1]), lines[:-1], stderr

    def test_the_parent_goes_on_whatever_the_child_does(self):
        for case, child, status, printed, got in FORK_CASES:
            with self.subTest(child=case):
                report, lines, stderr = self.run_case(child)
                parent = report["parent"]
                self.assertEqual(report["status"], status, stderr)
                self.assertEqual(lines, [line.replace("%d", str(parent)) for line in printed], stderr)
                self.assertEqual((report["publish"], report["got"], report["callback"]),
                                 ("delivered", got, ["after"]), stderr)
                if case == "raises":
                    self.assertIn("ValueError: the child fails", stderr)
                else:
                    self.assertNotIn("Traceback", stderr)


    def test_buses_opened_after_the_fork_are_participants_of_their_own(self):
        """A child forked from a process that has a bus opens one, and the
        parent opens another: the two exchange messages both ways (neither
        takes the other's identity on the bus)."""
        script = r"""
import json, os, sys, trelvo
domain, patience = %d, %f
quiet = lambda line: None
before = trelvo.Bus("Before_Fork", domain=domain, log=quiet)
pid = os.fork()
if pid == 0:
    with trelvo.Bus("Child", domain=domain, log=quiet) as own:
        commands = own.subscribe("Command", dest="Child")
        assert own.wait_for_subscribers("Telemetry", 1, patience)
        own.publish("Telemetry", b"t", "Late")
        got = commands.get(timeout=patience)
    sys.exit(0 if got is not None and got.source == "Late" else 9)
late = trelvo.Bus("Late", domain=domain, log=quiet)
telemetry = late.subscribe("Telemetry", dest="Late")
report = {"matched": late.wait_for_subscribers("Command", 1, patience)}
report["publish"] = late.publish("Command", b"c", "Child").status
got = telemetry.get(timeout=patience)
report["source"] = got.source if got else None
report["child"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print(json.dumps(report), flush=True)
""" % (another_domain(), PATIENCE)
        stdout, stderr, returncode = run_script(script, PATIENCE * 4)
        self.assertEqual(returncode, 0, stderr)
        self.assertEqual(json.loads(stdout), {"matched": True, "publish": "delivered", "source": "Child",
                                              "child": 0}, stderr)


class CloseWithTimeout(BusCase):
    """close(timeout) waits for a callback in flight up to the timeout; past
    it, returns with a RuntimeWarning, and the callback's thread ends once
    the callback returns."""

    BLOCKED = 20.0  # what a blocked callback waits for at most

    def test_close_waits_within_its_timeout(self):
        cases = [  # case, how long the callback blocks (None: no callback), timeout, warned
            ("no callback running", None, 5.0, False),
            ("a callback that returns in time", 0.3, PATIENCE, False),
            ("timeout None waits as long as it takes", 0.3, None, False),
            ("a blocked callback", self.BLOCKED, 0.5, True),
        ]
        for case, blocks, timeout, warned in cases:
            with self.subTest(case=case):
                self.domain = another_domain()
                sender = self.bus("Tovrel_Service", LogLines())
                receiver = self.bus("Mebrik_Service", LogLines())
                entered, release, returned, threads = (threading.Event(), threading.Event(),
                                                       threading.Event(), [])

                def on_message(m, blocks=blocks, entered=entered, release=release, returned=returned,
                               threads=threads):
                    threads.append(threading.get_native_id())
                    entered.set()
                    release.wait(blocks)
                    returned.set()

                if blocks is not None:
                    receiver.subscribe("Command", on_message)
                    self.matched(sender, "Command")
                    sender.publish("Command", b"x", "Mebrik_Service")
                    self.assertTrue(entered.wait(PATIENCE))
                start = time.monotonic()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    receiver.close(timeout=timeout)
                took = time.monotonic() - start
                self.assertTrue(receiver.closed)
                texts = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
                if not warned:
                    self.assertEqual(texts, [])
                    self.assertTrue(blocks is None or returned.is_set())
                    continue
                self.assertLess(took, self.BLOCKED)  # a correctness bound, not a measure
                self.assertFalse(returned.is_set())
                self.assertEqual(texts, [
                    "trelvo.Bus 'Mebrik_Service': close() gave up waiting after 0.5 s: 1 callback is "
                    "still running; the bus is torn down on a thread of its own once the callbacks return"])
                # The callback returns: its thread ends.
                release.set()
                self.assertTrue(returned.wait(PATIENCE))
                task = "/proc/self/task/%d" % threads[0]
                deadline = time.monotonic() + PATIENCE
                while os.path.exists(task) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists(task), "the callback's thread still runs")
        for bad in (-1, float("nan")):
            with self.subTest(timeout=bad), self.assertRaises(ValueError):
                self.peer.close(timeout=bad)

    def test_a_child_forked_during_a_teardown_does_not_wait_for_it(self):
        """The parent's teardown that close() stopped waiting for is no
        teardown of a child forked then: the child leaves at once, and the
        parent's goes on to its end once the callback returns."""
        script = (
            "import os, threading, warnings, trelvo\n"
            "entered, release = threading.Event(), threading.Event()\n"
            "def blocks(m):\n"
            "    entered.set()\n"
            "    release.wait(%f)\n"
            "a = trelvo.Bus('A', domain=%d, log=lambda line: None)\n"
            "b = trelvo.Bus('B', domain=%d, log=lambda line: None)\n"
            "b.subscribe('Command', blocks)\n"
            "assert a.wait_for_subscribers('Command', 1, %f)\n"
            "a.publish('Command', b'1', 'B')\n"
            "assert entered.wait(%f)\n"
            "with warnings.catch_warnings(record=True):\n"
            "    b.close(timeout=0.1)\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    raise SystemExit(6)\n"
            "_, status = os.waitpid(pid, 0)\n"
            "release.set()\n"
            "print(os.waitstatus_to_exitcode(status))\n"
            % ((self.BLOCKED,) + (another_domain(),) * 2 + (PATIENCE,) * 2))
        stdout, stderr, returncode = run_script(script, PATIENCE * 3)
        self.assertEqual((returncode, stdout), (0, "6\n"), stderr)
        self.assertNotIn("still being torn down", stderr)

    def test_exit_with_a_blocked_callback(self):
        """The interpreter ends while a callback blocks: the process ends
        with its own status, before the callback's 20 s, and says why."""
        script = (
            "import threading, time, trelvo\n"
            "entered = threading.Event()\n"
            "def blocks(m):\n"
            "    entered.set()\n"
            "    time.sleep(%f)\n"
            "a = trelvo.Bus('A', domain=%d, log=lambda line: None)\n"
            "b = trelvo.Bus('B', domain=%d, log=lambda line: None)\n"
            "b.subscribe('Command', blocks)\n"
            "assert a.wait_for_subscribers('Command', 1, %f)\n"
            "a.publish('Command', b'1', 'B')\n"
            "assert entered.wait(%f)\n"
            "print('leaving')\n" % ((self.BLOCKED,) + (another_domain(),) * 2 + (PATIENCE,) * 2))
        start = time.monotonic()
        run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=PATIENCE * 3)
        self.assertLess(time.monotonic() - start, self.BLOCKED)  # a correctness bound
        self.assertEqual((run.returncode, run.stdout), (0, "leaving\n"), run.stderr)
        self.assertIn("[trelvo] a bus is still being torn down at exit (a callback has not returned): "
                      "the process ends without waiting for it", run.stderr)


class FromTheTreesTop(unittest.TestCase):
    """`import trelvo` with the top of the source tree as the current
    directory, where its folder trelvo/ is libtrelvo's source: the built
    module when it is on the path, else an ImportError saying what to put
    there (never an empty namespace package)."""

    def test_import_from_the_top_of_the_tree(self):
        top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        built = os.path.dirname(trelvo.__file__)
        cases = [  # PYTHONPATH, what the import prints
            (built, trelvo.__file__),
            ("", "ImportError: No module named 'trelvo' on the path: %s/trelvo is libtrelvo's "
                 "source folder. Build the module (cmake --build build --target trelvo_python) and "
                 "put its folder on the path (PYTHONPATH=%s/build/python), or install "
                 "python3-trelvo." % (top, top)),
        ]
        script = ("import sys; sys.dont_write_bytecode = True\n"
                  "try:\n    import trelvo; print(trelvo.__file__)\n"
                  "except ImportError as e:\n    print('ImportError: %s' % e)\n")
        for path, printed in cases:
            with self.subTest(PYTHONPATH=path):
                env = dict(os.environ, PYTHONPATH=path)
                run = subprocess.run([sys.executable, "-c", script], cwd=top, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     timeout=PATIENCE)
                self.assertEqual((run.stdout.strip(), run.returncode), (printed, 0), run.stderr)


class Stub(unittest.TestCase):
    """trelvo.pyi, beside the module, is the one source of its signatures:
    every class and method of the stub is the module's, each docstring starts
    with the stub's signature, and the binding takes every parameter by the
    stub's name."""

    def stub(self):
        path = os.path.join(os.path.dirname(trelvo.__file__), "trelvo.pyi")
        with open(path, encoding="utf-8") as f:
            return ast.parse(f.read())

    def test_every_stub_method_is_the_modules_with_its_signature(self):
        tree = self.stub()
        self.assertEqual(trelvo.__doc__, ast.get_docstring(tree))
        classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
        self.assertEqual(sorted(c.name for c in classes), ["Bus", "Message", "PublishResult", "Subscription"])
        for cls in classes:
            for fn in (n for n in cls.body if isinstance(n, ast.FunctionDef)):
                with self.subTest(method="%s.%s" % (cls.name, fn.name)):
                    doc = getattr(getattr(trelvo, cls.name), fn.name).__doc__
                    names = [a.arg for a in fn.args.args if a.arg != "self"]
                    first = doc.splitlines()[0]
                    shown = cls.name if fn.name == "__init__" else fn.name
                    self.assertTrue(first.startswith(shown + "("), first)
                    shown_names = [p.split("=")[0] for p in first[len(shown) + 1:first.rindex(")")].split(", ") if p]
                    self.assertEqual(shown_names, names)

    def test_the_binding_takes_each_parameter_by_the_stubs_name(self):
        domain = _next_domain[0]
        _next_domain[0] += 1
        given = {"topic": "Stub", "payload": b"x", "dest": "Nobody", "timeout": 0.0}
        with trelvo.Bus("Stub_Service", domain=domain, log=lambda line: None) as bus:
            bus_class = next(n for n in self.stub().body if isinstance(n, ast.ClassDef) and n.name == "Bus")
            for fn in bus_class.body:
                if not isinstance(fn, ast.FunctionDef) or fn.name.startswith("__") or fn.name == "close":
                    continue
                names = [a.arg for a in fn.args.args if a.arg != "self"]
                defaults = dict(zip(reversed(names), (ast.literal_eval(d) for d in reversed(fn.args.defaults))))
                kwargs = {n: given[n] if n in given else defaults[n] for n in names}
                with self.subTest(method=fn.name):
                    getattr(bus, fn.name)(**kwargs)  # TypeError for a name the binding does not take


if __name__ == "__main__":
    unittest.main()
