#!/usr/bin/env python3
"""Builds the benchmark table from the "M name value" lines of one run, and
draws its pictures from the "Q name percent:us ..." lines (distributions) and
the rate ladders.

    report.py RAW_FILE [--csv OUT.csv]...
    report.py --redraw OUT-points.csv

Prints one table (figure, mebrikd, baseline, ratio, unit) and writes it as
CSV, one row per figure with a stable id, for bench/compare.py. A figure whose
measurement is missing shows "-". Nothing here judges a figure.

Beside each OUT.csv it writes OUT-points.csv (every distribution's quantiles
and every ladder step: series, x, y) and, when matplotlib is installed
(Debian's python3-matplotlib), the pictures as SVG: OUT-rr-guest.svg,
OUT-rr-host.svg, OUT-busy.svg, OUT-bus-legs.svg, OUT-ladder.svg, OUT-site.svg. --redraw
draws them again from a points file alone.
"""
import csv
import os
import sys

WIRE_FRAME_US = 111.0  # one 8-byte classic frame, 11-bit id, on a 1 Mbit/s bus
TBF_FRAME_US = 16 * 8 / 1.0  # one 16-byte can_frame record as tbf counts it, at 1 Mbit/s
SIZES = [(1, 1), (8, 2), (64, 10), (256, 37), (1023, 147)]
BUSY_RATE = 4000  # bench/guest.sh: unrelated frames/s during the busy-bus requests
NODE_FILTER = "4E0:C00007E0"  # bench/guest.sh: the node's receive filter
CPU_RATES = (1000, 4000, 8000)  # bench/guest.sh: loads of the CPU-time figures
# bench/site.py's figures per mode and N: (figure, label, unit).
SITE_MODES = (("server", "one discovery server"), ("simple", "simple discovery"))
SITE_FIGURES = [
    ("up_all_s", "first start to every process running", "s"),
    ("match_all_s", "first start to every pair matched", "s"),
    ("match_pair_p50_s", "a pair's start to matched, p50", "s"),
    ("match_pair_max_s", "a pair's start to matched, max", "s"),
    ("unmatched", "pairs never matched", "pairs"),
    ("matched_10s", "pairs matched within 10 s of the first start", "pairs"),
    ("first_pkts", "discovery packets per participant, first 30 s", "packets"),
    ("first_bytes", "discovery bytes per participant, first 30 s", "bytes"),
    ("minute_pkts", "discovery packets per participant per minute after", "packets/min"),
    ("minute_bytes", "discovery bytes per participant per minute after", "bytes/min"),
    ("server_minute_pkts", "the server's packets per minute after", "packets/min"),
    ("rss_kb", "RSS of a gateway", "kB"),
    ("idle_cpu_pct", "CPU of an idle gateway", "% of a CPU"),
    ("restart_s", "restarted gateway: start to matched, median of 3", "s"),
    ("restart_max_s", "restarted gateway: start to matched, longest of 3", "s"),
]


def load(path):
    v = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "M":
                try:
                    x = float(parts[2])
                except ValueError:
                    continue
                if x == x:  # a NaN is no measurement
                    v[parts[1]] = x
    return v


def load_quantiles(path):
    """{name: [(percent, us), ...]} from the Q lines."""
    q = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3 or parts[0] != "Q":
                continue
            pts = []
            for item in parts[2:]:
                pct, _, us = item.partition(":")
                try:
                    pts.append((float(pct), float(us)))
                except ValueError:
                    pass
            q[parts[1]] = pts
    return q


def ladders(v):
    """{prefix: [(offered per s, share logged), ...]} from the rate ladders'
    <prefix>.<rate>.offered / .logged figures."""
    out = {}
    for key, offered in v.items():
        if not key.endswith(".offered"):
            continue
        head, _, rate = key[: -len(".offered")].rpartition(".")
        logged = v.get(f"{head}.{rate}.logged")
        if not rate.isdigit() or logged is None or offered <= 0:
            continue
        out.setdefault(head, []).append((float(rate), logged / offered))
    return {k: sorted(p) for k, p in out.items()}


def site_series(v):
    """{"site.<mode>.<figure>": [(N, value), ...]} from bench/site.py's
    site.<mode>.n<N>.<figure> figures."""
    out = {}
    for key, value in v.items():
        parts = key.split(".")
        if len(parts) == 4 and parts[0] == "site" and parts[2][:1] == "n" and parts[2][1:].isdigit():
            out.setdefault(f"site.{parts[1]}.{parts[3]}", []).append((float(parts[2][1:]), value))
    return {k: sorted(p) for k, p in out.items()}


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

    # Request to response on a busy bus.
    busy = f"bus busy ({BUSY_RATE // 1000}k fr/s)"
    for q in ("p50", "p99"):
        row(f"busy.rr1.echo.{q}", f"request->reply 1 fr, guest, {busy}, {q} (vs bare echo, no filter)",
            f"guest.busy.rr1.mebrikd.{q}_us", f"guest.busy.rr1.echo_all.{q}_us", "us")
    for q in ("p50", "p99"):
        row(f"busy.rr1.filter.{q}",
            f"request->reply 1 fr, guest, {busy}, CAN_FILTER={NODE_FILTER}, {q} (vs echo, kernel filter)",
            f"guest.busy.rr1.mebrikd_filter.{q}_us", f"guest.busy.rr1.echo_filter.{q}_us", "us")
    row("busy.rr1.filter.frames", f"frames mebrikd logged with CAN_FILTER={NODE_FILTER}, {busy} (vs replies)",
        "guest.busy.rr1.mebrikd_filter.frames_logged", "guest.busy.rr1.mebrikd_filter.count", "frames")
    for q in ("p50", "p99"):
        row(f"busy.rr1.idle.{q}", f"request->reply 1 fr, guest, {busy}, {q} (vs mebrikd, idle bus)",
            f"guest.busy.rr1.mebrikd.{q}_us", f"guest.rr1.mebrikd.{q}_us", "us")
    row("busy.load", f"unrelated frames/s offered while mebrikd's requests were timed (vs {BUSY_RATE:,})",
        "guest.busy.rr1.mebrikd.load.offered_per_s", float(BUSY_RATE), "frames/s")

    # CPU time at a load.
    for rate in CPU_RATES:
        row(f"cpu.guest.{rate}", f"CPU per 1,000 frames/s at {rate:,} frames/s, guest (vs bare reader)",
            f"guest.cpu.mebrikd.{rate}.cpu_pct_per_kfps", f"guest.cpu.reader.{rate}.cpu_pct_per_kfps",
            "% of a CPU")
    for rate in CPU_RATES:
        row(f"cpu.guest.{rate}.not_taken", f"frames not read at {rate:,} frames/s, guest (vs bare reader)",
            f"guest.cpu.mebrikd.{rate}.not_taken", f"guest.cpu.reader.{rate}.not_taken", "frames")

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
    # What a redundancy group's active pays (a note per control message),
    # against the same leg of a gateway without MEBRIK_REDUNDANCY.
    for leg in ("command", "telemetry"):
        for q in ("p50", "p99"):
            row(f"bus.{leg}.redundancy.{q}",
                f"{leg} leg, active of a redundancy group, {q} (vs without MEBRIK_REDUNDANCY)",
                f"host.bus.mebrik_redundancy.{leg}.{q}_us", f"host.bus.mebrik.{leg}.{q}_us", "us")
    for q in ("p50", "p99"):
        row(f"bus.telemetry.idle.{q}",
            f"snapshot published -> pending reply on socket, {q} (vs raw, subscriber idle as the service's)",
            f"host.bus.mebrik.telemetry.{q}_us", f"host.bus.raw.telemetry_idle.{q}_us", "us")
    for q in ("p50", "p99"):
        row(f"bus.telemetry.forwarded.{q}",
            f"snapshot published -> pending reply on socket, {q} (vs raw, idle subscriber forwarding to a socket)",
            f"host.bus.mebrik.telemetry.{q}_us", f"host.bus.raw.telemetry_forwarded.{q}_us", "us")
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
    row("idle.syscalls", "idle system calls per second, every thread, guest (vs the same bare participant)",
        "guest.idle.mebrikd.syscalls_per_s", "guest.idle.raw.syscalls_per_s", "calls/s")
    row("rr1.syscalls", "system calls per request, 1 fr, one every 10 ms, every thread, guest (vs bare echo)",
        "guest.rr1.mebrikd.syscalls_per_request", "guest.rr1.echo.syscalls_per_request", "calls")
    for q in ("p50", "p99"):
        row(f"metrics.rr1.{q}", f"request->reply 1 fr, host, {q}, metrics endpoint scraped 1/s (vs endpoint off, same run)",
            f"host.rr1.metrics.on.{q}_us", f"host.rr1.metrics.off.{q}_us", "us")
    row("metrics.scrapes", "scrapes of the endpoint answered while on (vs failed)",
        "host.rr1.metrics.scrapes", "host.rr1.metrics.scrapes_failed", "scrapes")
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

    # A site of N gateways and their peers, each figure against the same
    # mode's at the smallest N measured (the growth).
    series = site_series(v)
    for mode, mode_label in SITE_MODES:
        ns = sorted({int(n) for k, pts in series.items() if k.startswith(f"site.{mode}.") for n, _ in pts})
        for n in ns:
            for fig, label, unit in SITE_FIGURES:
                key = f"site.{mode}.n{n}.{fig}"
                if key in v:
                    row(key, f"site, {mode_label}, N={n}: {label} (vs N={ns[0]})", key,
                        f"site.{mode}.n{ns[0]}.{fig}", unit)
    return out


# The pictures: (file suffix, [(axis title, kind, [(series, label)])]).
# kind "q": latency distributions (Q lines); "l": a rate ladder. A series
# ending in ".*" stands for every distribution of that form found.
PICTURES = [
    ("rr-guest", [
        ("request->reply, 1 frame, guest vcan0", "q",
         [("guest.rr1.mebrikd", "mebrikd"), ("guest.rr1.echo", "bare echo"),
          ("guest.rr1.python", "python-can responder")]),
        ("request->reply, 147 frames, guest vcan0", "q",
         [("guest.rr147.mebrikd", "mebrikd"), ("guest.rr147.echo", "bare echo"),
          ("guest.rr147.python", "python-can responder")]),
    ]),
    ("rr-host", [
        ("request->reply, 1 frame, host socketpair", "q",
         [("host.rr1.mebrikd", "mebrikd"), ("host.rr1.echo", "bare echo")]),
        ("request->reply, 147 frames, host socketpair", "q",
         [("host.rr1023.mebrikd", "mebrikd"), ("host.rr1023.echo", "bare echo")]),
    ]),
    ("busy", [
        (f"1 frame, guest, {BUSY_RATE:,} unrelated frames/s, no filter", "q",
         [("guest.busy.rr1.mebrikd", "mebrikd"), ("guest.busy.rr1.echo_all", "bare echo, reads every frame"),
          ("guest.rr1.mebrikd", "mebrikd, idle bus")]),
        (f"1 frame, guest, {BUSY_RATE:,} unrelated frames/s, node's filter", "q",
         [("guest.busy.rr1.mebrikd_filter", f"mebrikd, CAN_FILTER={NODE_FILTER}"),
          ("guest.busy.rr1.echo_filter", "bare echo, kernel filter"), ("guest.rr1.echo", "bare echo, idle bus")]),
    ]),
    ("bus-legs", [
        ("snapshot published -> pending reply on socket", "q",
         [("host.bus.*.telemetry", None), ("host.bus.raw.telemetry_forwarded", "raw, idle, forwarded to a socket")]),
        ("control frame on socket -> command at subscriber", "q",
         [("host.bus.*.command", None), ("host.bus.raw.command_forwarded", "raw forwarder from a socket")]),
    ]),
    ("ladder", [
        ("receive rate ladder, guest vcan0", "l",
         [("guest.rate.mebrikd", "mebrikd"), ("guest.rate.reader", "bare reader")]),
        ("receive rate ladder, host socketpair", "l",
         [("host.rate.mebrikd", "mebrikd"), ("host.rate.notice", "mebrikd, MEBRIK_LOG_LEVEL=notice"),
          ("host.rate.reader", "bare reader")]),
    ]),
]
# kind "n": a figure of bench/site.py against N, both modes.
PICTURES.append(("site", [
    (label, "n", [(f"site.{mode}.{fig}", mode_label) for mode, mode_label in SITE_MODES])
    for fig, label, _ in SITE_FIGURES if fig not in ("unmatched", "matched_10s", "server_minute_pkts", "first_bytes",
                                                      "match_pair_p50_s", "match_pair_max_s", "restart_max_s")
]))
BUS_LABELS = {"mebrik": "mebrikd", "raw": "raw Fast DDS"}


def expand(series, label, names):
    """The (series, label) pairs one entry of PICTURES stands for."""
    if not series.endswith(".*") and "*" not in series:
        return [(series, label)]
    head, _, tail = series.partition("*")
    found = sorted(n for n in names if n.startswith(head) and n.endswith(tail) and n != head + tail)
    found.sort(key=lambda n: (n[len(head):len(n) - len(tail)] != "mebrik", n))
    out = []
    for n in found:
        mid = n[len(head):len(n) - len(tail)]
        out.append((n, label or BUS_LABELS.get(mid, mid)))
    return out


def write_points(path, quantiles, steps, sites):
    with open(path, "w", newline="") as f:
        cw = csv.writer(f)
        cw.writerow(["series", "x", "y"])
        for name in sorted(sites):
            for n, value in sites[name]:
                cw.writerow([f"N:{name}", f"{n:g}", f"{value:.6g}"])
        for name in sorted(quantiles):
            for pct, us in quantiles[name]:
                cw.writerow([f"Q:{name}", f"{pct:g}", f"{us:.3f}"])
        for name in sorted(steps):
            for rate, share in steps[name]:
                cw.writerow([f"L:{name}", f"{rate:g}", f"{share:.6f}"])


def read_points(path):
    pools = {"Q": {}, "L": {}, "N": {}}
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            kind, _, name = r["series"].partition(":")
            pools[kind].setdefault(name, []).append((float(r["x"]), float(r["y"])))
    return pools["Q"], pools["L"], pools["N"]


def draw(stem, quantiles, steps, sites):
    """Writes STEM-<picture>.svg for every picture with data; returns the paths."""
    import math

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter

    plt.rcParams["svg.hashsalt"] = "mebrikd-bench"  # the same file for the same figures
    plt.rcParams["font.size"] = 9
    tail = lambda p: -math.log10(1.0 - p / 100.0)  # stretches the tail: 90 %, 99 %, 99.9 % equally apart
    ticks = [0, 50, 90, 99, 99.9]
    written = []
    for suffix, axes in PICTURES:
        panels = []
        for title, kind, entries in axes:
            pool = {"q": quantiles, "l": steps, "n": sites}[kind]
            lines = [(n, lab) for s_, l_ in entries for n, lab in expand(s_, l_, pool) if n in pool]
            panels.append((title, kind, lines, pool))
        if not any(lines for _, _, lines, _ in panels):
            continue
        cols = min(len(panels), 4)
        nrows = (len(panels) + cols - 1) // cols
        fig, axs = plt.subplots(nrows, cols, figsize=(5.2 * cols, 3.8 * nrows), squeeze=False)
        for ax in axs.flat[len(panels):]:
            ax.set_visible(False)
        for ax, (title, kind, lines, pool) in zip(axs.flat, panels):
            ax.set_title(title)
            ax.grid(True, which="both", alpha=0.3)
            if not lines:
                ax.text(0.5, 0.5, "not measured", ha="center", va="center", transform=ax.transAxes)
                continue
            for name, label in lines:
                pts = pool[name]
                if kind == "n":
                    ax.plot([x for x, _ in pts], [y for _, y in pts], marker="o", markersize=4, label=label)
                elif kind == "q":
                    body = [(tail(p), us) for p, us in pts if p <= 99.9]
                    top = max(us for _, us in pts)
                    ax.plot([x for x, _ in body], [y for _, y in body], marker=".", markersize=3,
                            label=f"{label} (max {top:,.0f} us)")
                else:
                    ax.plot([x for x, _ in pts], [100.0 * (1.0 - y) for _, y in pts], marker="o", markersize=4,
                            label=label)
            plain = FuncFormatter(lambda y, _: f"{y:g}")
            if kind == "n":
                ax.set_xscale("log")
                ax.xaxis.set_major_locator(FixedLocator(sorted({x for n, _ in lines for x, _ in pool[n]})))
                ax.xaxis.set_major_formatter(plain)
                ax.xaxis.set_minor_formatter(NullFormatter())
                ax.set_xlabel("gateways (N), each with its peer")
                ax.set_ylim(bottom=0)
                ax.set_ylabel(next(u for f, l, u in SITE_FIGURES if l == title))
            elif kind == "q":
                ax.set_yscale("log")
                ax.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
                ax.yaxis.set_major_formatter(plain)
                ax.yaxis.set_minor_formatter(NullFormatter())
                ax.set_ylabel("latency (us)")
                ax.set_xlabel("percentile")
                ax.xaxis.set_major_locator(FixedLocator([tail(p) for p in ticks]))
                ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{100 * (1 - 10 ** -x):g}"))
            else:
                ax.set_xscale("log")
                ax.xaxis.set_major_formatter(plain)
                ax.set_xlabel("frames/s offered (each step's rate)")
                # Lost frames: 0 up to the loss-free rate, then a share of the offered.
                ax.set_yscale("symlog", linthresh=0.01)
                ax.set_ylim(-0.001, 100)
                ax.yaxis.set_major_formatter(plain)
                ax.set_ylabel("frames lost (% of offered)")
            ax.legend(fontsize=7)
        fig.tight_layout()
        path = f"{stem}-{suffix}.svg"
        fig.savefig(path, format="svg", metadata={"Date": None})
        plt.close(fig)
        written.append(path)
    return written


def pictures(stem, quantiles, steps, sites):
    """Draws the pictures, or says why there are none; False when drawing failed."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("report.py: no pictures: matplotlib is not installed (python3-matplotlib)", file=sys.stderr)
        return True
    for path in draw(stem, quantiles, steps, sites):
        print(f"picture: {os.path.relpath(path)}")
    return True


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
    if args[0] == "--redraw" and len(args) == 2 and args[1].endswith("-points.csv"):
        quantiles, steps, sites = read_points(args[1])
        pictures(args[1][: -len("-points.csv")], quantiles, steps, sites)
        return 0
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
    quantiles, steps, sites = load_quantiles(args[0]), ladders(v), site_series(v)
    for path in csv_out:
        stem = path[: -len(".csv")] if path.endswith(".csv") else path
        write_points(f"{stem}-points.csv", quantiles, steps, sites)
        pictures(stem, quantiles, steps, sites)
    return 0


if __name__ == "__main__":
    sys.exit(main())
