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
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.children import Child  # noqa: E402
from harness.program import program  # noqa: E402
from harness.group import SNAPSHOT, STANDING_DOWN, TAKING_OVER, Group, Traffic  # noqa: E402

FAULTS = ["kill9", "sigterm", "restart", "stopcont", "ifdown", "buscut", "steady", "starved",
          "rogue-outside", "rogue-leaving", "rogue-active", "buscut-controls", "buscut-controls-kill"]
HIGH, LOW = 200, 100
WAIT = 10  # a bound on a takeover line's coming; it measures nothing
LAPSED = L.LEASE_LAPSED_ANY
UNANSWERED = L.NOT_ANSWERED_ANY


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


def rogue(t, g, group, kind, key, text, period_ms, seconds):
    """The election rogue (mebrik_election_rogue) beside the pair, until its end."""
    exe = program("tests/guest/mebrik_election_rogue")
    p = subprocess.run([exe, str(g.domain), group, kind, key, text, str(period_ms), str(seconds)],
                       env=g.peer_env(0), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=seconds + 60)
    t.assertEqual(p.returncode, 0, p.stdout)
    return p.stdout


def hog(t, n):
    """n processes that spin beside the gateways until the test's clean-up."""
    for _ in range(n):
        p = subprocess.Popen(["sh", "-c", "while :; do :; done"])
        t.addCleanup(p.wait)
        t.addCleanup(p.kill)


def heartbeat_thread(pid):
    """The heartbeat thread of gateway process pid, by its name."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == "mebrik-redund":
                return int(tid)
    raise AssertionError("no heartbeat thread in %d" % pid)


def run_fault(t, fault, domain, workdir, hogs=None, can_id=None):
    """One run of `fault` on a fresh pair; returns (figures, pair, lines of
    the gateways). hogs: busy processes beside the gateways (steady: 2);
    can_id: the identifier of the group's CAN heartbeat (None: none)."""
    split = fault.startswith("buscut")
    if hogs is None:
        hogs = 2 if fault in ("steady", "starved") else 0
    env = {"MEBRIK_REDUNDANCY_CAN_ID": can_id} if can_id else {}
    g = Group(t, [HIGH, LOW], domain, hosts=split, workdir=workdir, env=env)
    echoes = [peers_beside(t, g, 0, True)]
    if split:
        echoes.append(peers_beside(t, g, 1, True))
    a = g.start(0, "active")
    b = g.start(1, "standby")
    time.sleep(1.0)  # the command subscribers match both gateways
    hog(t, hogs)
    if fault == "starved":
        subprocess.run(["renice", "-n", "19", "-p", str(heartbeat_thread(a.proc.pid))], check=True,
                       stdout=subprocess.DEVNULL)
    tr = Traffic(g, echoes, requests=not fault.startswith("buscut-controls")).start()
    t.addCleanup(tr.stop, 0)  # a failing step must not leave requests going
    time.sleep(1.5)
    if fault in ("steady", "starved"):
        time.sleep(2.0)  # 3.5 s of steady state in all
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
    elif fault in ("buscut", "buscut-controls"):
        g.cut(True)
        time.sleep(3.0)
        g.cut(False)
        time.sleep(3.0)
    elif fault == "buscut-controls-kill":
        g.cut(True)
        time.sleep(1.5)
        g.kill(0)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.5)
        g.cut(False)
        time.sleep(1.5)
    elif fault == "rogue-outside":
        rogue(t, g, "-", "heartbeat", "rogue/can9#1", "role=active priority=255 can=up", 100, 3)
        time.sleep(1.0)
    elif fault.startswith("pause:"):
        g.signal(0, signal.SIGSTOP)
        time.sleep(float(fault.split(":", 1)[1]))
        g.signal(0, signal.SIGCONT)
        time.sleep(2.0)
    elif fault == "rogue-active":
        rogue(t, g, "Mebrik_Service", "heartbeat", "rogue/can9#1", "role=active priority=255 can=up", 100, 3)
        time.sleep(1.0)
    elif fault == "rogue-leaving":
        rogue(t, g, "Mebrik_Service", "leaving", "@active", "role=active priority=200 can=up", 300, 3)
        time.sleep(1.0)
    elif fault not in ("steady", "starved"):
        raise ValueError(fault)
    tr.stop()
    f = tr.figures()
    said = [l for _, m in g.all_runs for l in m.lines(own=True)]
    f["lapses"] = sum(1 for l in said if l.startswith(LAPSED))
    f["said_unanswered"] = sum(1 for l in said if l.startswith(UNANSWERED))
    return f, g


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
