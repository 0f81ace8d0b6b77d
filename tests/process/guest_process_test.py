#!/usr/bin/env python3
"""Process tests of mebrikd against the kernel's SocketCAN (run in the guest).

    guest_process_test.py MEBRIKD MEBRIKD_FASTPASS FAULT_SHIM [unittest args...]

Needs root, vcan0 up, and can-utils; creates and deletes a few more vcan
interfaces of its own. MEBRIKD_FASTPASS is the same program with 50 ms main-loop
passes; FAULT_SHIM is the preloadable library built from fault_shim.c.
"""
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.bus import Echo, publish  # noqa: E402
from harness.can import REQUEST, cansend, open_bus, vcan_add  # noqa: E402
from harness.children import ip, shm_entries  # noqa: E402
from harness.program import (MERGED, PATIENCE, SIGNALS, STDERR, STDOUT, WRITES,  # noqa: E402
                             Mebrikd, program_env, report)

FASTPASS = None
SHIM = None

# The program's start-up and shut-down lines.
LAST_STARTED = L.PRESS_CTRL_C
LISTENER = L.LISTENER_STARTED
SHUT_DOWN = L.SHUT_DOWN_STEPS
TERMINATED = L.TERMINATED
STATUS = L.STATUS


PASS_MARK = "~pass"  # written by the shim at the end of each main-loop pass


def without_marks(lines):
    return [l for l in lines if l != PASS_MARK]


def passes_before(lines, index):
    return lines[:index].count(PASS_MARK)


handler_line = L.handler_line
started = L.started


def wait_running(m):
    """Both threads' last start-up lines: nothing a test does next can land
    before them."""
    m.wait_for(LAST_STARTED)
    m.wait_for(LISTENER)


FIFTEEN = "vcan-fifteen-ch"  # an interface name of exactly 15 characters
DOWN = "vcandown"            # an interface that exists but is not up


def shim_env(can_dev=None, **settings):
    env = program_env(can_dev, LD_PRELOAD=SHIM)
    env.update({"MEBRIK_SHIM_" + k: str(v) for k, v in settings.items()})
    return env


class GuestCase(TestCase):
    def split_listener_line(self, lines):
        """Removes the listener's start line, which comes from its own thread:
        it must appear once, after the socket is open and before the listener
        is joined (the first "stopped" line)."""
        self.assertEqual(lines.count(LISTENER), 1, "\n".join(lines))
        at = lines.index(LISTENER)
        opened = next(i for i, l in enumerate(lines) if l.startswith("[OK] CAN SocketCAN"))
        self.assertGreater(at, opened, "\n".join(lines))
        if "[INFO] CAN Service stopped" in lines:
            self.assertLess(at, lines.index("[INFO] CAN Service stopped"), "\n".join(lines))
        return lines[:at] + lines[at + 1:]

    def run_and_stop(self, args, env, sig, program=None):
        """Starts the program, waits until it is running, stops it with `sig`."""
        with self.run_of(args, env, exe=program) as m:
            wait_running(m)
            m.kill(sig)
            m.wait()
        return m

    def assert_clean_run(self, m, name, number, extra_handler_lines=0, down=False):
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines(STDERR), [])
        self.assert_whole_lines(m, own=True)
        self.assertEqual(self.split_listener_line(m.lines(STDOUT, own=True)),
                         started(name, down) + [handler_line(number)] + SHUT_DOWN + [TERMINATED])


class GuestStartStop(GuestCase):
    """Start-up on a real CAN interface, the stop signals and their timing."""

    @classmethod
    def setUpClass(cls):
        vcan_add(FIFTEEN)
        ip("link", "add", "dev", DOWN, "type", "vcan")

    @classmethod
    def tearDownClass(cls):
        ip("link", "del", FIFTEEN)
        ip("link", "del", DOWN)

    def test_stop_signals(self):
        for what, sig, number in SIGNALS:
            with self.subTest(what):
                m = self.run_and_stop(["vcan0"], program_env(), sig)
                self.assert_clean_run(m, "vcan0", number)

    def test_threads_say_who_they_are(self):
        """Every thread of a running mebrikd has a name: the program's own,
        the library's, and Fast DDS's ("fastdds", not the name of the thread
        that made the participant). The main thread keeps the program's name.
        (mebrikd's subscriptions call back on the bus's own threads: no
        trelvo-deliver thread.)"""
        ours = {"mebrikd": 1, "mebrik-listen": 1, "mebrik-redund": 1, "trelvo-send": 1,
                "trelvo-watch": 1}
        env = program_env(MEBRIK_REDUNDANCY="50", TRELVO_DOMAIN_ID="44")
        with self.run_of(["vcan0"], env) as m:
            wait_running(m)
            task = "/proc/%d/task" % m.proc.pid
            # A thread started last may not have run yet to name itself on
            # a loaded machine: read again until every name is there (10 s).
            deadline = time.monotonic() + 10.0
            while True:
                names = {}
                for tid in sorted(os.listdir(task), key=int):
                    with open(os.path.join(task, tid, "comm")) as f:
                        names[int(tid)] = f.read().strip()
                named = {}
                for n in names.values():
                    named[n] = named.get(n, 0) + 1
                if all(named.get(k, 0) == v for k, v in ours.items()) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        report("threads of a running mebrikd (tid comm)",
               "\n" + "\n".join("%7d %s" % (t, n) for t, n in sorted(names.items())))
        counts = {}
        for n in names.values():
            counts[n] = counts.get(n, 0) + 1
        self.assertEqual(names[m.proc.pid], "mebrikd")
        for name, count in ours.items():
            self.assertEqual(counts.get(name, 0), count, (name, names))
        self.assertGreaterEqual(counts.get("fastdds", 0), 1, names)
        self.assertEqual(set(counts) - set(ours) - {"fastdds"}, set(), names)

    def test_interface_choice(self):
        # (description, arguments, CAN_DEV or None, interface used)
        cases = [
            ("argument", ["vcan0"], None, "vcan0", False),
            ("CAN_DEV without an argument", [], "vcan0", "vcan0", False),
            ("the argument beats CAN_DEV", ["vcan0"], "nosuchcan0", "vcan0", False),
            ("a second argument is ignored", ["vcan0", "nosuchcan0"], None, "vcan0", False),
            ("a name of exactly 15 characters", [FIFTEEN], None, FIFTEEN, False),
            ("an interface that is down", [DOWN], None, DOWN, True),
        ]
        for what, args, can_dev, name, down in cases:
            with self.subTest(what):
                m = self.run_and_stop(args, program_env(can_dev), signal.SIGTERM)
                self.assert_clean_run(m, name, 15, down=down)

    def test_interface_down_at_start_then_up(self):
        """Down at start: one warning, and the listener's line when it is up
        (within a few of its passes); frames are then handled."""
        with self.run_of([DOWN]) as m:
            m.wait_for(L.PRESS_CTRL_C)
            self.assertIn(L.link_down(DOWN), m.lines(STDOUT))
            time.sleep(0.5)
            self.assertNotIn(L.link_up(DOWN), m.lines())
            ip("link", "set", DOWN, "up")
            try:
                m.wait_for(L.link_up(DOWN), timeout=5)
                cansend("4EB#01", channel=DOWN)
                m.wait_for(L.REQUEST_LINE, timeout=5)
            finally:
                ip("link", "set", DOWN, "down")
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines().count(L.link_down(DOWN)), 1)
        self.assertEqual(m.lines().count(L.link_up(DOWN)), 1)
        self.assertEqual(m.lines(STDERR), [])

    def test_signal_right_after_start(self):
        # Sent as soon as the handlers are in place (the configuration line
        # follows their installation): start-up completes, no status line,
        # shut-down follows.
        for what, sig, number in SIGNALS:
            with self.subTest(what):
                with self.run_of(["vcan0"]) as m:
                    m.wait_for("[CONFIG] ", prefix=True)
                    m.kill(sig)
                    m.wait()
                lines = m.lines(STDOUT, own=True)
                self.assertEqual(m.returncode, 0, m.transcript())
                self.assertEqual(m.lines(STDERR), [])
                self.assert_whole_lines(m, own=True)
                self.assertEqual(lines.count(handler_line(number)), 1, m.transcript())
                self.assertGreater(lines.index(handler_line(number)), 1)
                rest = [l for l in self.split_listener_line(lines) if l != handler_line(number)]
                self.assertEqual(rest, started("vcan0") + SHUT_DOWN + [TERMINATED])

    def test_signal_in_the_middle_of_start_up(self):
        # The signal is raised inside the bind of the CAN socket.
        for what, sig, number in SIGNALS:
            with self.subTest(what):
                env = shim_env(RAISE_IN_BIND=number, MARK_PASSES=1)
                with self.run_of(["vcan0"], env) as m:
                    m.wait()
                self.assertEqual(m.returncode, 0, m.transcript())
                self.assertEqual(m.lines(STDERR), [])
                self.assert_whole_lines(m, own=True)
                expected = started("vcan0")
                expected.insert(2, handler_line(number))
                # The main loop runs no pass: no pass mark at all.
                self.assertEqual(self.split_listener_line(m.lines(STDOUT, own=True)),
                                 expected + SHUT_DOWN + [TERMINATED])

    def test_second_signal_in_the_middle_of_shut_down(self):
        # The second signal is raised while the listener is being joined.
        for (first, first_sig, first_no), (second, _, second_no) in [
                (SIGNALS[0], SIGNALS[0]), (SIGNALS[0], SIGNALS[1]), (SIGNALS[1], SIGNALS[0])]:
            with self.subTest(first=first, second=second):
                env = shim_env(RAISE_IN_JOIN=second_no, MARK_PASSES=1)
                m = self.run_and_stop(["vcan0"], env, first_sig)
                self.assertEqual(m.returncode, 0, m.transcript())
                self.assertEqual(m.lines(STDERR), [])
                self.assert_whole_lines(m, own=True)
                lines = m.lines(STDOUT, own=True)
                # Shut-down begins when the pass in progress has ended.
                first_handler = lines.index(handler_line(first_no))
                self.assertLessEqual(lines[first_handler:].count(PASS_MARK), 1, m.transcript())
                self.assertEqual(self.split_listener_line(without_marks(lines)),
                                 started("vcan0") + [handler_line(first_no), SHUT_DOWN[0],
                                                     handler_line(second_no)]
                                 + SHUT_DOWN[1:] + [TERMINATED])

    def test_second_signal_sent_during_shut_down(self):
        # Sent from outside as soon as a line of the stop is written: the
        # first signal's own line (the main loop still finishing its pass),
        # or the first line of shut-down. Shut-down can be over before the
        # signal lands, so a few tries are allowed; every try must still end
        # cleanly, within 3 s of the first signal, with the one-signal
        # sequence and at most the one extra handler line after that line.
        for first_sig, first_no, second_sig, second_no, after in [
                (signal.SIGINT, 2, signal.SIGINT, 2, SHUT_DOWN[0]),
                (signal.SIGTERM, 15, signal.SIGINT, 2, handler_line(15))]:
            with self.subTest(first=first_no, second=second_no, after=after):
                landed = 0
                for attempt in range(5):
                    with self.run_of(["vcan0"]) as m:
                        wait_running(m)
                        sent = time.monotonic()
                        m.kill(first_sig)
                        m.wait_for(after)
                        m.kill(second_sig)
                        m.wait()
                        took = time.monotonic() - sent
                    self.assertEqual(m.returncode, 0, m.transcript())
                    self.assertEqual(m.lines(STDERR), [])
                    self.assert_whole_lines(m, own=True)
                    self.assertLess(took, 3.0, m.transcript())
                    lines = self.split_listener_line(m.lines(STDOUT, own=True))
                    first = lines.index(handler_line(first_no))
                    self.assertEqual(lines[:first + 1], started("vcan0") + [handler_line(first_no)])
                    tail = lines[first + 1:]
                    if handler_line(second_no) in tail:
                        landed += 1
                        if after in tail:  # it landed after the line it was sent at
                            self.assertGreater(tail.index(handler_line(second_no)), tail.index(after),
                                               m.transcript())
                        tail.remove(handler_line(second_no))
                    self.assertEqual(tail, SHUT_DOWN + [TERMINATED], m.transcript())
                    if landed:
                        break
                self.assertGreater(landed, 0, "no second signal landed during shut-down in 5 tries")

    def test_two_signals_back_to_back(self):
        with self.run_of(["vcan0"]) as m:
            wait_running(m)
            m.kill(signal.SIGINT)
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines(STDERR), [])
        self.assert_whole_lines(m, own=True)
        lines = self.split_listener_line(m.lines(STDOUT, own=True))
        handlers = [l for l in lines if l.startswith("[INFO] Interrupt signal")]
        self.assertEqual(sorted(handlers), [handler_line(15), handler_line(2)])
        self.assertEqual([l for l in lines if l not in handlers],
                         started("vcan0") + SHUT_DOWN + [TERMINATED])
        self.assertLess(lines.index(LAST_STARTED), min(lines.index(h) for h in handlers))

    def test_interface_removed_while_running(self):
        vcan_add("vcangone")
        with self.run_of(["vcangone"]) as m:
            m.wait_for(LISTENER)
            ip("link", "del", "vcangone")
            m.wait()
        self.assertEqual(m.returncode, 1, m.transcript())
        self.assert_whole_lines(m, own=True)
        self.assertEqual(m.lines(STDERR),
                         [L.gone("vcangone")])
        self.assertEqual(self.split_listener_line(m.lines(STDOUT, own=True)), started("vcangone") + SHUT_DOWN)


class GuestFailedStart(GuestCase):
    """Names the kernel refuses: the system's error line, then exit 255 (the
    interface may yet appear) or, for one that exists and is not CAN, 78 (a
    wrong setting, not restarted under systemd)."""

    @classmethod
    def setUpClass(cls):
        vcan_add(FIFTEEN)

    @classmethod
    def tearDownClass(cls):
        ip("link", "del", FIFTEEN)

    def test_refused_interfaces(self):
        no_device = L.NO_DEVICE
        # (description, arguments, CAN_DEV or None, name, device set-up lines)
        cases = [
            ("the default name", [], None, "/dev/canfd0",
             [no_device, L.no_interface("/dev/canfd0")]),
            ("no such interface", ["nosuchcan0"], None, "nosuchcan0",
             [no_device, L.no_interface("nosuchcan0")]),
            ("CAN_DEV empty", [], "", "", [no_device, L.no_interface("")]),
            ("empty argument beats CAN_DEV", [""], "vcan0", "", [no_device, L.no_interface("")]),
            ("15 characters, no such interface", ["abcdefghijklmno"], None, "abcdefghijklmno",
             [no_device, L.no_interface("abcdefghijklmno")]),
            ("not a CAN interface", ["lo"], None, "lo", [L.NOT_CAN, L.not_can("lo")],
             L.EXIT_BAD_SETTING),
            ("16 characters are not cut to an existing interface", [FIFTEEN + "0"], None,
             FIFTEEN + "0",
             [L.name_too_long(FIFTEEN + "0")]),
        ]
        for what, args, can_dev, name, device_lines, *status in cases:
            with self.subTest(what):
                self.check_failed_start(args, can_dev, name, device_lines, *status)


class GuestFaults(GuestCase):
    """Failures after the CAN socket is open."""

    def test_listener_thread_cannot_be_created(self):
        env = shim_env(FAIL_LISTENER=1)
        apart = self.run_to_end(["vcan0"], env, WRITES)
        self.assertEqual(apart.returncode, 1, apart.transcript())
        self.assert_whole_lines(apart, own=True)
        self.assertEqual(apart.lines(STDOUT, own=True), started("vcan0")[:4] + SHUT_DOWN)
        errors = [L.LISTENER_FAILED, L.LISTENER_NOT_RUNNING]
        self.assertEqual(apart.lines(STDERR), errors)
        together = self.run_to_end(["vcan0"], env, MERGED)
        self.assertEqual(together.returncode, 1, together.transcript())
        self.assertEqual(together.lines(MERGED, own=True), started("vcan0")[:4] + errors + SHUT_DOWN)

    def test_small_dev_shm_is_never_used(self):
        """With a 512 KiB /dev/shm (a mount namespace of its own), where Fast
        DDS's shared-memory segments would die of SIGBUS: mebrikd never uses
        shared memory, so it writes nothing there and says nothing of it, a
        peer with the host's /dev/shm reaches it over UDP, and the stop is
        clean."""
        small = ["unshare", "-m", "sh", "-c",
                 'mount -t tmpfs -o size=512k shm /dev/shm && exec "$0" "$@"']
        with Mebrikd(["vcan0"], exe=self.program, env=program_env(), wrapper=small,
                     capture=WRITES) as m:
            m.wait_for(L.PRESS_CTRL_C)
            publish(b"\x5a\x5b", extra=["--wait", "10"])
            m.wait_for(L.UPDATED % 2, timeout=15)
            # Its own mount namespace's /dev/shm, seen through the process.
            seen = os.listdir("/proc/%d/root/dev/shm" % m.proc.pid)
            m.kill(signal.SIGTERM)
            m.wait()
        report("/dev/shm of a mebrikd with a 512 KiB one", seen)
        self.assertEqual(seen, [], m.transcript())
        self.assertEqual([l for l in m.lines(STDOUT) if "/dev/shm" in l], [])
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertIn(L.TERMINATED, m.lines(STDOUT))

    def test_bus_refuses_a_setting(self):
        # The message-bus library refuses domain 300 (its ports would not fit
        # in 16 bits): refused as a setting before the CAN socket is opened,
        # one line naming the variable, exit status 78, nothing left in
        # /dev/shm.
        env = program_env(TRELVO_DOMAIN_ID="300")
        before = shm_entries()
        apart = self.run_to_end(["vcan0"], env, WRITES)
        self.assertEqual(shm_entries(), before, "left behind in /dev/shm")
        self.assertEqual(apart.returncode, L.EXIT_BAD_SETTING, apart.transcript())
        self.assert_whole_lines(apart, own=True)
        self.assertEqual(apart.lines(STDOUT, own=True), [L.STARTING, L.USING_DEVICE + "vcan0"])
        errors = apart.lines(STDERR, own=True)
        self.assertEqual(len(errors), 1, apart.transcript())
        self.assertTrue(errors[0].startswith(L.BAD_SETTING_ANY + "TRELVO_DOMAIN_ID=300: "), errors)
        together = self.run_to_end(["vcan0"], env, MERGED)
        self.assertEqual(together.returncode, L.EXIT_BAD_SETTING)
        self.assertEqual(together.lines(MERGED, own=True),
                         [L.STARTING, L.USING_DEVICE + "vcan0"] + errors)


class GuestStatusLines(GuestCase):
    """Status and statistics lines, with the 50 ms pass build."""

    def stats(self, req, ctrl):
        return L.stats(req, ctrl)

    def test_quiet_run(self):
        # About 65 passes: status lines after the 30th and the 60th.
        with self.run_of(["vcan0"], exe=FASTPASS) as m:
            m.wait_for(L.STATS_ANY, count=2, prefix=True)
            m.wait_for(LISTENER)
            m.kill(signal.SIGINT)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines(STDERR), [])
        self.assert_whole_lines(m, own=True)
        quiet = [STATUS, self.stats(0, 0)]
        self.assertEqual(self.split_listener_line(m.lines(STDOUT, own=True)),
                         started("vcan0") + quiet + quiet + [handler_line(2)]
                         + SHUT_DOWN + [TERMINATED])

    def test_status_after_every_30th_pass(self):
        env = shim_env(MARK_PASSES=1)
        with self.run_of(["vcan0"], env, exe=FASTPASS) as m:
            m.wait_for(L.STATS_ANY, count=2, prefix=True)
            m.kill(signal.SIGINT)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assert_whole_lines(m, own=True)
        lines = m.lines(STDOUT, own=True)
        status = [i for i, l in enumerate(lines) if l == STATUS]
        self.assertEqual([passes_before(lines, i) for i in status], [30, 60])
        for i in status:
            self.assertEqual(lines[i + 1], self.stats(0, 0))
        handler = lines.index(handler_line(2))
        self.assertLessEqual(lines[handler:].count(PASS_MARK), 1)
        self.assertNotIn(PASS_MARK, lines[lines.index(SHUT_DOWN[0]):])

    def test_counters(self):
        received = L.RECEIVED_ANY
        # Frames of node 0x27: 0x4eb is a single telemetry frame, 0x4f3 a
        # single telemetry control frame.
        counted = ["4EB#01", "4F3#01020304", "4EB#01", "4F3#0102030405060708", "4EB#01"]
        ignored = ["4EB#02", "4EB#0101", "4F3#010203"]
        with self.run_of(["vcan0"], exe=FASTPASS) as m:
            m.wait_for(LISTENER)
            for frame in counted + ignored:
                cansend(frame)
            seen = m.wait_for(received, count=len(counted + ignored), prefix=True)
            at = m.wait_for(L.STATS_ANY, after=seen, prefix=True)
            self.assertEqual(m.lines()[at], self.stats(3, 2))

            # 256 more requests wrap the 8-bit counter back to 3.
            sent = len(counted + ignored)
            with open_bus() as bus:
                for chunk in range(8):
                    for _ in range(32):
                        bus.send(REQUEST)
                    sent += 32
                    seen = m.wait_for(received, count=sent, prefix=True)
            at = m.wait_for(L.STATS_ANY, after=seen, prefix=True)
            self.assertEqual(m.lines()[at], self.stats(3, 2))
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines(STDERR), [])
        self.assert_whole_lines(m, own=True)
        lines = m.lines(STDOUT, own=True)
        # No subscriber on Command: both go nowhere, and say so.
        self.assertEqual(lines.count(L.UNDELIVERED), 2)
        self.assertEqual(lines.count(L.PENDING), 259)
        self.assertEqual(lines[-6:], [handler_line(15)] + SHUT_DOWN + [TERMINATED])


class Notifications:
    """A NOTIFY_SOCKET of the test's own: an AF_UNIX datagram socket that
    records every notice the program sends, in order."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="notify.")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.notices = []
        self.times = []  # when each notice arrived (monotonic seconds)
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self._cond:
                self.notices.append(data.decode())
                self.times.append(time.monotonic())
                self._cond.notify_all()

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def all(self):
        with self._cond:
            return list(self.notices)

    def wait_count(self, what, count, after=0, timeout=PATIENCE):
        """Waits until `count` notices from index `after` on contain `what`;
        returns the index of the last of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [i for i, n in enumerate(self.notices) if i >= after and what in n]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %d notice(s) with %r; got %r"
                                         % (count, what, self.notices))
                self._cond.wait(min(left, 0.05))


STATUS_NOTICE = re.compile(
    r"^STATUS=requests (\d+), replies (\d+), control forwarded (\d+), not delivered (\d+), "
    r"frames dropped (\d+); matched: Command subscribers (\d+), Telemetry subscribers (\d+), "
    r"Telemetry publishers (\d+)$")


def status_of(notice):
    """The STATUS= line of a notice, as a dict of its numbers."""
    for line in notice.split("\n"):
        m = STATUS_NOTICE.match(line)
        if m:
            keys = ("requests", "replies", "forwarded", "undelivered", "dropped",
                    "command_subscribers", "telemetry_subscribers", "telemetry_publishers")
            return dict(zip(keys, map(int, m.groups())))
    return None


class GuestNotify(GuestCase):
    """The service manager's notices on a NOTIFY_SOCKET of the test's own,
    with the 50 ms pass build: a status with every statistics line (every 30
    passes), and the watchdog fed only while the listener thread is alive."""

    def notify_env(self, **extra):
        self.notify = Notifications()
        self.addCleanup(self.notify.close)
        env = program_env(NOTIFY_SOCKET=self.notify.path)
        env.update(extra)
        return env

    def test_status(self):
        domain = "41"
        env = self.notify_env(TRELVO_DOMAIN_ID=domain)
        with self.run_of(["vcan0"], env, exe=FASTPASS, journal=STDOUT) as m:
            m.wait_for("<6>" + LAST_STARTED)
            m.wait_for("<6>" + LISTENER)
            # The notice may reach the test's socket after the line (so the
            # index first: a list taken before the wait may not hold it).
            at = self.notify.wait_count("READY=1", 1)
            ready = self.notify.all()[at]
            self.assertEqual(ready.split("\n")[0], "READY=1")
            self.assertEqual(status_of(ready)["requests"], 0, ready)
            self.child(Echo("Command", domain=domain).start())
            # A command goes out only to a subscriber already matched.
            m.wait_for("<6>" + L.library_line("Command: matched subscriber (1 in total)"))
            for frame in ("4EB#01", "4EB#01", "4F3#01020304"):
                cansend(frame)
            m.wait_for("<6>" + L.FORWARDED)

            def counted(notice):
                s = status_of(notice)
                return s is not None and s["requests"] == 2 and s["command_subscribers"] == 1

            deadline = time.monotonic() + PATIENCE
            while not any(counted(n) for n in self.notify.all()):
                self.assertLess(time.monotonic(), deadline, self.notify.all())
                time.sleep(0.1)
            # Other participants only: no peer reads or writes Telemetry (the
            # gateway's own reader and writer match each other, uncounted).
            s = status_of(next(n for n in self.notify.all() if counted(n)))
            self.assertEqual((s["telemetry_subscribers"], s["telemetry_publishers"]), (0, 0))
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        notices = self.notify.all()
        self.assertEqual([n for n in notices if status_of(n) is None], ["STOPPING=1"])
        self.assertFalse(any("WATCHDOG=1" in n for n in notices), "no watchdog was asked for")
        # The journal's priorities, the signal handler's line included.
        out = m.lines(STDOUT)
        self.assertIn("<6>" + handler_line(15), out)
        self.assertIn("<5>" + L.stats(2, 1), out)
        self.assertIn("<4>" + L.PENDING, out)
        self.assertEqual(m.lines(STDERR), [])

    def test_status_names_the_redundancy_role(self):
        # Alone in its group: standby while it listens, then active, and the
        # status follows the role without waiting for the next statistics.
        env = self.notify_env(TRELVO_DOMAIN_ID="43", MEBRIK_REDUNDANCY="50")
        with self.run_of(["vcan0"], env, exe=FASTPASS) as m:
            m.wait_for(L.REDUNDANCY_ACTIVE % 50)
            # (The index first: the notice may come after the line.)
            at = self.notify.wait_count("READY=1", 1)
            ready = self.notify.all()[at]
            self.assertIn("\nSTATUS=standby (priority 50), requests 0, ", ready)
            at = self.notify.wait_count("STATUS=active (priority 50), ", 1)
            active = self.notify.all()[at]
            self.assertRegex(active, r"^STATUS=active \(priority 50\), requests 0, replies 0, "
                             r"control forwarded 0, not delivered 0, not answered as standby 0, "
                             r"not forwarded 0, lease lapses 0, election messages ignored 0, "
                             r"answered by replay 0, control replayed 0, "
                             r"frames dropped 0; matched: ")
            m.kill(signal.SIGTERM)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())

    def test_watchdog_only_while_the_listener_runs(self):
        stall = os.path.join(tempfile.mkdtemp(prefix="stall."), "stall")
        self.addCleanup(shutil.rmtree, os.path.dirname(stall), True)
        # A 60 ms period: the 50 ms pass is slept in slices of 10 ms, each
        # followed by a feed when the listener has completed a pass since.
        env = self.notify_env(WATCHDOG_USEC="60000", LD_PRELOAD=SHIM,
                              MEBRIK_SHIM_STALL_FILE=stall)
        with self.run_of(["vcan0"], env, exe=FASTPASS) as m:
            wait_running(m)
            first = self.notify.wait_count("STATUS=", 2)
            second = self.notify.wait_count("STATUS=", 3)
            fed = self.notify.all()[first:second].count("WATCHDOG=1")
            self.assertGreater(fed, 0, "fed while the listener runs")

            open(stall, "w").close()  # the listener's next read hangs
            m.wait_for("~stalled")
            # A pass that was under way may still end and feed once; after
            # that, nothing, while the main loop goes on with its statuses.
            base = len(self.notify.all())
            a = self.notify.wait_count("STATUS=", 1, after=base)
            b = self.notify.wait_count("STATUS=", 2, after=base)
            self.assertEqual(self.notify.all()[a:b].count("WATCHDOG=1"), 0, self.notify.all()[a:b])

            os.unlink(stall)  # the listener goes on, and so does the feeding
            base = len(self.notify.all())
            self.notify.wait_count("WATCHDOG=1", 2, after=base)
            m.kill(signal.SIGINT)
            m.wait()
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertEqual(m.lines(STDERR), [])
        report("watchdog feeds between two statuses (30 passes of 50 ms)", fed)
        self.assertEqual(m.lines(STDOUT).count(
            "[WARN] Watchdog period 60 ms is shorter than 1000 ms, the shortest the CAN listener's "
            "pass can serve: the service manager may stop mebrikd while it works"), 1)

    def test_watchdog_pings_every_half_period(self):
        """WatchdogSec=1s with the real one-second pass: a ping at least
        every 500 ms while the listener runs, and no warning."""
        env = self.notify_env(WATCHDOG_USEC="1000000")
        with self.run_of(["vcan0"], env) as m:
            wait_running(m)
            base = len(self.notify.all())
            self.notify.wait_count("WATCHDOG=1", 20, after=base, timeout=30)
            m.kill(signal.SIGTERM)
            m.wait()
        with self.notify._cond:
            pings = [t for n, t in zip(self.notify.notices, self.notify.times)
                     if n == "WATCHDOG=1"][1:]
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        report("watchdog 1 s: pings, longest gap", "%d, %.0f ms" % (len(pings), 1000 * max(gaps)))
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertLess(max(gaps), 0.5, gaps)
        self.assertFalse(any(l.startswith("[WARN] Watchdog") for l in m.lines()), m.transcript())

    def test_unread_notify_socket_never_holds_the_stop(self):
        """A manager that never reads its socket: the notices that do not fit
        are dropped (said once), and SIGTERM still stops the program at once."""
        path = os.path.join(tempfile.mkdtemp(prefix="notify."), "deaf")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        deaf = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        deaf.bind(path)
        self.addCleanup(deaf.close)
        env = program_env(NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
        with self.run_of(["vcan0"], env, exe=FASTPASS) as m:
            wait_running(m)
            m.wait_for("[WARN] Service manager notice dropped: its socket is full", timeout=15)
            time.sleep(1.0)  # more notices, all dropped
            t0 = time.monotonic()
            m.kill(signal.SIGTERM)
            m.wait()
            took = time.monotonic() - t0
        report("stop with a manager socket nobody reads", "%.2f s" % took)
        self.assertEqual(m.returncode, 0, m.transcript())
        self.assertLess(took, 5.0)
        self.assertEqual(m.lines().count("[WARN] Service manager notice dropped: its socket is full"), 1)


def main():
    global FASTPASS, SHIM
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    TestCase.program = os.path.abspath(sys.argv.pop(1))
    FASTPASS = os.path.abspath(sys.argv.pop(1))
    SHIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
