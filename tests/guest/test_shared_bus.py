#!/usr/bin/env python3
"""mebrikd on a bus shared with other nodes, without and with CAN_FILTER.

    test_shared_bus.py MEBRIKD [unittest args...]

Runs inside the test guest (run-in-guest.sh). Two kinds of foreign traffic:
an unrelated message every 10 ms on 0x101 (a start frame to this service's
decoding) while a slow node sends 30 two-frame control messages, and random
frames at 500 a second. The figures without and with CAN_FILTER=4E0:7E0 (the
identifiers of node 0x27) are printed; with the filter the test checks that
mebrikd sees exactly the frames that match it.
"""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import CHANNEL, PATIENCE, bus_env, report  # noqa: E402

FILTER = "4E0:7E0"
CONTROL = L.CONTROL
FORWARDED = L.FORWARDED
UNDELIVERED = L.UNDELIVERED
RECEIVED = L.RECEIVED_ANY
MESSAGES = 30


def matches(can_id):
    """Whether an identifier passes CAN_FILTER=4E0:7E0 (a mask without
    CAN_EFF_FLAG: standard and extended frames alike, on the low bits)."""
    return (can_id & 0x7E0) == 0x4E0


class SharedBus(TestCase):
    def mebrikd(self, can_filter):
        env = bus_env(TRELVO_DOMAIN_ID="42")
        if can_filter is not None:
            env["CAN_FILTER"] = can_filter
        m = super().mebrikd(env=env)
        if can_filter is not None:
            self.assertIn(L.RECEIVE_FILTER + can_filter, m.lines())
        return m

    def test_control_messages_beside_a_periodic_message(self):
        got = {}
        for can_filter in (None, FILTER):
            m = self.mebrikd(can_filter)
            mark = m.mark()
            stop = threading.Event()
            noise = threading.Thread(target=self.periodic, args=(stop,))
            noise.start()
            try:
                # A slow node: one cansend per frame, 4F1#00.. then 4F2#01...
                for i in range(MESSAGES):
                    hc.cansend("4F1#00%02X0102030405AA" % i)
                    hc.cansend("4F2#01060708090A0B0C")
            finally:
                stop.set()
                noise.join()
            # Every frame of the control messages was seen, then a moment more.
            m.wait_for(RECEIVED + "type=0x4", 2 * MESSAGES, after=mark, prefix=True)
            time.sleep(0.5)
            got[can_filter] = m.count(CONTROL % 14, after=mark)
            periodic_seen = m.count(RECEIVED + "type=0x0, seq=1", after=mark, prefix=True)
            report("control messages through beside 0x101 every 10 ms, CAN_FILTER=%s"
                   % (can_filter or "unset"), "%d of %d (0x101 frames logged: %d)"
                   % (got[can_filter], MESSAGES, periodic_seen))
            if can_filter is not None:
                self.assertEqual(got[can_filter], MESSAGES)
                self.assertEqual(periodic_seen, 0)
            m.stop()

    def periodic(self, stop):
        with hc.open_bus() as bus:
            frame = hc.message(0x101, b"\x11\x22\x33\x44\x55\x66\x77\x88")
            while not stop.is_set():
                bus.send(frame)
                time.sleep(0.01)

    def test_random_traffic(self):
        frames = 2500
        for can_filter in (None, FILTER):
            m = self.mebrikd(can_filter)
            mark = m.mark()
            # What passes the same filter, as the kernel decides it for candump.
            spec = CHANNEL + ("," + can_filter if can_filter else "")
            dump = subprocess.Popen(["candump", "-L", "-r", str(1 << 23), spec],
                                    stdout=subprocess.PIPE, text=True)
            time.sleep(0.3)  # candump has its socket
            took = hc.cangen("-n", frames, "-g", 2, "-I", "r", "-L", "r", "-D", "r")
            time.sleep(0.5)
            dump.send_signal(signal.SIGINT)
            out, _ = dump.communicate(timeout=PATIENCE)
            passing = [hc.parse_candump_line(l) for l in out.splitlines()]
            bogus = sum(1 for ident, _, data in passing
                        if hc.decode(ident) == (hc.SVC_TELEMETRY_CONTROL, hc.FRAME_SINGLE)
                        and len(data) >= 4)
            try:
                m.wait_for(RECEIVED, len(passing), after=mark, prefix=True, timeout=60)
            except AssertionError:
                if can_filter is not None:
                    raise
            time.sleep(0.5)
            received = m.count(RECEIVED, after=mark, prefix=True)
            # Handed to the bus, whether or not a subscriber was there.
            forwarded = m.count(FORWARDED, after=mark) + m.count(UNDELIVERED, after=mark)
            passed = "" if can_filter is None else ", %d pass the filter (candump)" % len(passing)
            report("random frames at %.0f/s, CAN_FILTER=%s" % (frames / took, can_filter or "unset"),
                   "%d sent%s, %d received by mebrikd, %d bogus commands forwarded"
                   % (frames, passed, received, forwarded))
            if can_filter is not None:
                # Exactly the frames that pass, and of them the commands.
                self.assertEqual(received, len(passing))
                self.assertEqual(forwarded, bogus)
                self.assertTrue(all(matches(ident) for ident, _, _ in passing), passing)
            m.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
