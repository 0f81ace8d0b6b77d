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


# The identifier layout of service/can_id.h, copied (can_id_make): node
# address in bits 5+, service type in bits 2-4, frame kind in bits 0-1.
MIDDLE, START, END, SINGLE = 0, 1, 2, 3
TELEMETRY, CONTROL = 2, 4
EFF_FLAG = 0x80000000


def can_id(type_, kind, node=0x27):
    return (node << 5) | (type_ << 2) | kind


TLM_REQ = frame(can_id(TELEMETRY, SINGLE), b"\x01")

write("can_frame", "telemetry_request_small", header(5, seed=1) + TLM_REQ)
write("can_frame", "telemetry_request_1024", header(1024, seed=2) + TLM_REQ)
write("can_frame", "telemetry_request_oversize_store", header(2000, seed=3) + TLM_REQ)
write("can_frame", "telemetry_request_empty_store", header(0) + TLM_REQ)
write("can_frame", "telemetry_pending_then_bus", header(40, via_bus=True, seed=4) + TLM_REQ)
# A three-frame control message: start, middle, end (type 4).
write("can_frame", "control_three_frames", header(0) +
      frame(can_id(CONTROL, START), b"\x00ABCDEFG") + frame(can_id(CONTROL, MIDDLE), b"\x01HIJKLMN") + frame(can_id(CONTROL, END), b"\x02OPQ"))
write("can_frame", "control_single", header(0) + frame(can_id(CONTROL, SINGLE), b"\x10\x20\x30\x40\x50"))
# A start frame then straight an end frame.
write("can_frame", "start_then_end", header(0) +
      frame(can_id(CONTROL, START), b"\x00abcdefg") + frame(can_id(CONTROL, END), b"\x01hi"))
# The end frame after the 10 s reassembly limit (210 steps of 50 ms).
write("can_frame", "start_then_end_late", header(0) +
      frame(can_id(CONTROL, START), b"\x00abcdefg") + frame(can_id(CONTROL, END), b"\x01hi", clock_steps=210))
# The start frame after the limit begins the next message, which completes.
write("can_frame", "start_after_the_limit", header(0) +
      frame(can_id(CONTROL, START), b"\x00abcdefg") + frame(can_id(CONTROL, START), b"\x00ABCDEFG", clock_steps=201) +
      frame(can_id(CONTROL, END), b"\x01HI"))
# Two nodes (0x10, 0x11) interleaving their messages; an unrelated end-shaped
# frame and an extended identifier with the same low bits inside a message.
write("can_frame", "two_nodes_interleaved", header(0) +
      frame(can_id(CONTROL, START, node=0x10), b"\x00\xa0\xa1\xa2\xa3\xa4\xa5\xa6") +
      frame(can_id(CONTROL, START, node=0x11), b"\x00\xb0\xb1\xb2\xb3\xb4\xb5\xb6") +
      frame(can_id(CONTROL, END, node=0x10), b"\x01\xa7\xa8\xa9\xaa\xab\xac\xad") +
      frame(can_id(CONTROL, END, node=0x11), b"\x01\xb7\xb8\xb9\xba\xbb\xbc\xbd"))
write("can_frame", "unrelated_end_in_a_message", header(0) +
      frame(can_id(CONTROL, START, node=0x10), b"\x00\xa0\xa1\xa2\xa3\xa4\xa5\xa6") +
      frame(can_id(CONTROL, END, node=0), b"\x01\xde\xad\xbe\xef\x00\x00\x00") +
      frame(EFF_FLAG | can_id(CONTROL, END, node=0x10), b"\x01\xde\xad\xbe\xef\x00\x00\x00") +
      frame(can_id(CONTROL, END, node=0x10), b"\x01\xa7\xa8\xa9\xaa\xab\xac\xad"))
# A len byte above 8 (a CAN FD length) on a classic record.
write("can_frame", "len_15", header(8, seed=5) + frame(can_id(TELEMETRY, SINGLE), b"\x01", length=15))
# A multi-frame telemetry request (type 2, start + end) of one byte.
write("can_frame", "telemetry_request_multi", header(12, seed=6) +
      frame(can_id(TELEMETRY, START), b"\x00\x01", length=2) + frame(can_id(TELEMETRY, END), b"\x01", length=1))


# ---- message_codec: a serialized sample, encapsulation header included ----

def cdr(fields, little=True, lens=None):
    """fields: 7 values (bytes), the fifth the payload; lens overrides the
    length field written for field i (to lie about it)."""
    order = "<" if little else ">"
    body = bytearray()
    for i, v in enumerate(fields):
        while len(body) % 4:
            body.append(0)
        is_payload = i == 4
        n = len(v) if is_payload else len(v) + 1
        if lens and i in lens:
            n = lens[i]
        body += struct.pack(order + "I", n)
        body += v if is_payload else v + b"\0"
    return bytes([0x00, 0x01 if little else 0x00, 0x00, 0x00]) + bytes(body)


MSG = [b"Telemetry", b"Tovrel_Service", b"Mebrik_Service", b"telemetry",
       bytes(range(20)), b"corr-1", b"application/octet-stream"]
write("message_codec", "telemetry_le", cdr(MSG))
write("message_codec", "telemetry_be", cdr(MSG, little=False))
write("message_codec", "command_empty_payload",
      cdr([b"Command", b"Mebrik_Service", b"Tovrel_Service", b"command", b"", b"", b""]))
write("message_codec", "all_empty", cdr([b""] * 7))
# Zero-length strings (no NUL at all), as some vendors send for "".
write("message_codec", "zero_length_strings",
      bytes([0, 1, 0, 0]) + b"\0\0\0\0" * 4 + struct.pack("<I", 2) + b"ab\0\0" + b"\0\0\0\0" * 2)
# Length fields of 4 GiB - 1: refused, never allocated.
write("message_codec", "topic_len_4g", cdr(MSG, lens={0: 0xFFFFFFFF}))
write("message_codec", "payload_len_4g", cdr(MSG, lens={4: 0xFFFFFFFF}))
write("message_codec", "payload_len_over_bound", cdr(MSG, lens={4: 65536}))
write("message_codec", "truncated", cdr(MSG)[:37])
write("message_codec", "string_without_nul", cdr(MSG)[:8] + b"Telemetry!")
write("message_codec", "header_only", bytes([0, 1, 0, 0]))


# ---- filter_expression: EXPR \0 PARAM0 \0 PARAM1 ... ----------------------

write("filter_expression", "quoted", b"dest = 'Mebrik_Service'")
write("filter_expression", "param", b"dest = %0\0Mebrik_Service")
write("filter_expression", "param_quoted", b"dest = %0\0'Mebrik_Service'")
write("filter_expression", "param_second", b"dest=%1\0a\0'it''s'")
write("filter_expression", "doubled_quote", b"  dest\t=\t'it''s'  ")
write("filter_expression", "unterminated", b"dest = 'open")
write("filter_expression", "missing_param", b"dest = %7")
write("filter_expression", "other_field", b"source = 'x'")
write("filter_expression", "empty_value", b"dest = ''")
