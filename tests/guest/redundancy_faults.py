#!/usr/bin/env python3
"""Faults of an active/standby pair of gateways under traffic, and their
figures.

    redundancy_faults.py [--runs N] [--hogs N] [--can-id ID] [FAULT...]

By hand, in the guest (run-in-guest.sh), with MEBRIK_BUILD_DIR naming the
build tree: runs each fault N times (default 10) with a request every 50 ms
and a control message every 100 ms (the faults: tests/harness/pair.py;
pause:S is not in the default list), and prints one row per fault (two for
two-buses, one per bus) over all its runs:

- requests answered once, late (by a takeover's replay: a second reply near
  a takeover line after requests that got none, or the requests the
  takeover line says it answered), twice (or more), never; "never after"
  counts those read after the new active's first takeover line (kill9 with
  a rogue, two-buses);
- commands (numbered control messages, counted at a Tovrel_Service
  subscriber) forwarded once, late (read before a takeover and forwarded
  after it), twice, lost;
- both forwarding: the longest run of commands forwarded twice (s), max;
- takeover lines and lease lapses (the gateways' lines);
- the longest time with nobody answering (between replies on the CAN bus)
  p50 and max.

test_redundancy.py runs each fault once with checks.

    --hogs N     N busy processes beside the gateways during every run
                 (steady has two unless this is given)
    --can-id ID  MEBRIK_REDUNDANCY_CAN_ID=ID for both gateways (the CAN
                 heartbeat); without it the gateways run without one
"""
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness import pair  # noqa: E402

class _Runner(unittest.TestCase):
    def runTest(self):
        pass


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


KEYS = ("requests", "once", "late", "twice", "never", "never_since", "bus_replies", "commands",
        "commands_once", "commands_late", "doubled", "lost", "takeovers", "lapses")


class Row:
    def __init__(self, name):
        self.name, self.runs = name, 0
        self.total = dict.fromkeys(KEYS, 0)
        self.gaps, self.both = [], []
        self.after = False  # a run counted "never after"

    def add(self, f):
        self.runs += 1
        self.after = self.after or "never_since" in f
        for k in KEYS:
            self.total[k] += f.get(k) or 0
        if f["gap"] is not None:
            self.gaps.append(f["gap"])
        self.both.append(f["both"])

    def line(self):
        t = self.total
        ms = lambda v: "%.0f ms" % (1000 * v)  # noqa: E731
        p50 = ms(percentile(self.gaps, 0.5)) if self.gaps else "-"
        mx = ms(max(self.gaps)) if self.gaps else "-"
        both = "%.1f s" % max(self.both) if self.both else "-"
        after = "%d" % t["never_since"] if self.after else "-"
        return ("| %s | %d | %d | %d | %d | %d | %d | %s | %d | %d | %d | %d | %d | %d | %s | %d | %d "
                "| %s | %s |" % (self.name, self.runs, t["requests"], t["once"], t["late"], t["twice"],
                                 t["never"], after, t["bus_replies"], t["commands"],
                                 t["commands_once"], t["commands_late"], t["doubled"], t["lost"], both,
                                 t["takeovers"], t["lapses"], p50, mx))


HEADER = ("| fault | runs | requests | once | late | twice | never | never after | replies on CAN "
          "| commands | fwd once | fwd late | fwd twice | lost | both fwd max | takeovers "
          "| lease lapses | nobody answering p50 | max |")


def main(argv):
    runs, hogs, env = 10, None, None
    while argv[:1] in (["--runs"], ["--hogs"], ["--can-id"]):
        if argv[0] == "--runs":
            runs = int(argv[1])
        elif argv[0] == "--hogs":
            hogs = int(argv[1])
        else:
            env = {"MEBRIK_REDUNDANCY_CAN_ID": argv[1]}
        argv = argv[2:]
    faults = argv or pair.FAULTS
    workdir = tempfile.mkdtemp(prefix="redundancy.", dir="/tmp")
    domain = 150
    rows = []
    for fault in faults:
        row = Row(fault)
        rows.append(row)
        other = None
        for n in range(runs):
            r = _Runner()
            try:
                f, g = pair.run_fault(r, fault, domain, workdir, hogs, env)
                if f["never"] or f["twice"] or f["lapses"] or f["doubled"]:  # what the gateways said of it
                    said = sorted((t, i, line) for i, m in g.all_runs for t, line in m.timed_lines("[")
                                  if "Redundancy" in line and "not answered" not in line
                                  and "not forwarded" not in line)
                    for t, i, line in said:
                        print("  %7.3f s gateway %d: %s" % (t - said[0][0], i, line), flush=True)
            except AssertionError as e:
                print("%s run %d failed: %s" % (fault, n + 1, str(e)[:2000]), flush=True)
                f = None
            finally:
                r.doCleanups()
            domain = 150 + (domain - 149) % 40
            if f is None:
                continue
            second = f.pop("second", None)
            row.add(f)
            print("%s run %d: %s" % (fault, n + 1, f), flush=True)
            if second is not None:
                if other is None:
                    other = Row("%s %s" % (fault, pair.SECOND_BUS))
                    rows.append(other)
                other.add(second)
                print("%s run %d %s: %s" % (fault, n + 1, pair.SECOND_BUS, second), flush=True)
    print()
    print(HEADER)
    print("|" + "---|" * (HEADER.count("|") - 1))
    for row in rows:
        print(row.line())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
