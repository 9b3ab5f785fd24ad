"""Python's own number rules for the value tree's arithmetic helpers.

Reads lines "OP A B" (A and B JSON numbers or booleans; for roundn B is the number of decimals)
and prints json.dumps of the result per line, or "ERR <exception name>". An integer result
outside the 64-bit range is given as float(result): the value tree holds 64-bit integers and
turns a larger exact result into the nearest float. round() gives a signed 64-bit integer there,
so a whole number outside that range is an error.
"""
import json
import sys

OPS = {
    "add": lambda a, b: a + b,
    "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b,
    "div": lambda a, b: a / b,
    "cmp": lambda a, b: (a > b) - (a < b),
    "eq": lambda a, b: a == b,
    "abs": lambda a, b: abs(a),
    "round": lambda a, b: round(a),
    "roundn": lambda a, b: round(a, b),
}


def main():
    out = []
    for line in sys.stdin:
        op, a, b = line.split()
        try:
            r = OPS[op](json.loads(a), json.loads(b))
        except (ZeroDivisionError, ValueError, OverflowError) as e:
            out.append("ERR " + type(e).__name__)
            continue
        if op == "round" and not -(2**63) <= r < 2**63:
            out.append("ERR OverflowError")
            continue
        if isinstance(r, int) and not isinstance(r, bool) and not -(2**63) <= r < 2**64:
            r = float(r)
        out.append(json.dumps(r))
    sys.stdout.write("\n".join(out) + "\n")


main()
