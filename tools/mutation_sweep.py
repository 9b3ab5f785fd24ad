#!/usr/bin/env python3
"""Mutation sweep: makes one small change at a time to the tracker's code and runs the tests.

Each mutant changes one spot in a .cpp file of src/server, src/jobs or src/tracker (tests and test
helpers excluded):
  cmp    a comparison flipped or loosened: < and <=, > and >=, == and !=
  int    an integer constant moved by one, up or down
  cond   the condition of an if replaced by true or by false
  call   a statement that is only a call dropped

A deterministic sample (--sample, --seed; at most one mutant a line) is applied one mutant at a
time: the file is changed, the build directory rebuilt, the tests run cheapest first (the unit
tests beside the file, then the other unit tests that link it, then the end-to-end tests), and the
file restored, whatever happens.
A mutant is killed at its first failing test; a test run that passes its time-out counts as killed
(noted as a time-out). Results go, one JSON line a mutant, to the results file; a summary is
printed at the end.

Use a build directory of its own, without sanitizers or debug information (the gateway's code
alone takes half a minute to compile), and a clone of the branch, so that the working tree stays
free for editing while the sweep runs:
  git clone --branch BRANCH . build/sweep-tree
  tools/mutation_sweep.py --root build/sweep-tree --sample 200 --seed 17
or, in the working tree itself,
  tools/mutation_sweep.py --sample 250 --seed 17
which configures build/mutate if it is missing. --list prints every mutant, --show KEY one diff.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, asdict
from pathlib import Path

SOURCE_DIRS = ("src/server", "src/jobs", "src/tracker")
EXCLUDED = re.compile(r"(_test|_helper)\.cpp$")

# Unit-test programs by folder, and the programs that link each folder's library.
UNIT_BINARY = {
    "src/jobs": "src/jobs/jobs_test",
    "src/server": "src/server/server_test",
    "src/tracker": "src/tracker/tracker_test",
}
DOWNSTREAM = {
    "src/jobs": ["src/server/server_test", "src/tracker/tracker_test"],
    "src/server": ["src/tracker/tracker_test"],
    "src/tracker": [],
}
END_TO_END = ["tests/tracker_process_test", "tests/faults_test", "tests/drive_test"]

KEYWORDS = {
    "if", "for", "while", "switch", "return", "throw", "case", "sizeof", "static_assert",
    "delete", "new", "else", "do", "catch", "try", "alignof", "decltype", "typeid", "static_cast",
    "reinterpret_cast", "const_cast", "dynamic_cast", "operator", "using", "typedef", "template",
    "default", "co_return", "co_await", "co_yield", "noexcept", "requires",
}


@dataclass
class Mutant:
    key: str  # file:line:col:op:replacement, stable while the file is unchanged
    file: str
    line: int
    col: int
    op: str
    start: int  # byte range in the file's text that is replaced
    end: int
    original: str
    replacement: str


# ---- Finding mutants ---------------------------------------------------------------------------


def code_mask(text):
    """The text with comments, string and character literals and preprocessor lines blanked out
    (newlines kept), so that offsets match the original."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if at_line_start and c in " \t":
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while j < n:
                e = text.find("\n", j)
                if e < 0:
                    e = n
                if text[e - 1 : e] == "\\":
                    j = e + 1
                    continue
                j = e
                break
            blank(i, j)
            i = j
            continue
        at_line_start = False
        if text.startswith("//", i):
            e = text.find("\n", i)
            e = n if e < 0 else e
            blank(i, e)
            i = e
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            e = n if e < 0 else e + 2
            blank(i, e)
            i = e
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum()
                                                                        or text[i - 1] == "_")
                                                          or text[i - 2 : i] == "u8"):
            p = text.find("(", i + 2)
            delim = text[i + 2 : p]
            e = text.find(")" + delim + '"', p)
            e = n if e < 0 else e + len(delim) + 2
            blank(i, e)
            i = e
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            blank(i, j + 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching_paren(mask, open_pos):
    depth = 0
    for k in range(open_pos, len(mask)):
        if mask[k] == "(":
            depth += 1
        elif mask[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


CMP_RE = re.compile(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)")
CMP_SWAP = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
INT_RE = re.compile(r"(?<![\w.'])(0[xX][0-9a-fA-F]+|[0-9]+)([uUlL]{0,3})(?![\w.'])")
IF_RE = re.compile(r"\bif\s*\(")
ASSIGN_RE = re.compile(r"(?<![=!<>])=(?!=)")
CALL_START_RE = re.compile(r"(?:[A-Za-z_]\w*\s*(?:::|\.|->)\s*)*([A-Za-z_]\w*)\(")
CHAIN_RE = re.compile(r"\s*(?:\.|->)\s*[A-Za-z_]\w*\(")


def shifted_int(literal, delta):
    if literal.lower().startswith("0x"):
        value = int(literal, 16) + delta
        digits = len(literal) - 2
        return "0x%0*x" % (digits, value)
    return str(int(literal) + delta)


def call_statements(mask):
    """(start, end) of statements that are a call (or a chain of calls) and nothing else."""
    for m in re.finditer(r"(?m)^[ \t]*", mask):
        start = m.end()
        c = CALL_START_RE.match(mask, start)
        if not c or c.group(1) in KEYWORDS:
            continue
        first = re.match(r"[A-Za-z_]\w*", mask[start:]).group(0)
        if first in KEYWORDS:
            continue
        before = mask[:start].rstrip()
        if before and before[-1] not in ";{}):":
            continue
        if before.endswith("::"):
            continue
        pos = c.end() - 1
        while True:
            close = matching_paren(mask, pos)
            if close < 0:
                break
            rest = mask[close + 1 :]
            stripped = rest.lstrip()
            if stripped.startswith(";"):
                yield start, close + 1 + (len(rest) - len(stripped)) + 1
                break
            chain = CHAIN_RE.match(rest)
            if not chain:
                break
            pos = close + 1 + chain.end() - 1


def find_mutants(root, rel):
    text = (root / rel).read_text()
    mask = code_mask(text)
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def where(offset):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1, offset - line_starts[lo] + 1

    found = []

    def add(op, start, end, replacement):
        line, col = where(start)
        original = text[start:end]
        key = "%s:%d:%d:%s:%s" % (rel, line, col, op, " ".join(replacement.split())[:40])
        found.append(Mutant(key, rel, line, col, op, start, end, original, replacement))

    for m in CMP_RE.finditer(mask):
        add("cmp", m.start(), m.end(), CMP_SWAP[m.group(1)])
    for m in INT_RE.finditer(mask):
        literal, suffix = m.group(1), m.group(2)
        value = int(literal, 16) if literal.lower().startswith("0x") else int(literal)
        add("int", m.start(1), m.end(1), shifted_int(literal, 1))
        if value > 0:
            add("int", m.start(1), m.end(1), shifted_int(literal, -1))
    for m in IF_RE.finditer(mask):
        if re.match(r"\s*constexpr", mask[m.end() - 1 :]):
            continue
        open_pos = m.end() - 1
        close = matching_paren(mask, open_pos)
        if close < 0:
            continue
        condition = mask[open_pos + 1 : close]
        if ";" in condition or ASSIGN_RE.search(condition):
            continue  # a declaration or an assignment in the condition
        add("cond", open_pos + 1, close, "true")
        add("cond", open_pos + 1, close, "false")
    for start, end in call_statements(mask):
        add("call", start, end, ";" + "\n" * text[start:end].count("\n"))
    found.sort(key=lambda mu: (mu.start, mu.op, mu.replacement))
    return found


def all_mutants(root):
    mutants = []
    for d in SOURCE_DIRS:
        for path in sorted((root / d).glob("*.cpp")):
            if EXCLUDED.search(path.name):
                continue
            mutants.extend(find_mutants(root, str(path.relative_to(root))))
    return mutants


def sample(mutants, n, seed):
    """n mutants on n different lines: the lines drawn at random, then one mutant on each, so
    that a table of constants counts as much as any other line. Sorted by file and line, so that
    one file is changed after another."""
    rng = random.Random(seed)
    lines = {}
    for mu in mutants:
        lines.setdefault((mu.file, mu.line), []).append(mu)
    keys = sorted(lines)
    picked = sorted(rng.sample(keys, min(n, len(keys))))
    return [rng.choice(lines[k]) for k in picked]


def mutated_text(root, mu):
    text = (root / mu.file).read_text()
    assert text[mu.start : mu.end] == mu.original, mu.key
    return text[: mu.start] + mu.replacement + text[mu.end :]


def diff_line(root, mu):
    text = (root / mu.file).read_text()
    new = mutated_text(root, mu)
    old_line = text.splitlines()[mu.line - 1].strip()
    new_line = new.splitlines()[mu.line - 1].strip()
    return old_line, new_line


# ---- Building and testing ----------------------------------------------------------------------


class Runner:
    def __init__(self, root, build, jobs, log):
        self.root = root
        self.build = build
        self.jobs = jobs
        self.log = log
        self.children = []
        self.env = dict(os.environ)
        # What the end-to-end tests get from ctest.
        self.env.update({
            "FERROWYN_SETTINGS_FILE": str(build / "ferrowyn-settings.env"),
            "FERROWYN_SOURCE_DIR": str(root),
            "FERROWYN_BINARY_DIR": str(build),
            "FERROWYN_TEST_PYTHON": "/usr/bin/python3",
        })
        self.timeouts = {}

    def configure(self):
        if (self.build / "build.ninja").exists():
            return
        subprocess.run(["cmake", "-S", str(self.root), "-B", str(self.build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0",
                        "-DFERROWYN_BUILD_TESTS=ON",
                        "-DFERROWYN_SANITIZE=OFF", "-DFERROWYN_WERROR=OFF"], check=True)

    def build_targets(self, targets):
        names = [Path(t).name for t in targets]
        r = subprocess.run(["cmake", "--build", str(self.build), "-j", str(self.jobs), "--target"] +
                           names, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=1200)
        return r.returncode == 0, r.stdout[-3000:]

    def kill_children(self):
        for p in self.children:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.children = []

    def run_tests(self, binary, gtest_filter, timeout):
        """Runs one test program in self.jobs shards, stopping all at the first failure.
        Returns (verdict, detail, seconds) with verdict "pass", "fail" or "timeout". Output goes
        to pipes: some tests limit the file size and must not find the console to be a file."""
        started = time.monotonic()
        outputs = []
        threads = []
        self.children = []
        for shard in range(self.jobs):
            env = dict(self.env, GTEST_TOTAL_SHARDS=str(self.jobs), GTEST_SHARD_INDEX=str(shard))
            args = [str(self.build / binary), "--gtest_fail_fast", "--gtest_brief=1"]
            if gtest_filter:
                args.append("--gtest_filter=" + gtest_filter)
            p = subprocess.Popen(args, cwd=str(self.build), env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
            self.children.append(p)
            buf = []
            outputs.append(buf)

            def drain(stream=p.stdout, buf=buf):
                for raw in iter(stream.readline, b""):
                    buf.append(raw.decode("utf-8", "replace"))
                    if len(buf) > 400:
                        del buf[:200]
                stream.close()

            t = threading.Thread(target=drain, daemon=True)
            t.start()
            threads.append(t)
        verdict, detail = "pass", ""
        try:
            while True:
                running = [p for p in self.children if p.poll() is None]
                for i, p in enumerate(self.children):
                    if p.poll() is not None and p.returncode != 0:
                        threads[i].join(timeout=5)
                        verdict, detail = "fail", failure_name(outputs[i], p.returncode)
                        break
                if verdict != "pass" or not running:
                    break
                if time.monotonic() - started > timeout:
                    verdict, detail = "timeout", "%s over %.0f s" % (Path(binary).name, timeout)
                    break
                time.sleep(0.05)
        finally:
            self.kill_children()
        for t in threads:
            t.join(timeout=5)
        if verdict == "pass":
            # A test that ends the process with status 0 must not pass for the whole program.
            for i, buf in enumerate(outputs):
                if not any("[  PASSED  ]" in line for line in buf):
                    verdict, detail = "fail", "shard %d ended early: %s" % (
                        i, "".join(buf[-3:]).strip()[-200:])
                    break
        return verdict, detail, time.monotonic() - started


def failure_name(lines, rc):
    for line in lines:
        if line.startswith("[  FAILED  ]") and "listed below" not in line:
            return line[len("[  FAILED  ]"):].strip()
    if rc < 0:
        return "signal %d" % -rc
    return "exit status %d" % rc


def test_suites(root, source):
    """The test suites of the unit-test file beside a source file."""
    test_file = root / source.replace(".cpp", "_test.cpp")
    if not test_file.exists():
        return []
    suites = re.findall(r"^TEST(?:_F|_P)?\((\w+),", test_file.read_text(), re.M)
    return sorted(set(suites))


def plan(root, mu):
    """The test steps for a mutant, cheapest first: (targets to build, binary, gtest filter)."""
    folder = str(Path(mu.file).parent)
    beside = UNIT_BINARY[folder]
    suites = test_suites(root, mu.file)
    steps = []
    if suites:
        own = ":".join(s + ".*" for s in suites)
        steps.append(([beside], beside, own))
        steps.append(([beside], beside, "-" + own))
    else:
        steps.append(([beside], beside, ""))
    for b in DOWNSTREAM[folder]:
        steps.append(([b], b, ""))
    for b in END_TO_END:
        steps.append(([b], b, ""))
    return steps


# ---- The sweep ---------------------------------------------------------------------------------


class Restorer:
    """Keeps the original text of a file while a mutant is in it; a copy on disk lets a later run
    put it back after a hard kill."""

    def __init__(self, root, stash):
        self.root = root
        self.stash = stash

    def recover(self):
        if not self.stash.exists():
            return
        entry = json.loads(self.stash.read_text())
        (self.root / entry["file"]).write_text(entry["text"])
        self.stash.unlink()
        print("restored %s from an interrupted run" % entry["file"])

    def apply(self, mu, text):
        original = (self.root / mu.file).read_text()
        self.stash.write_text(json.dumps({"file": mu.file, "text": original}))
        (self.root / mu.file).write_text(text)
        return original

    def restore(self, mu, original):
        (self.root / mu.file).write_text(original)
        self.stash.unlink()


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def git_clean(root, files):
    r = subprocess.run(["git", "-C", str(root), "diff", "--quiet", "--"] + sorted(files))
    return r.returncode == 0


def main():
    root_default = Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", type=Path, default=root_default, help="source tree to mutate")
    ap.add_argument("--build", type=Path, help="build directory (default ROOT/build/mutate)")
    ap.add_argument("--sample", type=int, default=0, help="mutants to run (0: all)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3, help="build jobs and test shards")
    ap.add_argument("--results", type=Path, help="JSON lines (default BUILD/mutation-results.jsonl)")
    ap.add_argument("--resume", action="store_true", help="skip mutants already in the results")
    ap.add_argument("--only", help="comma-separated mutant keys to run")
    ap.add_argument("--list", action="store_true", help="print the mutants and end")
    ap.add_argument("--show", help="print the change of one mutant and end")
    ap.add_argument("--no-end-to-end", action="store_true", help="unit tests only")
    args = ap.parse_args()
    root = args.root.resolve()
    build = (args.build or root / "build" / "mutate").resolve()
    results_path = args.results or build / "mutation-results.jsonl"

    mutants = all_mutants(root)
    by_key = {mu.key: mu for mu in mutants}
    if args.list:
        for mu in mutants:
            old, new = diff_line(root, mu)
            print("%s\n    - %s\n    + %s" % (mu.key, old, new))
        print("%d mutants" % len(mutants), file=sys.stderr)
        return 0
    if args.show:
        mu = by_key[args.show]
        old, new = diff_line(root, mu)
        print("%s\n- %s\n+ %s" % (mu.key, old, new))
        return 0

    if args.only:
        chosen = [by_key[k] for k in args.only.split(",")]
    elif args.sample:
        chosen = sample(mutants, args.sample, args.seed)
    else:
        chosen = list(mutants)
    done = set()
    if args.resume and results_path.exists():
        for line in results_path.read_text().splitlines():
            done.add(json.loads(line)["key"])
    todo = [mu for mu in chosen if mu.key not in done]

    build.mkdir(parents=True, exist_ok=True)
    restorer = Restorer(root, build / "mutation-restore.json")
    restorer.recover()
    files = {mu.file for mu in mutants}
    if not git_clean(root, files):
        print("the files to mutate have uncommitted changes; commit or stash them first",
              file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, raise_interrupt)
    signal.signal(signal.SIGHUP, raise_interrupt)
    runner = Runner(root, build, args.jobs, sys.stdout)
    runner.configure()
    end_to_end = [] if args.no_end_to_end else END_TO_END

    # The unchanged code must pass; its times set each program's time-out.
    binaries = list(UNIT_BINARY.values()) + end_to_end
    ok, out = runner.build_targets(binaries)
    if not ok:
        print(out, file=sys.stderr)
        return 2
    for b in binaries:
        verdict, detail, seconds = runner.run_tests(b, "", 900)
        print("baseline %-28s %5.1f s %s" % (b, seconds, detail), flush=True)
        if verdict != "pass":
            print("the unchanged code fails; no sweep", file=sys.stderr)
            return 2
        runner.timeouts[b] = max(30.0, 3 * seconds + 15)

    print("%d mutants in all, %d chosen (seed %d), %d to run; results in %s" %
          (len(mutants), len(chosen), args.seed, len(todo), results_path), flush=True)
    counts = {}
    sweep_start = time.monotonic()
    try:
        with open(results_path, "a") as results:
            for n, mu in enumerate(todo, 1):
                t0 = time.monotonic()
                record = asdict(mu)
                record["before"], record["after"] = diff_line(root, mu)
                status, step, detail = "survived", "", ""
                original = restorer.apply(mu, mutated_text(root, mu))
                try:
                    built = set()
                    for targets, binary, gtest_filter in plan(root, mu):
                        if binary in END_TO_END and binary not in end_to_end:
                            continue
                        need = [t for t in targets if t not in built]
                        if need:
                            ok, out = runner.build_targets(need)
                            if not ok:
                                status, step = "build-failed", Path(need[0]).name
                                detail = "\n".join(l for l in out.splitlines()
                                                   if "error" in l)[:500]
                                break
                            built.update(need)
                        verdict, detail, _ = runner.run_tests(binary, gtest_filter,
                                                              runner.timeouts[binary])
                        if verdict != "pass":
                            status = "killed" if verdict == "fail" else "timeout"
                            step = Path(binary).name + (" " + gtest_filter if gtest_filter else "")
                            break
                        detail = ""
                finally:
                    runner.kill_children()
                    restorer.restore(mu, original)
                record.update(status=status, step=step, detail=detail,
                              seconds=round(time.monotonic() - t0, 1))
                for k in ("start", "end"):
                    record.pop(k)
                results.write(json.dumps(record) + "\n")
                results.flush()
                counts[status] = counts.get(status, 0) + 1
                elapsed = time.monotonic() - sweep_start
                print("[%d/%d %4.0f s] %-12s %s  (%s)" % (n, len(todo), elapsed, status, mu.key,
                                                         step or detail), flush=True)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
    finally:
        runner.kill_children()
        clean = git_clean(root, files)
        print("working tree %s" % ("clean" if clean else "NOT CLEAN: check git diff"))

    print_summary(results_path, {mu.key for mu in chosen})
    return 0 if clean else 1


def print_summary(results_path, keys):
    rows = [json.loads(l) for l in results_path.read_text().splitlines()]
    rows = [r for r in rows if r["key"] in keys]
    counts = {}
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    total = sum(counts.values())
    print("\n%d mutants run: %s" % (total, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    seconds = [r["seconds"] for r in rows]
    if seconds:
        seconds.sort()
        print("seconds a mutant: min %.1f, median %.1f, max %.1f" %
              (seconds[0], seconds[len(seconds) // 2], seconds[-1]))
    for r in rows:
        if r["status"] == "survived":
            print("survived %s\n    - %s\n    + %s" % (r["key"], r["before"], r["after"]))


if __name__ == "__main__":
    sys.exit(main())
