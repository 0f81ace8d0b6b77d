#!/usr/bin/env python3
"""A telemetry responder scripted with python-can the way a user would write
one: answers each request (id 0x4EB, one byte 0x01) with FRAMES frames.

    pycan_responder.py IFACE FRAMES READYFILE
"""
import sys

import can

iface, frames, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bus = can.Bus(channel=iface, interface="socketcan")
payload = bytes([0x02]) + bytes(range(256)) * 4


def reply():
    if frames == 1:
        return [can.Message(arbitration_id=0x4EB, data=payload[:2], is_extended_id=False)]
    out = []
    for k in range(frames):
        can_id = 0x4E9 if k == 0 else 0x4EA if k == frames - 1 else 0x4E8
        chunk = payload[k * 7:k * 7 + 7]
        out.append(can.Message(arbitration_id=can_id, data=bytes([k & 0xFF]) + chunk,
                               is_extended_id=False))
    return out


open(ready, "w").close()
for msg in bus:
    if msg.arbitration_id == 0x4EB and len(msg.data) == 1 and msg.data[0] == 0x01:
        for m in reply():
            bus.send(m)
