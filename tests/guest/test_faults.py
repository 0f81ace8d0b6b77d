#!/usr/bin/env python3
"""Faults around a running `mebrikd vcan0` in the kernel-CAN test guest.

    test_faults.py [unittest args...]

Runs inside the guest (run-in-guest.sh) as root, with MEBRIK_BUILD_DIR naming
the build tree (mebrikd, trelvo/trelvo). Each test provokes one fault with the
real kernel CAN stack, can-utils, python-can and the trelvo tool, checks what
mebrikd does about it, and prints the figures of the run ("[figure]" lines).
Times are printed; where a time is part of the behaviour it is checked only
against a loose bound.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import children  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import program_env, report  # noqa: E402

SHUT_DOWN_STEPS = L.SHUT_DOWN_STEPS
TERMINATED = L.TERMINATED
GONE = L.gone("vcan0")
JOIN_FAILED = L.JOIN_FAILED_ANY
NETDOWN = "Network is down"


def lifecycle(lines):
    """The lines of start-up, signals and shut-down, without the traffic lines."""
    keep = ("[INFO] Interrupt signal", "[INFO] Shutting down", "[INFO] CAN Service",
            "[ERROR] CAN interface", "[ERROR] Failed to join")
    return [l for l in lines if l.startswith(keep)]


def replies_in(frames):
    return [bytes(f.data) for f in frames if hc.is_reply(f)]


class FaultTest(TestCase):
    """A case that leaves vcan0 as it found it, with a work directory."""

    def setUp(self):
        self.addCleanup(self.ensure_vcan)
        self.work = tempfile.mkdtemp(prefix="faults.", dir="/tmp")

    @staticmethod
    def ensure_vcan():
        """Every test leaves vcan0 as it found it: present and up."""
        if not os.path.exists("/sys/class/net/vcan0"):
            hc.vcan_recreate()
        hc.vcan_up(True)

    def request_reply(self, m, bus, expect, what):
        """One request from `bus`; the reply, seen on a fresh socket (so that
        no earlier reply counts), must carry 0x02 and `expect`."""
        mark = m.mark()
        fresh = hc.open_bus()
        self.addCleanup(fresh.shutdown)
        bus.send(hc.request_frame())
        got = hc.collect(fresh, 1, timeout=10, accept=hc.is_reply)
        self.assertEqual([bytes([2]) + expect], [bytes(f.data) for f in got],
                         "%s: no reply carrying the snapshot; mebrikd wrote:\n%s" % (what, m.transcript()))
        m.wait_for(L.REQUEST_LINE, after=mark)


class LinkDown(FaultTest):
    """vcan0 taken down in the middle of traffic and brought up again."""

    def test_down_then_up(self):
        m = self.mebrikd()
        snapshot = bytes([0x11, 0x22, 0x33])
        self.child(bp.telemetry_publisher(snapshot, linger=120))
        m.wait_for(L.UPDATED_ANY, prefix=True)
        sender = self.can_bus()
        self.request_reply(m, sender, snapshot, "before the fault")

        # A steady stream of requests (every 10 ms) from a thread, and the
        # interface goes down while mebrikd has requests queued to answer.
        stop = threading.Event()
        counts = {"sent": 0, "refused": 0}

        def stream():
            while not stop.is_set():
                try:
                    sender.send(hc.request_frame())
                    counts["sent"] += 1
                except Exception:  # python-can raises on ENETDOWN while the link is down
                    counts["refused"] += 1
                time.sleep(0.01)

        with hc.FrameRecorder() as replies:
            thread = threading.Thread(target=stream, daemon=True)
            thread.start()
            time.sleep(1.0)
            # mebrikd held still (SIGSTOP) while 250 requests queue at its
            # socket, then the link goes down and mebrikd goes on: it reads
            # the queued requests and its replies meet the downed link.
            mark = m.mark()
            m.proc.send_signal(signal.SIGSTOP)
            burst = hc.open_bus()
            for _ in range(250):
                burst.send(hc.request_frame())
            burst.shutdown()
            hc.vcan_up(False)
            down_at = time.monotonic()
            m.proc.send_signal(signal.SIGCONT)
            time.sleep(2.0)
            self.assertIsNone(m.proc.poll(), "mebrikd ended when vcan0 went down:\n" + m.transcript())
            failed = [l for l in m.lines(after=mark) if l.startswith("[ERROR]")]
            hc.vcan_up(True)
            up_at = time.monotonic()
            replies_before_up = replies.replies
            time.sleep(1.0)
            stop.set()
            thread.join()
            replies.drain()

        report("requests before the cut (stream) / queued while held", "%d / 250" % counts["sent"])
        report("stream sends refused while down", counts["refused"])
        report("error lines while down", len(failed))
        report("distinct error lines", sorted(set(failed)))
        report("replies seen before up / in all", "%d / %d" % (replies_before_up, replies.replies))
        report("down for", "%.2f s" % (up_at - down_at))
        self.assertTrue(any(l == L.SEND_FAILED_ANY + NETDOWN for l in failed),
                        "no '%s%s' line while vcan0 was down; error lines: %r"
                        % (L.SEND_FAILED_ANY, NETDOWN, failed[:10]))
        # Each failed reply: the frame's own line, then the reply reported as
        # not sent; never as sent.
        frame_lines = [l for l in failed if not l.startswith(L.NOT_SENT_ANY)]
        self.assertTrue(all(NETDOWN in l for l in frame_lines), failed[:10])
        self.assertIn(L.NOT_SENT % (3, 4), failed)
        self.assertEqual(len(failed) - len(frame_lines), len(frame_lines), failed[:10])
        self.assertGreater(counts["refused"], 0)  # the link really was down for the clients too

        # After up: the same process answers again, no restart.
        self.assertIsNone(m.proc.poll())
        self.assertEqual(1, m.count(L.STARTING))
        quiet = m.mark()
        self.request_reply(m, sender, snapshot, "after up")
        self.assertEqual([], [l for l in m.lines(after=quiet) if l.startswith("[ERROR]")])
        status, took = m.stop()
        report("stop after the fault", "status %d in %.2f s" % (status, took))
        self.assertEqual(0, status)


class LinkDeleted(FaultTest):
    """vcan0 deleted under a running mebrikd; then re-created for a new one."""

    def test_delete_then_new_service(self):
        m = self.mebrikd()
        mark = m.mark()
        children.ip("link", "del", "vcan0")
        deleted_at = time.monotonic()
        status = m.wait(timeout=10)
        took = time.monotonic() - deleted_at
        own = m.lines(after=mark, own=True)
        report("exit status after the interface was deleted", status)
        report("time from 'ip link del' to exit", "%.2f s" % took)
        report("lines", own)
        self.assertEqual(1, status, m.transcript())
        self.assertIn(GONE, own)
        self.assertEqual([GONE] + SHUT_DOWN_STEPS, lifecycle(own))
        self.assertNotIn(TERMINATED, own)
        self.assertEqual(1, sum(1 for l in own if l.startswith("[ERROR]")), own)
        self.assertLess(took, 5.0)

        # What a supervisor would do: re-create the interface, start anew.
        hc.vcan_recreate()
        m2 = self.mebrikd()
        snapshot = bytes([0x44, 0x55])
        self.child(bp.telemetry_publisher(snapshot, linger=60))
        m2.wait_for(L.UPDATED_ANY, prefix=True)
        self.request_reply(m2, self.can_bus(), snapshot, "new mebrikd on the re-created vcan0")
        self.assertEqual(0, m2.stop()[0])


class PeersRestart(FaultTest):
    """The telemetry publisher and the command subscriber go away and come
    back, once stopped (SIGTERM) and once killed (SIGKILL); mebrikd keeps
    running and serves the new peers."""

    def round(self, m, bus, snapshot, first_command, how):
        mark = m.mark()
        started = time.monotonic()
        pub = bp.telemetry_publisher(snapshot, linger=120)
        echo = bp.command_echo()
        m.wait_until(lambda: any(l.startswith(L.UPDATED_ANY) for l in m.lines(after=mark)),
                     "telemetry from the new publisher")
        stored = time.monotonic() - started
        bp.wait_matched(m, "Command: matched subscriber", 1, after=mark)
        matched = time.monotonic() - started
        self.request_reply(m, bus, snapshot, how)
        numbers = list(range(first_command, first_command + 5))
        for n in numbers:
            bus.send(hc.control_frame(n))
        self.assertTrue(echo.wait_count(5), "the subscriber got %r" % echo.texts())
        time.sleep(0.3)
        self.assertEqual([n.to_bytes(4, "big") for n in numbers], bp.command_payloads(echo))
        report("%s: snapshot stored / subscriber matched after" % how, "%.2f s / %.2f s" % (stored, matched))
        return pub, echo

    def test_peers_restart(self):
        m = self.mebrikd()
        bus = self.can_bus()
        pub, echo = self.round(m, bus, b"\xa1\xa2\xa3", 0, "first peers")
        mark = m.mark()
        t0 = time.monotonic()
        pub.stop()
        echo.stop()
        bp.wait_matched(m, "Command: lost subscriber", 1, after=mark)
        report("stopped peers: subscriber dropped after", "%.2f s" % (time.monotonic() - t0))

        pub, echo = self.round(m, bus, b"\xb1\xb2\xb3\xb4", 100, "peers after SIGTERM")
        mark = m.mark()
        for p in (pub, echo):
            p.proc.kill()
            p.stop()
        t0 = time.monotonic()
        bp.wait_matched(m, "Command: lost subscriber", 1, after=mark, timeout=15)
        dropped = time.monotonic() - t0
        report("killed peers: subscriber dropped after (lease 3 s)", "%.2f s" % dropped)
        self.assertGreater(dropped, 1.0)  # no goodbye from a killed peer: the lease ran out

        pub, echo = self.round(m, bus, b"\xc1\xc2", 200, "peers after SIGKILL")
        pub.stop()
        echo.stop()
        self.assertEqual(1, m.count(L.STARTING))
        self.assertEqual([], [l for l in m.lines() if l.startswith("[ERROR]")])
        self.assertEqual(0, m.stop()[0])


class TwoHosts(FaultTest):
    """The command subscriber on a second host (a network namespace of the
    guest, joined by a veth pair); the link is cut while control frames keep
    coming at 5 per second."""

    RATE = 5.0

    def test_link_cut(self):
        host = bp.SecondHost(self.work)
        host.__enter__()
        self.addCleanup(host.__exit__)
        m = self.mebrikd(env=host.own_env())
        echo = self.child(bp.Echo("Command", ["--timeout", "600"], env=host.peer_env(),
                                   prefix=host.prefix()).start())
        bp.wait_matched(m, "Command: matched subscriber", 1, timeout=30)
        bus = self.can_bus()
        sent = []
        stop = threading.Event()

        def stream(first):
            tick = time.monotonic()
            n = first
            while not stop.is_set():
                bus.send(hc.control_frame(n))
                sent.append((time.monotonic(), n))
                n += 1
                tick += 1.0 / self.RATE
                time.sleep(max(0.0, tick - time.monotonic()))

        thread = threading.Thread(target=stream, args=(0,), daemon=True)
        thread.start()
        self.addCleanup(stop.set)

        def cut(seconds):
            mark = m.mark()
            time.sleep(2.0)
            host.cut()
            cut_at = time.monotonic()
            time.sleep(seconds)
            host.restore()
            up_at = time.monotonic()
            return mark, cut_at, up_at

        # Short cut, well inside the 3 s lease (announcements every second).
        mark, cut_at, up_at = cut(1.5)
        time.sleep(3.0)
        stop.set()
        thread.join()
        short_sent = [n for _, n in sent]
        during = [n for t, n in sent if cut_at <= t < up_at]
        self.assertTrue(echo.wait_count(len(short_sent), timeout=20),
                        "%d of %d commands arrived" % (echo.count(), len(short_sent)))
        time.sleep(0.5)
        got = [int.from_bytes(p, "big") for p in bp.command_payloads(echo)]
        report("short cut: cut for", "%.2f s" % (up_at - cut_at))
        report("short cut: commands sent / sent during the cut / received",
               "%d / %d / %d" % (len(short_sent), len(during), len(got)))
        report("short cut: subscriber lost by mebrikd",
               m.count("[trelvo] Command: lost subscriber", mark, prefix=True))
        self.assertEqual(short_sent, got, "every command once, in order")
        self.assertGreaterEqual(len(during), 5)

        # Long cut, longer than the lease: printed, not asserted.
        before = len(got)
        sent.clear()
        stop.clear()
        thread = threading.Thread(target=stream, args=(short_sent[-1] + 1,), daemon=True)
        thread.start()
        mark, cut_at, up_at = cut(8.0)
        try:
            bp.wait_matched(m, "Command: matched subscriber", 1, after=mark, timeout=20)
            rematched_at = m.timed("[trelvo] Command: matched subscriber (1 in total)", mark)[0]
            rematched = rematched_at - up_at
        except (AssertionError, IndexError):
            rematched_at, rematched = float("inf"), None
        time.sleep(4.0)
        stop.set()
        thread.join()
        time.sleep(3.0)
        lost_at = m.timed("[trelvo] Command: lost subscriber (0 left)", mark)
        got = [int.from_bytes(p, "big") for p in bp.command_payloads(echo)][before:]
        before_cut = [n for t, n in sent if t < cut_at]
        during = [n for t, n in sent if cut_at <= t < up_at]
        gap = [n for t, n in sent if up_at <= t < rematched_at]
        after = [n for t, n in sent if t >= rematched_at]
        report("long cut: cut for", "%.2f s" % (up_at - cut_at))
        report("long cut: subscriber dropped after", "%.2f s" % (lost_at[0] - cut_at) if lost_at else "never")
        report("long cut: rediscovered after restore",
               "%.2f s" % rematched if rematched is not None else "not within 20 s")
        report("long cut: sent before / during the cut / after restore before rediscovery / after",
               "%d / %d / %d / %d" % (len(before_cut), len(during), len(gap), len(after)))
        report("long cut: received of each",
               "%d / %d / %d / %d" % tuple(len(set(got) & set(x)) for x in (before_cut, during, gap, after)))
        report("long cut: received in order, no duplicates", got == sorted(set(got)))
        status, took = m.stop()
        self.assertEqual(0, status)


class StopUnderLoad(FaultTest):
    """SIGTERM while cangen offers unrelated frames as fast as it goes
    (several thousand a second in an idle guest)."""

    NOISE = ["-I", "4E7", "-L", "8", "-D", "i", "-g", "0"]  # type 1: no service of mebrikd

    def noise(self):
        p = subprocess.Popen(["cangen", "vcan0"] + self.NOISE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        return p

    def loaded(self, m):
        before = hc.interface_stats()["rx_packets"]
        t0 = time.monotonic()
        time.sleep(2.0)
        rate = (hc.interface_stats()["rx_packets"] - before) / (time.monotonic() - t0)
        report("frames per second arriving", "%.0f" % rate)
        # The load is there (cangen -g 0 offers several thousand a second in
        # an idle guest, fewer on a loaded host; the rate is the figure).
        self.assertGreater(rate, 200)
        self.assertGreater(m.count(L.UNKNOWN % 1), 100)

    def test_sigterm_under_load(self):
        m = self.mebrikd()
        self.noise()
        self.loaded(m)
        mark = m.mark()
        status, took = m.stop(signal.SIGTERM)
        report("SIGTERM under load: exit status, time to exit", "%d, %.2f s" % (status, took))
        self.assertEqual(0, status)
        self.assertEqual([L.handler_line(15)] + SHUT_DOWN_STEPS + [TERMINATED], lifecycle(m.lines(after=mark)))
        self.assertLess(took, 3.0)


class BusFailsAtStart(FaultTest):
    """Bus settings the library refuses: a domain outside the range, a
    profiles file that cannot be read, a profiles file that is no XML. Each
    is refused before the CAN socket is opened, with exit status 78, and
    leaves nothing that keeps the next start from working. (Domain 300's
    exit status and lines: tests/process, test_bus_refuses_a_setting.)"""

    def run_failing(self, what, **env):
        before = children.shm_entries()
        m = self.mebrikd(env=program_env(**env), wait_running=False)
        t0 = time.monotonic()
        status = m.wait(timeout=30)
        took = time.monotonic() - t0
        after = children.shm_entries()
        own = m.lines(own=True)
        errors = [l for l in own if l.startswith("[ERROR]")]
        report("%s: exit status, time" % what, "%d, %.2f s" % (status, took))
        report("%s: error line" % what, errors)
        report("%s: /dev/shm entries before / after" % what, "%d / %d" % (len(before), len(after)))
        self.assertEqual(L.EXIT_BAD_SETTING, status, m.transcript())
        self.assertEqual(1, len(errors), own)
        self.assertTrue(errors[0].startswith(L.BAD_SETTING_ANY), errors)
        self.assertIn(errors[0], m.lines(stream="stderr"))
        # Nothing was opened, so nothing is taken down.
        self.assertEqual([], lifecycle(own))
        self.assertFalse(any(l.startswith(L.INITIALIZED) for l in own), own)
        self.assertEqual(before, after, "left behind in /dev/shm")
        return errors[0]

    def test_profiles_file_missing(self):
        line = self.run_failing("missing profiles file", FASTRTPS_DEFAULT_PROFILES_FILE="/nonexistent.xml")
        self.assertIn("/nonexistent.xml", line)

    def test_profiles_file_garbage(self):
        path = os.path.join(self.work, "garbage.xml")
        with open(path, "wb") as f:
            f.write(b"<profiles><participant profile_name=\"x\"><rtps>\x00\xff not xml &&& </profiles")
        line = self.run_failing("garbage profiles file", FASTRTPS_DEFAULT_PROFILES_FILE=path)
        self.assertIn(path, line)

    def test_after_failures_a_good_start(self):
        """Nothing held by the failed starts keeps the next one from working."""
        self.run_failing("TRELVO_DOMAIN_ID=300 (again)", TRELVO_DOMAIN_ID="300")
        m = self.mebrikd()
        snapshot = b"\x99"
        self.child(bp.telemetry_publisher(snapshot, linger=60))
        m.wait_for(L.UPDATED_ANY, prefix=True)
        self.request_reply(m, self.can_bus(), snapshot, "after failed starts")
        self.assertEqual(0, m.stop()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
