#!/usr/bin/env python3
"""The example peers (examples/) against a real mebrikd on vcan0: each one,
run as a user runs it, answers a CAN request through mebrikd with its
snapshot, and prints the command that a CAN control frame becomes.

    test_examples.py PEER_CPP [unittest args...]

PEER_CPP is the C++ example built with its own CMakeLists.txt; the Python
one (examples/peer.py) runs on this interpreter with the module trelvo found
on PYTHONPATH. Every case has a DDS domain of its own.
"""
import importlib.util
import os
import re
import signal
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.children import RECORD, Child  # noqa: E402
from harness.program import STDERR, bus_env, report, source_dir  # noqa: E402

PEER_CPP = None  # set from the command line

SNAPSHOT = re.compile(rb"tick \d+")


class ExamplePeer(TestCase):
    def run_peer(self, argv, domain, stop):
        env = bus_env(domain=domain)
        m = self.mebrikd(env=env)
        frames = hc.telemetry_recorder()
        self.addCleanup(frames.close)
        peer = self.child(Child(argv, env=env, stderr=RECORD, name=os.path.basename(argv[-1])).start())

        # Its snapshot reaches mebrikd; a CAN request is answered with it.
        m.wait_for(L.TELEMETRY_RECEIVED_ANY + "%s to %s, size=" % (bp.PEER, bp.SERVICE), prefix=True)
        before, mark = len(frames.since(0)), m.mark()
        hc.cansend("4EB#01")
        m.wait_for(L.SENT_ANY, after=mark, prefix=True)
        frames.drain(quiet=0.3)
        replies = [r[0] for r in hc.split_replies(frames.since(before))]
        self.assertEqual(len(replies), 1, replies)
        self.assertEqual(replies[0][:1], b"\x02")
        self.assertRegex(replies[0][1:], SNAPSHOT)

        # A CAN control frame shows up at the peer as a command.
        m.wait_for("[trelvo] Command: matched subscriber (1 in total)")
        sent = time.monotonic()
        hc.cansend("4F3#DEADBEEF")
        peer.expect("command from %s: deadbeef" % bp.SERVICE)
        report("%s: control frame to the peer's line" % peer.name, "%.3f s" % (time.monotonic() - sent))
        m.wait_for(L.FORWARDED)

        # Ctrl-C or SIGTERM ends it cleanly.
        peer.proc.send_signal(stop)
        self.assertEqual(peer.finish(), 0, peer.text(STDERR))
        self.assertEqual(peer.texts(), ["command from %s: deadbeef" % bp.SERVICE])
        self.assertEqual([l for l in peer.texts(STDERR) if "raised" in l or "fail" in l], [])
        self.assert_no_errors(m)
        print("--- %s against mebrikd: its output" % peer.name)
        print("\n".join(peer.texts() + peer.texts(STDERR)))
        print("--- mebrikd's reply: %r" % replies[0])

    def test_cpp_peer(self):
        self.run_peer([PEER_CPP], domain=61, stop=signal.SIGINT)

    @unittest.skipUnless(importlib.util.find_spec("trelvo"), "the Python module trelvo is not built")
    def test_python_peer(self):
        self.run_peer([sys.executable, os.path.join(source_dir(), "examples", "peer.py")], domain=62,
                      stop=signal.SIGTERM)


if __name__ == "__main__":
    PEER_CPP = sys.argv.pop(1)
    unittest.main()
