#!/usr/bin/env python3
"""What an active/standby pair loses and doubles in a takeover, with a
request every 50 ms and a control message every 100 ms on the CAN bus: the
active killed (kill -9: the requests it leaves unanswered prove it gone, and
the standby replays what it left) and stopped (SIGTERM: its hand-over says
the last control message it noted).

    test_takeover_replay.py [unittest args...]
    test_takeover_replay.py --runs N [kill9|sigterm...]   the figures of N runs

Runs inside the guest (run-in-guest.sh) as root, with MEBRIK_BUILD_DIR
naming the build tree. Per run, as the harness counts them
(harness.group.Traffic.figures): requests answered once, late (the
takeover's one answer for those that waited), twice and never; commands
once, twice and lost; the longest time between two replies on the bus
(nobody answering).
"""
import signal
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness import pair  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.group import TAKING_OVER, Group, Traffic  # noqa: E402
from harness.program import report  # noqa: E402

WAIT = 10     # a bound on a takeover line's coming; it measures nothing
FAULTS = ["kill9", "sigterm"]


def figures(tr):
    """The run's figures (Traffic.figures, the one count of the pair's
    answers and commands), once tr has stopped, with the names this test
    reports them by."""
    f = tr.figures()
    f["commands_twice"] = f["doubled"]
    f["commands_lost"] = f["lost"]
    return f


def run(t, fault, domain, workdir):
    """One run of fault on a fresh pair: (figures, the new active's takeover line)."""
    g = Group(t, [pair.HIGH, pair.LOW], domain, workdir=workdir)
    echoes = [pair.peers_beside(t, g, 0, True)]
    g.start(0, "active")
    b = g.start(1, "standby")
    time.sleep(1.0)  # the command subscriber matches both gateways
    tr = Traffic(g, echoes).start()
    t.addCleanup(tr.stop, 0)  # a failing step must not leave requests going
    time.sleep(1.5)
    if fault == "kill9":
        g.kill(0)
    elif fault == "sigterm":
        g.signal(0, signal.SIGTERM)
        g.runs[0].wait()
    else:
        raise ValueError(fault)
    b.wait_for(TAKING_OVER, prefix=True, timeout=WAIT)
    time.sleep(1.5)
    tr.stop()
    return figures(tr), next(l for l in b.lines(own=True) if l.startswith(TAKING_OVER))


class Takeover(TestCase):
    domain = 180

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="replay.", dir="/tmp")
        Takeover.domain += 1

    def figures_of(self, fault):
        f, line = run(self, fault, Takeover.domain, self.work)
        for k in ("requests", "once", "late", "twice", "never", "commands", "commands_once",
                  "commands_twice", "commands_lost"):
            report("%s %s" % (fault, k), f[k])
        report("%s longest gap with nobody answering" % fault, "%.0f ms" % (1000 * f["gap"]))
        report("%s takeover" % fault, line)
        self.assertEqual(f["requests"], f["sent"], f)  # the recorder saw every request
        self.assertEqual((f["twice"], f["commands_twice"]), (0, 0), f)
        return f, line

    def test_kill9_loses_nothing_and_doubles_nothing(self):
        # The requests the killed active leaves unanswered prove it gone: one
        # answer for those that waited, the control messages it did not note.
        f, line = self.figures_of("kill9")
        self.assertIn("(requests unanswered on the CAN bus for ", line)
        self.assertRegex(line, r"; answered [1-9][0-9]* waiting request\(s\), forwarded [0-9]+ control message\(s\)$")
        self.assertEqual((f["never"], f["commands_lost"]), (0, 0), f)

    def test_sigterm_hand_over_loses_no_command(self):
        # What the leaving active read after its gate shut it did not note:
        # replayed after the position its hand-over says. Requests are not
        # replayed on a hand-over (its last reply may still be on its way).
        f, line = self.figures_of("sigterm")
        self.assertIn(" handed over); answered 0 waiting request(s), forwarded ", line)
        self.assertEqual(f["commands_lost"], 0, f)


def main(argv):
    class Runner(unittest.TestCase):
        def runTest(self):
            pass

    runs = int(argv[1])
    faults = argv[2:] or FAULTS
    workdir = tempfile.mkdtemp(prefix="replay.", dir="/tmp")
    domain = 190
    keys = ["once", "late", "twice", "never", "commands_once", "commands_twice", "commands_lost"]
    rows = []
    for fault in faults:
        total = dict.fromkeys(["requests"] + keys, 0)
        gaps = []
        for n in range(runs):
            r = Runner()
            try:
                f, line = run(r, fault, domain, workdir)
                print("%s run %d: %s\n  %s" % (fault, n + 1, f, line), flush=True)
                for k in total:
                    total[k] += f[k]
                gaps.append(f["gap"])
            except AssertionError as e:
                print("%s run %d failed: %s" % (fault, n + 1, str(e)[:2000]), flush=True)
            finally:
                r.doCleanups()
            domain = 190 + (domain - 189) % 40
        rows.append((fault, len(gaps), total, gaps))
    print()
    print("| fault | runs | requests | " + " | ".join(keys) + " | longest gap max |")
    print("|---" * (len(keys) + 4) + "|")
    for fault, n, t, gaps in rows:
        print("| %s | %d | %d | %s | %s |" % (fault, n, t["requests"], " | ".join(str(t[k]) for k in keys),
                                              "%.0f ms" % (1000 * max(gaps)) if gaps else "-"))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--runs"]:
        sys.exit(main(sys.argv[1:]))
    unittest.main()
