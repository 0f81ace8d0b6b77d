"""Faults of an active/standby pair of gateways under traffic (a request
every 50 ms, a control message every 100 ms), one run each: what
tests/guest/test_redundancy.py checks once and
tests/guest/redundancy_faults.py runs many times for its figures (guest
only, as root).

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
own for 3 s: no replies of it ever appear on CAN), rogue-low-kill9 (such a
participant claims active at priority 1, then the real active is killed),
two-buses (the two gateways of the group on two CAN buses by mistake, vcan0
and vcan1, each with its own traffic), cut-controls (buscut with control
messages only on CAN, no requests), cut-controls-kill (the same, the active
killed 1.5 s into the cut), pause:S (the active stopped for S
seconds, 0.3 to 3, then continued).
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
          "rogue-outside", "rogue-leaving", "rogue-active", "rogue-low-kill9", "two-buses",
          "cut-controls", "cut-controls-kill"]
HIGH, LOW = 200, 100
WAIT = 10  # a bound on a takeover line's coming; it measures nothing
LAPSED = L.LEASE_LAPSED_ANY
UNANSWERED = L.NOT_ANSWERED_ANY
# The second bus of two-buses, and where its control messages' numbers start
# (the one subscriber gets both buses' commands).
SECOND_BUS = "vcan1"
SECOND_FIRST = 1000000
ROGUE_KEY = "rogue/can9#1"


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


def rogue_argv(g, group, kind, key, text, period_ms, seconds):
    return [program("tests/guest/mebrik_election_rogue"), str(g.domain), group, kind, key, text,
            str(period_ms), str(seconds)]


def rogue(t, g, group, kind, key, text, period_ms, seconds):
    """The election rogue (mebrik_election_rogue) beside the pair, until its end."""
    p = subprocess.run(rogue_argv(g, group, kind, key, text, period_ms, seconds),
                       env=g.peer_env(0), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=seconds + 60)
    t.assertEqual(p.returncode, 0, p.stdout)
    return p.stdout


def rogue_started(t, g, group, kind, key, text, period_ms, seconds):
    """The election rogue in the background, once it has written its first
    message ("ready"); finish() it for its end."""
    c = Child(rogue_argv(g, group, kind, key, text, period_ms, seconds), env=g.peer_env(0),
              stderr=subprocess.STDOUT, name="election rogue").start()
    t.addCleanup(c.stop)
    c.expect("ready ", timeout=30)
    return c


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


def first_takeover(m):
    """When gateway run m wrote its first takeover line (monotonic), or None."""
    said = m.timed_lines(TAKING_OVER)
    return said[0][0] if said else None


def run_fault(t, fault, domain, workdir, hogs=None, env=None):
    """One run of `fault` on a fresh pair; returns (figures, group). The
    figures are Traffic.figures() of vcan0, with lapses and said_unanswered
    (the gateways' lines); with two-buses, "second" holds those of vcan1.
    hogs: busy processes beside the gateways (steady: 2); env: more settings
    of both gateways (MEBRIK_REDUNDANCY_CAN_ID...)."""
    split = fault in ("buscut", "cut-controls", "cut-controls-kill")
    two = fault == "two-buses"
    if hogs is None:
        hogs = 2 if fault in ("steady", "starved") else 0
    g = Group(t, [HIGH, LOW], domain, hosts=split, workdir=workdir,
              buses=["vcan0", SECOND_BUS] if two else None, env=env)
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
    tr = Traffic(g, echoes, requests=not fault.startswith("cut-controls")).start()
    t.addCleanup(tr.stop, 0)  # a failing step must not leave requests going
    second = None
    if two:
        second = Traffic(g, echoes, channel=SECOND_BUS, first=SECOND_FIRST).start()
        t.addCleanup(second.stop, 0)
    time.sleep(1.5)
    since = None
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
    elif fault in ("buscut", "cut-controls"):
        g.cut(True)
        time.sleep(3.0)
        g.cut(False)
        time.sleep(3.0)
    elif fault == "cut-controls-kill":
        g.cut(True)
        time.sleep(1.5)
        g.kill(0)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        time.sleep(1.5)
        g.cut(False)
        time.sleep(1.5)
    elif fault == "rogue-outside":
        rogue(t, g, "-", "heartbeat", ROGUE_KEY, "role=active priority=255 can=up", 100, 3)
        time.sleep(1.0)
    elif fault.startswith("pause:"):
        g.signal(0, signal.SIGSTOP)
        time.sleep(float(fault.split(":", 1)[1]))
        g.signal(0, signal.SIGCONT)
        time.sleep(2.0)
    elif fault == "rogue-active":
        rogue(t, g, bp.SERVICE, "heartbeat", ROGUE_KEY, "role=active priority=255 can=up", 100, 3)
        time.sleep(1.0)
    elif fault == "rogue-leaving":
        rogue(t, g, bp.SERVICE, "leaving", "@active", "role=active priority=200 can=up", 300, 3)
        time.sleep(1.0)
    elif fault == "rogue-low-kill9":
        r = rogue_started(t, g, bp.SERVICE, "heartbeat", ROGUE_KEY, "role=active priority=1 can=up",
                          100, 4)
        time.sleep(1.0)
        g.kill(0)
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        since = first_takeover(b) + 0.1  # the first request the new active reads
        time.sleep(1.5)
        t.assertEqual(r.finish(), 0, r.text())
    elif fault == "two-buses":
        # The second bus's requests go unanswered until its gateway takes over.
        b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
        since = first_takeover(b) + 0.1
        time.sleep(2.0)
    elif fault not in ("steady", "starved"):
        raise ValueError(fault)
    if second is not None:
        second.halt()  # both buses' traffic ends together
    tr.stop()
    if second is not None:
        second.stop(0)
    f = tr.figures(since)
    if second is not None:
        f["second"] = second.figures(since)
    said = [l for _, m in g.all_runs for l in m.lines(own=True)]
    f["lapses"] = sum(1 for l in said if l.startswith(LAPSED))
    f["said_unanswered"] = sum(1 for l in said if l.startswith(UNANSWERED))
    # How each gateway run had ended by then (None: still running).
    f["ended"] = [m.proc.poll() for _, m in g.all_runs]
    return f, g
