#!/usr/bin/env python3
"""Round-trip time through the Python module beside the C++ library's, in one
run: prints figures, asserts nothing.

    PYTHONPATH=build/python /usr/bin/python3 trelvo/bench/python_rtt.py [BUILD_DIR] [TRIPS] [BYTES]

Rows, each between two processes on Command and Telemetry, as trelvo_rtt
measures them (a ping, the echo of it, the next ping; 200 warm-up trips):
  C++ ping / C++ echo           trelvo_rtt itself
  Python ping / C++ echo        get() on a subscription, then a callback that sets an Event
  Python ping / Python echo     the echo a callback that publishes
Runs itself in a private network namespace and /dev/shm (tests/harness/netns.py).
"""
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
sys.dont_write_bytecode = True
from harness import netns  # noqa: E402

netns.isolate()
import trelvo  # noqa: E402

# Each topic with the qos mebrikd gives it (Telemetry keeps the latest per dest).
TOPICS = ("Command", "Telemetry")
QOS = {"Command": "reliable", "Telemetry": "latest"}
WARMUP = 200


def pong(domain):
    """The echo in Python: every ping back to its sender, until "stop"."""
    stop = threading.Event()
    with trelvo.Bus("Bench_Pong", domain=domain, log=lambda line: None) as bus:
        def echo(topic):
            def on_ping(m):
                if m.kind == "stop":
                    stop.set()
                else:
                    bus.publish(topic, m.payload, "Bench_Ping", kind=m.kind, qos=QOS[topic])
            return on_ping
        for topic in TOPICS:
            bus.subscribe(topic, echo(topic), dest="Bench_Pong", qos=QOS[topic])
        stop.wait(300)


class Replies:
    """What comes back to the ping: through get() or through a callback."""

    def __init__(self, bus, topic, mode):
        self.mode = mode
        if mode == "get":
            self.sub = bus.subscribe(topic, dest="Bench_Ping", qos=QOS[topic])
        else:
            self.event = threading.Event()
            bus.subscribe(topic, lambda m: self.event.set(), dest="Bench_Ping", qos=QOS[topic])

    def wait(self, timeout):
        if self.mode == "get":
            return self.sub.get(timeout=timeout) is not None
        got = self.event.wait(timeout)
        self.event.clear()
        return got

    def drain(self):
        if self.mode == "get":
            while self.sub.get(timeout=0.1) is not None:
                pass
        else:
            time.sleep(0.1)
            self.event.clear()


def ping(domain, trips, size, mode, label):
    payload = bytes([0x5A]) * size
    with trelvo.Bus("Bench_Ping", domain=domain, log=lambda line: None) as bus:
        replies = {t: Replies(bus, t, mode) for t in TOPICS}
        for t in TOPICS:  # this bus's own reader matches its writer too
            if not bus.wait_for_subscribers(t, 2, 20.0, qos=QOS[t]):
                sys.exit("python_rtt: the echo did not match on " + t)
        for t in TOPICS:
            r = replies[t]
            # The echo's writer (a Python one is created by its first reply)
            # may see this reader a little after this side matched: ping
            # until one comes back.
            for _ in range(200):
                bus.publish(t, payload, "Bench_Pong", kind="ping", qos=QOS[t])
                if r.wait(0.05):
                    break
            r.drain()
            us = []
            for i in range(trips + WARMUP):
                t0 = time.perf_counter()
                bus.publish(t, payload, "Bench_Pong", kind="ping", qos=QOS[t])
                if not r.wait(5.0):
                    sys.exit("python_rtt: reply %d lost on %s" % (i, t))
                if i >= WARMUP:
                    us.append((time.perf_counter() - t0) * 1e6)
            us.sort()
            pct = lambda p: us[min(len(us) - 1, int(p * len(us)))]  # noqa: E731
            print("rtt %-28s %-9s %d B over %d trips: p50 %.0f us, p99 %.0f us, max %.0f us"
                  % (label, t, size, trips, pct(0.50), pct(0.99), us[-1]), flush=True)
        bus.publish("Command", b"", "Bench_Pong", kind="stop")
        bus.flush("Command", 2.0)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "pong":
        return pong(int(sys.argv[2]))
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    trips = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    rtt = os.path.join(build, "trelvo", "tests", "trelvo_rtt")
    env = dict(os.environ, TRELVO_TEST_NETNS="1")  # already in a namespace of its own

    print("== C++ ping / C++ echo (trelvo_rtt %d %d)" % (trips, size), flush=True)
    subprocess.run([rtt, str(trips), str(size), "111"], env=env, check=True)
    for domain, mode in ((112, "get"), (113, "callback")):
        print("== Python ping (%s) / C++ echo" % mode, flush=True)
        echo = subprocess.Popen([rtt, "pong", str(domain)], env=env, stderr=subprocess.DEVNULL)
        ping(domain, trips, size, mode, "python %s / C++ echo" % mode)
        echo.wait(10)
    print("== Python ping (get) / Python echo", flush=True)
    echo = subprocess.Popen([sys.executable, os.path.abspath(__file__), "pong", "114"])
    ping(114, trips, size, "get", "python get / python echo")
    echo.wait(10)


if __name__ == "__main__":
    main()
