"""The program under test: one run of the real mebrikd, and its environment.

A run records every line the program writes, with the monotonic time at which
it arrived and the stream it came on, and lets a test wait for lines ("until
this line has come N times"). How the streams are captured is chosen per run:

* PIPES (the default): one pipe per stream, with room for bursts.
* FILES (log_dir given): the streams go to stdout.log and stderr.log there
  and the files are followed. The recording then costs the program nothing
  while it works, which suits load tests; arrival times are only as fine as
  the 50 ms polling.
* WRITES: each stream is one end of a SOCK_SEQPACKET socket pair, which keeps
  the boundaries of every write(2): the test can check that every write
  carries whole lines (one, or the lines of one handled frame).
* MERGED: like WRITES, with both streams on one socket, so the lines are in
  the exact order of the program's writes, across the two streams, but carry
  no stream (their stream is MERGED).
"""
import fcntl
import os
import signal
import socket
import subprocess
import threading
import time

from harness import lines as L

# How long a wait for a line or for the process may take. It bounds a
# behaviour (the line comes, the process ends); it measures nothing.
PATIENCE = 20.0

CHANNEL = "vcan0"
STDOUT, STDERR, MERGED = "stdout", "stderr", "merged"
PIPES, FILES, WRITES = "pipes", "files", "writes"

SIGNALS = [("SIGINT", signal.SIGINT, 2), ("SIGTERM", signal.SIGTERM, 15)]

# What a service manager or a test shim sets, and an outer test run may have.
_MANAGER_VARIABLES = ("CAN_DEV", "LD_PRELOAD", "CAN_FILTER", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                      "WATCHDOG_PID", "JOURNAL_STREAM", "MEBRIK_NAME", "MEBRIK_PEER")
_BUS_VARIABLES = ("FASTRTPS_DEFAULT_PROFILES_FILE", "FASTDDS_DEFAULT_PROFILES_FILE",
                  "ROS_DISCOVERY_SERVER", "TRELVO_DOMAIN_ID")


def build_dir():
    return os.environ.get("MEBRIK_BUILD_DIR") or os.getcwd()


def program(name="mebrikd"):
    """Path of a program of the build tree (mebrikd, trelvo/trelvo, ...)."""
    return os.path.join(build_dir(), name)


def source_dir():
    return os.environ.get("MEBRIK_SOURCE_DIR") or os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program_env(can_dev=None, **extra):
    """The test's environment without CAN_DEV (or with the given value),
    CAN_FILTER, a preloaded library, the service manager's variables and the
    test shim's settings; then `extra`."""
    env = {k: v for k, v in os.environ.items()
           if k not in _MANAGER_VARIABLES and not k.startswith("MEBRIK_SHIM_")}
    if can_dev is not None:
        env["CAN_DEV"] = can_dev
    env.update(extra)
    return env


def bus_env(profile=None, domain=None, **extra):
    """program_env without any of the caller's bus settings (profiles,
    discovery server, domain), with `profile` as the Fast DDS profiles file
    and `domain` as the DDS domain when given."""
    env = program_env(**extra)
    for k in _BUS_VARIABLES:
        if k not in extra:
            env.pop(k, None)
    if profile is not None:
        env["FASTRTPS_DEFAULT_PROFILES_FILE"] = profile
    if domain is not None:
        env["TRELVO_DOMAIN_ID"] = str(domain)
    return env


def report(what, value):
    """One figure of a run, in a form that is easy to grep from a log."""
    print("  [figure] %s: %s" % (what, value), flush=True)


class Mebrikd:
    """One run of mebrikd. Lines are recorded as (arrival time, stream, text);
    with WRITES or MERGED also every write, as (stream, bytes)."""

    def __init__(self, args=(CHANNEL,), exe=None, env=None, capture=PIPES, log_dir=None,
                 wrapper=(), journal=None, wait_running=True, cwd=None):
        """exe: the path of mebrikd (default: the build tree's).
        capture: PIPES, WRITES or MERGED; a log_dir means FILES.
        wrapper: a command that the program runs under.
        journal: STDOUT or STDERR, the stream that JOURNAL_STREAM names (its
        device and inode, as systemd sets it when the stream is the journal);
        WRITES and MERGED only.
        wait_running: start() (and with) returns only once the program runs,
        see start().
        cwd: the program's working directory (default: the test's)."""
        self.argv = list(wrapper) + [exe or program()] + list(args)
        self.env = env if env is not None else program_env()
        self.capture = FILES if log_dir else capture
        self.log_dir = log_dir
        self.journal = journal
        self.wait_running = wait_running
        self.cwd = cwd
        self.records = []  # (time, stream, line), in arrival order
        self.writes = []   # (stream, bytes), WRITES and MERGED only
        self._cond = threading.Condition()
        self._readers = []
        self._pipes = []
        self.proc = None
        self.returncode = None

    # Start.
    def start(self, wait_running=None):
        """Starts the program; with wait_running (default: as constructed),
        returns once both threads' last start-up lines have come, so that none
        of them can trail into what a test sends next."""
        if wait_running is None:
            wait_running = self.wait_running
        start = {PIPES: self._start_pipes, FILES: self._start_files,
                 WRITES: self._start_sockets, MERGED: self._start_sockets}[self.capture]
        for target, args in start():
            t = threading.Thread(target=target, args=args, daemon=True)
            t.start()
            self._readers.append(t)
        if wait_running:
            self.wait_for(L.LISTENER_STARTED)
            self.wait_for(L.PRESS_CTRL_C)
        return self

    def _popen(self, stdout, stderr, env=None):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, env=env or self.env, close_fds=True,
                                     cwd=self.cwd)

    def _start_pipes(self):
        self._popen(subprocess.PIPE, subprocess.PIPE)
        readers = []
        for name, pipe in ((STDOUT, self.proc.stdout), (STDERR, self.proc.stderr)):
            try:  # room for bursts, so that a busy test never stalls the program
                fcntl.fcntl(pipe.fileno(), 1031, 1 << 20)  # F_SETPIPE_SZ
            except OSError:
                pass
            self._pipes.append(pipe)
            readers.append((self._read_stream, (name, pipe.fileno(), False)))
        return readers

    def _start_files(self):
        files = {n: open(os.path.join(self.log_dir, n + ".log"), "wb") for n in (STDOUT, STDERR)}
        try:
            self._popen(files[STDOUT], files[STDERR])
        finally:
            for f in files.values():
                f.close()
        return [(self._read_stream, (name, os.open(f.name, os.O_RDONLY), True))
                for name, f in files.items()]

    def _start_sockets(self):
        streams = [MERGED] if self.capture == MERGED else [STDOUT, STDERR]
        pairs = {name: socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET) for name in streams}
        out_child, err_child = pairs[streams[0]][1], pairs[streams[-1]][1]
        env = self.env
        if self.journal is not None:
            st = os.fstat((out_child if self.journal == STDOUT else err_child).fileno())
            env = dict(env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        try:
            self._popen(out_child.fileno(), err_child.fileno(), env)
        finally:
            for name in streams:
                pairs[name][1].close()
        return [(self._read_writes, (name, pairs[name][0])) for name in streams]

    def _add(self, name, now, texts):
        with self._cond:
            self.records.extend((now, name, t) for t in texts)
            self._cond.notify_all()

    def _read_stream(self, name, fd, follow):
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
                self._add(name, now, [w.decode("utf-8", "replace") for w in whole])
        if partial:
            self._add(name, time.monotonic(), [partial.decode("utf-8", "replace")])
        if follow:
            os.close(fd)

    def _read_writes(self, name, sock):
        """Records each write of the program on a SOCK_SEQPACKET socket, and
        its lines; a write may hold several, and one that does not end in a
        newline ends its last line anyway."""
        with sock:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                text = data.decode("utf-8", "replace")
                with self._cond:
                    self.writes.append((name, data))
                self._add(name, time.monotonic(),
                          (text[:-1] if text.endswith("\n") else text).split("\n"))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    # Lines.
    def mark(self):
        """An index into the record; lines(after=mark) are the ones written since."""
        with self._cond:
            return len(self.records)

    def lines(self, stream=None, after=0, own=False):
        """Texts of the recorded lines, in arrival order, of one stream or
        all; own=True keeps only the program's own lines (not those of the
        bus library)."""
        with self._cond:
            return [l for _, s, l in self.records[after:]
                    if (stream is None or s == stream) and (not own or L.OWN_LINE.match(l))]

    def timed(self, text, after=0):
        """Arrival times of the lines equal to text."""
        with self._cond:
            return [t for t, _, l in self.records[after:] if l == text]

    def timed_lines(self, prefix, after=0):
        """(arrival time, text) of the recorded lines that start with prefix."""
        with self._cond:
            return [(t, l) for t, _, l in self.records[after:] if l.startswith(prefix)]

    def count(self, text, after=0, prefix=False):
        with self._cond:
            return sum(1 for _, _, l in self.records[after:]
                       if (l.startswith(text) if prefix else l == text))

    def _index(self, text, count, after, prefix):
        """The index of the count-th line from `after` on that is text (or
        starts with it), or None."""
        with self._cond:
            seen = 0
            for i in range(after, len(self.records)):
                l = self.records[i][2]
                if l.startswith(text) if prefix else l == text:
                    seen += 1
                    if seen == count:
                        return i
        return None

    def wait_until(self, found, what, timeout=PATIENCE):
        """Waits until found() gives something other than None or False,
        and returns that."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = found()
                if result is not None and result is not False:
                    return result
                left = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)
                if left <= 0 or ended:
                    raise AssertionError("no %s from mebrikd within %s s; it wrote:\n%s"
                                         % (what, timeout, self.transcript()))
                self._cond.wait(min(left, 0.05))

    def wait_for(self, text, count=1, after=0, prefix=False, timeout=PATIENCE):
        """Waits until text has been written count times from index `after`
        on (as a whole line, or as the start of a line with prefix=True);
        returns the index of the last of them."""
        return self.wait_until(lambda: self._index(text, count, after, prefix),
                               "%r x%d" % (text, count), timeout)

    def transcript(self, last=200):
        """The last lines (with WRITES or MERGED: the last writes), for a
        failure's message."""
        with self._cond:
            if self.writes:
                return "".join("  %s: %r\n" % w for w in self.writes[-last:])
            rows = self.records[-last:]
        return "".join("  %s: %s\n" % (s, l) for _, s, l in rows) or "  (nothing)\n"

    def whole_line_writes(self, own=False):
        """Writes that are not whole lines: empty, or not ending in a newline
        (a write may carry several lines, each whole). With own=True only
        those that begin like one of the program's lines."""
        with self._cond:
            return [d for _, d in self.writes
                    if not d.endswith(b"\n")
                    and (not own or L.OWN_LINE.match(d.decode("utf-8", "replace")))]

    # Process.
    def kill(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=PATIENCE):
        """Sends sig; returns (exit status, seconds until the process ended)."""
        sent = time.monotonic()
        self.proc.send_signal(sig)
        status = self.wait(timeout)
        return status, time.monotonic() - sent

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
        if not any(t.is_alive() for t in self._readers):
            for pipe in self._pipes:
                pipe.close()
        return self.returncode
