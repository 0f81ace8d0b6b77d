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
# answer to its own request (see Traffic.figures).
LATE_PERIODS = 4
SNAPSHOT = bytes([0x5A, 0x01, 0x02])
REPLY_LINE = L.SENT % (len(SNAPSHOT), len(SNAPSHOT) + 1)

ACTIVE = L.REDUNDANCY_ACTIVE
STANDBY = L.REDUNDANCY_STANDBY_ANY
TAKING_OVER = L.TAKING_OVER_ANY
STANDING_DOWN = L.STANDING_DOWN_ANY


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
    """Gateways with the given priorities, gateway i on interface vg<i>b;
    env: further settings of every gateway (MEBRIK_REDUNDANCY_CAN_ID)."""

    def __init__(self, test, priorities, domain, hosts=False, workdir="/tmp", env=None):
        self.test, self.priorities, self.domain = test, list(priorities), domain
        self.env = dict(env or {})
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
        ends = ["vcan0"] + self.outer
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
        env = self.hosts[i].env(self.domain, MEBRIK_REDUNDANCY=str(self.priorities[i]), **self.env)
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
    """A CAN node that sends a telemetry request every 50 ms (unless
    requests is False: control messages only) and a control message (its
    sequence number) every 100 ms, a recorder of the replies on vcan0, and
    the command subscribers' payloads. figures() sorts the answers and
    commands out once it has stopped."""

    def __init__(self, group, echoes, requests=True):
        self.echoes = echoes
        self.requests = requests
        self.bus = hc.open_bus()
        self.group = group
        # The requests and the replies on the CAN node's bus, whoever sent
        # them, with the kernel's receive times: the bus's own order, which a
        # starved Python thread's reading times would bunch.
        self.recorder = hc.FrameRecorder(hc.TELEMETRY_FILTER,
                                         accept=lambda m: hc.is_reply(m) or hc.is_request(m))
        self.sent = 0  # requests sent
        self.controls = 0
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
                self.bus.send(hc.control_frame(self.controls))
                self.controls += 1
            n += 1

    def stop(self, settle=1.5):
        """Stops sending and recording; a second call does nothing (the
        test's clean-up stops a run that a failure left going)."""
        if self._stop.is_set():
            return
        self._stop.set()
        self._thread.join(5)
        time.sleep(settle)  # the last replies and commands arrive
        self.recorder.close()
        self.bus.shutdown()

    def figures(self):
        """Per request, the reply frames seen on the CAN node's bus before
        the next request (a gateway answers within milliseconds, so two in
        one period are two answers), in the kernel's order of the two; the
        commands the gateways forwarded (their lines: a command that both
        forward, each to the subscribers on its side of a cut message bus, is
        forwarded twice however the subscribers count it).
        Returns a dict: requests seen on the bus and sent; answered once,
        twice (or more), never; commands doubled and lost; gap, the longest
        time between two answered requests (s); the replies on the bus and
        the gateways' reply lines (the same number unless a reply went out
        without its line or the reverse)."""
        frames = sorted((m.timestamp, hc.is_reply(m)) for _, m in self.recorder.frames)
        replies = [t for t, reply in frames if reply]
        reqs = [t for t, reply in frames if not reply]
        lines = [t for _, m in self.group.all_runs for t in m.timed(REPLY_LINE)]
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
        # A reply later than one period belongs to an earlier request that
        # got none (a late answer, not a second one): a gateway answers in
        # order, and on a loaded machine its replies can slip by a few
        # periods, each pushing the next along. The nearest unanswered
        # request up to LATE_PERIODS back takes it; a pause or a takeover
        # leaves its unanswered requests seconds away from any second
        # answer that it could cause, so that is not hidden.
        for i in range(1, len(counts)):
            for back in range(1, LATE_PERIODS + 1):
                if counts[i] < 2 or i - back < 0:
                    break
                if counts[i - back] == 0:
                    counts[i - back], counts[i] = 1, counts[i] - 1
        pick = range(len(reqs))
        answered = [reqs[i] for i in pick if counts[i] > 0]
        gap = max((b - a for a, b in zip(answered, answered[1:])), default=None)
        seen = {}  # command number: the most times one subscriber got it
        for e in self.echoes:
            got = {}
            for p in bp.command_payloads(e):
                n = int.from_bytes(p, "big")
                got[n] = got.get(n, 0) + 1
            for n, c in got.items():
                seen[n] = max(seen.get(n, 0), c)
        return {
            "requests": len(pick),
            "sent": self.sent,
            "once": sum(1 for i in pick if counts[i] == 1),
            "twice": sum(1 for i in pick if counts[i] >= 2),
            "never": sum(1 for i in pick if counts[i] == 0),
            "commands": self.controls,
            "doubled": sum(1 for n in range(self.controls) if seen.get(n, 0) > 1),
            "lost": sum(1 for n in range(self.controls) if n not in seen),
            "gap": gap,
            "forwarded": sum(m.count(L.FORWARDED) for _, m in self.group.all_runs),
            "bus_replies": len(replies),
            "gateway_replies": len(lines),
        }
