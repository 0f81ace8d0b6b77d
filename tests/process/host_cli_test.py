#!/usr/bin/env python3
"""Process tests of mebrikd on a host without SocketCAN.

Here socket(AF_CAN) fails, so every run ends at the CAN device set-up with
exit status 255: the tests pin the choice of the interface name, the refusal
of a name too long for the kernel, the exact lines, their streams and order.

    host_cli_test.py MEBRIKD [unittest args...]

Exits 77 (skipped) on a host where AF_CAN sockets can be created: the kernel
CAN paths are tested in the guest instead.
"""
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mebrikd_harness import ProcessTestCase, program_env  # noqa: E402

NO_AF_CAN = "socket: Address family not supported by protocol"


def isolation():
    """Runs the program in a fresh network namespace where unshare allows it."""
    unshare = shutil.which("unshare")
    if unshare and subprocess.run([unshare, "-rn", "true"], stderr=subprocess.DEVNULL).returncode == 0:
        return [unshare, "-rn"]
    return []


# (description, arguments, CAN_DEV or None, name the program must use)
NAME_CHOICES = [
    ("no argument, no CAN_DEV: the default", [], None, "/dev/canfd0"),
    ("CAN_DEV without an argument", [], "can3", "can3"),
    ("CAN_DEV set but empty: the empty name", [], "", ""),
    ("the argument beats CAN_DEV", ["vcan7"], "can3", "vcan7"),
    ("an empty argument beats CAN_DEV", [""], "can3", ""),
    ("a second argument is ignored", ["first", "second"], None, "first"),
    ("further arguments are ignored", ["can0", "can1", "--verbose"], "can3", "can0"),
    ("a leading dash is a name", ["-h"], None, "-h"),
    ("a long option is a name", ["--help"], "can3", "--help"),
    ("the name is not trimmed", [" can0 "], None, " can0 "),
    ("no /dev/ is removed", ["/dev/can0"], None, "/dev/can0"),
    ("printf directives are printed as text", ["%s%n%x"], None, "%s%n%x"),
    ("exactly 15 characters go to the device", ["abcdefghijklmno"], None, "abcdefghijklmno"),
    ("15 characters from CAN_DEV", [], "can-fifteen-chr", "can-fifteen-chr"),
]

# (description, arguments, CAN_DEV or None, refused name)
TOO_LONG = [
    ("16 characters", ["abcdefghijklmnop"], None, "abcdefghijklmnop"),
    ("16 characters from CAN_DEV", [], "can-sixteen-char", "can-sixteen-char"),
    ("16 bytes in 8 two-byte characters", ["é" * 8], None, "é" * 8),
    ("a long name", ["x" * 200], "can0", "x" * 200),
]


class HostCommandLine(ProcessTestCase):
    def test_name_choice(self):
        for what, args, can_dev, name in NAME_CHOICES:
            with self.subTest(what, args=args, can_dev=can_dev):
                self.check_failed_start(args, can_dev, name, [NO_AF_CAN])

    def test_name_too_long_is_refused_before_the_socket(self):
        for what, args, can_dev, name in TOO_LONG:
            with self.subTest(what, args=args, can_dev=can_dev):
                self.check_failed_start(
                    args, can_dev, name,
                    ["[ERROR] CAN interface name too long: %s (at most 15 characters)" % name])

    def test_failed_start_with_stdout_closed(self):
        # The lines on standard error do not depend on standard output.
        env = program_env()
        r = subprocess.run(list(self.wrapper) + [self.program], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           close_fds=True, timeout=20,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr.decode().splitlines(),
                         [NO_AF_CAN, "[ERROR] CAN device init failed: /dev/canfd0",
                          "[ERROR] Failed to initialize CAN service"])


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: host_cli_test.py MEBRIKD [unittest args...]")
    ProcessTestCase.program = os.path.abspath(sys.argv.pop(1))
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW).close()
        print("this host has SocketCAN; these tests need a host without it, skipping")
        sys.exit(77)
    except OSError:
        pass
    ProcessTestCase.wrapper = isolation()
    unittest.main()


if __name__ == "__main__":
    main()
