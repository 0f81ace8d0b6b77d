#!/usr/bin/env python3
"""Faults of an active/standby pair of gateways under traffic, and their
figures.

    redundancy_faults.py [--runs N] [FAULT...]

By hand, in the guest (run-in-guest.sh), with MEBRIK_BUILD_DIR naming the
build tree: runs each fault N times (default 10) with a request every 50 ms
and a control message every 100 ms, and prints per fault: requests answered
once, twice and never; commands doubled and lost; lease lapses (the
gateways' lines); the takeover time (the longest gap between answered
requests) p50 and max. test_redundancy.py runs
each fault once with checks.

Faults: kill9 (the active killed), sigterm (stopped cleanly), restart (killed,
then started again), stopcont (SIGSTOP 3 s, SIGCONT), ifdown (the active's
CAN interface down, then up), buscut (two hosts: the message bus between
them cut for 3 s while they share the CAN bus), steady (no fault: 3.5 s of
steady state with two CPU hogs beside the gateways, which must answer every
request once), starved (the same, with the active's heartbeat thread alone
starved: niced to 19, so that it gets about 1/70 of a hog's share of the
CPU; the listener must keep the lease), rogue-outside (a participant
outside the group writes heartbeats "active, priority 255" for 3 s),
rogue-leaving (a participant that announces the group writes "leaving" with
the active's key every 300 ms for 3 s), rogue-active (a participant that
announces the group writes heartbeats "active, priority 255" of a key of its
own for 3 s: no replies of it ever appear on CAN), pause:S (the active
stopped for S seconds, 0.3 to 3, then continued; not in the default list),
buscut-controls (as buscut, with control messages only on the CAN bus: no
requests), buscut-controls-kill (the same, the active killed 1.5 s into the
cut); the figures of those two are the commands and those forwarded in all
(the gateways' lines).

    --hogs N     N busy processes beside the gateways during every run
                 (steady has two unless this is given)
    --can-id ID  the gateways write and read the group's CAN heartbeat on ID
                 (MEBRIK_REDUNDANCY_CAN_ID)
"""
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness.faults import FAULTS, run_fault  # noqa: E402

class _Runner(unittest.TestCase):
    def runTest(self):
        pass


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def main(argv):
    runs, hogs, can_id = 10, None, None
    while argv[:1] in (["--runs"], ["--hogs"], ["--can-id"]):
        if argv[0] == "--runs":
            runs = int(argv[1])
        elif argv[0] == "--hogs":
            hogs = int(argv[1])
        else:
            can_id = argv[1]
        argv = argv[2:]
    faults = argv or FAULTS
    workdir = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
    domain = 150
    rows = []
    for fault in faults:
        total = dict(requests=0, once=0, twice=0, never=0, bus_replies=0, commands=0, doubled=0,
                     lost=0, lapses=0, forwarded=0)
        gaps = []
        done = 0  # runs that ended with figures
        for n in range(runs):
            r = _Runner()
            try:
                f, g = run_fault(r, fault, domain, workdir, hogs, can_id)
                if f["never"] or f["twice"] or f["lapses"]:  # what the gateways said of it
                    for i, m in g.all_runs:
                        for line in m.lines(own=True):
                            if "Redundancy" in line and "(priority" not in line and "not answered" not in line and "not forwarded" not in line:
                                print("  gateway %d: %s" % (i, line), flush=True)
            except AssertionError as e:
                print("%s run %d failed: %s" % (fault, n + 1, str(e)[:2000]), flush=True)
                f = None
            finally:
                r.doCleanups()
            domain = 150 + (domain - 149) % 40
            if f is None:
                continue
            done += 1
            for k in total:
                total[k] += f[k]
            if f["gap"] is not None:
                gaps.append(f["gap"])
            print("%s run %d: %s" % (fault, n + 1, f), flush=True)
        rows.append((fault, done, total, gaps))
    print()
    # Sorted by the reply frames on the node's bus; "replies on CAN": all of them.
    print("| fault | runs | requests | once | twice | never | replies on CAN | commands | doubled "
          "| lost | forwarded | lease lapses | longest gap p50 | max |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for fault, n, t, gaps in rows:
        p50 = "%.0f ms" % (1000 * percentile(gaps, 0.5)) if gaps else "-"
        mx = "%.0f ms" % (1000 * max(gaps)) if gaps else "-"
        print("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %d | %d | %d | %s | %s |"
              % (fault, n, t["requests"], t["once"], t["twice"], t["never"], t["bus_replies"],
                 t["commands"], t["doubled"], t["lost"], t["forwarded"], t["lapses"], p50, mx))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
