"""Child processes of a test other than mebrikd (the bus peers, candump, a
discovery server) and their lines; samples of a running process.

One way to end a child: end(proc) asks it to stop (SIGTERM), waits, kills it
when it does not stop, and closes the pipes the test held.
"""
import os
import subprocess
import threading
import time

from harness.program import PATIENCE, STDERR, STDOUT, program_env

RECORD = "record"  # a Child's stderr= value: record standard error's lines too


def end(proc, timeout=10, readers=()):
    """Ends a child that this test started (SIGTERM, then SIGKILL after
    `timeout` s), lets the threads that read its pipes finish, and closes
    the pipes; returns its exit status."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for t in readers:
        t.join(timeout)
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()
    return proc.returncode


class Child:
    """A child whose standard output is recorded line by line with arrival
    times. Standard error is dropped (the default), recorded as well
    (stderr=RECORD), joined to standard output (subprocess.STDOUT), or goes
    to a file object."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL, prefix=(), cwd=None, name=None):
        self.argv = list(prefix) + list(argv)
        self.env = env if env is not None else program_env()
        self.stderr = stderr
        self.cwd = cwd
        self.name = name or os.path.basename(self.argv[0])
        self.lines = []  # (time, text) of standard output
        self.err_lines = []  # (time, text) of standard error, with stderr=RECORD
        self._cond = threading.Condition()
        self.proc = None
        self._readers = []

    def start(self):
        stderr = subprocess.PIPE if self.stderr == RECORD else self.stderr
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr, env=self.env, cwd=self.cwd, text=True,
                                     errors="replace", bufsize=1)
        streams = [(self.proc.stdout, self.lines)]
        if self.stderr == RECORD:
            streams.append((self.proc.stderr, self.err_lines))
        for pipe, into in streams:
            t = threading.Thread(target=self._read, args=(pipe, into), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _read(self, pipe, into):
        for line in pipe:
            with self._cond:
                into.append((time.monotonic(), line.rstrip("\n")))
                self._cond.notify_all()

    def _stream(self, stream):
        return self.err_lines if stream == STDERR else self.lines

    def texts(self, stream=STDOUT):
        with self._cond:
            return [l for _, l in self._stream(stream)]

    def text(self, stream=STDOUT):
        """The stream's lines as one text."""
        return "".join(l + "\n" for l in self.texts(stream))

    def count(self, pred=lambda l: True, stream=STDOUT):
        with self._cond:
            return sum(1 for _, l in self._stream(stream) if pred(l))

    def wait_count(self, n, timeout=PATIENCE, pred=lambda l: True, stream=STDOUT):
        """Waits until n lines satisfy pred; False when they did not come in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for _, l in self._stream(stream) if pred(l)) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
        return True

    def expect(self, what, count=1, stream=STDOUT, timeout=PATIENCE):
        """Waits until `count` lines contain `what`; fails, with what the
        child wrote, when they do not come in time or the child has ended
        without them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                seen = sum(1 for _, l in self._stream(stream) if what in l)
                if seen >= count:
                    return
                ended = self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)
                left = deadline - time.monotonic()
                if left <= 0 or ended:
                    raise AssertionError("%s: %r seen %d times, wanted %d\n--- stdout\n%s\n--- stderr\n%s"
                                         % (self.name, what, seen, count, self.text()[-3000:],
                                            self.text(STDERR)[-3000:]))
                self._cond.wait(min(left, 0.1))

    def finish(self, timeout=PATIENCE):
        """Waits for the child to end by itself and for its lines; returns its status."""
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout)
        return status

    def stop(self, timeout=10):
        """Ends the child (see end()); returns its status."""
        if self.proc is None:
            return None
        return end(self.proc, timeout, self._readers)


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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def shm_entries():
    return sorted(os.listdir("/dev/shm"))


def ip(*args, check=True):
    """`ip ARGS...`, its output captured."""
    return subprocess.run(["ip"] + [str(a) for a in args], check=check,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
