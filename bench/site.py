#!/usr/bin/env python3
"""The site figures (run in the guest by bench/site.sh): N gateways and N
peers (tests/harness/site.py), first with simple discovery, then with every
participant a client of one discovery server.

    site.py N [FIRST_S MINUTE_S [MODES]]

MODES: "simple,server" (the default), or one of them.

Per mode prints "M site.<mode>.n<N>.<figure> <value>" lines (and, with
the server, what `trelvo peers` on host 0 lists, as "# " lines):
  up_all_s            from the first start until every gateway and peer runs
                      (the gateway's "Press Ctrl+C to stop", the peer's "ready":
                      on the guest's one CPU, 2N processes starting at once
                      take most of the matching time)
  match_all_s         from the first start to the last pair matched both ways
  match_pair_p50_s    per pair, from the later of its two starts to matched
  match_pair_max_s
  unmatched           pairs not matched within the patience (the three
                      figures above are given only when every pair matched)
  matched_10s         pairs matched both ways within 10 s of the first start
  first_pkts, first_bytes    per participant (gateways and peers), on the
                      hosts' veths, in the first FIRST_S s (default 30)
                      from the first start, whether or not matched by then
  minute_pkts, minute_bytes  per participant per minute, over MINUTE_S s
                      (default 60) from the later of the end of FIRST_S
                      and the end of the matching
  server_minute_pkts  the server's per minute, the same interval (server)
  rss_kb              a gateway's RSS (the median gateway) at the end
  idle_cpu_pct        a gateway's CPU over that minute, % of one CPU
                      (the median gateway; user + system)
  restart_s           gateways 0, 1, 2 stopped and started again, one after
  restart_max_s       the other: from the start to matched both ways, the
                      median and the longest
"""
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
from harness import lines as L  # noqa: E402
from harness.bus import trelvo  # noqa: E402
from harness.children import cpu_seconds, vm_rss_kb  # noqa: E402
from harness.site import Site  # noqa: E402

# How long the pairs are given to match (MEBRIK_SITE_PATIENCE, seconds);
# those that did not are counted in "unmatched".
RESTARTS = 3
MATCH_PATIENCE = float(os.environ.get("MEBRIK_SITE_PATIENCE", "600"))


def figure(prefix, name, value):
    """One figure; one that could not be measured (None) is left out."""
    if value is not None:
        print("M %s.%s %.6g" % (prefix, name, value), flush=True)


def progress(text):
    print("site: %s" % text, file=sys.stderr, flush=True)


def run(n, servers, first_s, minute_s):
    prefix = "site.%s.n%d" % ("server" if servers else "simple", n)
    progress(prefix)
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory() as work:
        site = Site(n, servers, stack.callback, work)
        for k in range(servers):
            site.start_server(k)
        before = site.traffic()
        t0 = site.start_all()
        progress("started %d pairs in %.1f s" % (n, time.monotonic() - t0))
        first = []  # the traffic at t0 + first_s, while the pairs may still match
        sampler = threading.Thread(target=lambda: (
            time.sleep(max(0.0, t0 + first_s - time.monotonic())), first.append(site.traffic())), daemon=True)
        sampler.start()
        done = site.wait_matched(range(n), MATCH_PATIENCE)
        progress("%d of %d pairs matched" % (len(done), n))
        for k, server in enumerate(site.servers):
            if len(done) < n:
                progress("server %d %s; its last lines: %s" % (
                    k, "running" if server.proc.poll() is None else "ended (status %s)" % server.proc.returncode,
                    server.texts()[-5:]))
        for i in sorted(set(range(n)) - set(done)):
            m = site.gateways[i]
            progress("pair %d not matched: snapshot %s, command %s; the gateway's last match: %s" % (
                i, "in" if site.snapshot_seen(i) else "missing", "in" if site.command_seen(i) else "missing",
                ([l for l in m.lines() if l.startswith("[trelvo] Command: matched")] or ["none"])[-1]))
        figure(prefix, "unmatched", n - len(done))
        figure(prefix, "matched_10s", sum(1 for t in done.values() if t - t0 <= 10.0))
        up = [site.gateways[i].records[site.gateways[i].wait_for(L.PRESS_CTRL_C)][0] for i in range(n)]
        up += [p.lines[0][0] for p in site.peers if p.wait_count(1)]
        figure(prefix, "up_all_s", max(up) - t0)
        if len(done) == n:  # (of a part, the figures would say nothing)
            figure(prefix, "match_all_s", max(done.values()) - t0)
            per_pair = [t - max(site.gateways[i].started, site.peers[i].started) for i, t in done.items()]
            figure(prefix, "match_pair_p50_s", statistics.median(per_pair))
            figure(prefix, "match_pair_max_s", max(per_pair))
        if servers:
            peers = subprocess.run(site.wrappers[0] + [trelvo(), "peers", "--timeout", "10"], env=site.env(0),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            print("".join("# %s\n" % line for line in peers.stdout.splitlines()), end="", flush=True)
        participants = 2 * n
        sampler.join()
        first = first[0]
        mid = site.traffic()
        cpu0 = [cpu_seconds(m.proc.pid) for m in site.gateways]
        time.sleep(minute_s)
        after = site.traffic()
        cpu1 = [cpu_seconds(m.proc.pid) for m in site.gateways]
        figure(prefix, "first_pkts", (first[0] - before[0]) / participants)
        figure(prefix, "first_bytes", (first[1] - before[1]) / participants)
        per_minute = 60.0 / minute_s
        figure(prefix, "minute_pkts", (after[0] - mid[0]) / participants * per_minute)
        figure(prefix, "minute_bytes", (after[1] - mid[1]) / participants * per_minute)
        if servers:
            figure(prefix, "server_minute_pkts", (after[2] - mid[2]) / servers * per_minute)
        figure(prefix, "idle_cpu_pct", statistics.median(100.0 * (b - a) / minute_s for a, b in zip(cpu0, cpu1)))
        figure(prefix, "rss_kb", statistics.median(vm_rss_kb(m.proc.pid) for m in site.gateways))
        took = []
        for i in range(min(n, RESTARTS)):
            site.stop_gateway(i)
            m = site.start_gateway(i)
            again = site.wait_matched([i], 60)
            if again:
                took.append(again[i] - m.started)
        figure(prefix, "restart_s", statistics.median(took) if len(took) == min(n, RESTARTS) else None)
        figure(prefix, "restart_max_s", max(took) if len(took) == min(n, RESTARTS) else None)


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    n = int(args[0])
    first_s, minute_s = (float(args[1]), float(args[2])) if len(args) >= 3 else (30.0, 60.0)
    modes = args[3].split(",") if len(args) == 4 else ["simple", "server"]
    for mode in modes:
        run(n, {"simple": 0, "server": 1}[mode], first_s, minute_s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
