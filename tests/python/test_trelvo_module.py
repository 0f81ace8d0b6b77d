#!/usr/bin/env python3
"""The Python module `trelvo` over real participants: two buses of this
process on a DDS domain of each case's own, in a network namespace and
/dev/shm of the test's own (harness.netns).

    test_trelvo_module.py [unittest args...]

The module is found on PYTHONPATH (<build>/python, set by CMake).
"""
import ast
import os
import subprocess
import sys
import threading
import time
import unittest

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
