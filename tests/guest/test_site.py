#!/usr/bin/env python3
"""A site of ten gateways, each with its peer on a host of its own, behind
two discovery servers (tests/harness/site.py; config/profiles/
site-discovery-client.xml), servers with the settings their unit gives
them (dist/mebrik-discovery.xml), and the servers' failures, in order:

1. every pair is matched both ways through the servers;
2. one server is killed (SIGKILL) while requests and control messages flow
   to every gateway: every request is answered, every command delivered,
   none lost after the kill;
3. a gateway that starts while that server is down joins through the other;
4. the killed server comes back and resynchronises: with the other one
   killed in turn, a restarted gateway is matched again with its peer
   through the one that came back, and `trelvo peers` lists all ten
   gateways (interface, host) through it;
5. both servers down: pairs already matched still exchange commands, also
   after longer than the bus lease; a restarted gateway is not matched
   until a server is back.

    test_site.py [unittest args...]

Runs inside the test guest (run-in-guest.sh), as root.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness.base import TestCase  # noqa: E402
from harness.bus import trelvo  # noqa: E402
from harness.program import report, source_dir  # noqa: E402
from harness.site import Site, gateway_name  # noqa: E402

N = 10
SERVER_PROFILE = os.path.join(source_dir(), "dist", "mebrik-discovery.xml")
MATCH_PATIENCE = 120.0   # a loaded 2-CPU machine starts twenty bus processes slowly
PERIOD = 0.5             # of the traffic: a request and a control message per gateway
# How long a gateway without a server is watched for a match that must not
# come: several announcement periods and more than the bus lease (3 s).
UNMATCHED_WINDOW = 8.0


def seconds(took):
    return "never" if took is None else "%.1f s" % took


class Traffic:
    """A telemetry request and a numbered control message to every gateway
    each PERIOD; the replies are read back on the rig's CAN ends."""

    def __init__(self, site):
        self.site = site
        self.sent = 0  # control messages per gateway, numbered 0 ...
        self.requests = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for i in range(self.site.n):
                self.site.request(i)
                self.site.control(i, self.sent)
            self.sent += 1
            self.requests += 1
            self._stop.wait(PERIOD)

    def stop(self):
        self._stop.set()
        self._thread.join(10)


class SiteWithTwoServers(TestCase):
    @classmethod
    def setUpClass(cls):
        cls._work = tempfile.TemporaryDirectory()
        cls.site = Site(N, 2, cls.addClassCleanup, cls._work.name)
        # As the unit runs them: with a lease of 3 s, which has run out at
        # the clients by the time a killed server is back (test 4).
        cls.site.use_server_profile(SERVER_PROFILE)
        for k in range(2):
            cls.site.start_server(k)
        # One pair after the other: twenty participants started at once on
        # a loaded machine once left two pairs unmatched, as Fast DDS
        # 2.9.1's server does when flooded (it skips endpoints that come
        # before their participant; bench/README.md, "A site").
        t0 = cls.site.start_all(one_by_one=True)
        cls.matched = cls.site.wait_matched(range(N), MATCH_PATIENCE)
        cls.started = t0

    @classmethod
    def tearDownClass(cls):
        cls._work.cleanup()

    def restart_matched(self, i, timeout=MATCH_PATIENCE):
        """Gateway i stopped and started again; seconds until matched, or None."""
        self.assertEqual(self.site.stop_gateway(i), 0, self.site.gateways[i].transcript())
        m = self.site.start_gateway(i)
        done = self.site.wait_matched([i], timeout)
        return done[i] - m.started if done else None

    def test_1_every_pair_matched_through_the_servers(self):
        late = max(self.matched.values(), default=self.started) - self.started
        report("site of %d, two servers: every pair matched" % N, "%.1f s after the first start" % late)
        self.assertEqual(sorted(self.matched), list(range(N)),
                         "pairs never matched: %s" % sorted(set(range(N)) - set(self.matched)))

    def test_2_a_server_killed_under_traffic(self):
        for i in range(N):
            self.site.replies(i)  # what came before
        traffic = Traffic(self.site)
        self.addCleanup(traffic.stop)
        time.sleep(5 * PERIOD)
        killed_at = traffic.sent
        self.site.kill_server(0)
        time.sleep(20 * PERIOD)
        traffic.stop()
        time.sleep(2.0)  # the last replies and commands arrive
        lost, lost_after, unanswered = [], [], 0
        for i in range(N):
            got = set(self.site.commands(i, 0, traffic.sent))
            lost += [(i, n) for n in range(traffic.sent) if n not in got]
            lost_after += [(i, n) for n in range(killed_at, traffic.sent) if n not in got]
            unanswered += traffic.requests - self.site.replies(i)
        report("server 0 killed under traffic", "%d control messages and %d requests per gateway, "
               "%d after the kill; commands lost %d (after the kill %d), requests unanswered %d"
               % (traffic.sent, traffic.requests, traffic.sent - killed_at, len(lost), len(lost_after),
                  unanswered))
        self.assertEqual(lost, [])
        self.assertEqual(unanswered, 0)

    def test_3_a_gateway_starts_while_a_server_is_down(self):
        took = self.restart_matched(0)
        report("gateway 0 restarted with server 0 down", "matched in %s" % seconds(took))
        self.assertIsNotNone(took, self.site.gateways[0].transcript())

    def test_4_a_server_that_comes_back_resynchronises(self):
        self.site.start_server(0)
        # The clients find it again (they ask an unanswering server every
        # half second or so); then the other goes.
        time.sleep(5.0)
        self.site.kill_server(1)
        # The pairs matched before go on with server 0 alone.
        sent = 900  # above the numbers of test 2, below test 5's
        for i in range(2, N):
            self.site.control(i, sent)
        time.sleep(2.0)
        delivered = sum(1 for i in range(2, N) if self.site.commands(i, sent, sent + 1))
        report("server 0 back, server 1 killed", "%d of %d matched pairs still carry a command"
               % (delivered, N - 2))
        self.assertEqual(delivered, N - 2)
        # A gateway restarted now is matched through the server that came
        # back, and trelvo peers sees the whole site through it.
        self.assertEqual(self.site.stop_gateway(1), 0, self.site.gateways[1].transcript())
        m = self.site.start_gateway(1)
        done = self.site.wait_matched([1], MATCH_PATIENCE)
        took = done[1] - m.started if done else None
        peers = subprocess.run(self.site.wrappers[0] + [trelvo(), "peers", "--timeout", "3"],
                               env=self.site.env(0), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=60)
        print("".join("    %s\n" % line for line in peers.stdout.splitlines()[:12]) + "    ...", flush=True)
        listed = re.findall(r"^(Mebrik_Service_\d+) +interface (can\d+) on (sitehost\d+)", peers.stdout, re.M)
        report("gateway 1 restarted through the server that came back", "matched in %s" % seconds(took))
        report("trelvo peers through server 0", "%d gateways listed" % len(listed))
        self.assertIsNotNone(took, self.site.gateways[1].transcript())
        self.assertEqual(peers.returncode, 0, peers.stderr)
        self.assertEqual(sorted(listed), [(gateway_name(i), "can%d" % i, "sitehost%d" % i) for i in range(N)],
                         peers.stdout)

    def test_5_both_servers_down(self):
        self.site.kill_server(0)
        sent = 1000  # above the numbers of test 2
        for i in range(2, N):
            self.site.control(i, sent)
        time.sleep(2.0)
        delivered = sum(1 for i in range(2, N) if self.site.commands(i, sent, sent + 1))
        report("both servers down", "%d of %d matched pairs still carry a command" % (delivered, N - 2))
        self.assertEqual(delivered, N - 2)
        self.assertEqual(self.site.stop_gateway(2), 0)
        m = self.site.start_gateway(2)
        self.assertEqual(self.site.wait_matched([2], UNMATCHED_WINDOW), {},
                         "a new gateway was matched without a server")
        # Longer than the bus lease without a server: the matched pairs
        # still carry commands.
        for i in range(3, N):
            self.site.control(i, sent + 1)
        time.sleep(2.0)
        still = sum(1 for i in range(3, N) if self.site.commands(i, sent + 1, sent + 2))
        report("both servers down for %g s" % (UNMATCHED_WINDOW + 4), "%d of %d matched pairs still carry a command"
               % (still, N - 3))
        self.assertEqual(still, N - 3)
        self.site.start_server(1)
        done = self.site.wait_matched([2], MATCH_PATIENCE)
        report("gateway started with both servers down", "matched %s after its start, once server 1 was back"
               % seconds(done[2] - m.started if done else None))
        self.assertIn(2, done, m.transcript())


if __name__ == "__main__":
    unittest.main(verbosity=2)
