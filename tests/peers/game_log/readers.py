"""The game log readers' rules in Python, for the differential test of the tracker's readers.

For each game log named on the command line, prints one line of JSON:
{"mods": [{"name": ..., "package": ...}, ...], "config": {"has_police_enabled": ..., "language": ...}}
The log is read whole as text, ASCII or else Latin-1, with Python's universal newlines (CR LF
and a lone CR read as LF).
"""
import json
import sys

MARKERS = ("[mods] Active local mod", "[mods] Active workshop mod")
POLICE = 'uset g_police "1"'
LANGUAGE = "Selected language: "


def read(path):
    try:
        with open(path, encoding="ascii") as f:
            return f.read()
    except UnicodeDecodeError:
        with open(path, encoding="latin-1") as f:
            return f.read()


def rest_of_line(text, start):
    end = text.find("\n", start)
    return text[start:] if end < 0 else text[start:end]


def mods(text):
    found = []
    for marker in MARKERS:
        at = text.find(marker)
        while at >= 0:
            # One character after the marker is skipped, whatever it is.
            line = rest_of_line(text, at + len(marker) + 1)
            package = line.split(" (")[0]
            name = ""
            if "name: " in line:
                name = line.split("name: ", 1)[1].split(", version:")[0]
            found.append({"name": name, "package": package})
            at = text.find(marker, at + len(marker))
    return found


def config(text):
    language = None
    at = text.find(LANGUAGE)
    if at >= 0:
        language = rest_of_line(text, at + len(LANGUAGE))
    return {"has_police_enabled": POLICE in text, "language": language}


for path in sys.argv[1:]:
    text = read(path)
    print(json.dumps({"mods": mods(text), "config": config(text)}))
