#!/usr/bin/env python3
"""What a stuck Command subscriber costs the CAN side: a benchmark, figures only.

    PYTHONPATH=tests tests/guest/run-in-guest.sh python3 tests/guest/stuck_subscriber.py \
        [BUILD_DIR] [FRAMES] [RATE] [without]

Runs the real mebrikd of BUILD_DIR (default: MEBRIK_BUILD_DIR or the current
directory) on vcan0 and the trelvo tool of the same build as its peers: a
snapshot for Mebrik_Service, one healthy `trelvo echo Command` and one whose
standard output is a pipe that nobody reads (like `trelvo echo Command |
less` left alone; --verbose, so that its library lines show). Then FRAMES (3000) single control frames 4F3#<counter> at
RATE (300) per second and, every 50 ms, a telemetry request 4EB#01; then,
after a pause, 20 more requests alone. Prints, each of N: commands at the
healthy subscriber, requests answered on vcan0, frames that mebrikd handled
("CAN received" lines), the reply time's p50/p99 (request written -> reply
read), frames the kernel dropped (mebrikd's own report), and the CPU of
mebrikd and of its busiest thread (the listener) over the control traffic.
"without" runs the same without the stuck subscriber, for the figures to
compare with. Checks nothing; exits 1 only when the set-up fails.
Run inside the test guest (lo and vcan0 only).
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
import harness.can as hc  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.program import Mebrikd, build_dir, program_env, report  # noqa: E402

DOMAIN = 77
REQUEST_EVERY = 15      # control frames between two requests (50 ms at 300/s)
AFTER_REQUESTS = 20     # requests sent alone after the control traffic
SETTLE = 5.0            # seconds for the last frames and commands to arrive


def cpu_ticks(pid):
    """utime + stime of the process and of each of its threads, in clock ticks."""
    def ticks(path):
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            threads[tid] = ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return ticks("/proc/%d/stat" % pid), threads


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1)))] if v else float("nan")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else build_dir())
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 300.0
    with_stuck = not (len(sys.argv) > 4 and sys.argv[4] == "without")
    trelvo = os.path.join(build, "trelvo", "trelvo")
    env = program_env(TRELVO_DOMAIN_ID=str(DOMAIN))
    work = tempfile.mkdtemp(prefix="stuck-")
    m = Mebrikd(exe=os.path.join(build, "mebrikd"), env=env, log_dir=work).start()
    procs = []
    try:
        done = subprocess.run([trelvo, "pub", "Telemetry", "--dest", "Mebrik_Service", "--hex", "0102"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if done.returncode != 0:
            sys.exit("trelvo pub failed: %s" % done.stderr.decode())
        m.wait_for(L.UPDATED % 2)

        healthy_out = open(os.path.join(work, "healthy.out"), "wb")
        healthy = subprocess.Popen([trelvo, "echo", "Command"], env=env, stdout=healthy_out,
                                   stderr=subprocess.DEVNULL)
        procs.append(healthy)
        unread_r, unread_w = os.pipe()  # the read end stays open and unread
        stuck_err = open(os.path.join(work, "stuck.err"), "wb")
        if with_stuck:
            stuck = subprocess.Popen([trelvo, "echo", "Command", "--verbose"], env=env, stdout=unread_w,
                                     stderr=stuck_err)
            procs.append(stuck)
        os.close(unread_w)
        m.wait_for(L.library_line("Command: matched subscriber (%d in total)" % (2 if with_stuck else 1)))

        replies = [0]
        reply_times = []
        request_times = []
        stop = threading.Event()

        def count_replies():
            bus = hc.open_bus()
            try:
                while not stop.is_set():
                    msg = bus.recv(0.2)
                    if msg is not None and msg.arbitration_id == 0x4EB and msg.dlc == 3 and msg.data[0] == 2:
                        reply_times.append(time.monotonic())
                        replies[0] += 1
            finally:
                bus.shutdown()

        counter = threading.Thread(target=count_replies, daemon=True)
        counter.start()
        time.sleep(0.5)

        bus = hc.open_bus()
        request = hc.REQUEST
        requests = 0
        cpu0, threads0 = cpu_ticks(m.proc.pid)
        start = time.monotonic()
        for i in range(frames):
            due = start + i / rate
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
            bus.send(hc.control_frame(i))
            if i % REQUEST_EVERY == 0:
                request_times.append(time.monotonic())
                bus.send(request)
                requests += 1
        sent_for = time.monotonic() - start
        time.sleep(SETTLE)
        cpu1, threads1 = cpu_ticks(m.proc.pid)
        hz = os.sysconf("SC_CLK_TCK")
        busy_for = time.monotonic() - start
        busiest = max((threads1[t] - threads0.get(t, 0) for t in threads1), default=0)
        answered_during = replies[0]
        for _ in range(AFTER_REQUESTS):
            bus.send(request)
            time.sleep(0.05)
        bus.shutdown()
        time.sleep(SETTLE)
        stop.set()
        counter.join(5)

        healthy.terminate()
        healthy.wait(20)
        healthy_out.close()
        with open(os.path.join(work, "healthy.out"), "rb") as f:
            got = [l for l in f.read().decode("utf-8", "replace").splitlines() if "kind=command" in l]
        distinct = len(set(got))
        handled = m.count(L.RECEIVED_ANY, prefix=True)
        report("control frames sent", "%d in %.1f s (%.0f/s), requests %d"
               % (frames, sent_for, frames / sent_for, requests))
        report("commands at the healthy subscriber", "%d of %d (%d distinct)" % (len(got), frames, distinct))
        report("requests answered during the control traffic", "%d of %d" % (answered_during, requests))
        report("requests answered after it", "%d of %d" % (replies[0] - answered_during, AFTER_REQUESTS))
        # Replies in order, each to the request before it (every request here is answered at once).
        lat = [(r - q) * 1e3 for q, r in zip(request_times, reply_times[:answered_during])]
        report("reply time during the control traffic", "p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d)"
               % (percentile(lat, 0.5), percentile(lat, 0.99), max(lat) if lat else float("nan"), len(lat)))
        report("mebrikd's CPU over the control traffic", "%.1f%% (busiest thread %.1f%%)"
               % (100.0 * (cpu1 - cpu0) / hz / busy_for, 100.0 * busiest / hz / busy_for))
        dropped = [l for l in m.lines() if "CAN frames dropped by the kernel" in l]
        report("kernel drops reported", dropped[-1] if dropped else "none")
        report("frames handled (CAN received lines)", "%d of %d" % (handled, frames + requests + AFTER_REQUESTS))
        report("forwarded / not delivered / failed lines",
               "%d / %d / %d" % (m.count(L.FORWARDED), m.count(L.UNDELIVERED),
                                 m.count(L.NOT_FORWARDED_ANY, prefix=True)))
        trelvo_lines = [l for l in m.lines() if l.startswith("[trelvo] write failed")]
        report("mebrikd's write-failed lines", "%d" % len(trelvo_lines))
        stuck_err.close()
        with open(os.path.join(work, "stuck.err"), "rb") as f:
            lag = [l for l in f.read().decode("utf-8", "replace").splitlines() if "keep up" in l or "caught up" in l]
        report("the stuck subscriber's lag lines", "%d: %s" % (len(lag), " | ".join(lag)))
        os.close(unread_r)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        m.stop()


if __name__ == "__main__":
    main()
