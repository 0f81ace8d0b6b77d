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
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
from harness import lines as L  # noqa: E402
from harness.base import TestCase  # noqa: E402
from harness.program import MERGED, STDERR, STDOUT, WRITES, bus_env, program_env  # noqa: E402

NO_AF_CAN = L.NO_AF_CAN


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
    ("a long option is a name", ["--verbose"], "can3", "--verbose"),
    ("--help after the name is ignored", ["can0", "--help"], None, "can0"),
    ("--help with more is a name", ["--help=all"], None, "--help=all"),
    ("--version only in small letters", ["--VERSION"], None, "--VERSION"),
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


# (description, CAN_FILTER, the refusal on standard error)
BAD_FILTERS = [
    ("no mask", "4E0", '[ERROR] Invalid CAN_FILTER item "4E0": expected <id>:<mask> or <id>~<mask>'),
    ("the second item bad", "4E0:7E0,10G:7FF",
     '[ERROR] Invalid CAN_FILTER item "10G:7FF": the id is not 1 to 8 hexadecimal digits'),
    ("an ESC byte, escaped", "4E0:7E0,\x1b[2J",
     '[ERROR] Invalid CAN_FILTER item "\\x1b[2J": expected <id>:<mask> or <id>~<mask>'),
    ("an error mask", "4E0:7E0,#FFFFFFFF",
     "[ERROR] Invalid CAN_FILTER item \"#FFFFFFFF\": error masks ('#') are not supported"),
]

# Invalid settings: (description, environment, the one line on standard
# error). Each ends the program with status 78 (EX_CONFIG) before the CAN
# socket or the bus is touched.
BAD_SETTINGS = [
    ("a malformed CAN_FILTER", {"CAN_FILTER": "4E0"},
     '[ERROR] Invalid CAN_FILTER item "4E0": expected <id>:<mask> or <id>~<mask>'),
    ("TRELVO_DOMAIN_ID not a number", {"TRELVO_DOMAIN_ID": "abc"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID='abc' is not a domain number"),
    ("TRELVO_DOMAIN_ID negative", {"TRELVO_DOMAIN_ID": "-1"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID='-1' is not a domain number"),
    ("TRELVO_DOMAIN_ID out of range", {"TRELVO_DOMAIN_ID": "233"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID=233: domain 233 is outside the DDS domain range "
     "(its port 65661 exceeds 65535; with the default ports domains go from 0 to 232)"),
    ("a profiles file that does not exist", {"FASTRTPS_DEFAULT_PROFILES_FILE": "/nonexistent.xml"},
     "[ERROR] Invalid setting: profiles file '/nonexistent.xml' (FASTRTPS_DEFAULT_PROFILES_FILE) "
     "cannot be read"),
    # Numbers are digits only: no sign, no space.
    ("TRELVO_DOMAIN_ID with a plus sign", {"TRELVO_DOMAIN_ID": "+5"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID='+5' is not a domain number"),
    ("TRELVO_DOMAIN_ID with a leading space", {"TRELVO_DOMAIN_ID": " 5"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID=' 5' is not a domain number"),
    ("TRELVO_DOMAIN_ID with a trailing space", {"TRELVO_DOMAIN_ID": "5 "},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID='5 ' is not a domain number"),
    ("TRELVO_DOMAIN_ID with an ESC byte, escaped", {"TRELVO_DOMAIN_ID": "\x1b[2J5"},
     "[ERROR] Invalid setting: TRELVO_DOMAIN_ID='\\x1b[2J5' is not a domain number"),
    ("MEBRIK_REDUNDANCY of 0", {"MEBRIK_REDUNDANCY": "0"}, L.INVALID_REDUNDANCY % "0"),
    ("MEBRIK_REDUNDANCY of 256", {"MEBRIK_REDUNDANCY": "256"}, L.INVALID_REDUNDANCY % "256"),
    ("MEBRIK_REDUNDANCY negative", {"MEBRIK_REDUNDANCY": "-1"}, L.INVALID_REDUNDANCY % "-1"),
    ("MEBRIK_REDUNDANCY a word", {"MEBRIK_REDUNDANCY": "high"}, L.INVALID_REDUNDANCY % "high"),
    ("MEBRIK_REDUNDANCY with a unit", {"MEBRIK_REDUNDANCY": "12x"}, L.INVALID_REDUNDANCY % "12x"),
    ("MEBRIK_REDUNDANCY with a plus sign", {"MEBRIK_REDUNDANCY": "+5"}, L.INVALID_REDUNDANCY % "+5"),
    ("MEBRIK_REDUNDANCY with a leading space", {"MEBRIK_REDUNDANCY": " 5"}, L.INVALID_REDUNDANCY % " 5"),
    ("MEBRIK_REDUNDANCY with a trailing space", {"MEBRIK_REDUNDANCY": "5 "}, L.INVALID_REDUNDANCY % "5 "),
    ("MEBRIK_REDUNDANCY with an ESC byte, escaped", {"MEBRIK_REDUNDANCY": "5\x1b[2J"},
     L.INVALID_REDUNDANCY % "5\\x1b[2J"),
    ("MEBRIK_METRICS with a port of a plus sign", {"MEBRIK_METRICS": ":+9464"},
     L.INVALID_METRICS % (":+9464", "the port is not a number from 1 to 65535")),
    ("MEBRIK_METRICS with a port of a trailing space", {"MEBRIK_METRICS": ":9464 "},
     L.INVALID_METRICS % (":9464 ", "the port is not a number from 1 to 65535")),
    ("MEBRIK_LOG_LEVEL with an ESC byte, escaped", {"MEBRIK_LOG_LEVEL": "\x1b[31mnotice"},
     '[ERROR] Invalid MEBRIK_LOG_LEVEL: "\\x1b[31mnotice" (info, notice or warning)'),
    ("an unknown MEBRIK_LOG_LEVEL", {"MEBRIK_LOG_LEVEL": "debug"},
     '[ERROR] Invalid MEBRIK_LOG_LEVEL: "debug" (info, notice or warning)'),
    ("MEBRIK_LOG_LEVEL in capitals", {"MEBRIK_LOG_LEVEL": "NOTICE"},
     '[ERROR] Invalid MEBRIK_LOG_LEVEL: "NOTICE" (info, notice or warning)'),
    ("a profiles file that is no XML", {"FASTRTPS_DEFAULT_PROFILES_FILE": "GARBAGE"},
     "[ERROR] Invalid setting: load_XML_profiles_file failed for 'GARBAGE' "
     "(FASTRTPS_DEFAULT_PROFILES_FILE)"),
    ("MEBRIK_NAME a lone space", {"MEBRIK_NAME": " "},
     L.INVALID_NAME % ("MEBRIK_NAME", " ", "begins or ends with a space")),
    ("MEBRIK_NAME with a trailing space", {"MEBRIK_NAME": "Mebrik_can0 "},
     L.INVALID_NAME % ("MEBRIK_NAME", "Mebrik_can0 ", "begins or ends with a space")),
    ("MEBRIK_NAME of 65 bytes", {"MEBRIK_NAME": "n" * 65},
     L.INVALID_NAME % ("MEBRIK_NAME", "n" * 65, "longer than 64 bytes")),
    ("MEBRIK_NAME with a quote", {"MEBRIK_NAME": "Mebrik's"},
     L.INVALID_NAME % ("MEBRIK_NAME", "Mebrik's", "holds a quote")),
    ("MEBRIK_NAME forging a line, escaped", {"MEBRIK_NAME": "x\n[INFO] CAN Service terminated successfully"},
     L.INVALID_NAME % ("MEBRIK_NAME", "x\\x0a[INFO] CAN Service terminated successfully",
                       "holds a control character")),
    ("MEBRIK_NAME with a non-ASCII byte", {"MEBRIK_NAME": "Müller"},
     L.INVALID_NAME % ("MEBRIK_NAME", "Müller", "holds a non-ASCII byte")),
    ("a bad MEBRIK_PEER beside a good name", {"MEBRIK_NAME": "Mebrik_can0", "MEBRIK_PEER": "Tovrel\tService"},
     L.INVALID_NAME % ("MEBRIK_PEER", "Tovrel\\x09Service", "holds a control character")),
    ("MEBRIK_METRICS with a host name", {"MEBRIK_METRICS": "localhost:9464"},
     L.INVALID_METRICS % ("localhost:9464", "the address is not an IPv4 address or a bracketed IPv6 address")),
    ("MEBRIK_METRICS without a port", {"MEBRIK_METRICS": "127.0.0.1"},
     L.INVALID_METRICS % ("127.0.0.1", "no port (expected <address>:<port>)")),
    ("MEBRIK_TELEMETRY_MAX_AGE of zero", {"MEBRIK_TELEMETRY_MAX_AGE": "0"},
     '[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE "0": shorter than 1 ms'),
    ("MEBRIK_REDUNDANCY_CAN_ID without MEBRIK_REDUNDANCY", {"MEBRIK_REDUNDANCY_CAN_ID": "7E0"},
     L.INVALID_CAN_ID % ("7E0", "set without MEBRIK_REDUNDANCY (the heartbeat is a redundancy group's)")),
    ("MEBRIK_REDUNDANCY_CAN_ID on this node's replies",
     {"MEBRIK_REDUNDANCY": "100", "MEBRIK_REDUNDANCY_CAN_ID": "4EB"},
     L.INVALID_CAN_ID % ("4EB", "one of this node's telemetry identifiers (service type 2 in bits 2-4)")),
    ("MEBRIK_REDUNDANCY_CAN_ID in this node's address",
     {"MEBRIK_REDUNDANCY": "100", "MEBRIK_REDUNDANCY_CAN_ID": "4E0"},
     L.INVALID_CAN_ID % ("4E0", "in this node's own address (bits 5 and up)")),
    ("MEBRIK_REDUNDANCY_CAN_ID forging a line, escaped",
     {"MEBRIK_REDUNDANCY": "100", "MEBRIK_REDUNDANCY_CAN_ID": "7E0\n[INFO] x"},
     L.INVALID_CAN_ID % ("7E0\\x0a[INFO] x", "not 3 hexadecimal digits (11-bit) or 8 (29-bit)")),
    ("MEBRIK_TELEMETRY_MAX_AGE in an unknown unit", {"MEBRIK_TELEMETRY_MAX_AGE": "5 fortnights"},
     '[ERROR] Invalid MEBRIK_TELEMETRY_MAX_AGE "5 fortnights": unknown unit (us, ms, s, min, h or d)'),
]

STARTING = L.STARTING
CAN_DEVICE = L.USING_DEVICE
INIT_FAILED = L.init_failed("can0")


class HostCommandLine(TestCase):
    def test_name_choice(self):
        for what, args, can_dev, name in NAME_CHOICES:
            with self.subTest(what, args=args, can_dev=can_dev):
                self.check_failed_start(args, can_dev, name, [NO_AF_CAN])

    def test_name_too_long_is_refused_before_the_socket(self):
        for what, args, can_dev, name in TOO_LONG:
            with self.subTest(what, args=args, can_dev=can_dev):
                self.check_failed_start(
                    args, can_dev, name,
                    [L.name_too_long(name)])

    def test_help_and_version(self):
        """Only as the first argument, exactly: the text on standard output,
        exit 0, no log line (so nothing was opened)."""
        for args in (["--help"], ["--help", "can0"], ["--version"], ["--version", "--help"]):
            with self.subTest(args=args):
                m = self.run_to_end(args, program_env("can3"), WRITES)
                self.assertEqual(m.returncode, 0, m.transcript())
                self.assertEqual(m.lines(STDERR), [])
                text = "\n".join(m.lines(STDOUT))
                out = text.split("\n")
                if args[0] == "--help":
                    self.assertEqual(out[0], "Usage: mebrikd [INTERFACE]")
                    for word in ("CAN_DEV", "CAN_FILTER", "MEBRIK_NAME", "MEBRIK_PEER", "TRELVO_DOMAIN_ID",
                                 "FASTRTPS_DEFAULT_PROFILES_FILE", "mebrikd(8)"):
                        self.assertIn(word, text)
                else:
                    self.assertEqual(len(out), 2, out)
                    self.assertRegex(out[0], r"^mebrikd \d+\.\d+\.\d+$")
                    self.assertRegex(out[1], r"^Fast DDS \d+\.\d+\.\d+$")
                self.assertFalse(any(L.OWN_LINE.match(l) for l in out), out)

    def test_receive_filter(self):
        """A good value: its line, then the socket as before. A bad one:
        refused, naming the item, before the socket is made."""
        m = self.run_to_end(["can0"], program_env(CAN_FILTER="4E0:7E0,101~7FF"), MERGED)
        self.assertEqual(m.returncode, 255)
        self.assertEqual(m.lines(MERGED), [STARTING, CAN_DEVICE + "can0",
                                           L.RECEIVE_FILTER + "4E0:7E0,101~7FF",
                                           NO_AF_CAN] + INIT_FAILED)
        for what, value, refusal in BAD_FILTERS:
            with self.subTest(what, value=value):
                m = self.run_to_end(["can0"], program_env(CAN_FILTER=value), WRITES)
                self.assertEqual(m.returncode, 78)
                self.assertEqual(m.lines(STDOUT), [STARTING, CAN_DEVICE + "can0"])
                self.assertEqual(m.lines(STDERR), [refusal])
                self.assert_whole_lines(m)

    def test_redundancy_can_id(self):
        """A good identifier: its line after the filter's, a warning when the
        filter keeps it out, and the run goes on to the socket."""
        cases = [({}, []),
                 ({"CAN_FILTER": "7E0:7FF"}, [L.RECEIVE_FILTER + "7E0:7FF"]),
                 ({"CAN_FILTER": "4E0:7E0"}, [L.RECEIVE_FILTER + "4E0:7E0"])]
        for env, before in cases:
            with self.subTest(env=env):
                m = self.run_to_end(["can0"], program_env(MEBRIK_REDUNDANCY="100",
                                                          MEBRIK_REDUNDANCY_CAN_ID="7e0", **env), MERGED)
                self.assertEqual(m.returncode, 255, m.transcript())
                warn = [L.CAN_HEARTBEAT_FILTERED % "7E0"] if env.get("CAN_FILTER") == "4E0:7E0" else []
                self.assertEqual(m.lines(MERGED), [STARTING, CAN_DEVICE + "can0"] + before +
                                 [L.CAN_HEARTBEAT_ID % "7E0"] + warn + [NO_AF_CAN] + INIT_FAILED)

    def test_bus_names(self):
        """Set, one line after the device's and the run goes on to the
        socket; neither set, no line. (Refusals: test_invalid_settings_exit_78.)"""
        cases = [({}, []),
                 ({"MEBRIK_NAME": "Mebrik_can0"}, [L.BUS_NAMES % ("Mebrik_can0", "Tovrel_Service")]),
                 ({"MEBRIK_PEER": "Body_Controller"}, [L.BUS_NAMES % ("Mebrik_Service", "Body_Controller")]),
                 ({"MEBRIK_NAME": "Mebrik_can1", "MEBRIK_PEER": "Body_Controller"},
                  [L.BUS_NAMES % ("Mebrik_can1", "Body_Controller")])]
        for env, config in cases:
            with self.subTest(env=env):
                m = self.run_to_end(["can0"], program_env(**env), MERGED)
                self.assertEqual(m.returncode, 255)
                self.assertEqual(m.lines(MERGED), [STARTING, CAN_DEVICE + "can0"] + config +
                                 [NO_AF_CAN] + INIT_FAILED)

    def test_invalid_settings_exit_78(self):
        """One [ERROR] line naming the variable, status 78, nothing opened
        (on this host the CAN socket would fail with 255); a good domain
        still reaches the socket."""
        work = tempfile.mkdtemp(prefix="settings.", dir="/tmp")
        self.addCleanup(shutil.rmtree, work, True)
        garbage = os.path.join(work, "garbage.xml")
        with open(garbage, "wb") as f:
            f.write(b"<profiles><participant profile_name=\"x\"><rtps>\x00\xff not xml &&& </profiles")
        for what, env, refusal in BAD_SETTINGS:
            env = {k: v.replace("GARBAGE", garbage) for k, v in env.items()}
            with self.subTest(what, env=env):
                m = self.run_to_end(["can0"], bus_env(**env), WRITES)
                self.assertEqual(m.returncode, 78, m.transcript())
                self.assertEqual([l for l in m.lines(STDOUT) if L.OWN_LINE.match(l)],
                                 [STARTING, CAN_DEVICE + "can0"])
                own_err = [l for l in m.lines(STDERR) if L.OWN_LINE.match(l)]
                self.assertEqual(own_err, [refusal.replace("GARBAGE", garbage)])
        m = self.run_to_end(["can0"], bus_env(TRELVO_DOMAIN_ID="232"), WRITES)
        self.assertEqual(m.returncode, 255, m.transcript())
        self.assertEqual(m.lines(STDERR), [NO_AF_CAN] + INIT_FAILED)

    def test_an_empty_setting_is_its_default(self):
        """An empty value means what no value means, for every setting: the
        run goes on to the socket as with none set, and no line tells of it."""
        for var in ("CAN_FILTER", "MEBRIK_NAME", "MEBRIK_PEER", "MEBRIK_REDUNDANCY", "MEBRIK_LOG_LEVEL",
                    "MEBRIK_METRICS", "MEBRIK_TELEMETRY_MAX_AGE", "TRELVO_DOMAIN_ID",
                    "FASTRTPS_DEFAULT_PROFILES_FILE"):
            with self.subTest(var):
                m = self.run_to_end(["can0"], bus_env(**{var: ""}), MERGED)
                self.assertEqual(m.returncode, 255, m.transcript())
                self.assertEqual([l for l in m.lines(MERGED) if L.OWN_LINE.match(l)],
                                 [STARTING, CAN_DEVICE + "can0", NO_AF_CAN] + INIT_FAILED)

    def test_log_levels(self):
        """notice keeps the lifecycle and configuration lines and says so;
        warning keeps only [WARN], [ERROR] and the system's lines; empty is
        unset."""
        cases = [
            ("", [STARTING, CAN_DEVICE + "can0"]),
            ("info", [STARTING, CAN_DEVICE + "can0", "[CONFIG] Log level: info"]),
            ("notice", [STARTING, CAN_DEVICE + "can0", "[CONFIG] Log level: notice"]),
            ("warning", []),
        ]
        for level, out in cases:
            with self.subTest(level=level):
                m = self.run_to_end(["can0"], bus_env(MEBRIK_LOG_LEVEL=level), WRITES)
                self.assertEqual(m.returncode, 255, m.transcript())
                self.assertEqual(m.lines(STDOUT), out)
                self.assertEqual(m.lines(STDERR), [NO_AF_CAN] + INIT_FAILED)

    def test_journal_priorities(self):
        """The stream that JOURNAL_STREAM names gets "<N>" prefixes, the
        other stream none; without JOURNAL_STREAM neither does."""
        env = program_env(CAN_FILTER="4E0:7E0")
        out = [STARTING, CAN_DEVICE + "can0", L.RECEIVE_FILTER + "4E0:7E0"]
        err = [NO_AF_CAN] + INIT_FAILED
        prefixed_out = ["<6>" + out[0], "<5>" + out[1], "<5>" + out[2]]
        prefixed_err = ["<3>" + l for l in err]
        cases = [(STDOUT, prefixed_out, err), (STDERR, out, prefixed_err), (None, out, err)]
        for journal, want_out, want_err in cases:
            with self.subTest(journal=journal):
                m = self.run_to_end(["can0"], env, WRITES, journal=journal)
                self.assertEqual(m.returncode, 255)
                self.assertEqual(m.lines(STDOUT), want_out)
                self.assertEqual(m.lines(STDERR), want_err)
                self.assert_whole_lines(m)
        m = self.run_to_end(["can0"], program_env(CAN_FILTER="4E0"), WRITES, journal=STDERR)
        self.assertEqual(m.lines(STDERR), ['<3>[ERROR] Invalid CAN_FILTER item "4E0": '
                                           'expected <id>:<mask> or <id>~<mask>'])

    def test_failed_start_with_stdout_closed(self):
        # The lines on standard error do not depend on standard output.
        env = program_env()
        r = subprocess.run(list(self.wrapper) + [self.program], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           close_fds=True, timeout=20,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr.decode().splitlines(),
                         [NO_AF_CAN] + L.init_failed("/dev/canfd0"))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: host_cli_test.py MEBRIKD [unittest args...]")
    TestCase.program = os.path.abspath(sys.argv.pop(1))
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW).close()
        print("this host has SocketCAN; these tests need a host without it, skipping")
        sys.exit(77)
    except OSError:
        pass
    TestCase.wrapper = isolation()
    unittest.main()


if __name__ == "__main__":
    main()
