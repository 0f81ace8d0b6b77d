"""Runs the real mebrikd program and records what it writes.

Each standard stream of the program is one end of a SOCK_SEQPACKET socket
pair. Such a socket keeps the boundaries of every write(2), so each record the
harness receives is exactly one write of the program: the tests can check that
every write carries whole lines (one, or the lines of one handled frame), and,
with both streams on one socket, the exact order of the lines across the two
streams.
"""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

STDOUT, STDERR, MERGED = "stdout", "stderr", "merged"

# The program's own lines: its tagged log lines, the system error lines of the
# CAN device set-up, and the pass marks of the test shim. Once the program has
# joined the message bus, the bus library and Fast DDS write lines of their own
# to the same streams; tests of a running program compare only these.
OWN_LINE = re.compile(r"^(\[(INFO|WARN|ERROR|OK|SUCCESS|CONFIG|STATS)\] |"
                      r"(socket|ioctl SIOCGIFINDEX|bind): |~pass$)")

# How long a test waits for a line or for the process to end. These bound a
# behaviour (the line comes, the process ends), they measure nothing.
PATIENCE = 20.0


def program_env(can_dev=None, extra=None):
    """The test's environment without CAN_DEV (or with the given value),
    CAN_FILTER and the service manager's variables."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("CAN_DEV", "LD_PRELOAD", "CAN_FILTER", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                        "WATCHDOG_PID", "JOURNAL_STREAM") and not k.startswith("MEBRIK_SHIM_")}
    if can_dev is not None:
        env["CAN_DEV"] = can_dev
    if extra:
        env.update(extra)
    return env


class Mebrikd:
    """One run of the program.

    merged=False: stdout and stderr are recorded apart (records tagged with
    their stream; the order between the two streams is not known).
    merged=True: both streams share one socket; records are in the exact order
    of the program's writes but carry no stream.
    """

    def __init__(self, program, args=(), env=None, merged=False, wrapper=(), journal=None):
        """journal: STDOUT or STDERR, the stream that JOURNAL_STREAM names
        (its device and inode, as systemd sets it when the stream is the
        journal)."""
        self.argv = list(wrapper) + [program] + list(args)
        self.env = env if env is not None else program_env()
        self.merged = merged
        self.journal = journal
        self.records = []  # (stream, bytes), in arrival order
        self._cond = threading.Condition()
        self._readers = []
        self.proc = None
        self.returncode = None

    def start(self):
        pairs = {}
        streams = [MERGED] if self.merged else [STDOUT, STDERR]
        for name in streams:
            pairs[name] = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        out_child = pairs[streams[0]][1]
        err_child = pairs[streams[-1]][1]
        env = self.env
        if self.journal is not None:
            st = os.fstat((out_child if self.journal == STDOUT else err_child).fileno())
            env = dict(env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=out_child.fileno(), stderr=err_child.fileno(),
                                     env=env, close_fds=True)
        for name in streams:
            ours, theirs = pairs[name]
            theirs.close()
            t = threading.Thread(target=self._read, args=(name, ours), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _read(self, name, sock):
        with sock:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                with self._cond:
                    self.records.append((name, data))
                    self._cond.notify_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    def kill(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=PATIENCE):
        """Waits for the program to end and for all its output; returns the status."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("mebrikd did not end within %s s; it wrote:\n%s"
                                 % (timeout, self.transcript()))
        for t in self._readers:
            t.join(timeout)
        return self.returncode

    def wait_for_line(self, text, count=1, timeout=PATIENCE):
        """Waits until `text` has been written as a whole line `count` times."""
        def found(lines):
            return True if lines.count(text) >= count else None
        self.wait_until(found, "line %r (x%d)" % (text, count), timeout)

    def wait_for_prefix(self, prefix, count=1, after=0, timeout=PATIENCE):
        """Waits until `count` lines from index `after` on start with `prefix`;
        returns the index of the last of them."""
        def found(lines):
            hits = [i for i, l in enumerate(lines) if i >= after and l.startswith(prefix)]
            return hits[count - 1] if len(hits) >= count else None
        return self.wait_until(found, "%d line(s) starting %r" % (count, prefix), timeout)

    def wait_until(self, found, what, timeout=PATIENCE):
        """Waits until found(lines) is not None and returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = found([l for _, l in self._lines_locked()])
                if result is not None:
                    return result
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise AssertionError("no %s from mebrikd; it wrote:\n%s"
                                         % (what, self.transcript()))
                self._cond.wait(min(left, 0.05))

    def _readers_alive(self):
        return any(t.is_alive() for t in self._readers)

    def _lines_locked(self):
        """Every line of every record, in order; a record may hold several."""
        lines = []
        for s, d in self.records:
            text = d.decode("utf-8", "replace")
            lines += [(s, l) for l in (text[:-1] if text.endswith("\n") else text).split("\n")]
        return lines

    def lines(self, stream=None, own=False):
        """The recorded lines (without newline), of one stream or all in order;
        with own=True only the program's own lines."""
        with self._cond:
            return [l for s, l in self._lines_locked()
                    if (stream is None or s == stream) and (not own or OWN_LINE.match(l))]

    def transcript(self):
        with self._cond:
            return "".join("  %s: %r\n" % (s, d) for s, d in self.records) or "  (nothing)\n"

    def whole_line_writes(self, own=False):
        """Records (writes) that are not whole lines: empty, or not ending in
        a newline. A write may carry several lines, each whole. With own=True
        only those that begin like one of the program's lines."""
        with self._cond:
            return [d for _, d in self.records
                    if not d.endswith(b"\n")
                    and (not own or OWN_LINE.match(d.decode("utf-8", "replace")))]


class ProcessTestCase(unittest.TestCase):
    maxDiff = None
    program = None  # path of mebrikd, set by the test script
    wrapper = ()    # command that the program runs under

    def run_to_end(self, args, env, merged, program=None, journal=None):
        with Mebrikd(program or self.program, args, env=env, merged=merged,
                     wrapper=self.wrapper, journal=journal) as m:
            m.wait()
        return m

    def check_failed_start(self, args, can_dev, name, device_lines):
        """The program refuses the device: exact lines, streams, order, 255."""
        env = program_env(can_dev)
        expected_out = ["[INFO] Mebrik Service Starting...",
                        "[CONFIG] Using CAN device: " + name]
        expected_err = device_lines + ["[ERROR] CAN device init failed: " + name,
                                       "[ERROR] Failed to initialize CAN service"]
        apart = self.run_to_end(args, env, merged=False)
        self.assertEqual(apart.returncode, 255)
        self.assertEqual(apart.lines(STDOUT), expected_out)
        self.assertEqual(apart.lines(STDERR), expected_err)
        self.assert_whole_lines(apart)

        together = self.run_to_end(args, env, merged=True)
        self.assertEqual(together.returncode, 255)
        self.assertEqual(together.lines(MERGED), expected_out + expected_err)
        self.assert_whole_lines(together)

    def assert_whole_lines(self, run, own=False):
        self.assertEqual(run.whole_line_writes(own), [],
                         "a write of mebrikd did not end with a whole line")

    def assert_lines_in_order(self, lines, expected):
        """`expected` occurs in `lines` as a subsequence, in this order."""
        it = iter(lines)
        for want in expected:
            for got in it:
                if got == want:
                    break
            else:
                self.fail("line %r missing or out of order in:\n%s"
                          % (want, "\n".join(lines)))


SIGNALS = [("SIGINT", signal.SIGINT, 2), ("SIGTERM", signal.SIGTERM, 15)]
