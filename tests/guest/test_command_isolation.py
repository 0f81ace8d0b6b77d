#!/usr/bin/env python3
"""A healthy Command subscriber beside one that is stuck, against the real
`mebrikd vcan0` in the test guest.

    test_command_isolation.py PROBE [unittest args...]
    test_command_isolation.py PROBE figures KIND [RUNS] [FRAMES] [RATE]

PROBE is mebrik_command_probe (its "stuck" mode is the subscriber that stops
acknowledging). A snapshot is published for Mebrik_Service; a healthy
`trelvo echo Command --format time,data` writes to a file; beside it, by
KIND, another Command subscriber:
  none      no other one (the figures to compare with);
  delivery  `trelvo echo Command --verbose` whose standard output is a pipe
            that nobody reads: its data callback blocks once the pipe is
            full, while its library still receives and acknowledges;
  unacked   the probe's stuck subscriber: its callback on the receive thread
            never returns, so its participant stops acknowledging;
  unacked2  two of them (twice the writer's cost of one);
  killed    like delivery, killed with SIGKILL a third into the traffic (its
            participant stays matched until its lease ends).
Then control frames 4F3#<number> numbered 0..FRAMES-1 at 300/s with a
telemetry request every 50 ms, and 3 s of quiet. Counted at the healthy
subscriber: commands got, lost, late (more than 100 ms after their frame),
repeated and reordered, and the command latency (frame written -> line
time) p50/p99; on the CAN side: requests answered, frames the kernel
dropped at mebrikd's socket. The test (cases delivery and unacked2) asserts
exact counts and order, every request answered, no kernel drop, and the
latency's p99 within 100 ms; the figures mode prints them for RUNS runs,
checking nothing.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime, timezone

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.children import end  # noqa: E402
from harness.program import FILES, Mebrikd, build_dir, program_env, report  # noqa: E402

DOMAIN = 78
RATE = 300.0
REQUEST_EVERY = 15   # control frames between two requests (50 ms at 300/s)
QUIET = 3.0          # seconds after the traffic before the file is read
LATE_MS = 100.0
KINDS = ("none", "delivery", "unacked", "unacked2", "unacked3", "killed")
PROBE = None         # mebrik_command_probe, from the command line


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1)))] if v else float("nan")


def parse_echo(path):
    """(number, wall time of reception) of each command line of the file."""
    out = []
    with open(path, "rb") as f:
        for raw in f.read().decode("utf-8", "replace").splitlines():
            fields = dict(p.split("=", 1) for p in raw.split() if "=" in p)
            if "time" not in fields or len(fields.get("data", "")) != 8:
                continue
            at = datetime.strptime(fields["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
            out.append((int(fields["data"], 16), at.timestamp()))
    return out


def tally(received, sent_at):
    """What the healthy subscriber got of the numbered commands sent at sent_at."""
    frames = len(sent_at)
    seen = set()
    repeated = reordered = late = 0
    highest = -1
    latency = []
    late_numbers = []
    for number, at in received:
        if number >= frames:
            continue
        if number in seen:
            repeated += 1
            continue
        seen.add(number)
        if number < highest:
            reordered += 1
        highest = max(highest, number)
        ms = (at - sent_at[number]) * 1e3
        latency.append(ms)
        if ms > LATE_MS:
            late += 1
            late_numbers.append(number)
    return {
        "got": len(seen), "lost": frames - len(seen), "late": late, "repeated": repeated,
        "reordered": reordered, "p50_ms": percentile(latency, 0.5), "p99_ms": percentile(latency, 0.99),
        "max_ms": max(latency) if latency else float("nan"),
        "in_order": [n for n, _ in received] == list(range(frames)),
        "late_span": (late_numbers[0], late_numbers[-1]) if late_numbers else None,
    }


def run_scenario(kind, frames, work, rate=RATE):
    """One run; returns the tally, the CAN side's counts and the other
    subscriber's lag lines."""
    build = build_dir()
    trelvo = os.path.join(build, "trelvo", "trelvo")
    env = program_env(TRELVO_DOMAIN_ID=str(DOMAIN))
    procs = []
    m = Mebrikd(exe=os.path.join(build, "mebrikd"), env=env, capture=FILES, log_dir=work).start()
    try:
        done = subprocess.run([trelvo, "pub", "Telemetry", "--dest", "Mebrik_Service", "--hex", "0102"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("trelvo pub failed: %s" % done.stderr.decode())
        m.wait_for(L.UPDATED % 2)
        healthy_path = os.path.join(work, "healthy.out")
        with open(healthy_path, "wb") as out:
            procs.append(subprocess.Popen([trelvo, "echo", "Command", "--format", "time,data"], env=env,
                                          stdout=out, stderr=subprocess.DEVNULL))
        unread_r, unread_w = os.pipe()  # the read end stays open and unread
        other_err = os.path.join(work, "other.err")
        others = []
        with open(other_err, "wb") as err:
            if kind in ("delivery", "killed"):
                others.append(subprocess.Popen([trelvo, "echo", "Command", "--verbose"], env=env, stdout=unread_w,
                                               stderr=err))
            for n in range({"unacked": 1, "unacked2": 2, "unacked3": 3}.get(kind, 0)):
                others.append(subprocess.Popen([PROBE, str(DOMAIN), "Stuck_%d" % n, "0", "stuck"], env=env,
                                               stdout=subprocess.PIPE, stderr=err))
                others[-1].stdout.readline()  # "ready"
        os.close(unread_w)
        procs.extend(others)
        m.wait_for(L.library_line("Command: matched subscriber (%d in total)" % (1 + len(others))))

        recorder = hc.telemetry_recorder()
        time.sleep(0.5)
        bus = hc.open_bus()
        sent_at = []
        requests = 0
        start = time.monotonic()
        for i in range(frames):
            left = start + i / rate - time.monotonic()
            if left > 0:
                time.sleep(left)
            bus.send(hc.control_frame(i))
            sent_at.append(time.time())
            if i % int(REQUEST_EVERY * rate / RATE) == 0:
                bus.send(hc.REQUEST)
                requests += 1
            if kind == "killed" and i == frames // 3:
                others[0].kill()
        bus.shutdown()
        time.sleep(QUIET)
        recorder.close()
        result = tally(parse_echo(healthy_path), sent_at)
        dropped = [l for l in m.lines() if "CAN frames dropped by the kernel" in l]
        result.update(requests=requests, answered=recorder.replies, kernel_drop_lines=len(dropped),
                      sent_for=time.monotonic() - start - QUIET)
        with open(other_err, "rb") as f:
            result["other_lag"] = [l for l in f.read().decode("utf-8", "replace").splitlines()
                                   if "keep up" in l or "caught up" in l or "lost" in l]
        result["mebrikd_trelvo"] = [l for l in m.lines() if l.startswith("[trelvo]") and "matched" not in l]
        os.close(unread_r)
        return result
    finally:
        for p in procs:
            end(p, timeout=2)
        m.stop()


def line_of(kind, r):
    return ("%-8s got %d lost %d late %d (max %.0f ms) repeated %d reordered %d, latency p50 %.1f ms "
            "p99 %.1f ms, late numbers %s; requests answered %d/%d, kernel drop lines %d; other's lines: %s"
            % (kind, r["got"], r["lost"], r["late"], r["max_ms"], r["repeated"], r["reordered"], r["p50_ms"],
               r["p99_ms"], r["late_span"], r["answered"], r["requests"], r["kernel_drop_lines"], " | ".join(r["other_lag"])))


class HealthySubscriber(TestCase):
    """Every command reaches the healthy subscriber, once and in order,
    whatever the other subscriber does; every request is still answered."""
    FRAMES = 3000  # 10 s at 300/s: the backlog of a peer that stopped acknowledging needs 4 s to build

    def check(self, kind):
        r = run_scenario(kind, self.FRAMES, tempfile.mkdtemp(prefix="isolation-"))
        report(kind, line_of(kind, r))
        self.assertEqual((r["got"], r["repeated"], r["reordered"]), (self.FRAMES, 0, 0), line_of(kind, r))
        self.assertTrue(r["in_order"], line_of(kind, r))
        # The promise is 100 ms at p99; in this guest it is about 10 ms, so
        # this bound is no race with the machine's load.
        self.assertLessEqual(r["p99_ms"], LATE_MS, line_of(kind, r))
        self.assertEqual(r["answered"], r["requests"], line_of(kind, r))
        self.assertEqual(r["kernel_drop_lines"], 0, line_of(kind, r))
        return r

    def test_beside_one_stuck_in_delivery(self):
        self.check("delivery")

    def test_beside_ones_that_stopped_acknowledging(self):
        # Two: what one costs the writer, twice, so that a writer whose
        # writes their backlog slows shows it well past the bound (p99 of
        # 650 ms so; one alone gave 170 to 210 ms).
        self.check("unacked2")


def figures(kind, runs, frames, rate):
    rows = []
    for n in range(runs):
        r = run_scenario(kind, frames, tempfile.mkdtemp(prefix="isolation-"), rate)
        rows.append(r)
        report("run %d" % (n + 1), line_of(kind, r))
        for l in r["mebrikd_trelvo"][:10]:
            print("    mebrikd: " + l)
    p50 = sorted(r["p50_ms"] for r in rows)[len(rows) // 2]
    p99 = sorted(r["p99_ms"] for r in rows)[len(rows) // 2]
    report("%s over %d runs" % (kind, runs),
           "got %s, lost %s, late %s, reordered %s, repeated %s; p50 median %.1f ms, p99 median %.1f ms "
           "(worst %.1f); answered %s"
           % ([r["got"] for r in rows], [r["lost"] for r in rows], [r["late"] for r in rows],
              [r["reordered"] for r in rows], [r["repeated"] for r in rows], p50, p99,
              max(r["p99_ms"] for r in rows), ["%d/%d" % (r["answered"], r["requests"]) for r in rows]))
    # The bench's lines (bench/guest_command_latency.sh): medians over the runs.
    def median(key):
        v = sorted(r[key] for r in rows)
        return v[len(v) // 2]
    for key in ("p50_ms", "p99_ms", "max_ms", "got", "lost", "late", "reordered"):
        print("M guest.command.%s.%s %s" % (kind, key, round(median(key), 2)), flush=True)
    print("M guest.command.%s.answered_pct %.1f" % (kind, 100.0 * sum(r["answered"] for r in rows) /
                                                    sum(r["requests"] for r in rows)), flush=True)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and sys.argv[1] == "figures":
        kind = sys.argv[2]
        assert kind in KINDS, "KIND: one of %s" % (KINDS,)
        figures(kind, int(sys.argv[3]) if len(sys.argv) > 3 else 5,
                int(sys.argv[4]) if len(sys.argv) > 4 else 3000, float(sys.argv[5]) if len(sys.argv) > 5 else RATE)
    else:
        unittest.main(verbosity=2)
