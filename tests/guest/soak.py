#!/usr/bin/env python3
"""A soak run of mebrikd with steady traffic on both sides.

    soak.py [MINUTES]          (default 10; run through scripts/soak.sh)

Runs inside the test guest. For MINUTES, with one `mebrikd vcan0`:
  * CAN: a telemetry request every 50 ms and a numbered control frame every
    200 ms from a python-can socket; a second socket counts the replies;
  * bus: a telemetry publisher (trelvo pub, 2 snapshots per second, 20 bytes
    so that every reply is a three-frame message) and a command subscriber
    (trelvo echo Command).
Every 30 s it samples mebrikd's resident memory (VmRSS), open descriptors
(/proc/PID/fd), threads and CPU time, and prints the series. At the end it
stops mebrikd with SIGTERM and checks: exit status 0, no "[ERROR]" line, every
request answered once, every control frame delivered once as a command, and the
same number of descriptors at the end as at the start. Exit status 0 when all
hold, 1 otherwise.
"""
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True
import harness.bus as bp  # noqa: E402
import harness.can as hc  # noqa: E402
from harness import children  # noqa: E402
from harness import lines as L  # noqa: E402
from harness.program import Mebrikd, report  # noqa: E402

REQUEST_PERIOD = 0.05
CONTROL_EVERY = 4          # one control frame per 4 requests: every 200 ms
SAMPLE_PERIOD = 30.0
SNAPSHOT = bytes(range(0x30, 0x30 + 20))


def sample(pid, started):
    return {"t": time.monotonic() - started, "rss_kb": children.vm_rss_kb(pid), "fds": children.fd_count(pid),
            "threads": children.thread_count(pid), "cpu_s": children.cpu_seconds(pid)}


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    duration = minutes * 60.0
    failures = []
    print("soak: %.1f minutes; requests every %d ms, control every %d ms, telemetry 2/s"
          % (minutes, REQUEST_PERIOD * 1000, REQUEST_PERIOD * CONTROL_EVERY * 1000), flush=True)

    m = Mebrikd().start()
    pid = m.proc.pid
    echo = bp.command_echo(timeout=int(duration + 600))
    pub = bp.telemetry_publisher(SNAPSHOT, linger=5, count=int(duration * 2) + 120, rate=2)
    m.wait_for(L.UPDATED_ANY, prefix=True, timeout=30)
    bp.wait_matched(m, "Command: matched subscriber", 1, timeout=30)

    sender = hc.open_bus()
    stop = threading.Event()
    sent = {"requests": 0, "controls": 0}

    def send_loop():
        tick = time.monotonic()
        n = 0
        while not stop.is_set():
            sender.send(hc.request_frame())
            sent["requests"] += 1
            if n % CONTROL_EVERY == 0:
                sender.send(hc.control_frame(sent["controls"]))
                sent["controls"] += 1
            n += 1
            tick += REQUEST_PERIOD
            delay = tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    samples = []
    with hc.FrameRecorder() as replies:
        started = time.monotonic()
        thread = threading.Thread(target=send_loop, daemon=True)
        thread.start()
        next_sample = started
        while True:
            now = time.monotonic()
            if now >= next_sample:
                s = sample(pid, started)
                samples.append(s)
                print("  sample t=%5.0fs VmRSS=%d kB fds=%d threads=%d cpu=%.1fs requests=%d replies=%d "
                      "commands=%d" % (s["t"], s["rss_kb"], s["fds"], s["threads"], s["cpu_s"],
                                       sent["requests"], replies.replies, echo.count()), flush=True)
                next_sample += SAMPLE_PERIOD
            if now - started >= duration:
                break
            time.sleep(min(1.0, max(0.0, next_sample - time.monotonic()), duration - (now - started)))
        stop.set()
        thread.join()
        if time.monotonic() - started - samples[-1]["t"] > 1.0:
            samples.append(sample(pid, started))
        replies.drain(quiet=1.0)
        echo.wait_count(sent["controls"], timeout=15)
    sender.shutdown()

    requests_logged = m.count(L.REQUEST_LINE)
    errors = [l for l in m.lines() if l.startswith("[ERROR]")]
    commands = bp.command_payloads(echo)
    expected = [i.to_bytes(4, "big") for i in range(sent["controls"])]
    pub.stop()
    echo.stop()
    status, took = m.stop(signal.SIGTERM)

    print("\nsoak series (seconds, VmRSS kB, fds, threads, cpu s):", flush=True)
    for s in samples:
        print("  %6.0f %8d %4d %3d %7.1f" % (s["t"], s["rss_kb"], s["fds"], s["threads"], s["cpu_s"]))
    first, last = samples[0], samples[-1]
    report("duration", "%.0f s" % last["t"])
    report("VmRSS start/end", "%d kB / %d kB (%+d kB)"
           % (first["rss_kb"], last["rss_kb"], last["rss_kb"] - first["rss_kb"]))
    report("fds start/end", "%d / %d" % (first["fds"], last["fds"]))
    report("threads start/end", "%d / %d" % (first["threads"], last["threads"]))
    report("cpu", "%.1f s over %.0f s (%.1f%% of the guest's CPU)"
           % (last["cpu_s"] - first["cpu_s"], last["t"],
              100.0 * (last["cpu_s"] - first["cpu_s"]) / max(last["t"], 1.0)))
    report("requests sent / logged / replies", "%d / %d / %d"
           % (sent["requests"], requests_logged, replies.replies))
    report("control frames sent / commands received (in order, once)", "%d / %d (%s)"
           % (sent["controls"], len(commands), "yes" if commands == expected else "no"))
    report("telemetry snapshots stored", m.count(L.UPDATED_ANY, prefix=True))
    report("[ERROR] lines", len(errors))
    report("exit status, stop time", "%s, %.2f s" % (status, took))

    if status != 0:
        failures.append("exit status %s" % status)
    if errors:
        failures.append("error lines: %r" % errors[:5])
    if not (sent["requests"] == requests_logged == replies.replies):
        failures.append("requests sent %d, logged %d, replies %d"
                        % (sent["requests"], requests_logged, replies.replies))
    if commands != expected:
        failures.append("commands: %d received of %d sent, in order once: %s"
                        % (len(commands), sent["controls"], commands == expected))
    if last["fds"] != first["fds"]:
        failures.append("descriptors %d at the start, %d at the end" % (first["fds"], last["fds"]))
    if last["rss_kb"] > 2 * first["rss_kb"]:
        failures.append("resident memory more than doubled")
    if failures:
        print("SOAK FAILED:\n  " + "\n  ".join(failures), flush=True)
        if errors or status != 0:
            print(m.transcript(), flush=True)
        return 1
    print("SOAK PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
