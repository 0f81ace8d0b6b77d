"""A test process of its own network: isolate() runs the calling script again
under `unshare -rnm` with only `lo` up (multicast on) and a private tmpfs on
/dev/shm, as libtrelvo's own tests do (trelvo/tests/support.cpp). Nothing it
sends leaves loopback, and its Fast DDS shared-memory segments never meet
another test's. Inside the guest (vcan0 and lo only) it is not needed.
"""
import os
import socket
import sys

_MARK = "MEBRIK_TEST_NETNS"
_SCRIPT = ("ip link set lo up && ip link set lo multicast on && "
           "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$@\"")


def isolate():
    """Re-executes this script in a private network namespace (once); there,
    refuses to go on when any interface but lo is visible."""
    if os.environ.get(_MARK) == "1":
        others = [name for _, name in socket.if_nameindex() if name != "lo"]
        if others:
            sys.exit("netns: interfaces %s are visible; refusing to run off loopback" % others)
        return
    os.environ[_MARK] = "1"
    args = ["unshare", "-rnm", "sh", "-c", _SCRIPT, "sh", sys.executable] + sys.argv
    try:
        os.execvp("unshare", args)
    except OSError as e:
        sys.exit("netns: execvp unshare: %s" % e)
