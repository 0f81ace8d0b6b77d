#!/usr/bin/env python3
"""A Tovrel_Service in Python: publishes a snapshot addressed to the gateway
(Mebrik_Service) once a second and prints every command it receives.

    python3 peer.py    (TRELVO_DOMAIN_ID chooses the DDS domain, default 0;
                        Ctrl-C or SIGTERM ends it)
"""
import itertools
import signal
import time

import trelvo


def on_command(m):
    print("command from %s: %s" % (m.source, m.payload.hex()), flush=True)


for sig in (signal.SIGINT, signal.SIGTERM):  # leave the bus cleanly on either
    signal.signal(sig, signal.default_int_handler)
with trelvo.Bus("Tovrel_Service") as bus:
    bus.subscribe("Command", on_command, dest="Tovrel_Service")
    try:
        for tick in itertools.count():
            # The gateway's Telemetry keeps the latest snapshot per dest.
            bus.publish("Telemetry", b"tick %d" % tick, dest="Mebrik_Service", kind="telemetry", qos="latest")
            time.sleep(1.0)
    except KeyboardInterrupt:
        pass
