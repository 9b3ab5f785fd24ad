"""Judges JSON texts with Python's own json module.

Reads one hex-encoded text per line on standard input. Each text is decoded strictly as UTF-8
(the tracker reads UTF-8 bytes, so a leading BOM is refused like any stray character) and given
to json.loads. Answers one line per text:
  OK <hex of json.dumps(value)>   accepted; json.dumps writes the default form
  BIG                             accepted, but holds an integer outside the 64-bit range
  ERR <exception name>            refused
"""
import json
import sys


def has_big_int(value):
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, bool):
            continue
        if isinstance(item, int):
            if not -(2**63) <= item < 2**64:
                return True
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, dict):
            stack.extend(item.values())
    return False


def main():
    out = []
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        try:
            value = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            out.append("ERR " + type(e).__name__)
            continue
        if has_big_int(value):
            out.append("BIG")
        else:
            out.append("OK " + json.dumps(value).encode("ascii").hex())
    sys.stdout.write("\n".join(out) + "\n")


main()
