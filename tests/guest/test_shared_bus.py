#!/usr/bin/env python3
"""mebrikd on a bus shared with other nodes, without and with CAN_FILTER.

    test_shared_bus.py MEBRIKD [unittest args...]

Runs inside the test guest (run-in-guest.sh). Two kinds of foreign traffic:
an unrelated message every 10 ms on 0x101 (a start frame to this service's
decoding) while a slow node sends 30 two-frame control messages, and random
frames at 500 a second. The figures without and with CAN_FILTER=4E0:C00007E0
(the standard identifiers of node 0x27, no remote frames) are printed; with
the filter the test checks that mebrikd sees exactly the frames that match it.
Extended (29-bit) and remote frames whose low bits look like node 0x27's are
kept out by the filter's frame-format bits.
"""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import can

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import CHANNEL, PATIENCE, bus_env, report  # noqa: E402

FILTER = "4E0:C00007E0"
CONTROL = L.CONTROL
FORWARDED = L.FORWARDED
UNDELIVERED = L.UNDELIVERED
RECEIVED = L.RECEIVED_ANY
MESSAGES = 30


def matches(can_id, extended):
    """Whether a data frame passes CAN_FILTER=4E0:C00007E0: the mask holds
    CAN_EFF_FLAG and CAN_RTR_FLAG, so only standard data frames pass."""
    return not extended and (can_id & 0x7E0) == 0x4E0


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

    def test_extended_and_remote_look_alikes_are_kept_out(self):
        """29-bit frames whose low 11 bits are node 0x27's (a command
        look-alike among them) and remote frames of 0x4EB: without the
        filter mebrikd takes them; with it, none reaches it, and the real
        request after them does."""
        look_alikes = [hc.message(0x18FEF4F3, b"\xC0\xFF\xEE\x04"),  # type 4, single
                       hc.message(0x1FFFFCEB, b"\x01"),                 # type 2, single
                       hc.message(0x000004F1, b"\x00\x01\x02", extended=True),
                       can.Message(arbitration_id=0x4EB, is_remote_frame=True, dlc=1,
                                   is_extended_id=False)]
        for can_filter in (None, FILTER):
            m = self.mebrikd(can_filter)
            mark = m.mark()
            with hc.open_bus() as bus:
                hc.send_all(bus, look_alikes)
                bus.send(hc.request_frame())
            m.wait_for(L.REQUEST_LINE, after=mark)
            time.sleep(0.3)
            received = m.count(RECEIVED, after=mark, prefix=True)
            remote = m.count(L.REMOTE % 0x4EB, after=mark)
            commands = m.count(CONTROL % 4, after=mark)
            report("look-alikes taken, CAN_FILTER=%s" % (can_filter or "unset"),
                   "%d received, %d remote dropped, %d commands"
                   % (received - 1, remote, commands))
            if can_filter is None:
                self.assertEqual(commands, 1)  # what the filter is for
                self.assertEqual(remote, 1)
            else:
                self.assertEqual(received, 1, m.transcript())
                self.assertEqual(remote, 0)
                self.assertEqual(commands, 0)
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
                self.assertTrue(all(matches(ident, ext) for ident, ext, _ in passing), passing)
            m.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TestCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
