"""The other services on both buses, for end-to-end tests of mebrikd's bridge.

* The message bus: the trelvo tool as a telemetry publisher (one-shot or
  lingering, for late joiners) and as a command listener (`trelvo echo`),
  each on the DDS domain of the test case.
* The CAN bus: a python-can reader that records every frame of the service's
  replies with its arrival time, and a splitter that cuts the recorded stream
  into whole replies (and fails on any frame that does not fit one).

Everything here must run inside the guest (tests/guest/run-in-guest.sh).
"""
import socket
import subprocess
import threading
import time

import mebrik_guest as mg

SERVICE = "Mebrik_Service"
PEER = "Tovrel_Service"

# Identifiers of the service's telemetry frames (node 0x27, service type 2).
TLM_MIDDLE = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_MIDDLE)   # 0x4E8
TLM_START = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_START)     # 0x4E9
TLM_END = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_END)         # 0x4EA
TLM_SINGLE = mg.identifier(mg.SVC_TELEMETRY, mg.FRAME_SINGLE)   # 0x4EB
REQUEST = mg.message(TLM_SINGLE, b"\x01")


def trelvo():
    return mg.program("trelvo/trelvo")


def bus_env(domain, **extra):
    return mg.program_env(TRELVO_DOMAIN_ID=str(domain), **extra)


def pub_args(topic, payload, dest, src, extra=()):
    return [trelvo(), "pub", topic, "--dest", dest, "--src", src,
            "--hex", bytes(payload).hex()] + [str(a) for a in extra]


def publish(domain, payload, dest=SERVICE, src="Telemetry_Source", topic="Telemetry",
            extra=(), timeout=60):
    """Runs one `trelvo pub` to its end; returns its exit status."""
    done = subprocess.run(pub_args(topic, payload, dest, src, extra), env=bus_env(domain),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("trelvo pub failed (%d): %s%s" % (done.returncode, done.stdout,
                                                               done.stderr))
    return done.returncode


def publisher(domain, payload, dest=SERVICE, src="Telemetry_Source", topic="Telemetry",
              extra=()):
    """A `trelvo pub` in the background (e.g. --linger for late joiners)."""
    return subprocess.Popen(pub_args(topic, payload, dest, src, extra), env=bus_env(domain),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Echo:
    """`trelvo echo TOPIC` in the background; its lines, parsed, as they come."""

    def __init__(self, domain, topic="Command", args=()):
        self.proc = subprocess.Popen([trelvo(), "echo", topic] + list(args), env=bus_env(domain),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.messages = []
        self.other = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            fields = dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
            with self._cond:
                if {"src", "dest", "kind", "size", "data"} <= fields.keys():
                    fields["data"] = bytes.fromhex(fields["data"])
                    fields["size"] = int(fields["size"])
                    self.messages.append(fields)
                else:
                    self.other.append(line)
                self._cond.notify_all()

    def wait_count(self, count, timeout=mg.PATIENCE):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.messages)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._thread.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def end(proc):
    """Ends a background peer that this test started, and closes its pipe."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if proc.stdout:
        proc.stdout.close()


class FrameRecorder:
    """A python-can socket of its own that records, with arrival times, every
    frame of service type 2 from node 0x27 except telemetry requests (0x4EB
    carrying 01) that other clients send. Its receive buffer is forced large,
    so a burst of replies is not dropped while Python catches up."""

    def __init__(self):
        self.bus = mg.open_bus()
        try:
            self.bus.socket.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
        except (OSError, AttributeError):
            pass
        self.bus.set_filters([{"can_id": TLM_MIDDLE, "can_mask": 0x7FC, "extended": False}])
        self.frames = []  # (monotonic time, can.Message)
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            m = self.bus.recv(timeout=0.1)
            if m is None:
                continue
            if m.arbitration_id == TLM_SINGLE and bytes(m.data) == b"\x01":
                continue
            with self._cond:
                self.frames.append((time.monotonic(), m))
                self._cond.notify_all()

    def count(self):
        with self._cond:
            return len(self.frames)

    def wait_count(self, count, timeout=mg.PATIENCE):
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

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.bus.shutdown()


def split_replies(frames):
    """Cuts a recorded run of frames into whole replies. Returns a list of
    (payload, arrival time of the last frame, frame count). Raises
    AssertionError on a frame that does not continue the reply in progress
    (wrong kind or sequence), i.e. on two replies whose frames interleave, and
    on a reply left unfinished at the end."""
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
                replies.append((mg.reassemble(current), t, len(current)))
                current = None
        else:
            raise AssertionError("unexpected identifier at " + where)
    if current is not None:
        raise AssertionError("reply of %d frames left unfinished" % len(current))
    return replies
