"""The CAN side: identifiers, frames and the service's segmentation, python-can
sockets, can-utils, a recorder of the frames on the bus, and the interface.

Identifier layout (standard or extended, only the low bits count):
bits 5 and up the node address, bits 2-4 the service type, bits 0-1 the
frame kind. Everything here must run where vcan0 exists (the test guest,
tests/guest/run-in-guest.sh).
"""
import os
import socket
import subprocess
import threading
import time

import can  # python3-can

from harness.program import CHANNEL, PATIENCE

NODE_ADDR = 0x27
FRAME_MIDDLE, FRAME_START, FRAME_END, FRAME_SINGLE = 0, 1, 2, 3
SVC_TELEMETRY, SVC_TELEMETRY_CONTROL = 2, 4
PAYLOAD_PER_FRAME = 7


def identifier(svc_type, kind, node=NODE_ADDR):
    return (node << 5) | (svc_type << 2) | kind


def decode(can_id):
    """(service type, frame kind) as the service decodes an identifier word."""
    return (can_id >> 2) & 7, can_id & 3


# Identifiers of node 0x27: requests and single-frame replies share 0x4EB
# (type 2, single); a multi-frame reply is 0x4E9, 0x4E8..., 0x4EA; control
# data comes on 0x4F3 (type 4, single).
TLM_MIDDLE = identifier(SVC_TELEMETRY, FRAME_MIDDLE)   # 0x4E8
TLM_START = identifier(SVC_TELEMETRY, FRAME_START)     # 0x4E9
TLM_END = identifier(SVC_TELEMETRY, FRAME_END)         # 0x4EA
TLM_SINGLE = identifier(SVC_TELEMETRY, FRAME_SINGLE)   # 0x4EB
REQUEST_ID = TLM_SINGLE
REPLY_START_ID = TLM_START
CONTROL_ID = identifier(SVC_TELEMETRY_CONTROL, FRAME_SINGLE)  # 0x4F3
# A kernel filter that passes the telemetry frames of node 0x27 (0x4E8-0x4EB).
TELEMETRY_FILTER = [{"can_id": TLM_MIDDLE, "can_mask": 0x7FC, "extended": False}]


# --- frames -------------------------------------------------------------------

def message(can_id, data, extended=None):
    if extended is None:
        extended = can_id > 0x7FF
    return can.Message(arbitration_id=can_id, data=bytes(data), is_extended_id=extended)


def single(svc_type, data, node=NODE_ADDR):
    return message(identifier(svc_type, FRAME_SINGLE, node), data)


def request_frame():
    """The usual telemetry request, 4EB#01."""
    return message(REQUEST_ID, b"\x01")


REQUEST = request_frame()


def control_frame(number):
    """A control frame whose 4-byte payload is a sequence number (big endian)."""
    return message(CONTROL_ID, number.to_bytes(4, "big"))


def is_reply(msg):
    """A frame that mebrikd wrote as (the start of) a telemetry response."""
    if msg.arbitration_id == REQUEST_ID:
        return len(msg.data) >= 1 and msg.data[0] == 0x02
    return msg.arbitration_id == REPLY_START_ID


def is_request(msg):
    """A frame on the request identifier that is not a reply."""
    return msg.arbitration_id == REQUEST_ID and not is_reply(msg)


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


def split_replies(frames):
    """Cuts a recorded run of (time, frame) of the service's telemetry frames
    into whole replies. Returns a list of (payload, arrival time of the last
    frame, frame count). Raises AssertionError on a frame that does not
    continue the reply in progress (wrong kind or sequence), i.e. on two
    replies whose frames interleave, and on a reply left unfinished at the end."""
    replies = []
    current = None  # frames of the multi-frame reply in progress
    for i, (t, f) in enumerate(frames):
        fid, data = f.arbitration_id, bytes(f.data)
        where = "frame %d (0x%x#%s)" % (i, fid, data.hex())
        if fid == TLM_SINGLE:
            if current is not None:
                raise AssertionError("single frame inside a multi-frame reply at " + where)
            replies.append((data, t, 1))
        elif fid == TLM_START:
            if current is not None:
                raise AssertionError("start frame inside a multi-frame reply at " + where)
            if len(data) != 8 or data[0] != 0:
                raise AssertionError("bad start frame at " + where)
            current = [f]
        elif fid in (TLM_MIDDLE, TLM_END):
            if current is None:
                raise AssertionError("continuation frame outside a reply at " + where)
            if data[0] != len(current) % 256:
                raise AssertionError("sequence %d where %d was due at %s"
                                     % (data[0], len(current) % 256, where))
            if fid == TLM_MIDDLE and len(data) != 8:
                raise AssertionError("short middle frame at " + where)
            current.append(f)
            if fid == TLM_END:
                replies.append((reassemble(current), t, len(current)))
                current = None
        else:
            raise AssertionError("unexpected identifier at " + where)
    if current is not None:
        raise AssertionError("reply of %d frames left unfinished" % len(current))
    return replies


# --- python-can ---------------------------------------------------------------

def open_bus(receive_own=False, channel=CHANNEL):
    """A python-can socket of its own on vcan0 (or channel)."""
    return can.interface.Bus(channel=channel, interface="socketcan",
                             receive_own_messages=receive_own)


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


class FrameRecorder:
    """A python-can socket of its own that records, with arrival times, every
    frame that passes `filters` (kernel filters) and `accept`, from its
    creation until close(). Its receive buffer is forced large, so a burst is
    not dropped while Python catches up. Receive errors (the link went down:
    ENETDOWN, reported once) are counted, not raised."""

    def __init__(self, filters=None, accept=lambda m: True, channel=CHANNEL):
        self.bus = open_bus(channel=channel)
        try:
            self.bus.socket.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
        except (OSError, AttributeError):
            pass
        if filters:
            self.bus.set_filters(filters)
        self.accept = accept
        self.frames = []  # (monotonic time, can.Message)
        self.errors = 0
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                m = self.bus.recv(timeout=0.1)
            except Exception:  # the link went down (ENETDOWN, reported once)
                self.errors += 1
                continue
            if m is None or not self.accept(m):
                continue
            with self._cond:
                self.frames.append((time.monotonic(), m))
                self._cond.notify_all()

    def count(self, pred=None):
        with self._cond:
            return sum(1 for _, f in self.frames if pred is None or pred(f))

    @property
    def replies(self):
        """Telemetry replies seen (a multi-frame reply counts once)."""
        return self.count(is_reply)

    @property
    def requests(self):
        return self.count(is_request)

    def wait_count(self, count, timeout=PATIENCE):
        """Waits until count frames are in; returns them all (fewer when
        they did not come in time)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.frames) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.frames)

    def since(self, index):
        with self._cond:
            return list(self.frames[index:])

    def drain(self, quiet=0.5, timeout=30):
        """Waits until no frame has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = -1
        while time.monotonic() < deadline:
            now = self.count()
            if now == last:
                return
            last = now
            time.sleep(quiet)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.bus.shutdown()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def telemetry_recorder(channel=CHANNEL):
    """A recorder of the service's telemetry frames (0x4E8-0x4EB) without the
    requests that clients send on 0x4EB."""
    return FrameRecorder(TELEMETRY_FILTER, accept=lambda m: not is_request(m), channel=channel)


# --- can-utils ----------------------------------------------------------------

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


# --- the interface ------------------------------------------------------------

def interface_stats(channel=CHANNEL):
    """The interface's counters from sysfs (rx_packets, rx_dropped, tx_dropped...)."""
    base = "/sys/class/net/%s/statistics" % channel
    stats = {}
    for name in os.listdir(base):
        with open(os.path.join(base, name)) as f:
            stats[name] = int(f.read())
    return stats


def vcan_add(name):
    """A vcan interface of that name, up."""
    subprocess.run(["ip", "link", "add", "dev", name, "type", "vcan"], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)


def vcan_up(up=True, channel=CHANNEL):
    subprocess.run(["ip", "link", "set", channel, "up" if up else "down"], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def vcan_recreate(channel=CHANNEL):
    vcan_add(channel)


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
