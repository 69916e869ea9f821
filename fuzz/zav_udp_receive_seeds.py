#!/usr/bin/env python3
# Writes the seed inputs of zav_udp_receive_fuzz into corpus/zav_udp_receive_fuzz/, in
# the target's input form: a mode byte, then operations (see the target's switch).
import os
import struct


def u16(v):
    return struct.pack('>H', v)


def u32(v):
    return struct.pack('>I', v)


def raw_run(sender, n, ln, last, fill):
    return bytes([sender << 4 | 4, n - 2, *u16(ln - 9), last, fill])


def raw(sender, payload):
    if len(payload) >= 1200:
        return bytes([sender << 4 | 3, len(payload) - 1200]) + payload
    return bytes([sender << 4 | 2, len(payload)]) + payload


def garbage(sender, b):
    return bytes([sender << 4 | 0]) + u16(len(b)) + b


def prepared(sender, i):
    return bytes([sender << 4 | 6, i])


def flipped(sender, i, pos, x):
    return bytes([sender << 4 | 7, i]) + u16(pos) + bytes([x])


def known_box(sender, seq):
    return bytes([sender << 4 | 8]) + u32(seq)


def body(sender, b):
    return bytes([sender << 4 | 5]) + u16(len(b)) + b


def advance(ms, tenths=False):
    return bytes([(0x40 if tenths else 0) | 9]) + u16(ms)


def wall(minutes):
    return bytes([10, minutes + 20])


DRAIN = bytes([11])


def garbage_run(sender, n, ln, data):
    return bytes([sender << 4 | 12, n - 2]) + u16(ln - 1) + data


def near_max(sender, k, fill):
    return bytes([sender << 4 | 13, k, fill])


def over_run(sender, extra):
    return bytes([sender << 4 | 14]) + u16(extra)


def cut(sender, k):
    return bytes([sender << 4 | 15, k])


# Mode: bit 0 receive thread, bits 1-2 log level (0 error, 1 warn, 2 debug), bit 3 SN
# traffic only, bit 4 no receive coalescing.
runs = (raw_run(0, 10, 0x100, 5, 0x33) + raw_run(1, 40, 1399, 200, 7) + raw(2, b'x' * 20) + DRAIN + raw(0, b'') +
        raw(1, b'y' * 1300))
ex = (prepared(0, 0) + prepared(1, 0) + prepared(0, 0) + prepared(2, 1) + prepared(2, 2) + prepared(0, 3) +
      prepared(0, 4) + prepared(1, 5) + prepared(2, 6) + DRAIN + flipped(1, 0, 0x40, 1) + flipped(2, 0, 400, 0x80) +
      advance(4000) + prepared(1, 0) + wall(10) + prepared(0, 2) + prepared(1, 2) + wall(-10) + wall(-10) +
      prepared(2, 1))
flood = (b''.join(garbage(s % 3, bytes([0x41 + s]) * 64) for s in range(21)) +
         b''.join(garbage(0, bytes([0x90]) * 40) for _ in range(8)))
known = (known_box(0, 1) + known_box(1, 2) + body(2, bytes(range(200))) + cut(0, 3) + cut(1, 200) +
         known_box(0, 1))
seeds = {
    'raw_runs_on_executor': bytes([0x04]) + runs,
    'raw_runs_on_thread': bytes([0x05]) + runs,
    'raw_runs_offload_off': bytes([0x14]) + runs + garbage_run(1, 5, 100, bytes(range(256)) * 2),
    'exchanges_warn': bytes([0x02]) + ex,
    'exchanges_debug_thread': bytes([0x05]) + ex,
    'garbage_flood_error': bytes([0x00]) + flood + advance(0x300, tenths=True) + flood,
    'garbage_flood_debug': (bytes([0x04]) + flood + b''.join(prepared(0, 6) for _ in range(8)) +
                            b''.join(prepared(1, 5) for _ in range(7))),
    'oversized': (bytes([0x04]) + near_max(0, 3, 1) + near_max(0, 4, 2) + near_max(1, 6, 3) + over_run(2, 5) +
                  over_run(0, 999) + raw(0, b'after')),
    'oversized_offload_off': bytes([0x15]) + near_max(0, 3, 1) + near_max(0, 4, 2) + over_run(2, 5) + raw(0, b'after'),
    # Datagrams longer than any box from one sender, alone and coalesced, at debug level.
    'oversized_flood_debug': bytes([0x04]) + over_run(0, 5) * 8 + near_max(0, 6, 1) * 8,
    'sn_only': bytes([0x0d]) + runs + ex[:12] + known_box(0, 5),
    'known_key_boxes': bytes([0x02]) + known + advance(61000) + known,
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'zav_udp_receive_fuzz')
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
