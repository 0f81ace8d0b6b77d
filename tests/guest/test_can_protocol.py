#!/usr/bin/env python3
"""mebrikd's CAN side against the kernel's CAN stack, driven by real clients.

    test_can_protocol.py MEBRIKD SHAPED_SEND [unittest args...]

Runs inside the test guest (run-in-guest.sh): vcan0 up, root, can-utils,
python3-can, tc. MEBRIKD is the program under test, SHAPED_SEND the small
program built from shaped_send.cpp that drives the service's own sender.

Figures (times, rates) are printed; where a time is part of the behaviour
(the reassembly limit) it is checked with a generous tolerance.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import can

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.can as hc  # noqa: E402
from harness.bus import publish  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.can import (FRAME_END, FRAME_MIDDLE, SVC_TELEMETRY,  # noqa: E402
                         SVC_TELEMETRY_CONTROL)
from harness.lines import (COMPLETED, CONTROL, DROPPED, FAILED, MISMATCH, PENDING,  # noqa: E402
                           REMOTE, REPLACED, REQUEST, SHUT_DOWN, TIMEOUT, TOO_LONG, UNDELIVERED,
                           UNKNOWN, WAITING, received_line)
from harness.lines import RECEIVED_ANY as RECEIVED  # noqa: E402
from harness.lines import STATS_ANY, STATUS  # noqa: E402
from harness.program import CHANNEL, report  # noqa: E402

SHAPED_SEND = None
# No subscriber is matched on Command in these tests: a command goes nowhere
# (UNDELIVERED).


def expected_for_multi(svc_type, frames, handled):
    """The listener's lines for a message that completes: one received line
    and one waiting line per frame, then completion and the handler's lines."""
    lines = []
    for f in frames[:-1]:
        lines += [received_line(svc_type, f.arbitration_id & 3, f.dlc), WAITING % svc_type]
    lines.append(received_line(svc_type, FRAME_END, frames[-1].dlc))
    lines.append(COMPLETED % (svc_type, sum(f.dlc - 1 for f in frames)))
    return lines + handled


class GuestTest(TestCase):
    """A case with a python-can socket of its own (self.bus)."""

    def setUp(self):
        self.bus = self.can_bus()


class FrameDecoding(GuestTest):
    """Identifiers decoded into service type and frame kind, every frame logged."""

    def test_single_frames_from_cansend(self):
        m = self.mebrikd()
        request = [received_line(2, 3, 1), REQUEST % (1, 1), PENDING]
        cases = [
            ("4EB#01", request),                   # own node address 0x27
            ("5EB#01", request),                   # another node address
            ("00B#01", request),                   # node address 0
            ("000004EB#01", request),              # extended format, same low bits
            ("1FFFFFEB#01", request),              # extended, every high bit set
            ("4D7#0102", [received_line(5, 3, 2), UNKNOWN % 5]),
            ("4E3#", [received_line(0, 3, 0), UNKNOWN % 0]),
            ("4FF#0102030405060708", [received_line(7, 3, 8), UNKNOWN % 7]),
            ("4EB#02", [received_line(2, 3, 1), REQUEST % (2, 1)]),
            ("4EB#0100", [received_line(2, 3, 2), REQUEST % (1, 2)]),
            ("4F3#C0FFEE", [received_line(4, 3, 3), CONTROL % 3]),
            ("4F3#C0FFEE01", [received_line(4, 3, 4), CONTROL % 4, UNDELIVERED]),
            ("0F3#0102030405060708", [received_line(4, 3, 8), CONTROL % 8, UNDELIVERED]),
            ("4F3#R4", [REMOTE % 0x4F3]),          # remote requests carry no data
            ("4EB#R", [REMOTE % 0x4EB]),
            ("000004F1#R8", [REMOTE % 0x4F1]),
        ]
        for frame, expected in cases:
            with self.subTest(frame=frame):
                mark = m.mark()
                hc.cansend(frame)
                self.settle(m, expected[-1], after=mark)
                self.assertEqual(self.own_after(m, mark), expected)
        self.assertEqual(m.lines("stderr", own=True), [])

    def test_random_frames_from_cangen(self):
        """Every frame cangen puts on the bus, standard or extended, any
        identifier and length, is logged once, in order, decoded from bits 0-4."""
        m = self.mebrikd()
        mark = m.mark()
        standard, extended = 150, 100
        hc.cangen("-n", standard, "-I", "r", "-L", "r", "-D", "r", "-g", 1)
        hc.cangen("-n", extended, "-e", "-I", "r", "-L", "r", "-D", "r", "-g", 1)
        seen = hc.collect(self.bus, standard + extended, timeout=10)
        self.assertEqual(len(seen), standard + extended)
        self.assertEqual(sum(f.is_extended_id for f in seen), extended)
        expected = [received_line(*hc.decode(f.arbitration_id), f.dlc) for f in seen]
        m.wait_for(RECEIVED, len(expected), after=mark, prefix=True)
        time.sleep(0.3)
        got = [l for l in m.lines(after=mark) if l.startswith(RECEIVED)]
        self.assertEqual(got, expected)


class Reassembly(GuestTest):
    """Multi-frame messages from a python-can node: completion, refusals."""

    def test_control_message_of_300_bytes(self):
        m = self.mebrikd()
        payload = bytes((i * 7 + 3) % 256 for i in range(300))
        frames = hc.segment(SVC_TELEMETRY_CONTROL, payload)
        # The client's frames follow the layout the service expects.
        self.assertEqual(len(frames), 43)
        self.assertEqual([hex(f.arbitration_id) for f in (frames[0], frames[1], frames[-1])],
                         ["0x4f1", "0x4f0", "0x4f2"])
        self.assertEqual((frames[-1].data[0], frames[-1].dlc), (42, 7))
        self.assertEqual(hc.reassemble(frames), payload)

        handled = [CONTROL % 300, UNDELIVERED]
        for node in (0x27, 0x01):
            with self.subTest(node=node):
                mark = m.mark()
                hc.send_all(self.bus, hc.segment(SVC_TELEMETRY_CONTROL, payload, node))
                self.settle(m, UNDELIVERED, after=mark)
                self.assertEqual(self.own_after(m, mark),
                                 expected_for_multi(SVC_TELEMETRY_CONTROL, frames, handled))

    def test_message_sizes(self):
        """The smallest message (9 bytes, no middle frame), one of 14 bytes
        (full end frame) and the largest (1024 bytes, 147 frames) complete;
        one frame past 1024 bytes ends the message."""
        m = self.mebrikd()
        for size in (9, 14, 15, 1024):
            with self.subTest(size=size):
                mark = m.mark()
                frames = hc.segment(SVC_TELEMETRY_CONTROL, (bytes(range(256)) * 4)[:size])
                hc.send_all(self.bus, frames)
                self.settle(m, UNDELIVERED, after=mark)
                self.assertEqual(self.own_after(m, mark), expected_for_multi(
                    SVC_TELEMETRY_CONTROL, frames, [CONTROL % size, UNDELIVERED]))

        # 1030 bytes: the frame that would bring the message to 1029 bytes is
        # refused and the reassembly ends; the end frame then finds none.
        mark = m.mark()
        frames = hc.segment(SVC_TELEMETRY_CONTROL, bytes(1030))
        self.assertEqual(len(frames), 148)
        hc.send_all(self.bus, frames)
        self.settle(m, FAILED % 4, count=2, after=mark)
        lines = self.own_after(m, mark)
        self.assertEqual(lines[-5:], [received_line(4, FRAME_MIDDLE, 8), TOO_LONG, FAILED % 4,
                                      received_line(4, FRAME_END, 2), FAILED % 4])
        self.assertEqual(lines.count(WAITING % 4), 146)
        self.assertNotIn(CONTROL % 1029, lines)

    def test_refused_frames(self):
        m = self.mebrikd()
        start = hc.message(0x4F1, b"\x00ABCDEFG")
        mid = lambda seq, t=SVC_TELEMETRY_CONTROL: hc.message(hc.identifier(t, FRAME_MIDDLE),
                                                             bytes([seq]) + b"HIJKLMN")
        end = lambda seq, t=SVC_TELEMETRY_CONTROL: hc.message(hc.identifier(t, FRAME_END),
                                                             bytes([seq]) + b"xy")
        r = received_line
        cases = [
            ("middle frame, no reassembly", [mid(1)], [r(4, 0, 8), FAILED % 4]),
            ("end frame, no reassembly", [end(1, SVC_TELEMETRY)], [r(2, 2, 3), FAILED % 2]),
            ("sequence skips a number", [start, mid(2), end(3)],
             [r(4, 1, 8), WAITING % 4, r(4, 0, 8), MISMATCH % (1, 2), FAILED % 4,
              r(4, 2, 3), FAILED % 4]),
            ("middle frame twice", [start, mid(1), mid(1), end(2)],
             [r(4, 1, 8), WAITING % 4, r(4, 0, 8), WAITING % 4, r(4, 0, 8), MISMATCH % (2, 1),
              FAILED % 4, r(4, 2, 3), FAILED % 4]),
            ("frame of another type in between", [start, mid(1, SVC_TELEMETRY), mid(1), end(2)],
             [r(4, 1, 8), WAITING % 4, r(2, 0, 8), FAILED % 2, r(4, 0, 8), WAITING % 4,
              r(4, 2, 3), COMPLETED % (4, 16), CONTROL % 16, UNDELIVERED]),
            ("new start frame drops the old message, and says so",
             [start, mid(1), start, mid(1), end(2)],
             [r(4, 1, 8), WAITING % 4, r(4, 0, 8), WAITING % 4, r(4, 1, 8),
              REPLACED % (4, 14), WAITING % 4,
              r(4, 0, 8), WAITING % 4, r(4, 2, 3), COMPLETED % (4, 16), CONTROL % 16,
              UNDELIVERED]),
            ("frames without payload", [hc.message(0x4F1, b""), hc.message(0x4F2, b"\x01")],
             [r(4, 1, 0), WAITING % 4, r(4, 2, 1), WAITING % 4]),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                mark = m.mark()
                hc.send_all(self.bus, frames)
                self.settle(m, expected[-1], count=expected.count(expected[-1]), after=mark)
                self.assertEqual(self.own_after(m, mark), expected)
        # The listener's refusal goes to standard output, like every other line.
        self.assertIn(FAILED % 4, m.lines("stdout"))
        self.assertEqual(m.lines("stderr", own=True), [])


class ReassemblyTimeout(GuestTest):
    """The 10-second limit, counted from the start frame, with no frame to set it off.

    The timeout line may not come before 10 s; it may come late by the
    listener's wake-up for the limit (its wait ends at the limit, up to
    50 ms after it) and whatever a loaded one-CPU guest adds, so up to 12 s
    is accepted (a limit that a middle frame had moved would give
    16 s)."""

    EARLIEST, LATEST = 10.0, 12.0

    def test_start_frame_then_silence(self):
        m = self.mebrikd()
        self.bus.send(hc.message(0x4F1, b"\x00ABCDEFG"))
        sent = time.monotonic()
        m.wait_for(TIMEOUT, timeout=self.LATEST + 8)
        elapsed = m.timed(TIMEOUT)[0] - sent
        report("timeout line after the start frame", "%.3f s" % elapsed)
        self.assertTrue(self.EARLIEST <= elapsed <= self.LATEST, "timeout after %.3f s" % elapsed)
        time.sleep(1.5)
        self.assertEqual(m.count(TIMEOUT), 1)

        # The message is gone: its next frame finds no reassembly ...
        mark = m.mark()
        self.bus.send(hc.message(0x4F0, b"\x01HIJKLMN"))
        self.settle(m, FAILED % 4, after=mark)
        self.assertEqual(self.own_after(m, mark), [received_line(4, 0, 8), FAILED % 4])
        # ... and frames are handled as usual.
        mark = m.mark()
        frames = hc.segment(SVC_TELEMETRY_CONTROL, bytes(range(20)))
        hc.send_all(self.bus, frames + [hc.single(SVC_TELEMETRY, b"\x01")])
        self.settle(m, PENDING, after=mark)
        self.assertEqual(self.own_after(m, mark), expected_for_multi(
            SVC_TELEMETRY_CONTROL, frames, [CONTROL % 20, UNDELIVERED,
                                            received_line(2, 3, 1), REQUEST % (1, 1), PENDING]))
        self.assertEqual(m.count(TIMEOUT), 1)

    def test_limit_counts_from_the_start_frame(self):
        """A middle frame 6 s in does not move the limit; a message whose end
        frame comes 8 s after its start frame completes."""
        m = self.mebrikd()
        self.bus.send(hc.message(0x4F1, b"\x00ABCDEFG"))
        sent = time.monotonic()
        time.sleep(6)
        self.bus.send(hc.message(0x4F0, b"\x01HIJKLMN"))
        m.wait_for(TIMEOUT, timeout=self.LATEST + 8)
        elapsed = m.timed(TIMEOUT)[0] - sent
        report("timeout line after the start frame (middle frame at 6 s)", "%.3f s" % elapsed)
        self.assertTrue(self.EARLIEST <= elapsed <= self.LATEST, "timeout after %.3f s" % elapsed)

        mark = m.mark()
        frames = hc.segment(SVC_TELEMETRY_CONTROL, bytes(range(20)))
        for i, f in enumerate(frames):
            if i:
                time.sleep(4)
            self.bus.send(f)
        self.settle(m, UNDELIVERED, after=mark)
        self.assertEqual(self.own_after(m, mark), expected_for_multi(
            SVC_TELEMETRY_CONTROL, frames, [CONTROL % 20, UNDELIVERED]))
        self.assertEqual(m.count(TIMEOUT), 1)


def send_when_room(bus, msg, timeout=10.0):
    """Sends one frame, waiting while a shaped link's queue is full."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            bus.send(msg)
            return
        except can.CanOperationError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.002)


def kernel_drops(m, mark):
    """(frames reported dropped since mark, the last total reported)."""
    dropped, total = 0, 0
    for line in m.lines(after=mark, own=True):
        hit = DROPPED.match(line)
        if hit:
            dropped += int(hit.group(1))
            total = int(hit.group(2))
    return dropped, total


def wait_stable(m, prefix, mark, still=1.0):
    """Waits until the count of lines starting with prefix stops growing."""
    last, since = -1, time.monotonic()
    while time.monotonic() - since < still:
        n = m.count(prefix, after=mark, prefix=True)
        if n != last:
            last, since = n, time.monotonic()
        time.sleep(0.1)
    return last


class ReceiveDrain(GuestTest):
    """A busy bus: every frame offered is read and handled, none overflows
    the socket's receive queue."""

    # cangen gaps (ms) tried, from gentle to as fast as cangen goes; the ones
    # down to ASSERTED must be loss-free, the rest are measured and printed.
    # The program takes about 2,200 frames/s in an idle guest (two log lines
    # a frame); a gap of 0.5 ms offers about 1,300/s, which a guest sharing a
    # loaded host may not keep up with. A gap of 2 ms offers at most 500/s:
    # room for a guest at a quarter of its idle speed.
    GAPS = (2, 1, 0.5, 0.3, 0.2, 0.15, 0.1, 0)
    ASSERTED = 2
    FRAMES = 20000

    def setUp(self):
        super().setUp()
        # The program's lines go to files (not pipes that the test must keep
        # draining), so that the test's own reading does not compete with
        # the program for the guest's one CPU.
        self.logs = tempfile.TemporaryDirectory()
        self.addCleanup(self.logs.cleanup)

    def run_load(self, m, gap, frames):
        mark = m.mark()
        before = hc.interface_stats()
        took = hc.cangen("-g", gap, "-n", frames, "-I", "4E3", "-L", 8, "-D", "i")
        rate = frames / took
        # The program logs the frames it took; wait until the count stops growing.
        last, stable = -1, 0
        while stable < 10:
            n = m.count(RECEIVED, after=mark, prefix=True)
            stable = stable + 1 if n == last else 0
            last = n
            if n >= frames:
                break
            time.sleep(0.1)
        time.sleep(0.3)
        after = hc.interface_stats()
        handled = m.count(RECEIVED, after=mark, prefix=True)
        unknown = m.count(UNKNOWN % 0, after=mark)
        dropped, _ = kernel_drops(m, mark)
        report("gap %s ms: %d frames offered in %.2f s (%.0f/s)" % (gap, frames, took, rate),
               "%d logged, %d handled, %d reported dropped, vcan0 rx_packets +%d, rx_dropped +%d"
               % (handled, unknown, dropped, after["rx_packets"] - before["rx_packets"],
                  after["rx_dropped"] - before["rx_dropped"]))
        return rate, handled, unknown

    def test_frames_the_kernel_drops_are_reported_to_the_frame(self):
        """With the program stopped, 3,000 frames overflow its receive queue;
        the first frame queued after that carries the kernel's drop count.
        Frames handled plus frames reported dropped are the frames offered."""
        m = self.mebrikd(log_dir=self.logs.name)
        offered = 3000
        mark = m.mark()
        m.proc.send_signal(signal.SIGSTOP)
        try:
            hc.cangen("-g", 0, "-n", offered, "-I", "4E3", "-L", 8, "-D", "i")
        finally:
            m.proc.send_signal(signal.SIGCONT)
        wait_stable(m, RECEIVED, mark)
        hc.cansend("4E3#FF")
        offered += 1
        m.wait_until(lambda: kernel_drops(m, mark)[0] > 0, "a drop report")
        handled = wait_stable(m, RECEIVED, mark)
        dropped, total = kernel_drops(m, mark)
        report("receive queue overflowed while stopped", "%d offered, %d handled, %d reported "
               "dropped" % (offered, handled, dropped))
        self.assertEqual(handled + dropped, offered)
        self.assertEqual(total, dropped)
        self.assertGreater(dropped, 0)
        self.assertEqual(m.lines("stderr", own=True), [])

    def test_every_frame_taken_at_a_steady_rate(self):
        m = self.mebrikd(log_dir=self.logs.name)
        results = []
        for gap in self.GAPS:
            rate, handled, unknown = self.run_load(m, gap, self.FRAMES)
            results.append((gap, rate, handled == unknown == self.FRAMES))
            if gap >= self.ASSERTED:
                with self.subTest(gap=gap):
                    self.assertEqual(handled, self.FRAMES)
                    self.assertEqual(unknown, self.FRAMES)
        lossless = [rate for _, rate, ok in results if ok]
        report("highest loss-free rate", "%.0f frames/s" % max(lossless) if lossless else "none")
        # Still in step afterwards: a request is handled at once. (When the
        # last frames of the fastest run were dropped, the kernel reports the
        # drop with this next frame: that report is not part of the request;
        # after minutes of load the main loop's periodic status may fall in
        # here too.)
        mark = m.mark()
        hc.cansend("4EB#01")
        self.settle(m, PENDING, after=mark)
        self.assertEqual([l for l in self.own_after(m, mark)
                          if not (DROPPED.match(l) or l == STATUS or l.startswith(STATS_ANY))],
                         [received_line(2, 3, 1), REQUEST % (1, 1), PENDING])

    def test_multi_frame_messages_back_to_back(self):
        """40 control messages of 1024 bytes (5,880 frames) from one python-can
        node, each message back to back, 50 ms between messages: all complete
        and are forwarded whole. (A sender that never sleeps shares the guest's
        one CPU with the program at its limit and loses frames now and then.)"""
        m = self.mebrikd(log_dir=self.logs.name)
        mark = m.mark()
        frames = hc.segment(SVC_TELEMETRY_CONTROL, bytes(i % 256 for i in range(1024)))
        started = time.monotonic()
        for _ in range(40):
            hc.send_all(self.bus, frames)
            time.sleep(0.05)
        took = time.monotonic() - started
        report("40 x 147 frames sent", "%.2f s (%.0f frames/s)" % (took, 40 * 147 / took))
        m.wait_for(UNDELIVERED, 40, after=mark, timeout=60)
        lines = self.own_after(m, mark)
        self.assertEqual(lines.count(COMPLETED % (4, 1024)), 40)
        self.assertEqual(lines.count(CONTROL % 1024), 40)
        self.assertEqual([l for l in lines if l != UNDELIVERED and l.startswith(("[WARN]", "[ERROR]"))],
                         [])


class ShapedLink(GuestTest):
    """vcan0 shaped like a 1 Mbit/s bus with a small queue (ENOBUFS when full)."""

    def shaped_send(self, *args):
        out = subprocess.run([SHAPED_SEND, CHANNEL] + list(args), capture_output=True,
                             text=True, timeout=60)
        return out.returncode, out.stdout.splitlines(), out.stderr.splitlines()

    def test_plain_writes_overflow_the_queue(self):
        """The shaping is real: back-to-back writes without retry fail with
        ENOBUFS on a 100 kbit/s link. On the 1 Mbit/s link whether and when
        they fail depends on how fast the guest writes; that is printed."""
        with hc.ShapedLink("1mbit"):
            _, out, _ = self.shaped_send("--plain")
        report("plain writes, 1 Mbit/s link", out[-1])
        with hc.ShapedLink("100kbit"):
            status, out, _ = self.shaped_send("--plain")
        report("plain writes, 100 kbit/s link", out[-1])
        self.assertEqual(status, 1)
        result, frames = out[-1].split()[:2]
        self.assertEqual(result, "result=ENOBUFS")
        self.assertLess(int(frames.split("=")[1]), 147)

    def test_service_sends_147_frames_whole(self):
        """The service's sender rides out the full queue: the 1024-byte
        message arrives whole at another socket, in order."""
        for rate in ("1mbit", "100kbit"):
            with self.subTest(rate=rate):
                reader = self.can_bus()
                reader.set_filters(hc.TELEMETRY_FILTER)
                with hc.ShapedLink(rate):
                    status, out, err = self.shaped_send()
                    got = hc.collect(reader, 147, timeout=10)
                result = [l for l in out if l.startswith("result=")]
                report("147-frame message through the %s link" % rate, result or out + err)
                self.assertEqual(status, 0, out + err)
                self.assertIn("[INFO] Multi-frame sent: 1024 bytes in 147 frames, type=0x2", out)
                self.assertEqual(err, [])
                self.assertEqual(len(got), 147)
                self.assertEqual([f.arbitration_id for f in got],
                                 [0x4E9] + [0x4E8] * 145 + [0x4EA])
                self.assertEqual([f.data[0] for f in got], list(range(147)))
                self.assertEqual([f.dlc for f in got], [8] * 146 + [3])
                self.assertEqual(hc.reassemble(got), bytes(i % 251 for i in range(1024)))


class TelemetryReply(GuestTest):
    """Replies to a CAN node's request, once the bus has given a snapshot."""

    def test_reply_of_147_frames_through_the_shaped_link(self):
        m = self.mebrikd()
        snapshot = bytes(i % 253 for i in range(1023))
        mark = m.mark()
        publish(snapshot)
        m.wait_for("[INFO] Telemetry data updated, size=1023", after=mark)
        reader = self.can_bus()
        reader.set_filters(hc.TELEMETRY_FILTER)
        with hc.ShapedLink():
            mark = m.mark()
            asked = time.monotonic()
            hc.cansend("4EB#01")
            got = hc.collect(reader, 147, timeout=10,
                             accept=lambda f: f.arbitration_id != 0x4EB)
            report("147-frame reply through the shaped link", "%.3f s after the request"
                   % (time.monotonic() - asked))
        m.wait_for("[INFO] Telemetry response sent, data_len=1023, total_len=1024", after=mark)
        self.assertIn("[INFO] Multi-frame sent: 1024 bytes in 147 frames, type=0x2",
                      m.lines(after=mark))
        self.assertEqual(m.lines("stderr", own=True), [])
        self.assertEqual(len(got), 147)
        self.assertEqual(hc.reassemble(got), b"\x02" + snapshot)


class Stop(GuestTest):
    def test_sigterm_with_long_replies_queued_on_a_slow_link(self):
        """64 requests for a 1023-byte snapshot queued on a 50 kbit/s link
        (about 0.4 s a reply): SIGTERM a second later ends the program within
        2 s; once shut-down begins, the reply in hand is finished and no other
        is begun."""
        m = self.mebrikd()
        mark = m.mark()
        publish(bytes(i % 251 for i in range(1023)))
        m.wait_for("[INFO] Telemetry data updated, size=1023", after=mark)
        with hc.ShapedLink("50kbit"):
            mark = m.mark()
            for _ in range(64):
                send_when_room(self.bus, hc.single(SVC_TELEMETRY, b"\x01"))
            time.sleep(1.0)
            status, took = m.stop(signal.SIGTERM)
        sent = m.count("[INFO] Telemetry response sent, data_len=1023, total_len=1024", after=mark)
        report("SIGTERM with 64 replies queued on a 50 kbit/s link",
               "exit after %.3f s, %d of 64 replies sent" % (took, sent))
        self.assertEqual(status, 0)
        self.assertLess(took, 2.0)
        self.assertLess(sent, 64)
        lines = m.lines(own=True)
        tail = lines[lines.index("[INFO] Shutting down CAN Service..."):]
        self.assertLessEqual(tail.count("[INFO] Multi-frame sent: 1024 bytes in 147 frames, type=0x2"), 1)
        self.assertEqual(m.lines("stderr", own=True), [])

    def test_sigterm_while_frames_arrive(self):
        m = self.mebrikd()
        load = subprocess.Popen(["cangen", CHANNEL, "-g", "0.2", "-I", "4F3", "-L", "8",
                                 "-D", "i"])
        self.addCleanup(load.wait)
        self.addCleanup(load.kill)
        m.wait_for(UNDELIVERED, 1000)
        status, took = m.stop(signal.SIGTERM)
        report("SIGTERM under load to exit", "%.3f s" % took)
        self.assertEqual(status, 0)
        self.assertLess(took, 5.0)
        lines = m.lines(own=True)
        signalled = lines.index("[INFO] Interrupt signal (15) received.")
        tail = lines[signalled + 1:]
        frame_lines = (RECEIVED, CONTROL % 8, UNDELIVERED)
        self.assertEqual([l for l in tail if not l.startswith(frame_lines)], SHUT_DOWN)
        stopped = tail.index("[INFO] CAN Service stopped")
        self.assertEqual([l for l in tail[stopped:] if l.startswith(frame_lines)], [])
        self.assertEqual(m.lines("stderr", own=True), [])


def main():
    global SHAPED_SEND
    if len(sys.argv) < 3:
        sys.exit("usage: test_can_protocol.py MEBRIKD SHAPED_SEND [unittest args...]")
    TestCase.program, SHAPED_SEND = sys.argv[1], sys.argv[2]
    if not os.path.exists("/sys/class/net/vcan0"):
        print("vcan0 missing: run this in the test guest (run-in-guest.sh)", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])


if __name__ == "__main__":
    main()
