"""The message-bus side: the trelvo tool as the other services on the bus (a
telemetry source that publishes once or lingers for late joiners, a command
listener whose messages are parsed as they come), and a second host (a
network namespace joined by a veth pair) with Fast DDS profiles of its own.

Everything here must run inside the guest (tests/guest/run-in-guest.sh): the
guest has only lo and vcan0, so nothing leaves the machine.
"""
import os
import subprocess
import time

from harness.children import Child, ip
from harness.program import PATIENCE, bus_env, program, program_env

SERVICE = "Mebrik_Service"
PEER = "Tovrel_Service"


def trelvo():
    return program("trelvo/trelvo")


def _env(domain, env):
    if env is not None:
        return env
    return program_env() if domain is None else bus_env(domain=domain)


def pub_args(payload, dest=SERVICE, src="Telemetry_Source", topic="Telemetry", extra=()):
    return [trelvo(), "pub", topic, "--dest", dest, "--src", src,
            "--hex", bytes(payload).hex()] + [str(a) for a in extra]


def publish(payload, domain=None, dest=SERVICE, src="Telemetry_Source", topic="Telemetry",
            extra=(), env=None, timeout=60):
    """Runs one `trelvo pub` to its end, on `domain` (default: the caller's
    environment); fails when the tool does."""
    done = subprocess.run(pub_args(payload, dest, src, topic, extra), env=_env(domain, env),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("trelvo pub failed (%d): %s%s" % (done.returncode, done.stdout,
                                                               done.stderr))
    return done.returncode


def publisher(payload, domain=None, dest=SERVICE, src="Telemetry_Source", topic="Telemetry",
              extra=(), env=None):
    """A `trelvo pub` in the background (e.g. --linger for late joiners), started."""
    return Child(pub_args(payload, dest, src, topic, extra), env=_env(domain, env),
                 stderr=subprocess.STDOUT).start()


def telemetry_publisher(payload, linger=3600, count=1, rate=None, src="Telemetry_Source", env=None):
    """A running `trelvo pub Telemetry` that stays on the bus (--linger)."""
    extra = ["--linger", linger, "--count", count] + (["--rate", rate] if rate else [])
    return publisher(payload, src=src, extra=extra, env=_env(None, env))


def parse_message(line):
    """The fields of one message line of `trelvo echo` (data as bytes, size
    as a number), or None for any other line."""
    fields = dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
    if not {"src", "dest", "kind", "size", "data"} <= fields.keys():
        return None
    fields["data"] = bytes.fromhex(fields["data"])
    fields["size"] = int(fields["size"])
    return fields


class Echo(Child):
    """`trelvo echo TOPIC [ARGS...]` in the background; its message lines,
    parsed, as they come."""

    def __init__(self, topic="Command", args=(), domain=None, env=None, prefix=()):
        super().__init__([trelvo(), "echo", topic] + [str(a) for a in args],
                         env=_env(domain, env), prefix=prefix)

    @property
    def messages(self):
        return [m for m in map(parse_message, self.texts()) if m is not None]

    def wait_messages(self, count, timeout=PATIENCE):
        """Waits until count messages have come; returns them all (fewer
        when they did not come in time)."""
        self.wait_count(count, timeout, pred=lambda l: parse_message(l) is not None)
        return self.messages


def command_echo(prefix=(), env=None, timeout=3600):
    """A running `trelvo echo Command` (the command subscriber)."""
    return Echo("Command", ["--timeout", timeout], env=env, prefix=prefix).start()


def command_payloads(echo):
    """The payloads (bytes) of the commands for Tovrel_Service that an echo
    printed, in order."""
    return [m["data"] for m in echo.messages if m["dest"] == PEER]


def command_payloads_timed(echo):
    """(arrival time, payload) of the commands for Tovrel_Service that an
    echo printed, in order."""
    return [(t, m["data"]) for t, m in ((t, parse_message(l)) for t, l in list(echo.lines))
            if m is not None and m["dest"] == PEER]


def wait_matched(m, what, count, after=0, timeout=PATIENCE):
    """Waits for mebrikd's library line "[trelvo] Command: matched subscriber"
    and the like (what = 'Command: matched subscriber')."""
    m.wait_until(lambda: m.count("[trelvo] " + what, after, prefix=True) >= count,
                 repr(what), timeout)


# --- a second host: a network namespace joined by a veth pair ----------------

UDP_ONLY_PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>udp_only</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>{own}</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="udp_host" is_default_profile="true">
    <rtps>
      <useBuiltinTransports>false</useBuiltinTransports>
      <userTransports><transport_id>udp_only</transport_id></userTransports>
      <builtin>
        <metatrafficUnicastLocatorList>
          <locator><udpv4><address>{own}</address></udpv4></locator>
        </metatrafficUnicastLocatorList>
        <initialPeersList>
{peers}
        </initialPeersList>
      </builtin>
      <defaultUnicastLocatorList>
        <locator><udpv4><address>{own}</address></udpv4></locator>
      </defaultUnicastLocatorList>
    </rtps>
  </participant>
</profiles>
"""


def udp_only_profile(own, peers):
    """A Fast DDS profiles file's text: UDPv4 on the address own only (no
    shared memory, no other interface), with the addresses peers as its
    initial peers."""
    return UDP_ONLY_PROFILE.format(own=own, peers="\n".join(
        "          <locator><udpv4><address>%s</address></udpv4></locator>" % p for p in peers))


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
            f.write(udp_only_profile(self.own, [self.peer]))
        with open(self.peer_profile, "w") as f:
            f.write(udp_only_profile(self.peer, [self.own]))
        return self

    def in_ns(self, *argv):
        subprocess.run(["ip", "netns", "exec", self.ns] + list(argv), check=True)

    def prefix(self):
        return ["ip", "netns", "exec", self.ns]

    def own_env(self, **extra):
        return program_env(FASTRTPS_DEFAULT_PROFILES_FILE=self.own_profile, **extra)

    def peer_env(self, **extra):
        return program_env(FASTRTPS_DEFAULT_PROFILES_FILE=self.peer_profile, **extra)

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
