"""A site: N gateways, each with its peer, on "hosts" joined by one bridge,
finding each other by Fast DDS's simple discovery or through discovery
servers, and the figures of a run.

Topology (in the guest, as root): host i is a network namespace site<i>
with a host name of its own (sitehost<i>), a /dev/shm of its own shared by
its processes, and a veth pair to the bridge sitebr (address 10.79.0.<i+1>;
the bridge's end is sv<i>, whose counters are the host's traffic). On it
run gateway i (mebrikd on can<i>, one end of a vxcan pair; the other end,
scan<i>, stays in the guest's first namespace, where the rig writes the CAN
node's frames) and its peer (bench/site_peer, a Tovrel_Service of its own):
MEBRIK_NAME=Mebrik_Service_<i>, MEBRIK_PEER=Tovrel_Service_<i>. The two of a
host talk over shared memory; everything between hosts, discovery above
all, crosses the veths. A discovery server k runs alone on host
sitesrv<k> (10.79.1.<k+1>), as `fastdds discovery -i k`; with servers,
every participant is a client of all of them (config/profiles/
site-discovery-client.xml, the servers' addresses put in).

A pair is matched both ways once its gateway has logged the peer's snapshot
(a late joiner gets it: "Telemetry" keeps the latest per addressee) and the
peer has printed a command that the gateway forwarded from a control frame
(the rig writes one every 0.25 s until then).
"""
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from harness import children
from harness import lines as L
from harness.children import Child, ip
from harness.program import PATIENCE, Mebrikd, bus_env, program, source_dir

SIMPLE, SERVER = "simple", "server"
BRIDGE = "sitebr"
SERVER_PORT = 11811
SITE_PROFILE = os.path.join(source_dir(), "config", "profiles", "site-discovery-client.xml")
EXAMPLE_SERVERS = ("192.168.10.1", "192.168.10.2")
CONTROL_ID = 0x4F3   # a control message of node 0x27 (type 4, single frame)
REQUEST_ID = 0x4EB   # its telemetry request (type 2, single frame)
SNAPSHOT_SIZE = 3    # bench/site_peer's; its reply is one frame, 4EB#025A0102
PROBE_PERIOD = 0.25  # control frames to a gateway not yet matched
_FRAME = struct.Struct("=IB3x8s")


def sh(*argv, check=True):
    return subprocess.run([str(a) for a in argv], check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def gateway_name(i):
    return "Mebrik_Service_%03d" % i


def peer_name(i):
    return "Tovrel_Service_%03d" % i


def client_profile(servers, path):
    """The site's example profile with the rig's servers in it: the first
    len(servers) of its two, at their addresses."""
    with open(SITE_PROFILE) as f:
        text = f.read()
    if len(servers) < 2:
        text, n = re.subn(r'\s*<!-- The server started with "fastdds discovery -i 1". -->'
                          r'\s*<RemoteServer .*?</RemoteServer>', "", text, flags=re.S)
        assert n == 1, "the example profile has a second server"
    for example, address in zip(EXAMPLE_SERVERS, servers):
        assert example in text, "the example profile names " + example
        text = text.replace(example, address)
    with open(path, "w") as f:
        f.write(text)
    return path


class CanPort:
    """A raw CAN socket on the rig's end of a gateway's cable."""

    def __init__(self, name):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind((name,))

    def send(self, can_id, data):
        self.sock.send(_FRAME.pack(can_id, len(data), bytes(data).ljust(8, b"\0")))

    def take(self, pred):
        """How many of the frames queued on the socket pred(id, data) accepts;
        all of them are read."""
        count = 0
        self.sock.setblocking(False)
        try:
            while True:
                can_id, dlc, data = _FRAME.unpack(self.sock.recv(_FRAME.size))
                count += bool(pred(can_id, data[:dlc]))
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        return count

    def close(self):
        self.sock.close()


class Site:
    """n hosts of a gateway and its peer; `servers` discovery servers (0:
    simple discovery). cleanup(fn, *args) is called for what must be undone
    (a test's addCleanup, an ExitStack's callback)."""

    def __init__(self, n, servers, cleanup, workdir, domain=0):
        self.n, self.cleanup, self.domain = n, cleanup, domain
        self.mode = SERVER if servers else SIMPLE
        self.gateways = [None] * n
        self.peers = [None] * n
        self.servers = [None] * servers
        self.server_addresses = ["10.79.1.%d" % (k + 1) for k in range(servers)]
        self.profile = None
        if servers:
            self.profile = client_profile(self.server_addresses, os.path.join(workdir, "site-client.xml"))
        self._wire()
        self.ports = [CanPort("scan%d" % i) for i in range(n)]
        for p in self.ports:
            cleanup(p.close)
        self._probe_lock = threading.Lock()
        self._probing = set()
        self._seq = 0
        self._stop = threading.Event()
        self._prober = threading.Thread(target=self._probe, daemon=True)
        self._prober.start()
        cleanup(self._stop.set)

    # --- the network --------------------------------------------------------
    def _host(self, ns, veth, address, hostname):
        shm = "/run/site/" + ns
        os.makedirs(shm, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", shm)
        self.cleanup(sh, "umount", "-l", shm, check=False)
        ip("netns", "add", ns)
        self.cleanup(ip, "netns", "del", ns, check=False)
        ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip("link", "set", veth, "master", BRIDGE, "up")
        for argv in (("ip", "link", "set", "lo", "up"), ("ip", "addr", "add", address + "/16", "dev", "eth0"),
                     ("ip", "link", "set", "eth0", "up"),
                     ("ip", "route", "add", "224.0.0.0/4", "dev", "eth0")):
            sh("ip", "netns", "exec", ns, *argv)
        return ["ip", "netns", "exec", ns, "unshare", "-mu", "sh", "-c",
                'mount --bind %s /dev/shm && hostname %s && exec "$0" "$@"' % (shm, hostname)]

    def _wire(self):
        # The bridge's modules, in the order they need each other (loaded
        # already on a second site of the same guest, and in the qemu guest,
        # whose guest-init.sh loads Debian's bridge module).
        modules = "/usr/lib/uml/modules/%s/kernel/" % os.uname().release
        for m in ("lib/crc-ccitt", "net/ipv6/ipv6", "net/llc/llc", "net/802/stp", "net/bridge/bridge"):
            sh("insmod", modules + m + ".ko", check=False)
        os.makedirs("/run/netns", exist_ok=True)
        ip("link", "add", BRIDGE, "type", "bridge", "mcast_snooping", "0")
        self.cleanup(ip, "link", "del", BRIDGE, check=False)
        ip("link", "set", BRIDGE, "up")
        self.wrappers = []
        for i in range(self.n):
            self.wrappers.append(self._host("site%d" % i, "sv%d" % i, "10.79.0.%d" % (i + 1), "sitehost%d" % i))
            ip("link", "add", "scan%d" % i, "type", "vxcan", "peer", "name", "can%d" % i, "netns", "site%d" % i)
            ip("link", "set", "scan%d" % i, "up")
            sh("ip", "netns", "exec", "site%d" % i, "ip", "link", "set", "can%d" % i, "up")
        self.server_wrappers = [self._host("sitesrv%d" % k, "svs%d" % k, a, "siteserver%d" % k)
                                for k, a in enumerate(self.server_addresses)]

    def env(self, i, **extra):
        return bus_env(profile=self.profile, domain=self.domain, MEBRIK_NAME=gateway_name(i),
                       MEBRIK_PEER=peer_name(i), **extra)

    # --- processes ----------------------------------------------------------
    def start_server(self, k):
        """Discovery server k on its host, started; in a process group of its
        own (the `fastdds` wrapper runs the server as its child)."""
        argv = ["setsid"] + self.server_wrappers[k] + [
            "fastdds", "discovery", "-i", str(k), "-l", self.server_addresses[k], "-p", str(SERVER_PORT)]
        argv, cwd = self._server_options(k, argv)
        s = Child(argv, env=bus_env(), stderr=subprocess.STDOUT, cwd=cwd, name="server%d" % k).start()
        self.cleanup(self._end_group, s)
        s.expect("### Server is running ###")
        self.servers[k] = s
        return s

    def keep_server_backups(self, directory):
        """From now on servers start as backup servers ("-b"): each keeps
        its discovery database in a directory of its own under `directory`
        and restores it when started again."""
        self.backup_dir = directory

    def use_server_profile(self, path):
        """From now on servers start with the settings of `path` ("-x"),
        their id, address and port still from the command line."""
        self.server_profile = path

    def _server_options(self, k, argv):
        profile = getattr(self, "server_profile", None)
        if profile is not None:
            argv = argv + ["-x", profile]
        directory = getattr(self, "backup_dir", None)
        if directory is None:
            return argv, None
        cwd = os.path.join(directory, "server%d" % k)
        os.makedirs(cwd, exist_ok=True)
        return argv + ["-b"], cwd

    def kill_server(self, k):
        """kill -9 of server k (the whole group)."""
        s = self.servers[k]
        os.killpg(s.proc.pid, signal.SIGKILL)
        s.proc.wait(PATIENCE)
        s.stop()

    @staticmethod
    def _end_group(child):
        if child.proc.poll() is None:
            os.killpg(child.proc.pid, signal.SIGTERM)
        child.stop()

    def start_gateway(self, i, wait=False):
        m = Mebrikd(("can%d" % i,), env=self.env(i), wrapper=self.wrappers[i], wait_running=False)
        self.cleanup(m.__exit__)
        m.started = time.monotonic()
        m.start()
        self.gateways[i] = m
        with self._probe_lock:
            self._probing.add(i)
        if wait:
            m.wait_for(L.PRESS_CTRL_C)
        return m

    def start_peer(self, i):
        p = Child([program("bench/site_peer")], env=self.env(i), prefix=self.wrappers[i],
                  stderr=children.RECORD, name="peer%d" % i)
        p.started = time.monotonic()
        self.cleanup(p.stop)
        self.peers[i] = p.start()
        return p

    def start_all(self, one_by_one=False):
        """Every gateway and peer, as fast as they start (one_by_one: each
        pair once the one before runs); returns the time before the first."""
        t0 = time.monotonic()
        for i in range(self.n):
            p = self.start_peer(i)
            self.start_gateway(i, wait=one_by_one)
            if one_by_one:
                p.expect("ready")
        return t0

    def stop_gateway(self, i):
        m = self.gateways[i]
        with self._probe_lock:
            self._probing.discard(i)
        status, _ = m.stop()
        return status

    # --- the CAN node's frames -----------------------------------------------
    def _probe(self):
        while not self._stop.wait(PROBE_PERIOD):
            with self._probe_lock:
                todo = sorted(self._probing)
            for i in todo:
                if self.command_seen(i) is not None:
                    with self._probe_lock:
                        self._probing.discard(i)
                    continue
                self.control(i)

    def control(self, i, number=None):
        """A control frame on gateway i's bus (default payload: a sequence
        number of the probes, above every number a test sends)."""
        if number is None:
            with self._probe_lock:
                self._seq += 1
                number = 0x80000000 + self._seq
        self.ports[i].send(CONTROL_ID, number.to_bytes(4, "big"))

    def request(self, i):
        self.ports[i].send(REQUEST_ID, b"\x01")

    def replies(self, i):
        """The telemetry replies read on gateway i's end since the last call."""
        return self.ports[i].take(lambda can_id, data: can_id == REQUEST_ID and data[:1] == b"\x02")

    # --- matching -------------------------------------------------------------
    def snapshot_seen(self, i):
        """When gateway i (its current run) logged its peer's snapshot, or None."""
        line = L.TELEMETRY_RECEIVED % (peer_name(i), gateway_name(i), SNAPSHOT_SIZE)
        t = self.gateways[i].timed(line)
        return t[0] if t else None

    def command_seen(self, i, after=None):
        """When peer i first printed a command from gateway i's current run."""
        m, p = self.gateways[i], self.peers[i]
        if m is None or p is None:
            return None
        after = m.started if after is None else after
        for t, text in list(p.lines):
            if t >= after and text.startswith("command can%d " % i):
                return t
        return None

    def matched(self, i):
        """When pair i was matched both ways, or None."""
        a, b = self.snapshot_seen(i), self.command_seen(i)
        return None if a is None or b is None else max(a, b)

    def wait_matched(self, pairs, timeout):
        """Waits until every pair of `pairs` is matched; returns {pair: time}
        (those matched in time)."""
        deadline = time.monotonic() + timeout
        done = {}
        while True:
            for i in pairs:
                if i not in done:
                    t = self.matched(i)
                    if t is not None:
                        done[i] = t
            if len(done) == len(pairs) or time.monotonic() > deadline:
                return done
            time.sleep(0.1)

    def commands(self, i, start, end):
        """The numbers (payload as big-endian) of the commands peer i
        printed, in order, of those from start to end-1."""
        out = []
        for _, text in list(self.peers[i].lines):
            parts = text.split()
            if len(parts) == 3 and parts[0] == "command" and parts[1] == "can%d" % i:
                n = int(parts[2], 16)
                if start <= n < end:
                    out.append(n)
        return out

    # --- figures --------------------------------------------------------------
    @staticmethod
    def _counters(dev):
        base = "/sys/class/net/%s/statistics/" % dev
        vals = []
        for name in ("rx_packets", "tx_packets", "rx_bytes", "tx_bytes"):
            with open(base + name) as f:
                vals.append(int(f.read()))
        return vals[0] + vals[1], vals[2] + vals[3]

    def traffic(self):
        """(packets, bytes) through the veths of the gateways' hosts, both
        directions, and the same through the servers' hosts."""
        hosts = [self._counters("sv%d" % i) for i in range(self.n)]
        servers = [self._counters("svs%d" % k) for k in range(len(self.servers))]
        return (sum(p for p, _ in hosts), sum(b for _, b in hosts),
                sum(p for p, _ in servers), sum(b for _, b in servers))
