#!/usr/bin/env python3
"""What a site's Prometheus sees: two gateways (vcan0 as Mebrik_can0, vcan1
as Mebrik_can1) with MEBRIK_METRICS, scraped every second by a real
Prometheus server on the guest's loopback. Known traffic goes to each bus;
the counters and the latency histogram's count, asked of Prometheus's query
API, equal the traffic sent and the gateways' lines. promtool accepts the
live endpoint's text. Runs inside the test guest (run-in-guest.sh).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.children import Child, ip  # noqa: E402
from harness.group import Group  # noqa: E402
from harness.program import PATIENCE, Mebrikd, bus_env, report, source_dir  # noqa: E402

DOMAIN = 43
PROMETHEUS_PORT = 19090
BUSES = [("vcan0", "Mebrik_can0", 19464), ("vcan1", "Mebrik_can1", 19465)]


# Straight to loopback, whatever proxy the environment names.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url, headers=None, timeout=10):
    req = urllib.request.Request(url, headers=headers or {})
    with _OPENER.open(req, timeout=timeout) as r:
        return r.headers.get("Content-Type"), r.read().decode()


def query(expr):
    """The instant query's samples: {interface: value} (or {"": value})."""
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (PROMETHEUS_PORT, urllib.parse.urlencode({"query": expr}))
    _, body = fetch(url)
    data = json.loads(body)
    if data["status"] != "success":
        raise AssertionError("query %s: %s" % (expr, body))
    return {r["metric"].get("interface", ""): float(r["value"][1]) for r in data["data"]["result"]}


class Prometheus(TestCase):
    def setUp(self):
        ip("link", "add", "dev", "vcan1", "type", "vcan")
        self.addCleanup(ip, "link", "del", "vcan1", check=False)
        ip("link", "set", "vcan1", "up")
        self.work = tempfile.mkdtemp(prefix="prometheus.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.frames = {}
        self.gateways = {}
        for channel, name, port in BUSES:
            self.frames[channel] = hc.telemetry_recorder(channel)
            self.addCleanup(self.frames[channel].close)
            self.gateways[channel] = self.mebrikd(
                [channel], env=bus_env(domain=DOMAIN, MEBRIK_NAME=name, MEBRIK_METRICS=":%d" % port))
            self.gateways[channel].wait_for(L.METRICS_ENDPOINT % ("127.0.0.1:%d" % port))

    def start_prometheus(self):
        rules = os.path.join(source_dir(), "config", "prometheus", "mebrikd-rules.yml")
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: mebrikd\n    static_configs:\n"
                    "      - targets: [%s]\n" % (rules, ", ".join("'127.0.0.1:%d'" % p for _, _, p in BUSES)))
        server = self.child(Child(["prometheus", "--config.file=" + config,
                                   "--storage.tsdb.path=" + os.path.join(self.work, "data"),
                                   "--web.listen-address=127.0.0.1:%d" % PROMETHEUS_PORT],
                                  stderr=subprocess.STDOUT).start())
        self.wait_query('up{job="mebrikd"}', {"vcan0": 1, "vcan1": 1}, by="instance", server=server)
        return server

    def wait_query(self, expr, want, by="interface", server=None, timeout=60):
        """Waits until expr gives exactly want ({label value: number}); the
        last answer is compared (and failed on) at the end."""
        got = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got = query(expr) if by == "interface" else self.by_instance(expr)
            except OSError:
                got = None  # not up yet
            if got == want:
                break
            time.sleep(0.5)
        self.assertEqual(got, want, "%s\n%s" % (expr, server.text() if server else ""))
        return got

    @staticmethod
    def by_instance(expr):
        # up carries no interface: name each target by its gateway's bus.
        ports = {"127.0.0.1:%d" % p: c for c, _, p in BUSES}
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (PROMETHEUS_PORT, urllib.parse.urlencode({"query": expr}))
        data = json.loads(fetch(url)[1])
        return {ports[r["metric"]["instance"]]: float(r["value"][1]) for r in data["data"]["result"]}

    def test_prometheus_counts_what_was_sent(self):
        self.start_prometheus()
        can0, can1 = self.gateways["vcan0"], self.gateways["vcan1"]
        # vcan0: a snapshot, then 5 requests answered at once and 2 control
        # messages with nobody on Command. vcan1: 3 requests with no
        # snapshot (they wait), one reassembled control message, one remote
        # frame.
        bp.publish(b"\x10\x20\x30", DOMAIN, dest="Mebrik_can0", src="Body_Source")
        can0.wait_for(L.UPDATED % 3)
        for _ in range(5):
            hc.cansend("4EB#01", channel="vcan0")
        for _ in range(2):
            hc.cansend("4F3#DEADBEEF", channel="vcan0")
        for _ in range(3):
            hc.cansend("4EB#01", channel="vcan1")
        for frame in ("4F1#00C0FFEE010203", "4F0#0104050607", "4F2#0208"):  # start, middle, end
            hc.cansend(frame, channel="vcan1")
        hc.cansend("4F3#R", channel="vcan1")
        self.frames["vcan0"].wait_count(5)
        can0.wait_for(L.UNDELIVERED, count=2)
        can1.wait_for(L.PENDING, count=3)
        can1.wait_for(L.CONTROL % 11)
        can1.wait_for("[WARN] Remote request frame dropped: id=0x4f3")

        expected = [
            ("mebrik_telemetry_requests_total", {"vcan0": 5, "vcan1": 3}),
            ("mebrik_telemetry_replies_total", {"vcan0": 5, "vcan1": 0}),
            ("mebrik_telemetry_reply_latency_seconds_count", {"vcan0": 5, "vcan1": 0}),
            ("mebrik_telemetry_requests_waited_total", {"vcan0": 0, "vcan1": 3}),
            ("mebrik_telemetry_requests_pending", {"vcan0": 0, "vcan1": 1}),
            ("mebrik_control_not_delivered_total", {"vcan0": 2, "vcan1": 1}),
            ("mebrik_control_forwarded_total", {"vcan0": 0, "vcan1": 0}),
            ('mebrik_can_frames_received_total{kind="single"}', {"vcan0": 7, "vcan1": 3}),
            ('mebrik_can_frames_received_total{kind="start"}', {"vcan0": 0, "vcan1": 1}),
            ('mebrik_can_frames_received_total{kind="remote"}', {"vcan0": 0, "vcan1": 1}),
            ("mebrik_reassembly_completed_total", {"vcan0": 0, "vcan1": 1}),
            ("mebrik_snapshot_updates_total", {"vcan0": 1, "vcan1": 0}),
            ("mebrik_snapshot_size_bytes", {"vcan0": 3, "vcan1": 0}),
            ("mebrik_can_frames_dropped_total", {"vcan0": 0, "vcan1": 0}),
        ]
        results = []
        for expr, want in expected:
            results.append("%s: %s" % (expr, self.wait_query(expr, {k: float(v) for k, v in want.items()})))
        # The same figures as the lines say them.
        self.assertEqual(can0.count(L.SENT_ANY, prefix=True), 5)
        self.assertEqual(can0.count(L.REQUEST_LINE), 5)
        self.assertEqual(can1.count(L.REQUEST_LINE), 3)
        self.assertEqual(can0.count(L.UNDELIVERED), 2)
        self.assertEqual(can1.count(L.UNDELIVERED), 1)
        # Every reply well inside a second.
        self.wait_query('mebrik_telemetry_reply_latency_seconds_bucket{le="1"}', {"vcan0": 5.0, "vcan1": 0.0})
        report("traffic sent", "vcan0: 1 snapshot, 5 requests, 2 controls; "
               "vcan1: 3 requests (no snapshot), 1 control in 3 frames, 1 remote frame")
        report("Prometheus query results", "\n    " + "\n    ".join(results))

        # A snapshot for Mebrik_can1 answers its waiting requests once.
        bp.publish(b"\xa1", DOMAIN, dest="Mebrik_can1", src="Body_Source")
        self.frames["vcan1"].wait_count(1)
        self.wait_query("mebrik_telemetry_replies_total", {"vcan0": 5.0, "vcan1": 1.0})
        self.wait_query("mebrik_telemetry_reply_latency_seconds_count", {"vcan0": 5.0, "vcan1": 1.0})
        self.wait_query("mebrik_telemetry_requests_pending", {"vcan0": 0.0, "vcan1": 0.0})
        # No alert fires for healthy gateways (the rules loaded: their names answer).
        alerts = json.loads(fetch("http://127.0.0.1:%d/api/v1/rules" % PROMETHEUS_PORT)[1])
        names = sorted(r["name"] for g in alerts["data"]["groups"] for r in g["rules"])
        self.assertEqual(len(names), 6, names)

    def test_promtool_accepts_the_live_endpoint(self):
        bp.publish(b"\x01\x02", DOMAIN, dest="Mebrik_can0", src="Body_Source")
        self.gateways["vcan0"].wait_for(L.UPDATED % 2)
        hc.cansend("4EB#01", channel="vcan0")
        self.frames["vcan0"].wait_count(1)
        ctype, text = fetch("http://127.0.0.1:%d/metrics" % BUSES[0][2])
        self.assertEqual(ctype, "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run(["promtool", "check", "metrics"], input=text, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout)
        report("curl -s 127.0.0.1:%d/metrics (abridged)" % BUSES[0][2],
               "\n" + "\n".join(l for l in text.splitlines() if not l.startswith("#") and (
                   "requests" in l or "replies" in l or "latency_seconds_count" in l or "single" in l
                   or "snapshot" in l or "matched" in l or "build_info" in l or "resident" in l)))
        ctype, om = fetch("http://127.0.0.1:%d/metrics" % BUSES[0][2],
                          {"Accept": "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"})
        self.assertEqual(ctype, "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.assertTrue(om.endswith("# EOF\n"))
        # Each gateway has a Telemetry reader and writer: Mebrik_can0 counts
        # Mebrik_can1's, not its own (which would make 2).
        for topic_line in ('mebrik_bus_matched_subscribers{interface="vcan0",bus="Mebrik_can0",topic="Telemetry"} 1\n',
                           'mebrik_bus_matched_publishers{interface="vcan0",bus="Mebrik_can0",topic="Telemetry"} 1\n'):
            self.assertIn(topic_line, text)

    def test_a_port_in_use_is_a_bad_setting(self):
        m = self.run_to_end(["vcan0"], bus_env(domain=DOMAIN, MEBRIK_METRICS=":%d" % BUSES[0][2]))
        self.assertEqual(m.returncode, 78)
        self.assertEqual(m.lines(own=True, stream="stderr"),
                         [L.INVALID_METRICS % (":%d" % BUSES[0][2], "cannot listen there: Address already in use")])


def samples(port, name):
    """{labels text: value} of one metric of the endpoint on port."""
    _, text = fetch("http://127.0.0.1:%d/metrics" % port)
    out = {}
    for line in text.splitlines():
        if line.startswith(name + "{"):
            labels, value = line[len(name):].rsplit(" ", 1)
            out[labels] = float(value)
    return out


class RedundancyFigures(TestCase):
    """A pair on one bus (vcan0, through a vxcan each): the role gauges of
    each, and the takeover when the active one stops, as their lines say."""
    PORTS = (19466, 19467)

    def role(self, i, group):
        got = samples(self.PORTS[i], "mebrik_redundancy_role")
        iface = group.ifaces[i]
        return (got.get('{interface="%s",bus="Mebrik_Service",role="active"}' % iface),
                got.get('{interface="%s",bus="Mebrik_Service",role="standby"}' % iface))

    def test_roles_and_takeovers(self):
        group = Group(self, [100, 50], domain=45)
        runs = []
        for i, wait in ((0, L.REDUNDANCY_ACTIVE % 100), (1, L.REDUNDANCY_STANDBY_ANY % 50)):
            env = group.hosts[i].env(45, MEBRIK_REDUNDANCY=str(group.priorities[i]),
                                     MEBRIK_METRICS=":%d" % self.PORTS[i])
            m = Mebrikd((group.ifaces[i],), env=env)
            self.addCleanup(m.__exit__)
            m.start()
            m.wait_for(wait, prefix=True, timeout=30)
            runs.append(m)
        self.assertEqual(self.role(0, group), (1.0, 0.0))
        self.assertEqual(self.role(1, group), (0.0, 1.0))

        runs[0].stop()  # hands over: the standby takes over at once
        runs[1].wait_for(L.REDUNDANCY_ACTIVE % 50, timeout=30)
        deadline = time.monotonic() + PATIENCE
        while self.role(1, group) != (1.0, 0.0) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.role(1, group), (1.0, 0.0))
        labels = '{interface="%s",bus="Mebrik_Service"}' % group.ifaces[1]
        self.assertEqual(runs[1].count(L.TAKING_OVER_ANY, prefix=True), 1)  # it took over from a known active
        self.assertEqual(samples(self.PORTS[1], "mebrik_redundancy_takeovers_total"),
                         {labels: float(runs[1].count(L.TAKING_OVER_ANY, prefix=True))})
        self.assertEqual(samples(self.PORTS[1], "mebrik_redundancy_stand_downs_total"),
                         {labels: float(runs[1].count(L.STANDING_DOWN_ANY, prefix=True))})


if __name__ == "__main__":
    unittest.main()
