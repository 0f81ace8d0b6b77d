#!/usr/bin/env python3
"""Compares two benchmark tables written by bench/run.sh.

    compare.py OLD.csv NEW.csv

For each figure in both: mebrikd's value then and now, now/then, and the
ratio against the baseline then and now (the ratio is the figure to compare
across machines and loads: the baseline ran in the same run).
"""
import csv
import sys


def load(path):
    with open(path, newline="") as f:
        return {r["id"]: r for r in csv.DictReader(f)}


def num(s):
    try:
        return float(s)
    except (TypeError, ValueError):
        return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    old, new = load(sys.argv[1]), load(sys.argv[2])
    w = max([len(r["figure"]) for r in new.values()] + [6])
    print(f"{'figure':<{w}}  {'then':>10}  {'now':>10}  {'now/then':>8}  {'ratio then':>10}  {'ratio now':>9}")
    for rid, n in new.items():
        o = old.get(rid)
        if o is None:
            continue
        a, b = num(o["mebrikd"]), num(n["mebrikd"])
        ch = f"{b / a:.2f}" if a not in (None, 0.0) and b is not None else "-"
        print(f"{n['figure']:<{w}}  {o['mebrikd'] or '-':>10}  {n['mebrikd'] or '-':>10}  {ch:>8}  "
              f"{o['ratio'] or '-':>10}  {n['ratio'] or '-':>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
