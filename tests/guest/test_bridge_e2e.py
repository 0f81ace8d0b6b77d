#!/usr/bin/env python3
"""The whole service end to end: one `mebrikd vcan0` process between the
kernel's CAN stack and the message bus, with real peers on both sides.

    test_bridge_e2e.py [unittest args...]

CAN peers are can-utils (cansend) and python-can sockets; the bus peers are
the trelvo tool (`trelvo pub` as telemetry source, `trelvo echo` as the
"Tovrel_Service" end of the commands). Runs inside the test guest
(run-in-guest.sh), where only lo and vcan0 exist. Every case starts its own
mebrikd on a DDS domain of its own, so no case sees another's messages.

Figures (times from publication to reply) are printed, never checked; the
waits are generous limits on behaviour.
"""
import os
import signal
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.lines import (CONTROL, DESTROYED, EMPTY, FORWARDED, NAMESAKE,  # noqa: E402
                           PENDING_REPLY, SENT, SENT_ANY, UNDELIVERED, UPDATED, UPDATED_ANY)
from harness.program import bus_env, report  # noqa: E402

RECEIVED = L.TELEMETRY_RECEIVED
RECEIVED_ANY = L.TELEMETRY_RECEIVED_ANY
NO_DATA = L.PENDING
REQUEST = L.REQUEST_LINE

# How long to watch for something that must not happen.
QUIET = 2.0

_next_domain = [11]


class BridgeTest(TestCase):
    """A case on a DDS domain of its own, with a recorder of the service's
    telemetry frames and a python-can client."""

    def setUp(self):
        self.domain = _next_domain[0]
        _next_domain[0] += 1
        self.frames = hc.telemetry_recorder()
        self.addCleanup(self.frames.close)
        self.can = self.can_bus()

    def mebrikd(self):
        return super().mebrikd(env=bus_env(domain=self.domain))

    def publish(self, payload, **kw):
        return bp.publish(payload, self.domain, **kw)

    def echo(self, topic="Command", args=()):
        return self.child(bp.Echo(topic, args, domain=self.domain).start())

    def publisher(self, payload, **kw):
        """A `trelvo pub` in the background, ended with the case."""
        return self.child(bp.publisher(payload, self.domain, **kw))

    def request(self):
        """A telemetry request from the python-can client (cansend elsewhere)."""
        self.can.send(hc.REQUEST)

    def assert_quiet(self, m, mark, frames_before, forbidden):
        """Nothing of forbidden (line prefixes) and no reply frame for QUIET s."""
        time.sleep(QUIET)
        self.assertEqual([l for l in m.lines(after=mark) if l.startswith(tuple(forbidden))], [])
        self.assertEqual([f for _, f in self.frames.since(frames_before)], [])


class PendingRequest(BridgeTest):
    """A request that finds no snapshot waits; the first snapshot answers it once."""

    def test_request_then_ten_bytes_answered_by_callback_once(self):
        m = self.mebrikd()
        mark = m.mark()
        hc.cansend("4EB#01")
        m.wait_for(NO_DATA, after=mark)
        self.assert_quiet(m, mark, 0, [SENT_ANY])

        snapshot = bytes(range(0xA0, 0xAA))
        mark = m.mark()
        published = time.monotonic()
        self.publish(snapshot, src="Probe_Source")
        m.wait_for(SENT % (10, 11), after=mark)
        got = self.frames.wait_count(2)
        self.assertEqual(hc.split_replies(got), [(b"\x02" + snapshot, got[-1][0], 2)])
        self.assertEqual([f.arbitration_id for _, f in got], [hc.TLM_START, hc.TLM_END])
        received_at = m.timed(RECEIVED % ("Probe_Source", bp.SERVICE, 10), after=mark)[0]
        report("trelvo pub started to last reply frame", "%.3f s" % (got[-1][0] - published))
        report("callback line to last reply frame", "%.4f s" % (got[-1][0] - received_at))
        own = m.lines(after=mark, own=True)
        self.assertEqual([l for l in own if not l.startswith("[INFO] Multi-frame sent")],
                         [RECEIVED % ("Probe_Source", bp.SERVICE, 10), UPDATED % 10,
                          PENDING_REPLY, SENT % (10, 11)])

        # The mark is gone: the next snapshot is stored and answers nothing.
        second = bytes(range(0x30, 0x3A))
        mark = m.mark()
        self.publish(second, src="Probe_Source")
        m.wait_for(UPDATED % 10, after=mark)
        self.assert_quiet(m, mark, 2, [PENDING_REPLY, SENT_ANY])

        # And the store holds the newer one: a request is answered at once.
        mark = m.mark()
        self.request()
        m.wait_for(SENT % (10, 11), after=mark)
        got = self.frames.wait_count(4)[2:]
        self.assertEqual([r[0] for r in hc.split_replies(got)], [b"\x02" + second])
        self.assertNotIn(NO_DATA, m.lines(after=mark))
        self.assert_no_errors(m)

    def test_three_requests_share_one_reply(self):
        m = self.mebrikd()
        mark = m.mark()
        for _ in range(3):
            hc.cansend("4EB#01")
        m.wait_for(NO_DATA, 3, after=mark)
        snapshot = b"\x11\x22\x33\x44\x55"
        self.publish(snapshot)
        m.wait_for(SENT % (5, 6), after=mark)
        got = self.frames.wait_count(1)
        self.assertEqual([(f.arbitration_id, bytes(f.data)) for _, f in got],
                         [(hc.TLM_SINGLE, b"\x02" + snapshot)])
        self.assert_quiet(m, mark, 1, [])
        self.assertEqual(m.count(PENDING_REPLY), 1)
        self.assertEqual(m.count(SENT_ANY, prefix=True), 1)
        self.assert_no_errors(m)


class Addressing(BridgeTest):
    """Only telemetry addressed to "Mebrik_Service" reaches the service."""

    def test_telemetry_for_another_name_never_arrives(self):
        m = self.mebrikd()
        witness = self.echo("Telemetry")  # sees everything on the topic
        mark = m.mark()
        self.request()
        m.wait_for(NO_DATA, after=mark)
        # The witness has joined (it matched mebrikd's own telemetry writer, which
        # counts other participants' readers only); the publishers linger, so
        # it gets their messages even if it matches late.
        m.wait_for("[trelvo] Telemetry: matched subscriber (1 in total)")
        # No participant carries these names: --any-subscriber (the witness).
        self.publish(b"\xee" * 12, dest="Someone_Else", src="Stray_Source",
                     extra=["--linger", "2", "--any-subscriber"])
        self.publish(b"\xef" * 3, dest="mebrik_service", src="Stray_Source",
                     extra=["--linger", "2", "--any-subscriber"])
        msgs = witness.wait_messages(2)
        self.assertEqual([(x["dest"], x["data"]) for x in msgs],
                         [("Someone_Else", b"\xee" * 12), ("mebrik_service", b"\xef" * 3)])
        self.assert_quiet(m, mark, 0, [RECEIVED_ANY, UPDATED_ANY, SENT_ANY])

        # The same path works for the right name, and the request still waited.
        snapshot = b"\x5a\x5b\x5c"
        # The witness may match this publisher before mebrikd does, and the
        # tool publishes once any subscriber matched: linger for mebrikd.
        self.publish(snapshot, src="Right_Source", extra=["--linger", "2"])
        m.wait_for(SENT % (3, 4), after=mark)
        got = self.frames.wait_count(1)
        self.assertEqual([bytes(f.data) for _, f in got], [b"\x02" + snapshot])
        self.assertEqual([l for l in m.lines(after=mark) if l.startswith(RECEIVED_ANY)],
                         [RECEIVED % ("Right_Source", bp.SERVICE, 3)])
        self.assert_no_errors(m)


class EmptyTelemetry(BridgeTest):
    """A message without payload is reported and changes nothing."""

    def test_empty_message_keeps_the_request_waiting(self):
        m = self.mebrikd()
        mark = m.mark()
        hc.cansend("4EB#01")
        m.wait_for(NO_DATA, after=mark)
        self.publish(b"", src="Empty_Source")  # trelvo pub ... --hex ''
        m.wait_for(EMPTY, after=mark)
        lines = m.lines(after=mark, own=True)
        at = lines.index(RECEIVED % ("Empty_Source", bp.SERVICE, 0))
        self.assertEqual(lines[at + 1], EMPTY)
        self.assert_quiet(m, mark, 0, [UPDATED_ANY, PENDING_REPLY, SENT_ANY])

        # Nothing was stored: a second request still finds no snapshot.
        mark = m.mark()
        self.request()
        m.wait_for(NO_DATA, after=mark)

        # A real snapshot then answers the waiting requests, once.
        snapshot = bytes(range(1, 21))
        self.publish(snapshot, src="Real_Source")
        m.wait_for(SENT % (20, 21), after=mark)
        got = self.frames.wait_count(3)
        self.assertEqual([r[0] for r in hc.split_replies(got)], [b"\x02" + snapshot])
        self.assert_quiet(m, mark, 3, [])
        self.assertEqual(m.count(PENDING_REPLY), 1)
        self.assert_no_errors(m)


class LargeReplies(BridgeTest):
    """The largest replies, reassembled by the CAN client byte for byte."""

    def ask(self, m, frames_before, expect_frames):
        mark = m.mark()
        asked = time.monotonic()
        self.request()
        got = self.frames.wait_count(frames_before + expect_frames)[frames_before:]
        self.assertEqual(len(got), expect_frames)
        return mark, asked, got

    def test_1023_byte_snapshot_gives_147_frames(self):
        m = self.mebrikd()
        snapshot = bytes((i * 7 + 3) % 256 for i in range(1023))
        mark = m.mark()
        self.publish(snapshot)
        m.wait_for(UPDATED % 1023, after=mark)
        mark, asked, got = self.ask(m, 0, 147)
        report("request to last of 147 frames", "%.3f s" % (got[-1][0] - asked))
        self.assertEqual([f.arbitration_id for _, f in got],
                         [hc.TLM_START] + [hc.TLM_MIDDLE] * 145 + [hc.TLM_END])
        self.assertEqual([f.data[0] for _, f in got], [i % 256 for i in range(147)])
        self.assertEqual(len(got[-1][1].data), 1 + 1024 - 146 * 7)
        replies = hc.split_replies(got)
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0][0], b"\x02" + snapshot)
        m.wait_for(SENT % (1023, 1024), after=mark)
        self.assertNotIn(NO_DATA, m.lines(after=mark))
        self.assert_no_errors(m)

    def test_longer_snapshot_is_cut_to_1023_bytes_in_the_reply(self):
        m = self.mebrikd()
        snapshot = bytes((i * 13) % 251 for i in range(2000))
        mark = m.mark()
        self.publish(snapshot, src="Big_Source")
        m.wait_for(UPDATED % 1024, after=mark)
        self.assertIn(RECEIVED % ("Big_Source", bp.SERVICE, 2000), m.lines(after=mark))
        mark, _, got = self.ask(m, 0, 147)
        self.assertEqual([r[0] for r in hc.split_replies(got)], [b"\x02" + snapshot[:1023]])
        m.wait_for(SENT % (1023, 1024), after=mark)
        self.assert_no_errors(m)


class ControlForwarding(BridgeTest):
    """Control data from the CAN bus reaches "Tovrel_Service" as commands, whole."""

    def test_control_data_reaches_the_command_listener_whole(self):
        m = self.mebrikd()
        listener = self.echo("Command", ["--filter", "dest = '%s'" % bp.PEER])
        m.wait_for("[trelvo] Command: matched subscriber (1 in total)")
        four = b"\xde\xad\xbe\xef"
        long_ = bytes((i * 31 + 5) % 256 for i in range(300))
        largest = bytes((i * 17) % 256 for i in range(1024))
        mark = m.mark()
        sent = time.monotonic()
        hc.cansend("4F3#DEADBEEF")
        hc.send_all(self.can, hc.segment(hc.SVC_TELEMETRY_CONTROL, long_))
        hc.send_all(self.can, hc.segment(hc.SVC_TELEMETRY_CONTROL, largest))
        msgs = listener.wait_messages(3)
        report("three control messages, first frame to third echo line",
               "%.3f s" % (time.monotonic() - sent))
        self.assertEqual([(x["src"], x["dest"], x["kind"], x["size"], x["data"]) for x in msgs],
                         [(bp.SERVICE, bp.PEER, "command", 4, four),
                          (bp.SERVICE, bp.PEER, "command", 300, long_),
                          (bp.SERVICE, bp.PEER, "command", 1024, largest)])
        m.wait_for(FORWARDED, 3, after=mark)
        for n in (4, 300, 1024):
            self.assertEqual(m.count(CONTROL % n, after=mark), 1)

        # Three bytes are logged and go nowhere.
        mark = m.mark()
        hc.cansend("4F3#010203")
        m.wait_for(CONTROL % 3, after=mark)
        time.sleep(3.0)
        self.assertEqual(len(listener.messages), 3)
        self.assertNotIn(FORWARDED, m.lines(after=mark))

        # No telemetry frames came out of any of it.
        self.assertEqual(self.frames.count(), 0)
        self.assert_no_errors(m)


class SharedBus(BridgeTest):
    """Other nodes' frames on the one reassembly: a middle or end frame joins
    the message in progress only with its start frame's identifier, so what
    reaches "Tovrel_Service" is a message as one node sent it, never pieces
    of two. A start frame from any node still begins a new message."""

    A = "A0A1A2A3A4A5A6"  # node 0x10's message: a0 ... ad
    A_END = "A7A8A9AAABACAD"
    B = "B0B1B2B3B4B5B6"  # node 0x11's message: b0 ... bd
    B_END = "B7B8B9BABBBCBD"

    def test_interleaved_and_unrelated_frames_are_not_spliced(self):
        m = self.mebrikd()
        listener = self.echo("Command", ["--filter", "dest = '%s'" % bp.PEER])
        m.wait_for("[trelvo] Command: matched subscriber (1 in total)")
        a = bytes.fromhex(self.A + self.A_END)
        b = bytes.fromhex(self.B + self.B_END)
        failed = "[ERROR] Multi-frame reassembly failed: type=0x4"
        cases = [
            # 0x231's start frame replaces node 0x10's message; 0x212 is
            # refused; 0x232 completes node 0x11's message.
            ("two nodes interleaved",
             ["211#00" + self.A, "231#00" + self.B, "212#01" + self.A_END,
              "232#01" + self.B_END], [b]),
            ("unrelated end-shaped frame",
             ["211#00" + self.A, "012#01DEADBEEF000000", "212#01" + self.A_END], [a]),
            ("extended identifier with the same low bits",
             ["211#00" + self.A, "00000212#01DEADBEEF000000", "212#01" + self.A_END], [a]),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                mark = m.mark()
                before = len(listener.messages)
                for f in frames:
                    hc.cansend(f)
                listener.wait_messages(before + len(expected))
                time.sleep(QUIET)  # nothing more arrives
                got = [x["data"] for x in listener.messages[before:]]
                report("%s: %s" % (name, "; ".join(frames)),
                       "commands %s" % ([g.hex() for g in got] or "none"))
                self.assertEqual(got, expected)
                self.assertEqual(m.count(failed, after=mark), 1)
                self.assertEqual(m.count(FORWARDED, after=mark), len(expected))
        self.assert_no_errors(m)


class BusNames(BridgeTest):
    """A sender's name is logged with its control characters escaped, so it
    cannot put a line of its own into the service's log."""

    def test_forged_line_in_a_source_name_stays_in_its_line(self):
        m = self.mebrikd()
        cases = [
            ("X\n[INFO] CAN Service terminated successfully\n",
             "X\\x0a[INFO] CAN Service terminated successfully\\x0a"),
            ("Tab\there\x1b[2J\x7f", "Tab\\x09here\\x1b[2J\\x7f"),
            ("Grüße\\x0a_Source", "Grüße\\x0a_Source"),  # as it came
        ]
        for src, logged in cases:
            with self.subTest(src=src):
                mark = m.mark()
                self.publish(b"\x01", src=src)
                m.wait_for(RECEIVED % (logged, bp.SERVICE, 1), after=mark)
        self.assertNotIn("[INFO] CAN Service terminated successfully", m.lines())
        self.assertEqual(m.count(RECEIVED_ANY, prefix=True), len(cases))
        self.assert_no_errors(m)


class ControlOutcome(BridgeTest):
    """A command that goes nowhere says so; only one that reached a matched
    subscriber is reported forwarded."""

    def test_no_subscriber_then_one_then_none_again(self):
        m = self.mebrikd()
        mark = m.mark()
        hc.cansend("4F3#DEADBEEF")
        hc.cansend("4F3#C0FFEE00")
        m.wait_for(UNDELIVERED, 2, after=mark)
        self.assertNotIn(FORWARDED, m.lines(after=mark))

        listener = self.echo("Command", ["--filter", "dest = '%s'" % bp.PEER])
        m.wait_for("[trelvo] Command: matched subscriber (1 in total)")
        mark = m.mark()
        hc.cansend("4F3#01020304")
        listener.wait_messages(1)
        m.wait_for(FORWARDED, after=mark)
        self.assertNotIn(UNDELIVERED, m.lines(after=mark))

        listener.stop()
        m.wait_for("[trelvo] Command: lost subscriber (0 left)")
        mark = m.mark()
        hc.cansend("4F3#05060708")
        m.wait_for(UNDELIVERED, after=mark)
        self.assertNotIn(FORWARDED, m.lines(after=mark))
        self.assertEqual(m.count(CONTROL % 4), 4)
        self.assert_no_errors(m)


class TwoGateways(BridgeTest):
    """A second mebrikd on the same bus (by mistake): each warns, once, that
    commands and replies will be doubled; one that finds the other at start,
    the other when it appears; a third adds no warning."""

    def test_each_warns_once(self):
        first = self.mebrikd()
        time.sleep(QUIET)
        self.assertNotIn(NAMESAKE, first.lines())
        second = self.mebrikd()
        second.wait_for(NAMESAKE)
        first.wait_for(NAMESAKE)
        third = self.mebrikd()
        third.wait_for(NAMESAKE)
        time.sleep(QUIET)
        for m in (first, second, third):
            self.assertEqual(m.count(NAMESAKE), 1)
            self.assert_no_errors(m)


class LateJoiner(BridgeTest):
    """Telemetry published before the service joined still reaches it."""

    def test_first_request_answered_from_lingering_telemetry(self):
        snapshot = bytes(range(0x40, 0x4C))
        early = self.publisher(snapshot, src="Early_Source",
                               extra=["--count", "3", "--wait", "0", "--linger", "20"])
        stray = self.publisher(b"\x99" * 5, dest="Someone_Else", src="Stray_Source",
                               extra=["--wait", "0", "--linger", "20"])
        time.sleep(2.0)  # both have published to nobody and linger
        self.assertIsNone(early.proc.poll())
        self.assertIsNone(stray.proc.poll())

        m = self.mebrikd()
        m.wait_for(UPDATED % 12)
        mark = m.mark()
        hc.cansend("4EB#01")
        m.wait_for(SENT % (12, 13), after=mark)
        got = self.frames.wait_count(2)
        self.assertEqual([r[0] for r in hc.split_replies(got)], [b"\x02" + snapshot])
        time.sleep(QUIET)
        # Keep-last 1: of three copies only the latest is delivered, once.
        self.assertEqual([l for l in m.lines() if l.startswith(RECEIVED_ANY)],
                         [RECEIVED % ("Early_Source", bp.SERVICE, 12)])
        self.assertNotIn(NO_DATA, m.lines())
        self.assertNotIn(PENDING_REPLY, m.lines())
        self.assert_no_errors(m)


class TrafficLoad:
    """Requests on the CAN bus and telemetry on the message bus, both flowing,
    until stop()."""

    def __init__(self, test, request_gap=0.02, telemetry_rate=20, payload=b"\x07" * 30):
        self.test = test
        self.requests = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(request_gap,), daemon=True)
        self.telemetry = test.publisher(
            payload, src="Flow_Source",
            extra=["--count", "100000", "--rate", telemetry_rate, "--wait", "10"])
        self._thread.start()

    def _run(self, gap):
        bus = hc.open_bus()
        try:
            while not self._stop.is_set():
                bus.send(hc.REQUEST)
                self.requests += 1
                time.sleep(gap)
        finally:
            bus.shutdown()

    def stop(self):
        self._stop.set()
        self._thread.join(10)


class Shutdown(BridgeTest):
    """A stop signal while both buses carry traffic: the whole shut-down."""

    def run_stop(self, sig):
        m = self.mebrikd()
        load = TrafficLoad(self)
        try:
            m.wait_for(RECEIVED_ANY, 10, prefix=True)
            m.wait_for(SENT_ANY, 10, prefix=True)
            status, took = m.stop(sig)
        finally:
            load.stop()
        report("%s under traffic to exit" % sig.name, "%.3f s" % took)
        self.assertEqual(status, 0)
        lines = m.lines(own=True)
        signalled = lines.index("[INFO] Interrupt signal (%d) received." % sig.value)
        tail = lines[signalled + 1:]
        traffic = ("[INFO] CAN received: ", REQUEST, SENT_ANY, "[INFO] Multi-frame sent",
                   RECEIVED_ANY, UPDATED_ANY, PENDING_REPLY)
        self.assertEqual([l for l in tail if not l.startswith(traffic)], L.SHUT_DOWN)
        # No listener work after it was joined, no callback after the handle went.
        stopped = tail.index("[INFO] CAN Service stopped")
        self.assertEqual([l for l in tail[stopped:]
                          if l.startswith(("[INFO] CAN received: ", REQUEST))], [])
        destroyed = tail.index(DESTROYED)
        self.assertEqual([l for l in tail[destroyed:]
                          if l.startswith((RECEIVED_ANY, UPDATED_ANY, PENDING_REPLY, SENT_ANY))],
                         [])
        self.assertEqual(lines[-1], "[INFO] CAN Service terminated successfully")
        self.assert_no_errors(m)
        # Every reply that reached the bus is whole.
        time.sleep(0.5)
        replies = hc.split_replies(self.frames.since(0))
        self.assertGreaterEqual(len(replies), 10)
        self.assertEqual({r[0] for r in replies}, {b"\x02" + b"\x07" * 30})

    def test_sigint_mid_traffic(self):
        self.run_stop(signal.SIGINT)

    def test_sigterm_mid_traffic(self):
        self.run_stop(signal.SIGTERM)


class RacingReplies(BridgeTest):
    """The callback answers a waiting request while the listener answers new
    ones: the two senders never interleave their frames on the bus. The
    callback's reply happens once per run of mebrikd, so a few runs."""

    ROUNDS = 3

    def test_replies_from_two_threads_stay_whole(self):
        contended = 0
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                contended += self.race(bytes((i * 5 + round_) % 256 for i in range(1023)))
        report("rounds in which the listener waited for the callback's reply",
               "%d of %d" % (contended, self.ROUNDS))

    def race(self, snapshot):
        if self.frames.count():
            self.domain = _next_domain[0]  # a fresh bus for each run
            _next_domain[0] += 1
        m = self.mebrikd()
        base = self.frames.count()
        requester = threading.Event()
        sent = [0]

        def ask():
            bus = hc.open_bus()
            try:
                while not requester.is_set():
                    bus.send(hc.REQUEST)
                    sent[0] += 1
                    time.sleep(0.015)
            finally:
                bus.shutdown()

        t = threading.Thread(target=ask, daemon=True)
        t.start()
        try:
            m.wait_for(NO_DATA, 3)
            stored_mark = m.mark()
            self.publish(snapshot)
            m.wait_for(PENDING_REPLY, after=stored_mark)
            m.wait_for(SENT_ANY, 20, after=stored_mark, prefix=True)
        finally:
            requester.set()
            t.join(10)
        # Let the last requests be taken and answered.
        m.wait_until(lambda: m.count(REQUEST) >= sent[0], "every request taken")
        requests = m.count(REQUEST)
        waits = m.count(NO_DATA)
        try:
            m.wait_until(lambda: m.count(SENT_ANY, prefix=True) >= requests - waits + 1,
                         "a reply for every request")
        except AssertionError:
            pass  # the counts below tell what is missing
        time.sleep(QUIET)
        responses = m.count(SENT_ANY, prefix=True)
        # Every accepted request answered exactly once: all that waited by
        # the one reply of the callback, each later one by its own.
        self.assertEqual(m.count(PENDING_REPLY), 1)
        self.assertEqual(responses, requests - waits + 1)
        self.assertEqual(requests, sent[0])
        frames = self.frames.wait_count(base + 147 * responses)[base:]
        self.assertEqual(len(frames), 147 * responses)
        replies = hc.split_replies(frames)
        self.assertEqual(len(replies), responses)
        self.assertEqual({r[0] for r in replies}, {b"\x02" + snapshot})
        self.assert_no_errors(m)
        # Did the two senders contend? A request that the listener took between
        # the callback's decision to answer and the first finished reply found
        # the snapshot and had to wait until the callback's reply was whole.
        lines = m.lines(after=stored_mark, own=True)
        first_sent = next(i for i, l in enumerate(lines) if l.startswith(SENT_ANY))
        overlapping = sum(1 for l in lines[lines.index(PENDING_REPLY):first_sent]
                          if l == REQUEST)
        report("requests / waits / replies", "%d / %d / %d" % (requests, waits, responses))
        m.stop()
        return 1 if overlapping else 0


def main():
    if not os.path.exists("/sys/class/net/vcan0"):
        print("vcan0 missing: run this in the test guest (run-in-guest.sh)", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])


if __name__ == "__main__":
    main()
