#!/usr/bin/env python3
"""Telemetry that says how old it is (MEBRIK_TELEMETRY_MAX_AGE=1s): while a
source publishes, requests are answered; once it stops and its last
snapshot is older than the limit, a request is not answered with it but
waits, with one line giving the age, and the next snapshot answers it once.
Runs inside the test guest (run-in-guest.sh).
"""
import re
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import PATIENCE, bus_env, report  # noqa: E402

DOMAIN = 44
LIMIT_MS = 1000
QUIET = 1.0  # how long to watch for a reply that must not come


class SnapshotAge(TestCase):
    def test_a_stale_snapshot_is_not_served_as_current(self):
        frames = hc.telemetry_recorder()
        self.addCleanup(frames.close)
        m = self.mebrikd(env=bus_env(domain=DOMAIN, MEBRIK_TELEMETRY_MAX_AGE="1s"))
        self.assertIn(L.MAX_AGE % LIMIT_MS, m.lines(own=True))

        # A source that publishes ten times a second, then stops.
        source = self.child(bp.telemetry_publisher(b"\x51\x52", count=100000, rate=10,
                                                   env=bus_env(domain=DOMAIN)))
        m.wait_for(L.UPDATED % 2, count=3)
        hc.cansend("4EB#01")
        got = frames.wait_count(1)
        self.assertEqual(bytes(got[0][1].data), b"\x02\x51\x52")
        source.stop()
        time.sleep(LIMIT_MS / 1000 + 0.5)

        mark = m.mark()
        hc.cansend("4EB#01")
        m.wait_for(L.WAITS_ANY, after=mark, prefix=True)
        time.sleep(QUIET)
        self.assertEqual(frames.count(), 1)  # the old snapshot was not sent
        waits = [l for l in m.lines(after=mark) if l.startswith(L.WAITS_ANY)]
        self.assertEqual(len(waits), 1, waits)
        self.assertTrue(waits[0].endswith(L.WAITS_LIMIT % LIMIT_MS), waits[0])
        age_ms = int(re.search(r"snapshot is (\d+) ms old", waits[0]).group(1))
        self.assertGreater(age_ms, LIMIT_MS)
        self.assertLess(age_ms, (LIMIT_MS / 1000 + 0.5 + QUIET + PATIENCE) * 1000)
        self.assertNotIn(L.PENDING, m.lines(after=mark))

        # The next snapshot answers the waiting request, once.
        bp.publish(b"\x61", DOMAIN)
        got = frames.wait_count(2)
        self.assertEqual(bytes(got[1][1].data), b"\x02\x61")
        m.wait_for(L.PENDING_REPLY, after=mark)
        time.sleep(QUIET)
        self.assertEqual(frames.count(), 2)
        report("a snapshot-age case's lines", "\n" + "\n".join(
            l for l in m.lines(after=mark, own=True)))
        self.assert_no_errors(m)


if __name__ == "__main__":
    unittest.main()
