#!/usr/bin/env python3
"""Figures of one failure of a site's discovery servers, over repeated runs:
a killed server that comes back, and a gateway restarted through it alone.

    site_resync.py RUNS [--backup] [--down SECONDS] [--server-profile XML]

Each run builds a site of ten pairs behind two servers (tests/harness/
site.py), starts the pairs one after another, and then, as the site test
does: server 0 killed (SIGKILL); 12 s later gateway 0 restarted (it joins
through server 1); server 0 started again (--down: that many seconds after
its kill, else at once); 5 s later server 1 killed; every other pair must
still carry a command; gateway 1 restarted; how long until it is matched
with its peer through server 0 alone (its peer's snapshot logged, its
command printed by the peer), and how many gateways `trelvo peers` lists
through server 0. --backup starts the servers as backup servers ("-b"),
each keeping its database in a file of its own; --server-profile starts
them with that XML file ("-x"). A --down shorter than 12 s leaves gateway 0
alone.

Prints one line per run and a summary; checks nothing. Runs inside the test
guest (run-in-guest.sh), as root.
"""
import argparse
import contextlib
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness.bus import trelvo  # noqa: E402
from harness.site import Site  # noqa: E402

N = 10
MATCH_PATIENCE = 120.0
RESTART_PATIENCE = 60.0
SKIPPED = "has no associated participant"


def seconds(t, since):
    return "never" if t is None else "%.1f s" % (t - since)


def one_run(number, args):
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory() as work:
        site = Site(N, 2, stack.callback, work)
        if args.backup:
            site.keep_server_backups(work)
        if args.server_profile:
            site.use_server_profile(args.server_profile)
        for k in range(2):
            site.start_server(k)
        site.start_all(one_by_one=True)
        first = site.wait_matched(range(N), MATCH_PATIENCE)
        if len(first) != N:
            print("run %d: only %d of %d pairs matched at start; skipped" % (number, len(first), N), flush=True)
            return None
        site.kill_server(0)
        killed = time.monotonic()
        if args.down is not None and args.down < 12.0:
            g0_took = "not restarted"
        else:
            time.sleep(12.0)
            assert site.stop_gateway(0) == 0
            g0 = site.start_gateway(0)
            t = site.wait_matched([0], MATCH_PATIENCE)
            g0_took = seconds(t.get(0), g0.started)
        if args.down is not None:
            time.sleep(max(0.0, killed + args.down - time.monotonic()))
        down = time.monotonic() - killed
        site.start_server(0)
        time.sleep(5.0)
        site.kill_server(1)
        for i in range(2, N):
            site.control(i, 900)
        time.sleep(2.0)
        missed = [i for i in range(2, N) if not site.commands(i, 900, 901)]
        carried = N - 2 - len(missed)
        if missed:
            # Once more, later: gone for good, or only slow?
            time.sleep(8.0)
            for i in missed:
                site.control(i, 901)
            time.sleep(2.0)
            print("run %d: pairs %s missed the command; 10 s later they %s"
                  % (number, missed, "carry one" if all(site.commands(i, 901, 902) for i in missed)
                     else "still miss it (%s)" % [i for i in missed if not site.commands(i, 901, 902)]),
                  flush=True)
        assert site.stop_gateway(1) == 0
        g1 = site.start_gateway(1)
        done = site.wait_matched([1], RESTART_PATIENCE)
        snapshot, command = site.snapshot_seen(1), site.command_seen(1)
        peers = subprocess.run(site.wrappers[0] + [trelvo(), "peers", "--timeout", "3"], env=site.env(0),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        listed = re.findall(r"^Mebrik_Service_\d+ +interface can\d+ on sitehost\d+", peers.stdout, re.M)
        skipped = sum(1 for _, text in list(site.servers[0].lines) if SKIPPED in text)
        if len(listed) != N:
            print("run %d: trelvo peers through server 0 missed %s" % (number, sorted(
                set("Mebrik_Service_%03d" % i for i in range(N)) - set(x.split()[0] for x in listed))), flush=True)
        print("run %d: server 0 down %.1f s; gateway 0 (one server) matched in %s; %d of %d pairs carried on; "
              "gateway 1 through server 0: matched %s (snapshot %s, command %s); trelvo peers %d gateways; "
              "server 0 '%s' lines %d"
              % (number, down, g0_took, carried, N - 2, seconds(done.get(1), g1.started),
                 seconds(snapshot, g1.started), seconds(command, g1.started), len(listed), SKIPPED, skipped),
              flush=True)
        return 1 in done, len(listed) == N


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", type=int)
    parser.add_argument("--backup", action="store_true")
    parser.add_argument("--down", type=float)
    parser.add_argument("--server-profile")
    args = parser.parse_args()
    results = [r for r in (one_run(n + 1, args) for n in range(args.runs)) if r is not None]
    print("summary (backup %s, down %s, server profile %s): gateway 1 matched in %d of %d runs; trelvo peers listed all in %d"
          % (args.backup, args.down, args.server_profile, sum(m for m, _ in results), len(results), sum(p for _, p in results)),
          flush=True)


if __name__ == "__main__":
    main()
