#!/usr/bin/env python3
"""Builds the benchmark table from the "M name value" lines of one run.

    report.py RAW_FILE [--csv OUT.csv]...

Prints one table (figure, mebrikd, baseline, ratio, unit) and writes it as
CSV, one row per figure with a stable id, for bench/compare.py. A figure whose
measurement is missing shows "-". Nothing here judges a figure.
"""
import csv
import sys

WIRE_FRAME_US = 111.0  # one 8-byte classic frame, 11-bit id, on a 1 Mbit/s bus
TBF_FRAME_US = 16 * 8 / 1.0  # one 16-byte can_frame record as tbf counts it, at 1 Mbit/s
SIZES = [(1, 1), (8, 2), (64, 10), (256, 37), (1023, 147)]


def load(path):
    v = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "M":
                try:
                    v[parts[1]] = float(parts[2])
                except ValueError:
                    pass
    return v


def rows(v):
    def get(key):
        if isinstance(key, (int, float)):
            return float(key)
        if key is None:
            return None
        return v.get(key)

    def diff(a, b):
        x, y = v.get(a), v.get(b)
        return None if x is None or y is None else x - y

    out = []

    def row(rid, label, m, b, unit):
        out.append((rid, label, m if isinstance(m, float) or m is None else get(m), get(b), unit))

    # Request to response.
    for frames in (1, 147):
        for where, base, bname in (("guest", "echo", "bare echo"), ("guest", "python", "python-can responder")):
            for q in ("p50", "p99", "max"):
                row(f"rr{frames}.{where}.{base}.{q}",
                    f"request->reply {frames} fr, guest vcan0, {q} (vs {bname})",
                    f"guest.rr{frames}.mebrikd.{q}_us", f"guest.rr{frames}.{base}.{q}_us", "us")
        size = 1 if frames == 1 else 1023
        for q in ("p50", "p99", "max"):
            row(f"rr{frames}.host.{q}", f"request->reply {frames} fr, host socketpair, {q} (vs bare echo)",
                f"host.rr{size}.mebrikd.{q}_us", f"host.rr{size}.echo.{q}_us", "us")
        wire = WIRE_FRAME_US * (1 + frames)
        row(f"rr{frames}.wire", f"wire time of the exchange, {1 + frames} frames at 1 Mbit/s", wire, None, "us")
        for where, key in (("guest", f"guest.rr{frames}"), ("host", f"host.rr{size}")):
            row(f"rr{frames}.{where}.own", f"service's own time {frames} fr, {where}, p50 (vs wire time)",
                diff(f"{key}.mebrikd.p50_us", f"{key}.echo.p50_us"), wire, "us")

    # Loss-free receive rate.
    for where, base in (("guest", "bare reader, vcan0"), ("host", "bare reader, socketpair")):
        row(f"rate.{where}.lossfree", f"loss-free receive rate, {where} (vs {base})",
            f"{where}.rate.mebrikd.lossfree_per_s", f"{where}.rate.reader.lossfree_per_s", "frames/s")
        row(f"rate.{where}.begins", f"rate at which loss begins, {where} (0 = none in the ladder)",
            f"{where}.rate.mebrikd.loss_begins_per_s", f"{where}.rate.reader.loss_begins_per_s", "frames/s")
        row(f"rate.{where}.pass", f"loss-free rate, {where}, vs one frame per 10 ms pass",
            f"{where}.rate.mebrikd.lossfree_per_s", 100.0, "frames/s")
        row(f"rate.{where}.bus", f"loss-free rate, {where}, vs a 1 Mbit/s bus",
            f"{where}.rate.mebrikd.lossfree_per_s", 1e6 / WIRE_FRAME_US, "frames/s")

    row("rate.host.notice", "loss-free receive rate, host, MEBRIK_LOG_LEVEL=notice (vs info)",
        "host.rate.notice.lossfree_per_s", "host.rate.mebrikd.lossfree_per_s", "frames/s")

    # A reply through the shaped link.
    row("shaped.frames", "147-fr reply via tbf 1mbit: fewest frames delivered (of 147)",
        "guest.shaped.mebrikd.frames_min", 147.0, "frames")
    row("shaped.timeouts", "147-fr reply via tbf 1mbit: incomplete replies (vs ideal sender)",
        "guest.shaped.mebrikd.timeouts", "guest.shaped.echo.timeouts", "replies")
    for q in ("p50", "max"):
        row(f"shaped.{q}.echo", f"147-fr reply via tbf 1mbit, {q} (vs ideal pacing sender)",
            f"guest.shaped.mebrikd.{q}_us", f"guest.shaped.echo.{q}_us", "us")
    row("shaped.allowed", "147-fr reply via tbf 1mbit, p50 (vs 148 x 16-byte records at 1 Mbit/s)",
        "guest.shaped.mebrikd.p50_us", 148 * TBF_FRAME_US, "us")

    row("stop.slow_link", "SIGTERM to exit, 64 147-fr replies queued on tbf 50kbit (vs the 2 s bound)",
        "guest.stop.slow_link.mebrikd_ms", 2000.0, "ms")

    # Bus legs.
    for leg, label in (("telemetry", "snapshot published -> pending reply on socket"),
                       ("command", "control frame on socket -> command at subscriber")):
        for q in ("p50", "p99"):
            row(f"bus.{leg}.{q}", f"{label}, {q} (vs raw Fast DDS)",
                f"host.bus.mebrik.{leg}.{q}_us", f"host.bus.raw.{leg}.{q}_us", "us")
    for q in ("p50", "p99"):
        row(f"bus.command.forwarded.{q}",
            f"control frame on socket -> command at subscriber, {q} (vs raw forwarder from a socket)",
            f"host.bus.mebrik.command.{q}_us", f"host.bus.raw.command_forwarded.{q}_us", "us")
    for q in ("p50", "p99"):
        row(f"bus.telemetry.idle.{q}",
            f"snapshot published -> pending reply on socket, {q} (vs raw, subscriber idle as the service's)",
            f"host.bus.mebrik.telemetry.{q}_us", f"host.bus.raw.telemetry_idle.{q}_us", "us")
    # libtrelvo alone, writer to reader, against raw Fast DDS.
    for run, what in (("trelvo", "libtrelvo"), ("trelvo_filter", "libtrelvo, dest filter")):
        for leg in ("telemetry", "command"):
            for q in ("p50", "p99"):
                row(f"bus.{run}.{leg}.{q}", f"{leg} written -> read, {what}, {q} (vs raw Fast DDS)",
                    f"host.bus.{run}.{leg}.{q}_us", f"host.bus.raw.{leg}.{q}_us", "us")

    # Footprint.
    row("idle.rss", "idle RSS, guest (vs participant + 2 writers + 1 reader)",
        "guest.idle.mebrikd.rss_kb", "guest.idle.raw.rss_kb", "kB")
    row("idle.cpu", "idle CPU, guest (vs the same bare participant)",
        "guest.idle.mebrikd.cpu_pct", "guest.idle.raw.cpu_pct", "% of a CPU")
    row("alloc.frame", "heap allocations per received frame, steady state (vs bare reader)",
        "host.alloc.mebrikd.allocs_per_frame", "host.alloc.reader.allocs_per_frame", "allocs")
    row("alloc.request", "heap allocations per request with a 147-fr reply (target 0)",
        "host.alloc.mebrikd.allocs_per_request", 0.0, "allocs")
    row("ir.frame", "instructions per handled frame, callgrind (vs read and discard)",
        "host.ir.feed_per_frame", "host.ir.discard_per_frame", "instr")

    # Growth with the snapshot size.
    for size, frames in SIZES:
        row(f"growth.{size}", f"reply time, {size}-byte snapshot ({frames} fr), host, p50 (vs bare echo)",
            f"host.rr{size}.mebrikd.p50_us", f"host.rr{size}.echo.p50_us", "us")
    own1 = diff("host.rr1.mebrikd.p50_us", "host.rr1.echo.p50_us")
    for size, frames in SIZES[1:]:
        row(f"growth.{size}.own", f"own time (mebrikd - echo), {size} B ({frames} fr), p50 (vs 1 B, 1 fr)",
            diff(f"host.rr{size}.mebrikd.p50_us", f"host.rr{size}.echo.p50_us"), own1, "us")
    return out


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 100 or x == int(x):
        return f"{x:,.0f}"
    return f"{x:.2f}"


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    v = load(args[0])
    csv_out = [args[i + 1] for i, a in enumerate(args) if a == "--csv" and i + 1 < len(args)]
    table = []
    for rid, label, m, b, unit in rows(v):
        ratio = m / b if m is not None and b not in (None, 0.0) else None
        table.append((rid, label, m, b, ratio, unit))
    w = max(len(t[1]) for t in table)
    print(f"{'figure':<{w}}  {'mebrikd':>10}  {'baseline':>10}  {'ratio':>8}  unit")
    for rid, label, m, b, ratio, unit in table:
        r = "-" if ratio is None else f"{ratio:.2f}"
        print(f"{label:<{w}}  {fmt(m):>10}  {fmt(b):>10}  {r:>8}  {unit}")
    for path in csv_out:
        with open(path, "w", newline="") as f:
            cw = csv.writer(f)
            cw.writerow(["id", "figure", "mebrikd", "baseline", "ratio", "unit"])
            for rid, label, m, b, ratio, unit in table:
                cw.writerow([rid, label, "" if m is None else f"{m:.3f}", "" if b is None else f"{b:.3f}",
                             "" if ratio is None else f"{ratio:.4f}", unit])
    return 0


if __name__ == "__main__":
    sys.exit(main())
