#!/usr/bin/env python3
"""Faults of an active/standby pair of gateways under traffic, and their
figures.

    redundancy_faults.py [--runs N] [FAULT...]

By hand, in the guest (run-in-guest.sh), with MEBRIK_BUILD_DIR naming the
build tree: runs each fault N times (default 10) with a request every 50 ms
and a control message every 100 ms, and prints per fault: requests answered
once, twice and never; commands doubled and lost; the takeover time (the
longest gap between answered requests) p50 and max. test_redundancy.py runs
each fault once with checks.

Faults: kill9 (the active killed), sigterm (stopped cleanly), restart (killed,
then started again), stopcont (SIGSTOP 3 s, SIGCONT), ifdown (the active's
CAN interface down, then up), buscut (two hosts: the message bus between
them cut for 3 s while they share the CAN bus).
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
from harness.children import Child  # noqa: E402
from harness.group import SNAPSHOT, STANDING_DOWN, TAKING_OVER, Group, Traffic  # noqa: E402

FAULTS = ["kill9", "sigterm", "restart", "stopcont", "ifdown", "buscut"]
HIGH, LOW = 200, 100
WAIT = 10  # a bound on a takeover line's coming; it measures nothing


def peers_beside(t, g, i, echo):
    """The telemetry source (host 0 only) and a command subscriber beside gateway i."""
    prefix, env = g.peer_prefix(i), g.peer_env(i)
    if i == 0:
        src = Child(bp.pub_args(SNAPSHOT, extra=["--linger", 3600, "--count", 1]), env=env,
                    prefix=prefix, stderr=subprocess.STDOUT).start()
        t.addCleanup(src.stop)
    if echo:
        e = bp.Echo("Command", ["--timeout", 3600], env=env, prefix=prefix).start()
        t.addCleanup(e.stop)
        return e
    return None


def run_fault(t, fault, domain, workdir):
    """One run of `fault` on a fresh pair; returns (figures, pair, lines of
    the gateways)."""
    split = fault == "buscut"
    g = Group(t, [HIGH, LOW], domain, hosts=split, workdir=workdir)
    echoes = [peers_beside(t, g, 0, True)]
    if split:
        echoes.append(peers_beside(t, g, 1, True))
    a = g.start(0, "active")
    b = g.start(1, "standby")
    time.sleep(1.0)  # the command subscribers match both gateways
    tr = Traffic(g, echoes).start()
    time.sleep(1.5)
    if fault == "kill9":
        g.kill(0)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.5)
    elif fault == "sigterm":
        g.signal(0, signal.SIGTERM)
        a.wait()
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.5)
    elif fault == "restart":
        g.kill(0)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.0)
        g.start(0, "standby")
        time.sleep(2.0)
    elif fault == "stopcont":
        g.signal(0, signal.SIGSTOP)
        time.sleep(3.0)
        g.signal(0, signal.SIGCONT)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        a.wait_for(STANDING_DOWN, prefix=True, timeout=WAIT)
        time.sleep(2.0)
    elif fault == "ifdown":
        g.link(0, False)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.0)
        g.link(0, True)
        time.sleep(1.5)
    elif fault == "buscut":
        g.cut(True)
        time.sleep(3.0)
        g.cut(False)
        time.sleep(3.0)
    else:
        raise ValueError(fault)
    tr.stop()
    return tr.figures(), g


class _Runner(unittest.TestCase):
    def runTest(self):
        pass


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def main(argv):
    runs = 10
    if argv[:1] == ["--runs"]:
        runs, argv = int(argv[1]), argv[2:]
    faults = argv or FAULTS
    workdir = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
    domain = 150
    rows = []
    for fault in faults:
        total = dict(requests=0, once=0, twice=0, never=0, bus_replies=0, commands=0, doubled=0,
                     lost=0)
        gaps = []
        for n in range(runs):
            r = _Runner()
            try:
                f, _ = run_fault(r, fault, domain, workdir)
            except AssertionError as e:
                print("%s run %d failed: %s" % (fault, n + 1, str(e)[:2000]), flush=True)
                f = None
            finally:
                r.doCleanups()
            domain = 150 + (domain - 149) % 40
            if f is None:
                continue
            for k in total:
                total[k] += f[k]
            gaps.append(f["gap"])
            print("%s run %d: %s" % (fault, n + 1, f), flush=True)
        rows.append((fault, len(gaps), total, gaps))
    print()
    # Sorted by the reply frames on the node's bus; "replies on CAN": all of them.
    print("| fault | runs | requests | once | twice | never | replies on CAN | commands | doubled "
          "| lost | longest gap p50 | max |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for fault, n, t, gaps in rows:
        p50 = "%.0f ms" % (1000 * percentile(gaps, 0.5)) if gaps else "-"
        mx = "%.0f ms" % (1000 * max(gaps)) if gaps else "-"
        print("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %d | %s | %s |"
              % (fault, n, t["requests"], t["once"], t["twice"], t["never"], t["bus_replies"],
                 t["commands"], t["doubled"], t["lost"], p50, mx))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
