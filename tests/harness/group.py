"""A redundancy group of gateways on one CAN bus, the traffic of a CAN node
against it, and the figures of one run (answers per request, commands per
control message, the longest gap between answered requests).

Topology (in the guest, as root): vcan0 is the CAN node's bus. Each gateway
has a vxcan pair of its own: the gateway binds one end, the other end is
joined to vcan0 and to every other gateway's end by the kernel's CAN gateway
(`cangw -A -s X -d Y -e -i` for every ordered pair, one hop each), so that
every frame of one reaches all the others, and a gateway's interface can be
taken down alone. With hosts=True each gateway runs in a network namespace
of its own with its own /dev/shm, and the message bus between them runs over
a veth pair (UDP only, each other's address as initial peer), which a test
can cut.
"""
import os
import re
import signal
import subprocess
import threading
import time

import harness.bus as bp
import harness.can as hc
from harness import lines as L
from harness.children import ip
from harness.program import Mebrikd, bus_env

REQUEST_PERIOD = 0.05
CONTROL_PERIOD = 0.1
# How many request periods a reply may come late and still count as the
# answer to its own request (see Traffic.figures): the active's 400 ms
# lease, within which an active paused for less answers its backlog in a
# burst on resuming.
LATE_PERIODS = 8
# A takeover's replay answers the requests read within the last second
# without a reply after them; a second reply this near a takeover line is
# taken for it (both bounds with room for a loaded guest).
REPLAY_WINDOW = 1.2
REPLAY_NEAR = 0.3
# A command that reaches its subscriber this long after it was sent on CAN
# was forwarded late (by a takeover), not in the course of things.
COMMAND_LATE = 0.25
SNAPSHOT = bytes([0x5A, 0x01, 0x02])
REPLY_LINE = L.SENT % (len(SNAPSHOT), len(SNAPSHOT) + 1)

ACTIVE = L.REDUNDANCY_ACTIVE
STANDBY = L.REDUNDANCY_STANDBY_ANY
TAKING_OVER = L.TAKING_OVER_ANY
STANDING_DOWN = L.STANDING_DOWN_ANY
# What a takeover line may say it replayed.
REPLAYED = re.compile(r"answered (\d+) waiting request")


def sh(*argv, check=True):
    return subprocess.run([str(a) for a in argv], check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


class Host:
    """Where a gateway runs: the guest's own namespace, or one of its own
    (name given) with a private /dev/shm and a UDP-only profile."""

    def __init__(self, name=None, address=None, peer=None, workdir=None):
        self.name, self.address, self.peer = name, address, peer
        self.profile = None
        if name is not None:
            self.profile = os.path.join(workdir, "udp_%s.xml" % name)
            with open(self.profile, "w") as f:
                f.write(bp.udp_only_profile(address, [address, peer]))

    def wrapper(self):
        if self.name is None:
            return []
        return ["ip", "netns", "exec", self.name, "unshare", "-m", "sh", "-c",
                'mount -t tmpfs shm /dev/shm && exec "$0" "$@"']

    def env(self, domain, **extra):
        return bus_env(profile=self.profile, domain=domain, **extra)


class Group:
    """Gateways with the given priorities, gateway i on interface vg<i>b.
    env: more settings of every gateway (MEBRIK_REDUNDANCY_CAN_ID...)."""

    def __init__(self, test, priorities, domain, hosts=False, workdir="/tmp", buses=None, env=None):
        self.test, self.priorities, self.domain = test, list(priorities), domain
        self.buses = list(buses) if buses else ["vcan0"] * len(priorities)
        self.extra_env = dict(env or {})
        self.ifaces = ["vg%db" % i for i in range(len(priorities))]
        self.outer = ["vg%da" % i for i in range(len(priorities))]
        self.runs = [None] * len(priorities)
        self.all_runs = []  # (gateway index, run), restarts included
        self.hosts = [Host() for _ in priorities]
        self.split = hosts
        self._wire(workdir)

    def _wire(self, workdir):
        sh("modprobe", "can-gw", check=False)  # insmod'ed at boot in the guest
        names = []
        for i, (inner, outer) in enumerate(zip(self.ifaces, self.outer)):
            if self.split:
                ns = "gwhost%d" % i
                os.makedirs("/run/netns", exist_ok=True)
                ip("netns", "add", ns)
                names.append(ns)
                ip("link", "add", outer, "type", "vxcan", "peer", "name", inner, "netns", ns)
                sh("ip", "netns", "exec", ns, "ip", "link", "set", inner, "up")
                sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            else:
                ip("link", "add", outer, "type", "vxcan", "peer", "name", inner)
                ip("link", "set", inner, "up")
            ip("link", "set", outer, "up")
            self.test.addCleanup(ip, "link", "del", outer, check=False)
        for bus in sorted(set(self.buses)):
            if bus != "vcan0":
                ip("link", "add", "dev", bus, "type", "vcan")
                self.test.addCleanup(ip, "link", "del", bus, check=False)
                ip("link", "set", bus, "up")
            ends = [bus] + [o for o, b in zip(self.outer, self.buses) if b == bus]
            for a in ends:
                for b in ends:
                    if a != b:
                        sh("cangw", "-A", "-s", a, "-d", b, "-e", "-i")
        self.test.addCleanup(sh, "cangw", "-F", check=False)
        if self.split:
            assert len(names) == 2, "two hosts"
            ip("link", "add", "vethgw0", "netns", names[0], "type", "veth", "peer", "name",
               "vethgw1", "netns", names[1])
            addrs = ["10.78.0.1", "10.78.0.2"]
            for i, ns in enumerate(names):
                sh("ip", "netns", "exec", ns, "ip", "addr", "add", addrs[i] + "/24", "dev", "vethgw%d" % i)
                sh("ip", "netns", "exec", ns, "ip", "link", "set", "vethgw%d" % i, "up")
                self.hosts[i] = Host(ns, addrs[i], addrs[1 - i], workdir)
            for ns in names:
                self.test.addCleanup(ip, "netns", "del", ns, check=False)

    # Gateways.
    def start(self, i, wait_role=None):
        env = self.hosts[i].env(self.domain, MEBRIK_REDUNDANCY=str(self.priorities[i]), **self.extra_env)
        m = Mebrikd((self.ifaces[i],), env=env, wrapper=self.hosts[i].wrapper())
        self.test.addCleanup(m.__exit__)
        m.start()
        self.runs[i] = m
        self.all_runs.append((i, m))
        if wait_role == "active":
            m.wait_for(ACTIVE % self.priorities[i], timeout=30)
        elif wait_role == "standby":
            m.wait_for(STANDBY % self.priorities[i], prefix=True, timeout=30)
        return m

    def signal(self, i, sig):
        self.runs[i].kill(sig)

    def kill(self, i):
        self.runs[i].kill(signal.SIGKILL)
        self.runs[i].wait()

    def link(self, i, up):
        argv = ["ip", "link", "set", self.ifaces[i], "up" if up else "down"]
        if self.split:
            argv = ["ip", "netns", "exec", self.hosts[i].name] + argv
        sh(*argv)

    def cut(self, cut=True):
        for i, h in enumerate(self.hosts):
            sh("ip", "netns", "exec", h.name, "ip", "link", "set", "vethgw%d" % i,
               "down" if cut else "up")

    def peer_env(self, i=0):
        """The environment of a bus peer beside gateway i."""
        return self.hosts[i].env(self.domain)

    def peer_prefix(self, i=0):
        return self.hosts[i].wrapper()


class Traffic:
    """A CAN node on `channel` that sends a telemetry request every 50 ms
    (unless requests=False) and a control message (its sequence number, from
    `first` on) every 100 ms, a recorder of the replies on that bus, and the
    command subscribers' payloads. figures() sorts the answers and commands
    out once it has stopped."""

    def __init__(self, group, echoes, channel=hc.CHANNEL, requests=True, first=0):
        self.echoes = echoes
        self.bus = hc.open_bus(channel=channel)
        self.group = group
        self.requests = requests
        self.first = first
        # The requests and the replies on the CAN node's bus, whoever sent
        # them, with the kernel's receive times: the bus's own order, which a
        # starved Python thread's reading times would bunch.
        self.recorder = hc.FrameRecorder(hc.TELEMETRY_FILTER, channel=channel,
                                         accept=lambda m: hc.is_reply(m) or hc.is_request(m))
        self.sent = 0  # requests sent
        self.controls = 0
        self.control_times = []  # when control message first + n was sent (monotonic)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        start = time.monotonic()
        n = 0
        while not self._stop.is_set():
            due = start + n * REQUEST_PERIOD
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
            if self.requests:
                self.bus.send(hc.request_frame())
                self.sent += 1
            if n % 2 == 0:
                self.control_times.append(time.monotonic())
                self.bus.send(hc.control_frame(self.first + self.controls))
                self.controls += 1
            n += 1

    def halt(self):
        """Stops sending (recording goes on until stop())."""
        self._stop.set()
        self._thread.join(5)

    def stop(self, settle=1.5):
        """Stops sending and recording; a second call does nothing (the
        test's clean-up stops a run that a failure left going)."""
        if self.recorder is None:
            return
        self.halt()
        time.sleep(settle)  # the last replies and commands arrive
        self.recorder.close()
        self.bus.shutdown()
        self.frames = list(self.recorder.frames)
        self.recorder = None

    def _bus_frames(self):
        """(time, is a reply) of the recorded frames in the kernel's order,
        the kernel's receive times moved onto the monotonic clock of the
        lines (by the smallest lag of a frame's reading behind its receipt)."""
        rec = self.frames
        lag = min((t - m.timestamp for t, m in rec), default=0.0)
        return sorted((m.timestamp + lag, hc.is_reply(m)) for _, m in rec)

    def takeovers(self):
        """(time, requests the line says it answered or None) of every
        takeover line of the group's gateways."""
        found = []
        for _, m in self.group.all_runs:
            for t, l in m.timed_lines(TAKING_OVER):
                said = REPLAYED.search(l)
                found.append((t, int(said.group(1)) if said else None))
        return sorted(found)

    def figures(self, since=None):
        """Per request, the reply frames seen on the CAN node's bus before
        the next request (a gateway answers within milliseconds, so two in
        one period are two answers), in the kernel's order of the two; the
        commands the gateways forwarded (their lines: a command that both
        forward, each to the subscribers on its side of a cut message bus, is
        forwarded twice however the subscribers count it).
        Returns a dict: requests seen on the bus and sent; answered once,
        late (by a takeover's replay, see below), twice (or more), never;
        commands forwarded once, late (by a takeover's replay: read before a
        takeover and forwarded after it, or more than COMMAND_LATE after
        being sent), doubled (twice or more) and lost; gap, the longest time
        with nobody answering (s) between the first request and the last;
        both, the longest run of doubled commands (s: both forwarding); the
        replies on the bus and the gateways' reply lines (the same number
        unless a reply went out without its line or the reverse). With
        `since` (monotonic), never_since and lost_since count the requests
        never answered and the commands lost of those sent from then on."""
        frames = self._bus_frames()
        replies = [t for t, reply in frames if reply]
        reqs = [t for t, reply in frames if not reply]
        lines = [t for _, m in self.group.all_runs for t in m.timed(REPLY_LINE)]
        takeovers = self.takeovers()
        counts = []
        j = 0
        for i, t in enumerate(reqs):
            end = reqs[i + 1] if i + 1 < len(reqs) else t + REQUEST_PERIOD
            while j < len(replies) and replies[j] < t:
                j += 1
            k = j
            while k < len(replies) and replies[k] < end:
                k += 1
            counts.append(k - j)
            j = k
        late = [False] * len(reqs)
        # A takeover's replay: one response for the requests left waiting
        # (as a pending mark answers several), written at the takeover. On
        # the bus it is a second reply in a period near a takeover line,
        # after requests that got none: those are answered late, and the
        # reply is no second answer.
        for i in range(len(counts)):
            if counts[i] < 2 or not any(abs(reqs[i] - t) < REPLAY_NEAR for t, _ in takeovers):
                continue
            waiting = [w for w in range(i) if counts[w] == 0 and not late[w]
                       and reqs[i] - reqs[w] <= REPLAY_WINDOW]
            if waiting:
                for w in waiting:
                    late[w] = True
                counts[i] -= 1
        # A reply later than one period belongs to an earlier request that
        # got none (a late answer, not a second one): a gateway answers in
        # order, and on a loaded machine its replies can slip by a few
        # periods, each pushing the next along, and an active paused for
        # less than its lease answers the requests it missed in a burst.
        # The nearest unanswered request up to LATE_PERIODS back takes it; a
        # longer pause or a takeover leaves its unanswered requests further
        # away from any second answer that it could cause (a replay's reply
        # was taken above), so that is not hidden.
        for i in range(1, len(counts)):
            for back in range(1, LATE_PERIODS + 1):
                if counts[i] < 2 or i - back < 0:
                    break
                if counts[i - back] == 0 and not late[i - back]:
                    counts[i - back], counts[i] = 1, counts[i] - 1
        # A replay whose one response also answered the request read last
        # leaves no second reply on the bus; the takeover line says how many
        # requests it answered, and a reply must be on the bus beside it.
        for t, n in takeovers:
            if not n or not any(abs(r - t) < REPLAY_NEAR for r in replies):
                continue
            waiting = [w for w in range(len(reqs)) if reqs[w] < t and t - reqs[w] <= REPLAY_WINDOW
                       and counts[w] == 0 and not late[w]]
            for w in waiting[-n:]:
                late[w] = True
        never = [w for w in range(len(reqs)) if counts[w] == 0 and not late[w]]
        shown = [r for r in replies if reqs and reqs[0] <= r]
        edges = ([reqs[0]] if reqs else []) + shown + ([reqs[-1]] if reqs else [])
        edges.sort()
        gap = max((b - a for a, b in zip(edges, edges[1:])), default=None) if reqs else None
        arrivals = {}  # command number: arrival times at the subscriber that got it most often
        for e in self.echoes:
            got = {}
            for t, p in bp.command_payloads_timed(e):
                n = int.from_bytes(p, "big") - self.first
                if 0 <= n < self.controls:
                    got.setdefault(n, []).append(t)
            for n, ts in got.items():
                if len(ts) > len(arrivals.get(n, [])):
                    arrivals[n] = ts
        def is_late(n):
            sent, came = self.control_times[n], arrivals[n][0]
            return came - sent > COMMAND_LATE or (
                came - sent > REQUEST_PERIOD and any(sent < t < came for t, _ in takeovers))
        once = [n for n in range(self.controls) if len(arrivals.get(n, [])) == 1]
        doubled = [n for n in range(self.controls) if len(arrivals.get(n, [])) > 1]
        run = both = 0
        for n in range(self.controls):
            run = run + 1 if n in arrivals and len(arrivals[n]) > 1 else 0
            both = max(both, run)
        f = {
            "requests": len(reqs),
            "sent": self.sent,
            "once": sum(1 for c, l in zip(counts, late) if c == 1 and not l),
            "late": sum(1 for c, l in zip(counts, late) if l and c == 0),
            "twice": sum(1 for c in counts if c >= 2),
            "never": len(never),
            "commands": self.controls,
            "commands_once": sum(1 for n in once if not is_late(n)),
            "commands_late": sum(1 for n in once if is_late(n)),
            "doubled": len(doubled),
            "lost": sum(1 for n in range(self.controls) if n not in arrivals),
            "gap": gap,
            "forwarded": sum(m.count(L.FORWARDED) for _, m in self.group.all_runs),
            "both": both * CONTROL_PERIOD,
            "takeovers": len(takeovers),
            "bus_replies": len(replies),
            "gateway_replies": len(lines),
        }
        if since is not None:
            f["never_since"] = sum(1 for w in never if reqs[w] >= since)
            f["lost_since"] = sum(1 for n in range(self.controls)
                                  if n not in arrivals and self.control_times[n] >= since)
        return f
