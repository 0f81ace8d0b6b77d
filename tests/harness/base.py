"""The base of every test case of mebrikd: runs of the program that end with
the case, the checks on its lines and writes, and the peers a case starts.
"""
import time
import unittest

from harness import lines as L
from harness.program import CHANNEL, MERGED, STDERR, STDOUT, WRITES, Mebrikd, program_env


class TestCase(unittest.TestCase):
    maxDiff = None
    program = None  # path of mebrikd when the test script is given one; else the build tree's
    wrapper = ()    # command that the program runs under

    # Runs of the program.
    def mebrikd(self, args=(CHANNEL,), env=None, **options):
        """A started run (see Mebrikd), ended with the case."""
        m = Mebrikd(args, exe=options.pop("exe", None) or self.program, env=env,
                    wrapper=self.wrapper, **options)
        self.addCleanup(m.__exit__)
        return m.start()

    def run_of(self, args, env=None, capture=WRITES, exe=None, journal=None):
        """A run not yet started, for `with`; it does not wait for the
        program to be running (tests of start-up and signals)."""
        return Mebrikd(args, exe=exe or self.program, env=env, capture=capture,
                       wrapper=self.wrapper, journal=journal, wait_running=False)

    def run_to_end(self, args, env, capture=WRITES, exe=None, journal=None):
        with self.run_of(args, env, capture, exe, journal) as m:
            m.wait()
        return m

    def child(self, child):
        """A started Child (or bus peer), ended with the case."""
        self.addCleanup(child.stop)
        return child

    # Checks.
    def check_failed_start(self, args, can_dev, name, device_lines, status=255):
        """The program refuses the device: exact lines, streams, order, exit
        status (255, or 78 for an interface that is no CAN interface)."""
        env = program_env(can_dev)
        expected_out = [L.STARTING, L.USING_DEVICE + name]
        expected_err = device_lines + L.init_failed(name)
        apart = self.run_to_end(args, env, WRITES)
        self.assertEqual(apart.returncode, status)
        self.assertEqual(apart.lines(STDOUT), expected_out)
        self.assertEqual(apart.lines(STDERR), expected_err)
        self.assert_whole_lines(apart)

        together = self.run_to_end(args, env, MERGED)
        self.assertEqual(together.returncode, status)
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

    def assert_no_errors(self, m):
        """None of the program's own lines went to standard error."""
        self.assertEqual(m.lines(STDERR, own=True), [])

    @staticmethod
    def own_after(m, mark):
        return m.lines(after=mark, own=True)

    @staticmethod
    def settle(m, text, count=1, after=0, prefix=False):
        """Waits for a line, then a little longer to see that nothing follows."""
        m.wait_for(text, count, after, prefix)
        time.sleep(0.3)

    def can_bus(self):
        """A python-can socket of the case's own on vcan0."""
        from harness.can import open_bus  # python3-can: only where a test needs the bus
        b = open_bus()
        self.addCleanup(b.shutdown)
        return b
