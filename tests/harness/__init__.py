"""The test harness of mebrikd, used by every Python test and tool of tests/.

    program   the program under test: Mebrikd (one run, its lines and writes),
              its environment, the build tree's programs, report() of figures
    lines     the program's log lines, exactly
    children  other child processes and their lines (Child), end(), samples
              of a process (memory, descriptors, threads)
    can       identifiers and frames, segmentation and reassembly, python-can
              sockets, FrameRecorder, can-utils, vcan interfaces, ShapedLink
    bus       the trelvo tool as peers on the message bus, a second host
    netns     isolate(): a test process in a network and /dev/shm of its own
    group     a redundancy group of gateways on one CAN bus (or two), the
              traffic of a CAN node against it and the figures of a run
    pair      the faults of an active/standby pair under traffic, one run
              each (the guest tests' and the figures script's)
    site      a site: N gateways with their peers on hosts of a bridge, with
              or without discovery servers, and its figures (guest only)
    base      TestCase, the base of every test case

The directory above this one (tests/) must be on PYTHONPATH: CMake sets it
for every test; by hand, PYTHONPATH=tests python3 tests/guest/....py.
harness.can needs python3-can; the other modules run on any host.
"""
