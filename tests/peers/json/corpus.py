"""Writes a corpus of JSON texts with Python's json.dumps.

Usage: corpus.py SEED COUNT. Prints COUNT lines, each three hex-encoded texts of one generated
value separated by spaces: the default form (ensure_ascii, ", " and ": "), the same value with
ensure_ascii=False as UTF-8 ("-" when the value holds a lone surrogate, which UTF-8 cannot carry),
and an indented form with compact separators. All three must read back as the same value.
Integers stay within the 64-bit range, the range the tracker reads.
"""
import json
import math
import random
import struct
import sys

rng = random.Random(int(sys.argv[1]))
COUNT = int(sys.argv[2])


def code_point():
    kind = rng.randrange(7)
    if kind == 0:
        return chr(rng.randrange(0x20, 0x7F))
    if kind == 1:
        return rng.choice('"\\/\b\f\n\r\t\x7f')
    if kind == 2:
        return chr(rng.randrange(0x00, 0x20))
    if kind == 3:
        return chr(rng.randrange(0x80, 0x800))
    if kind == 4:
        cp = rng.randrange(0x800, 0x10000 - 0x800)
        return chr(cp + 0x800 if cp >= 0xD800 else cp)  # skip the surrogate block
    if kind == 5:
        return chr(rng.randrange(0x10000, 0x110000))
    return chr(rng.randrange(0xD800, 0xE000)) + "x"  # lone surrogate


def text():
    return "".join(code_point() for _ in range(rng.randrange(0, 12)))


def number():
    kind = rng.randrange(8)
    if kind == 0:
        return rng.randrange(-(2**63), 2**63)
    if kind == 1:
        return rng.randrange(2**63, 2**64)
    if kind == 2:
        return rng.randrange(-1000, 1000)
    if kind == 3:
        return rng.choice([0, -(2**63), 2**63 - 1, 2**63, 2**64 - 1, 2**53 + 1])
    if kind == 4:
        while True:
            (f,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
            if math.isfinite(f):
                return f
    if kind == 5:
        return rng.choice([0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308,
                           1e16, 1e-05, 0.0001, 0.1, 1.0, 2.0**53, 1e22])
    if kind == 6:
        return round(rng.uniform(-1e6, 1e6), rng.randrange(0, 6))
    return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randrange(-30, 30)


def value(depth):
    kind = rng.randrange(9 if depth < 5 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2, 3):
        return number()
    if kind in (4, 5):
        return text()
    if kind in (6, 7):
        return {text(): value(depth + 1) for _ in range(rng.randrange(0, 6))}
    return [value(depth + 1) for _ in range(rng.randrange(0, 6))]


def main():
    out = []
    for _ in range(COUNT):
        v = value(0)
        default = json.dumps(v)
        try:
            raw = json.dumps(v, ensure_ascii=False).encode("utf-8").hex()
        except UnicodeEncodeError:
            raw = "-"
        indented = json.dumps(v, indent=1, separators=(",", ":"))
        out.append(" ".join([default.encode("ascii").hex(), raw, indented.encode("ascii").hex()]))
    sys.stdout.write("\n".join(out) + "\n")


main()
