"""Faults of an active/standby pair of gateways under traffic: one run of
each on a fresh pair (run_fault), and its figures. test_redundancy.py runs
each fault once with checks; redundancy_faults.py runs each of them many
times by hand and prints the figures.
"""
import os
import signal
import subprocess
import time

import harness.bus as bp
from harness import lines as L
from harness.children import Child
from harness.group import SNAPSHOT, STANDING_DOWN, TAKING_OVER, Group, Traffic
from harness.program import program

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
