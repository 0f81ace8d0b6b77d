#!/usr/bin/env python3
"""Every metric the shipped Grafana dashboard and alert rules query is one
that mebrikd exports, so neither can rot silently when a name changes.

    dashboard_test.py SAMPLE DASHBOARD RULES

SAMPLE prints a rendering of every family mebrikd can export (the text
format); DASHBOARD is config/grafana/mebrikd.json, RULES
config/prometheus/mebrikd-rules.yml.
"""
import json
import re
import subprocess
import sys
import unittest

NAME = re.compile(r"\b((?:mebrik|process)_[a-zA-Z0-9_]+)")
SAMPLE_NAME = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)[{ ]")

ARGS = {}


def exported():
    text = subprocess.run([ARGS["sample"]], stdout=subprocess.PIPE, check=True, text=True).stdout
    return {m.group(1) for m in map(SAMPLE_NAME.match, text.splitlines()) if m}


def queried_in_dashboard(path):
    with open(path) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    return exprs, {n for e in exprs for n in NAME.findall(e)}


def queried_in_rules(path):
    # The expressions are one line each ("expr: ..."): no YAML parser needed.
    with open(path) as f:
        exprs = [l.split("expr:", 1)[1].strip() for l in f if l.strip().startswith("expr:")]
    return exprs, {n for e in exprs for n in NAME.findall(e)}


class Queried(unittest.TestCase):
    def test_dashboard_queries_only_exported_metrics(self):
        exprs, names = queried_in_dashboard(ARGS["dashboard"])
        self.assertGreater(len(exprs), 10)
        self.assertEqual(sorted(names - exported()), [])

    def test_rules_query_only_exported_metrics(self):
        exprs, names = queried_in_rules(ARGS["rules"])
        self.assertEqual(len(exprs), 6)
        self.assertEqual(sorted(names - exported()), [])

    def test_a_renamed_metric_is_caught(self):
        # The check itself: a name mebrikd does not export is reported.
        self.assertIn("mebrik_no_such_thing_total", {"mebrik_no_such_thing_total"} - exported())


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ARGS.update(sample=sys.argv[1], dashboard=sys.argv[2], rules=sys.argv[3])
    del sys.argv[1:4]
    unittest.main()
