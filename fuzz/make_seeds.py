#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/. Run it again after changing a
seed; the files it writes are committed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- can_frame: 4-byte header, then 16-byte struct can_frame records -------

def header(snap_len=0, via_bus=False, pending=False, seed=0, usec=0):
    return bytes([snap_len & 0xFF, (snap_len >> 8) & 0x07,
                  (seed << 2) | (2 if pending else 0) | (1 if via_bus else 0), usec])


def frame(can_id, data=b"", length=None, clock_steps=0):
    """One record: can_id, len, __pad, __res0 (fake-clock steps of 50 ms),
    len8_dlc, 8 data bytes."""
    if length is None:
        length = len(data)
    return struct.pack("<IBBBB8s", can_id, length, 0, clock_steps, 0, data[:8])


def can_id(type_, kind, node=0x27):
    return (node << 5) | (type_ << 2) | kind


TLM_REQ = frame(0x4EB, b"\x01")  # node 0x27, type 2, single frame

write("can_frame", "telemetry_request_small", header(5, seed=1) + TLM_REQ)
write("can_frame", "telemetry_request_1024", header(1024, seed=2) + TLM_REQ)
write("can_frame", "telemetry_request_oversize_store", header(2000, seed=3) + TLM_REQ)
write("can_frame", "telemetry_request_empty_store", header(0) + TLM_REQ)
write("can_frame", "telemetry_pending_then_bus", header(40, via_bus=True, seed=4) + TLM_REQ)
# A three-frame control message: start, middle, end (type 4).
write("can_frame", "control_three_frames", header(0) +
      frame(0x4F1, b"\x00ABCDEFG") + frame(0x4F0, b"\x01HIJKLMN") + frame(0x4F2, b"\x02OPQ"))
write("can_frame", "control_single", header(0) + frame(0x4F3, b"\x10\x20\x30\x40\x50"))
# A start frame then straight an end frame.
write("can_frame", "start_then_end", header(0) +
      frame(0x4F1, b"\x00abcdefg") + frame(0x4F2, b"\x01hi"))
# The end frame after the 10 s reassembly limit (210 steps of 50 ms).
write("can_frame", "start_then_end_late", header(0) +
      frame(0x4F1, b"\x00abcdefg") + frame(0x4F2, b"\x01hi", clock_steps=210))
# A len byte above 8 (a CAN FD length) on a classic record.
write("can_frame", "len_15", header(8, seed=5) + frame(0x4EB, b"\x01", length=15))
# A multi-frame telemetry request (type 2, start + end) of one byte.
write("can_frame", "telemetry_request_multi", header(12, seed=6) +
      frame(can_id(2, 1), b"\x00\x01", length=2) + frame(can_id(2, 2), b"\x01", length=1))
