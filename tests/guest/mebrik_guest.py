"""Helpers for tests that run mebrikd against the kernel's CAN stack in the guest.

What they give a test:

* Mebrikd: one run of the real program with both streams recorded line by
  line, each line with the monotonic time at which it arrived, and waits on
  lines ("until this line has come N times").
* CAN clients: a python-can socket on vcan0, the frames of a message cut the
  way the service's protocol cuts them, cansend/cangen wrappers, and a shaped
  link (a token-bucket qdisc that makes vcan0 push back like a 1 Mbit/s bus).
* The bus side: publish_snapshot() hands mebrikd a telemetry snapshot through
  the trelvo tool, for tests of telemetry replies.

Everything here must run inside the guest (tests/guest/run-in-guest.sh): the
guest has only lo and vcan0, so nothing leaves the machine.
"""
import fcntl
import os
import signal
import subprocess
import threading
import time

import can  # python3-can

CHANNEL = "vcan0"
NODE_ADDR = 0x27
FRAME_MIDDLE, FRAME_START, FRAME_END, FRAME_SINGLE = 0, 1, 2, 3
SVC_TELEMETRY, SVC_TELEMETRY_CONTROL = 2, 4
PAYLOAD_PER_FRAME = 7

# How long a wait for a line or for the process may take. It bounds a
# behaviour (the line comes, the process ends); it measures nothing.
PATIENCE = 20.0


def receive_buffer_line():
    """The line on the receive buffer that the kernel grants: mebrikd asks for
    9,000 frames of 768 bytes, the kernel caps the request at
    net.core.rmem_max and doubles it."""
    wanted, per_frame = 9000, 768
    with open("/proc/sys/net/core/rmem_max") as f:
        cap = int(f.read())
    got = 2 * min(wanted * per_frame // 2, cap)
    if got // per_frame < wanted:
        return ("[CONFIG] CAN receive buffer: about %d frames (%d bytes; %d wanted, capped by "
                "net.core.rmem_max)" % (got // per_frame, got, wanted))
    return "[CONFIG] CAN receive buffer: about %d frames (%d bytes)" % (got // per_frame, got)


STARTED = ["[INFO] Mebrik Service Starting...",
           "[CONFIG] Using CAN device: {name}",
           "[OK] CAN SocketCAN initialized: {name}",
           receive_buffer_line(),
           "[INFO] CAN Service started",
           "[INFO] CAN Service started successfully",
           "[INFO] Press Ctrl+C to stop"]
LISTENER_STARTED = "[INFO] CAN background listener started"
SHUT_DOWN = ["[INFO] Shutting down CAN Service...",
             "[INFO] CAN Service stopped",
             "[INFO] CAN Service stopped",
             "[INFO] CAN Service destroyed",
             "[INFO] CAN Service terminated successfully"]
TAGS = ("[INFO] ", "[WARN] ", "[ERROR] ", "[OK] ", "[SUCCESS] ", "[CONFIG] ", "[STATS] ")


def build_dir():
    return os.environ.get("MEBRIK_BUILD_DIR") or os.getcwd()


def program(name="mebrikd"):
    """Path of a program of the build tree (mebrikd, trelvo/trelvo, ...)."""
    return os.path.join(build_dir(), name)


def program_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CAN_DEV", "LD_PRELOAD", "CAN_FILTER", "NOTIFY_SOCKET", "WATCHDOG_USEC")}
    env.update(extra)
    return env


def bus_env(profile=None, **extra):
    """program_env without any of the caller's bus settings (profiles,
    discovery server, domain), with `profile` as the Fast DDS profiles file
    when given."""
    env = program_env(**extra)
    for k in ("FASTRTPS_DEFAULT_PROFILES_FILE", "FASTDDS_DEFAULT_PROFILES_FILE",
              "ROS_DISCOVERY_SERVER", "TRELVO_DOMAIN_ID"):
        if k not in extra:
            env.pop(k, None)
    if profile is not None:
        env["FASTRTPS_DEFAULT_PROFILES_FILE"] = profile
    return env


def report(what, value):
    """One figure of a run, in a form that is easy to grep from a log."""
    print("  [figure] %s: %s" % (what, value), flush=True)


def identifier(svc_type, kind, node=NODE_ADDR):
    return (node << 5) | (svc_type << 2) | kind


def received_line(svc_type, kind, dlc):
    return "[INFO] CAN received: type=0x%x, seq=%d, len=%d" % (svc_type, kind, dlc)


def decode(can_id):
    """(service type, frame kind) as the service decodes an identifier word."""
    return (can_id >> 2) & 7, can_id & 3


# --- mebrikd ------------------------------------------------------------------

class Mebrikd:
    """One run of mebrikd. Lines are recorded as (arrival time, stream, text)."""

    def __init__(self, args=(CHANNEL,), exe=None, env=None, log_dir=None):
        """log_dir: write the streams to files there (stdout.log, stderr.log)
        and follow the files, instead of reading pipes. The recording then
        costs the program nothing while it works, which suits load tests; the
        arrival times are only as fine as the 50 ms polling."""
        self.argv = [exe or program()] + list(args)
        self.env = env if env is not None else program_env()
        self.log_dir = log_dir
        self.records = []
        self._cond = threading.Condition()
        self._readers = []
        self.proc = None
        self.returncode = None

    def start(self, wait_listener=True):
        if self.log_dir:
            files = {n: open(os.path.join(self.log_dir, n + ".log"), "wb")
                     for n in ("stdout", "stderr")}
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=files["stdout"], stderr=files["stderr"],
                                         env=self.env)
            sources = []
            for name, f in files.items():
                f.close()
                sources.append((name, os.open(f.name, os.O_RDONLY), True))
        else:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=self.env)
            sources = []
            for name, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
                try:  # room for bursts, so that a busy test never stalls the program
                    fcntl.fcntl(pipe.fileno(), 1031, 1 << 20)  # F_SETPIPE_SZ
                except OSError:
                    pass
                sources.append((name, pipe.fileno(), False))
        for name, fd, follow in sources:
            t = threading.Thread(target=self._read, args=(name, fd, follow), daemon=True)
            t.start()
            self._readers.append(t)
        if wait_listener:
            # Both threads' start-up lines, so that none of them can trail
            # into what a test sends next.
            self.wait_for(LISTENER_STARTED)
            self.wait_for(STARTED[-1])
        return self

    def _read(self, name, fd, follow):
        """Records the lines of a pipe, or of a file that the program is
        still writing (follow=True: end of file means "not yet" until the
        program has ended)."""
        partial = b""
        while True:
            ended = follow and self.proc.poll() is not None
            chunk = os.read(fd, 1 << 16)
            now = time.monotonic()
            if not chunk:
                if follow and not ended:
                    time.sleep(0.05)
                    continue
                break
            partial += chunk
            *whole, partial = partial.split(b"\n")
            if whole:
                with self._cond:
                    self.records.extend((now, name, l.decode("utf-8", "replace")) for l in whole)
                    self._cond.notify_all()
        if partial:
            with self._cond:
                self.records.append((time.monotonic(), name, partial.decode("utf-8", "replace")))
                self._cond.notify_all()
        if follow:
            os.close(fd)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    # Lines.
    def mark(self):
        """An index into the record; lines(after=mark) are the ones written since."""
        with self._cond:
            return len(self.records)

    def lines(self, stream=None, after=0, own=False):
        """Texts of the recorded lines, in arrival order; own=True keeps only
        the program's own tagged lines (not those of the bus library)."""
        with self._cond:
            return [l for _, s, l in self.records[after:]
                    if (stream is None or s == stream) and (not own or l.startswith(TAGS))]

    def timed(self, text, after=0):
        """Arrival times of the lines equal to text."""
        with self._cond:
            return [t for t, _, l in self.records[after:] if l == text]

    def count(self, text, after=0, prefix=False):
        with self._cond:
            return sum(1 for _, _, l in self.records[after:]
                       if (l.startswith(text) if prefix else l == text))

    def wait_until(self, found, what, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = found()
                if result:
                    return result
                left = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)
                if left <= 0 or ended:
                    raise AssertionError("no %s from mebrikd within %s s; it wrote:\n%s"
                                         % (what, timeout, self.transcript()))
                self._cond.wait(min(left, 0.05))

    def wait_for(self, text, count=1, after=0, prefix=False, timeout=PATIENCE):
        """Waits until text has been written count times (as a whole line, or
        as the start of a line with prefix=True)."""
        self.wait_until(lambda: self.count(text, after, prefix) >= count,
                        "%r x%d" % (text, count), timeout)

    def transcript(self, last=60):
        with self._cond:
            rows = self.records[-last:]
        return "".join("  %s: %s\n" % (s, l) for _, s, l in rows) or "  (nothing)\n"

    # Process.
    def stop(self, sig=signal.SIGTERM, timeout=PATIENCE):
        """Sends sig; returns (exit status, seconds until the process ended)."""
        sent = time.monotonic()
        self.proc.send_signal(sig)
        status = self.wait(timeout)
        return status, time.monotonic() - sent

    def wait(self, timeout=PATIENCE):
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("mebrikd did not end within %s s; it wrote:\n%s"
                                 % (timeout, self.transcript()))
        for t in self._readers:
            t.join(timeout)
        if not any(t.is_alive() for t in self._readers):
            for pipe in (self.proc.stdout, self.proc.stderr):
                if pipe is not None:
                    pipe.close()
        return self.returncode


# --- CAN clients --------------------------------------------------------------

def open_bus(receive_own=False):
    """A python-can socket of its own on vcan0."""
    return can.interface.Bus(channel=CHANNEL, interface="socketcan",
                             receive_own_messages=receive_own)


def message(can_id, data, extended=None):
    if extended is None:
        extended = can_id > 0x7FF
    return can.Message(arbitration_id=can_id, data=bytes(data), is_extended_id=extended)


def single(svc_type, data, node=NODE_ADDR):
    return message(identifier(svc_type, FRAME_SINGLE, node), data)


def segment(svc_type, payload, node=NODE_ADDR):
    """The frames of a message of 9 bytes or more, cut as the service cuts
    them: start frame (sequence 0) and middle frames with 7 bytes each, end
    frame with the 1 to 7 bytes left; data[0] of frame i is i modulo 256."""
    payload = bytes(payload)
    assert len(payload) > 8
    count = (len(payload) + PAYLOAD_PER_FRAME - 1) // PAYLOAD_PER_FRAME
    frames = []
    for i in range(count):
        kind = FRAME_START if i == 0 else FRAME_END if i == count - 1 else FRAME_MIDDLE
        chunk = payload[PAYLOAD_PER_FRAME * i:PAYLOAD_PER_FRAME * (i + 1)]
        frames.append(message(identifier(svc_type, kind, node), bytes([i % 256]) + chunk))
    return frames


def reassemble(frames):
    """The payload that a run of received frames carries (start frame first)."""
    return b"".join(bytes(f.data[1:]) for f in frames)


def send_all(bus, frames, gap=0.0):
    for f in frames:
        bus.send(f)
        if gap:
            time.sleep(gap)


def collect(bus, count, timeout=PATIENCE, accept=lambda m: True):
    """Receives until count accepted frames have come or timeout passed."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        m = bus.recv(timeout=left)
        if m is not None and accept(m):
            got.append(m)
    return got


def cansend(frame, channel=CHANNEL):
    subprocess.run(["cansend", channel, frame], check=True)


def cangen(*args, channel=CHANNEL, timeout=300):
    """Runs cangen to its end; returns the seconds it took."""
    started = time.monotonic()
    subprocess.run(["cangen", channel] + [str(a) for a in args], check=True, timeout=timeout)
    return time.monotonic() - started


def candump(count, channel=CHANNEL, timeout=PATIENCE):
    """A candump -L that stops after count frames; read .stdout after .wait()."""
    return subprocess.Popen(["timeout", str(timeout), "candump", "-L", "-n", str(count), channel],
                            stdout=subprocess.PIPE, text=True)


def parse_candump_line(line):
    """(identifier, extended, data) of one candump -L line."""
    frame = line.split()[2]
    ident, data = frame.split("#", 1)
    return int(ident, 16), len(ident) == 8, bytes.fromhex(data)


def interface_stats(channel=CHANNEL):
    """The interface's counters from sysfs (rx_packets, rx_dropped, tx_dropped...)."""
    base = "/sys/class/net/%s/statistics" % channel
    stats = {}
    for name in os.listdir(base):
        with open(os.path.join(base, name)) as f:
            stats[name] = int(f.read())
    return stats


class ShapedLink:
    """vcan0 shaped like a bus of the given rate with a small queue, for as
    long as the context lasts: a writer faster than the link then gets ENOBUFS.
    At 1mbit a fast writer fails at its 17th back-to-back write, but a guest
    slowed by a busy host may write slower than the link drains; at 100kbit
    (1.3 ms a frame) every writer overruns the queue."""

    def __init__(self, rate="1mbit", channel=CHANNEL):
        self.channel = channel
        self.qdisc = ["root", "tbf", "rate", rate, "burst", "100", "limit", "100"]

    def __enter__(self):
        subprocess.run(["tc", "qdisc", "add", "dev", self.channel] + self.qdisc, check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["tc", "qdisc", "del", "dev", self.channel, "root"], check=False)


# --- the message-bus side -----------------------------------------------------

def publish_snapshot(payload, dest="Mebrik_Service", src="Telemetry_Source", timeout=30):
    """Publishes one telemetry snapshot on the bus with the trelvo tool, for
    mebrikd to store (and to answer a pending request with)."""
    subprocess.run([program("trelvo/trelvo"), "pub", "Telemetry", "--dest", dest, "--src", src,
                    "--hex", bytes(payload).hex()], check=True, timeout=timeout,
                   stdout=subprocess.DEVNULL)
