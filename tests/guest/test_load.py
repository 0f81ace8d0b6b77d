#!/usr/bin/env python3
"""Telemetry requests at the highest rate the guest sustains, with unrelated
traffic mixed in, against a running `mebrikd vcan0`.

    test_load.py [unittest args...]

Runs inside the test guest (run-in-guest.sh). A stored 3-byte snapshot makes
every reply one frame (4eb#02aabbcc). Requests come from a raw CAN socket
paced against the clock, with frames of two other nodes mixed in (service
types that mebrikd does not serve). candump, with a large receive buffer, keeps
every frame on the bus; mebrikd's lines go to a file. Counted afterwards:
requests sent, requests that mebrikd accepted ("Processing telemetry request"
lines), replies on the bus. Every accepted request must be answered exactly
once with the snapshot; requests that the kernel dropped at mebrikd's socket
before mebrikd read them are printed as lost.

First a short sweep (500 to 5000 requests/s) finds the highest rate at which
nothing is lost, then the main run sends LOAD_REQUESTS (default 20000) at the
sweep's rate one step below that (a margin for a long run on a shared machine). Environment:
  LOAD_REQUESTS=N     requests in the main run (100000 for the full run)
  LOAD_RATE=R         skip the sweep and send R requests per second
  LOAD_SWEEP_COUNT=N  requests per sweep step (default 3000)
"""
import os
import re
import socket
import struct
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import STDERR, STDOUT, Mebrikd, report  # noqa: E402

SNAPSHOT = bytes([0xAA, 0xBB, 0xCC])
REPLY = bytes([0x02]) + SNAPSHOT
# Other nodes on the bus: node 0x12 with service type 1, node 0x05 with type 5.
NOISE_IDS = [(0x12 << 5) | (1 << 2) | 3, (0x05 << 5) | (5 << 2) | 3]
NOISE_SHARE = 4            # one frame of each noise stream per this many requests
SWEEP_RATES = [500, 750, 1000, 1250, 1500, 2000, 2500, 3000, 4000, 5000]
TICK = 0.005
RECEIVED_REQUEST = L.received_line(2, 3, 1)


class Run:
    """One mebrikd with its lines in a file, and a candump of the whole bus."""

    def __init__(self, work, name):
        self.log_dir = os.path.join(work, name)
        os.mkdir(self.log_dir)
        self.dump_path = os.path.join(work, name + ".dump")

    def start(self):
        with open(self.dump_path, "w") as dump_out:
            self.dump = subprocess.Popen(["candump", "-L", "-d", "-r", str(16 << 20), "vcan0"],
                                         stdout=dump_out, stderr=subprocess.STDOUT)
        self.m = Mebrikd(log_dir=self.log_dir).start(wait_running=False)
        self.m.wait_for(L.LISTENER_STARTED)
        bp.publish(SNAPSHOT)
        self.m.wait_for(L.UPDATED_ANY, prefix=True)
        time.sleep(0.5)
        return self

    def settle(self, quiet=1.5, timeout=120):
        """Waits until mebrikd has written nothing for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            size = self.m.mark()
            if size != last:
                last, since = size, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(0.2)

    def send(self, count, rate):
        """count requests at `rate` per second, paced against the clock in
        ticks of TICK seconds from a raw CAN socket, with a frame of each noise
        stream after every NOISE_SHARE requests; returns (seconds the sending
        took, noise frames sent)."""
        sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        sock.bind(("vcan0",))
        request = struct.pack("=IB3x8s", hc.REQUEST_ID, 1, b"\x01")
        noise = [struct.pack("=IB3x8s", ident, 8, bytes(8)) for ident in NOISE_IDS]
        rx0 = hc.interface_stats()["rx_packets"]
        sent = noise_sent = 0
        t0 = time.monotonic()
        try:
            while sent < count:
                due = min(count, int((time.monotonic() - t0) * rate) + 1)
                while sent < due:
                    sock.send(request)
                    sent += 1
                    if sent % NOISE_SHARE == 0:
                        for frame in noise:
                            sock.send(frame)
                            noise_sent += 1
                next_at = t0 + sent / rate
                delay = next_at - time.monotonic()
                if delay > 0:
                    time.sleep(max(delay, TICK))
        finally:
            took = time.monotonic() - t0
            sock.close()
        self.bus_frames = hc.interface_stats()["rx_packets"] - rx0
        return took, noise_sent

    def finish(self):
        self.settle()
        self.status, _ = self.m.stop(signal.SIGTERM, timeout=30)
        # candump may still be working through its socket's queue: let it
        # write everything it took before it is stopped.
        size, still = -1, 0
        while still < 5:
            now = os.path.getsize(self.dump_path)
            still = still + 1 if now == size else 0
            size = now
            time.sleep(0.1)
        self.dump.send_signal(signal.SIGINT)
        self.dump.wait(timeout=30)
        out = self.m.lines(STDOUT)
        err = self.m.lines(STDERR)
        self.accepted = out.count(L.REQUEST_LINE)
        self.received = out.count(RECEIVED_REQUEST)
        self.noise_logged = sum(1 for l in out if l.startswith(L.UNKNOWN_ANY))
        self.errors = [l for l in out + err if l.startswith("[ERROR]")]
        self.requests_seen = self.replies = self.wrong = self.noise_seen = 0
        self.dump_drops = 0
        with open(self.dump_path, errors="replace") as f:
            for line in f:
                if "DROPCOUNT" in line:
                    self.dump_drops += int(re.search(r"dropped (\d+)", line).group(1))
                    continue
                parts = line.split()
                if len(parts) < 3 or "#" not in parts[2]:
                    continue
                ident, data = hc.parse_candump_line(line)[0], hc.parse_candump_line(line)[2]
                if ident == hc.REQUEST_ID and data == b"\x01":
                    self.requests_seen += 1
                elif hc.is_reply(hc.message(ident, data)):
                    self.replies += 1
                    if data != REPLY:
                        self.wrong += 1
                elif ident in NOISE_IDS:
                    self.noise_seen += 1
        return self


class Load(TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="load.", dir="/tmp")

    def one(self, name, count, rate):
        run = Run(self.work, name).start()
        try:
            took, noise = run.send(count, rate)
        finally:
            run.finish()
        run.asked, run.elapsed = rate, took
        run.rate = count / took
        run.noise = noise
        run.lost = count - run.accepted
        return run

    def check(self, run, count):
        """What holds at any rate: every accepted request answered once."""
        self.assertEqual(0, run.status)
        self.assertEqual([], run.errors[:5])
        self.assertEqual(0, run.dump_drops, "candump itself dropped frames; the counts would be wrong")
        self.assertEqual(count, run.requests_seen, "candump saw every request sent")
        self.assertEqual(run.received, run.accepted, "every request read was accepted")
        self.assertEqual(run.accepted, run.replies, "every accepted request answered exactly once")
        self.assertEqual(0, run.wrong, "every reply carries the snapshot")
        self.assertLessEqual(run.accepted, count)

    def print_run(self, label, run, count):
        report("%s: rate asked / achieved" % label, "%d / %.0f requests/s (+%.0f noise frames/s)"
               % (run.asked, run.rate, run.noise / run.elapsed))
        report("%s: requests sent / accepted / answered / lost" % label,
               "%d / %d / %d / %d" % (count, run.accepted, run.replies, run.lost))
        report("%s: noise frames sent / seen by mebrikd" % label, "%d / %d" % (run.noise, run.noise_logged))

    def test_requests_under_load(self):
        count = int(os.environ.get("LOAD_REQUESTS", "20000"))
        sweep_count = int(os.environ.get("LOAD_SWEEP_COUNT", "3000"))
        rate = os.environ.get("LOAD_RATE")
        if rate is None:
            chosen, margin = None, None
            for r in SWEEP_RATES:
                run = self.one("sweep%d" % r, sweep_count, r)
                self.print_run("sweep", run, sweep_count)
                self.check(run, sweep_count)
                if run.lost:
                    break
                margin, chosen = chosen, r
            self.assertIsNotNone(chosen, "requests lost even at %d/s" % SWEEP_RATES[0])
            # A short step without loss can still lose a little over a long
            # run on a shared machine: the main run keeps one step of margin.
            rate = margin or chosen
            report("highest sweep rate without loss", "%d requests/s" % chosen)
        else:
            rate = float(rate)
        report("main run at", "%d requests/s" % rate)
        run = self.one("main", count, rate)
        self.print_run("main run", run, count)
        report("main run: frames on vcan0 while sending (requests, replies, noise)", run.bus_frames)
        self.check(run, count)
        # Generous: the rate was one at which the sweep lost nothing.
        self.assertGreater(run.accepted, count // 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
