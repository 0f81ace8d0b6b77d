"""Helpers for the fault, load and soak runs of mebrikd in the test guest.

They add to mebrik_guest.py what those runs need besides: the bus peers as
long-running trelvo processes (a command subscriber whose lines are counted as
they arrive, a telemetry publisher that lingers), samples of a process's
resident memory and descriptors, the identifiers and payloads of requests,
replies and control frames, a CAN reader thread that counts replies, a second
network namespace joined by a veth pair, and Fast DDS profiles that keep
discovery deterministic.

Everything here runs inside the guest (run-in-guest.sh); nothing leaves it.
"""
import os
import subprocess
import threading
import time

import mebrik_guest as mg

# Identifier words (node 0x27): requests and the single-frame replies share
# 0x4eb (type 2, single); a multi-frame reply starts with 0x4e9 (type 2, start).
REQUEST_ID = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_SINGLE)
REPLY_START_ID = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_START)
CONTROL_ID = mg.identifier(mg.SVC_TELEMETRY_CONTROL, mg.FRAME_SINGLE)

REQUEST_LINE = "[INFO] Processing telemetry request, data=0x1, len=1"
CONTROL_LINE = "[INFO] Processing telemetry control, len=%d"
UNDELIVERED_LINE = "[WARN] Telemetry control not delivered: no subscriber on Command"
STORED_PREFIX = "[INFO] Telemetry data updated, size="  # written once the snapshot is in the store
SEND_FAILED_PREFIX = "[ERROR] CAN send failed: "


report = mg.report


def trelvo():
    return mg.program("trelvo/trelvo")


def control_frame(number):
    """A control frame whose 4-byte payload is a sequence number (big endian)."""
    return mg.message(CONTROL_ID, number.to_bytes(4, "big"))


def request_frame():
    return mg.message(REQUEST_ID, b"\x01")


def is_reply(msg):
    """A frame that mebrikd wrote as (the start of) a telemetry response."""
    if msg.arbitration_id == REQUEST_ID:
        return len(msg.data) >= 1 and msg.data[0] == 0x02
    return msg.arbitration_id == REPLY_START_ID


# --- processes ----------------------------------------------------------------

class LineProcess:
    """A child whose standard output is recorded line by line with arrival
    times; standard error goes to a file (or is dropped)."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL, prefix=()):
        self.argv = list(prefix) + list(argv)
        self.env = env if env is not None else mg.program_env()
        self.stderr = stderr
        self.lines = []
        self._cond = threading.Condition()
        self.proc = None
        self._reader = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=self.env, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self._cond.notify_all()

    def count(self, pred=lambda l: True):
        with self._cond:
            return sum(1 for _, l in self.lines if pred(l))

    def texts(self):
        with self._cond:
            return [l for _, l in self.lines]

    def wait_count(self, n, timeout=mg.PATIENCE, pred=lambda l: True):
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for _, l in self.lines if pred(l)) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
        return True

    def stop(self, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(timeout)
        if self.proc:
            self.proc.stdout.close()
        return self.proc.returncode if self.proc else None


def command_echo(prefix=(), env=None, timeout=3600):
    """A running `trelvo echo Command` (the command subscriber)."""
    return LineProcess([trelvo(), "echo", "Command", "--timeout", str(timeout)],
                       env=env, prefix=prefix).start()


def command_payloads(echo):
    """The payloads (bytes) of the commands that an echo printed, in order."""
    out = []
    for line in echo.texts():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if fields.get("dest") == "Tovrel_Service" and "data" in fields:
            out.append(bytes.fromhex(fields["data"]))
    return out


def telemetry_publisher(payload, linger=3600, count=1, rate=None, src="Telemetry_Source", env=None):
    """A running `trelvo pub Telemetry` that stays on the bus (--linger)."""
    argv = [trelvo(), "pub", "Telemetry", "--dest", "Mebrik_Service", "--src", src,
            "--hex", bytes(payload).hex(), "--linger", str(linger), "--count", str(count)]
    if rate:
        argv += ["--rate", str(rate)]
    return LineProcess(argv, env=env).start()


def wait_matched(m, what, count, after=0, timeout=mg.PATIENCE):
    """Waits for mebrikd's library line "[trelvo] Command: matched subscriber"
    and the like (what = 'Command: matched subscriber')."""
    m.wait_until(lambda: m.count("[trelvo] " + what, after, prefix=True) >= count,
                 repr(what), timeout)


# --- samples of a process -----------------------------------------------------

def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def shm_entries():
    return sorted(os.listdir("/dev/shm"))


# --- CAN side -----------------------------------------------------------------

class ReplyCounter:
    """A python-can socket of its own that counts telemetry replies (and, for
    reference, requests) while the context lasts."""

    def __init__(self):
        self.replies = 0
        self.requests = 0
        self.other = 0
        self.errors = 0
        self.first_reply = None
        self._stop = threading.Event()
        self.bus = mg.open_bus()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            try:
                msg = self.bus.recv(timeout=0.1)
            except Exception:  # the link went down (ENETDOWN, reported once)
                self.errors += 1
                continue
            if msg is None:
                continue
            if is_reply(msg):
                self.replies += 1
                if self.first_reply is None:
                    self.first_reply = bytes(msg.data)
            elif msg.arbitration_id == REQUEST_ID:
                self.requests += 1
            else:
                self.other += 1

    def drain(self, quiet=0.5, timeout=30):
        """Waits until no frame has been counted for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = (-1, -1, -1)
        while time.monotonic() < deadline:
            now = (self.replies, self.requests, self.other)
            if now == last:
                return
            last = now
            time.sleep(quiet)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self.bus.shutdown()


def ip(*args, check=True):
    return subprocess.run(["ip"] + [str(a) for a in args], check=check,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def vcan_up(up=True, channel=mg.CHANNEL):
    ip("link", "set", channel, "up" if up else "down")


def vcan_recreate(channel=mg.CHANNEL):
    ip("link", "add", "dev", channel, "type", "vcan")
    ip("link", "set", channel, "up")


# --- a second host: a network namespace joined by a veth pair ----------------

PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>udp_veth</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>{own}</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="veth_host" is_default_profile="true">
    <rtps>
      <useBuiltinTransports>false</useBuiltinTransports>
      <userTransports><transport_id>udp_veth</transport_id></userTransports>
      <builtin>
        <metatrafficUnicastLocatorList>
          <locator><udpv4><address>{own}</address></udpv4></locator>
        </metatrafficUnicastLocatorList>
        <initialPeersList>
          <locator><udpv4><address>{peer}</address></udpv4></locator>
        </initialPeersList>
      </builtin>
      <defaultUnicastLocatorList>
        <locator><udpv4><address>{own}</address></udpv4></locator>
      </defaultUnicastLocatorList>
    </rtps>
  </participant>
</profiles>
"""


class SecondHost:
    """Namespace `ns` with veth `inner` (peer address) linked to veth `outer`
    (own address) in the guest's first namespace. Fast DDS on each side uses
    UDP on its veth address only, with the other side as its initial peer, so
    a cut of the veth link is a real cut (no shared memory, no loopback)."""

    def __init__(self, workdir, ns="mebrik_peer", outer="vethm0", inner="vethm1",
                 own="10.77.0.1", peer="10.77.0.2"):
        self.ns, self.outer, self.inner, self.own, self.peer = ns, outer, inner, own, peer
        self.own_profile = os.path.join(workdir, "veth_own.xml")
        self.peer_profile = os.path.join(workdir, "veth_peer.xml")

    def __enter__(self):
        os.makedirs("/run/netns", exist_ok=True)
        ip("netns", "add", self.ns)
        ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
        ip("link", "set", self.inner, "netns", self.ns)
        ip("addr", "add", self.own + "/24", "dev", self.outer)
        ip("link", "set", self.outer, "up")
        self.in_ns("ip", "addr", "add", self.peer + "/24", "dev", self.inner)
        self.in_ns("ip", "link", "set", self.inner, "up")
        self.in_ns("ip", "link", "set", "lo", "up")
        with open(self.own_profile, "w") as f:
            f.write(PROFILE.format(own=self.own, peer=self.peer))
        with open(self.peer_profile, "w") as f:
            f.write(PROFILE.format(own=self.peer, peer=self.own))
        return self

    def in_ns(self, *argv):
        subprocess.run(["ip", "netns", "exec", self.ns] + list(argv), check=True)

    def prefix(self):
        return ["ip", "netns", "exec", self.ns]

    def own_env(self, **extra):
        return mg.program_env(FASTRTPS_DEFAULT_PROFILES_FILE=self.own_profile, **extra)

    def peer_env(self, **extra):
        return mg.program_env(FASTRTPS_DEFAULT_PROFILES_FILE=self.peer_profile, **extra)

    def cut(self):
        ip("link", "set", self.outer, "down")

    def restore(self):
        ip("link", "set", self.outer, "up")

    def reachable(self, timeout=10):
        """The peer answers a ping again (after restore: the link carries)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["ping", "-c", "1", "-W", "1", self.peer],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                return True
        return False

    def __exit__(self, *exc):
        ip("link", "del", self.outer, check=False)
        ip("netns", "del", self.ns, check=False)
