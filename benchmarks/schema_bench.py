#!/usr/bin/env python3
"""Schema validation against jsonschema and fastjsonschema (PyPI, used here
only as peers), with the Kubernetes schema of k8s_schema.py.

Data: the first document of each file of ../shared/corpus/k8s, and a ~5 MB
`kind: List` built from them. Every figure is a ratio measured in this run:
the peer's time divided by quillfern's.

  - validation pass: round-trip loads with the schema minus without, against
    each peer's validate on the loaded object;
  - plain road end to end: loads(t, schema=S) against loads(t) then validate;
  - peak memory of loads(t, schema=S) against loads(t, option=OPT_ROUND_TRIP)
    on the List;
  - the pattern-heavy case (PATTERN_SCHEMA of k8s_schema.py, 20 pattern and
    patternProperties rules over every node of the corpus documents): the
    validation pass against the peers and, with --baseline, against another
    build of quillfern (say today's main, installed in another venv) timed in
    a child process of that venv's interpreter.

--heavy runs only the schemas of heavy patterns (counted repetitions of
large Unicode classes, as public schemas write identifiers, names and tags),
each in a fresh process of every interpreter given (this one, then each
--against): a table of 10 to 40 of them with the items' keys in schema
order, alternating or shuffled, at 200 and 1,000 items (seconds, peak RSS
above the process before the call, verdict); seconds and peak RSS for three
of them over 1,000 items; forty
distinct heavy patterns in one call (peak RSS, verdict, and the exit status
under an address-space limit 384 MiB above the process's size); RSS before
and after 2,000 calls over distinct heavy patterns.

--recursive runs a tree schema past the budget, in a fresh process of every
interpreter given: K heavy patterns fill the budget and four more drive two
definitions that recurse through patternProperties and additionalProperties,
over N items nested D levels deep, for each K,D,N given. It prints seconds,
peak RSS, the verdict and, where the build counts them, the passes over the
document, the checks of a node against a schema in all of them, and the
compilations (the most of any one pattern, and in all).
--threads runs only the heavy calls on threads: one call with sixteen heavy
patterns over 300 items alone, six of them in sequence on one thread, and
six threads making one each, every run in a fresh process of every
interpreter given (--against as for --heavy): seconds, the peak RSS and the
RSS once the calls are done, above the process before them, as the range
over --runs processes.

    python benchmarks/schema_bench.py [--list-mb 5] [--repeat 3] [--baseline PYTHON]
    python benchmarks/schema_bench.py --heavy [--against PYTHON ...] [--table-only] [--counts N ...]
        [--orders ORDER ...] [--items N ...]
    python benchmarks/schema_bench.py --recursive [K,D,N ...] [--against PYTHON ...]
    python benchmarks/schema_bench.py --threads [--against PYTHON ...] [--runs 3]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import quillfern

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench import _STATUS, best_time  # noqa: E402
from k8s_schema import PATTERN_SCHEMA, SCHEMA  # noqa: E402

import fastjsonschema  # noqa: E402
import jsonschema  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
K8S = ROOT.parent / "shared" / "corpus" / "k8s"
RT = quillfern.OPT_ROUND_TRIP


def first_documents() -> list[str]:
    """The first document of each k8s file, as text, when it is a mapping."""
    texts = []
    for p in sorted(K8S.iterdir()):
        if p.suffix not in (".yaml", ".yml"):
            continue
        try:
            obj = quillfern.loads(p.read_bytes())
        except quillfern.QuillfernError:
            continue
        if isinstance(obj, dict):
            texts.append(quillfern.dumps(obj).decode())
    return texts


def string_keyed(obj) -> bool:
    """Whether every mapping key in obj is a str, as the peers' patternProperties need."""
    if isinstance(obj, dict):
        return all(isinstance(k, str) and string_keyed(v) for k, v in obj.items())
    if isinstance(obj, list):
        return all(string_keyed(x) for x in obj)
    return True


def list_document(texts: list[str], size_mb: float) -> str:
    """A valid List (every peer walks all of it) of the valid documents."""
    objs = [quillfern.loads(t) for t in texts if ours_valid(t)]
    items = []
    total = 0
    while total < size_mb * 1_000_000:
        for o in objs:
            items.append(o)
            total += len(quillfern.dumps(o))
    return quillfern.dumps({"apiVersion": "v1", "kind": "List", "items": items}).decode()


class Peers:
    def __init__(self, schema=SCHEMA):
        self.schema = schema
        self.js = jsonschema.Draft202012Validator(schema)
        self.fast = fastjsonschema.compile(schema)

    def js_valid(self, obj) -> bool:
        try:
            self.js.validate(obj)
            return True
        except jsonschema.ValidationError:
            return False

    def fast_valid(self, obj) -> bool:
        try:
            self.fast(obj)
            return True
        except fastjsonschema.JsonSchemaValueException:
            return False


def ours_valid(text: str, option: int = 0, schema=SCHEMA) -> bool:
    try:
        quillfern.loads(text, schema=schema, option=option)
        return True
    except quillfern.QuillfernSchemaError:
        return False


def check_agreement(texts: list[str], peers: Peers) -> int:
    valid = 0
    for t in texts:
        obj = quillfern.loads(t)
        got = {ours_valid(t, 0, peers.schema), ours_valid(t, RT, peers.schema), peers.js_valid(obj),
               peers.fast_valid(obj)}
        if len(got) != 1:
            raise SystemExit(f"validators disagree on:\n{t[:400]}")
        valid += got.pop()
    return valid


FAILURES = (quillfern.QuillfernSchemaError, jsonschema.ValidationError, fastjsonschema.JsonSchemaValueException)


def each(fn, inputs):
    """Calls fn on every input; a validation failure ends only that call."""
    def run():
        for x in inputs:
            try:
                fn(x)
            except FAILURES:
                pass
    return run


def validation_pass(texts: list[str], schema, repeat: int) -> float:
    """Round-trip loads with the schema minus without, in seconds."""
    rt_plain = best_time(each(lambda t: quillfern.loads(t, option=RT), texts), repeat)
    rt_schema = best_time(each(lambda t: quillfern.loads(t, option=RT, schema=schema), texts), repeat)
    return max(rt_schema - rt_plain, 1e-9)


def bench(label: str, texts: list[str], peers: Peers, repeat: int, end_to_end: bool = True,
          baseline: str | None = None) -> None:
    valid = check_agreement(texts, peers)
    size = sum(len(t.encode()) for t in texts) / 1e6
    print(f"\n== {label}: {len(texts)} document(s), {size:.2f} MB, {valid} valid (all four validators agree)")
    objs = [quillfern.loads(t) for t in texts]

    ours = validation_pass(texts, peers.schema, repeat)
    js = best_time(each(peers.js.validate, objs), repeat)
    fast = best_time(each(peers.fast, objs), repeat)
    line = (f"validation pass      quillfern {ours * 1e3:9.2f} ms   jsonschema {js / ours:7.1f}x   "
            f"fastjsonschema {fast / ours:7.1f}x")
    if baseline:
        theirs = baseline_pattern_pass(baseline, repeat)
        line += f"   baseline build {theirs / ours:5.2f}x ({theirs * 1e3:.2f} ms)"
    print(line)
    if not end_to_end:
        return

    plain = best_time(each(quillfern.loads, texts), repeat)
    both = best_time(each(lambda t: quillfern.loads(t, schema=peers.schema), texts), repeat)
    print(f"plain road end to end quillfern {both * 1e3:8.2f} ms   jsonschema {(plain + js) / both:7.1f}x   "
          f"fastjsonschema {(plain + fast) / both:7.1f}x   (loads alone {plain * 1e3:.2f} ms)")


def baseline_pattern_pass(python: str, repeat: int) -> float:
    """The pattern-heavy validation pass of the quillfern that `python`
    imports, timed by this script in a child process."""
    out = subprocess.run([python, __file__, "--pattern-pass", "--repeat", str(repeat)], capture_output=True,
                         text=True, check=True)
    return float(out.stdout.split()[-1])


PEAK = (
    "import quillfern, sys\n"
    "sys.path.insert(0, sys.argv[3])\n"
    "from k8s_schema import SCHEMA\n"
    + _STATUS
    + "with open(sys.argv[1], 'rb') as f:\n"
    "    t = f.read()\n"
    "kw = {'schema': SCHEMA} if sys.argv[2] == 'schema' else {'option': quillfern.OPT_ROUND_TRIP}\n"
    "reset()\n"
    "base = status('VmRSS')\n"
    "try:\n"
    "    x = quillfern.loads(t, **kw)\n"
    "except quillfern.QuillfernSchemaError:\n"
    "    pass\n"
    "print(status('VmHWM') - base)\n"
)


def peak_memory(text: str) -> None:
    if not os.path.exists("/proc/self/clear_refs"):
        print("peak memory: not available on this system")
        return
    here = str(pathlib.Path(__file__).resolve().parent)
    with tempfile.TemporaryDirectory(prefix="quillfern-schema-bench-") as tmp:
        path = os.path.join(tmp, "list.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        peaks = {}
        for mode in ("schema", "roundtrip"):
            out = subprocess.run([sys.executable, "-c", PEAK, path, mode, here], capture_output=True, text=True,
                                 check=True)
            peaks[mode] = int(out.stdout.strip())
    print(f"peak memory on the List: loads(t, schema=S) +{peaks['schema'] / 1024:.1f} MiB, "
          f"loads(t, option=OPT_ROUND_TRIP) +{peaks['roundtrip'] / 1024:.1f} MiB, "
          f"ratio {peaks['schema'] / peaks['roundtrip']:.2f}")


HEAVY_SCHEMAS = {
    "identifier, file name, tag": [r"^\w{1,63}$", r"^[\w.-]{1,64}$", r"^[\p{L}\p{N}_-]{1,50}$"],
    "name, word, identifier": [r"^[\p{L} .'-]{1,100}$", r"(?i)^[\p{L}\p{N}]{1,90}", r"^\w{1,63}$"],
    "those and a handle": [r"^[\p{L} .'-]{1,100}$", r"(?i)^[\p{L}\p{N}]{1,90}", r"^\w{1,63}$",
                           r"^[\p{L}][\p{L}\p{N}_]{0,31}$"],
}

# One validation of `text` against `schema`, from a reset peak: leaves
# `base` (RSS before), `start` and `verdict` (valid, or the failing schema path).
_TIMED_VALIDATION = (
    "reset()\n"
    "base = status('VmRSS')\n"
    "start = time.perf_counter()\n"
    "try:\n"
    "    q.loads(text, schema=schema)\n"
    "    verdict = 'valid'\n"
    "except q.QuillfernSchemaError as e:\n"
    "    verdict = e.schema_path\n"
)

HEAVY_ITEMS = _STATUS + (
    "import json, time, quillfern as q\n"
    "pats = json.loads(sys.argv[1])\n"
    "schema = {'type': 'array', 'items': {'properties': {f'p{i}': {'pattern': p} for i, p in enumerate(pats)}}}\n"
    "text = ('- {' + ', '.join(f'p{i}: abc' for i in range(len(pats))) + '}\\n') * 1000\n"
    "start = time.perf_counter()\n"
    "q.loads(text, schema=schema)\n"
    "print(time.perf_counter() - start, status('VmHWM') / 1024)\n"
)

# The table: the first N of forty distinct heavy patterns (identifier- and
# name-style, 12 to 33 MiB each once compiled), one property each, every
# item holding all N keys in schema order, alternating (every other item
# reversed) or shuffled. Prints seconds, the peak RSS above the process
# before the call (MiB) and the verdict.
TABLE_PATTERNS = [r"^\w{1,63}$", r"^[\w.-]{1,64}$", r"^[\p{L}\p{N}_-]{1,50}$", r"^[\p{L} .'-]{1,100}$",
                  r"(?i)^[\p{L}\p{N}]{1,90}", r"^[\w-]{3,64}$", r"^\w{1,56}$", r"^[\w ]{1,80}$",
                  r"^[\p{L}\p{M}\s'-]{1,70}$", r"^[\w.@+-]{1,60}$", r"^[\w/.-]{1,60}$"]
TABLE_PATTERNS += [f"^\\w{{1,{n}}}$" for n in range(40, 55)]
TABLE_PATTERNS += [f"^[\\p{{L}} .'-]{{1,{n}}}$" for n in range(80, 94)]
TABLE_COUNTS = (10, 11, 12, 16, 25, 40)
TABLE_ORDERS = ("schema order", "alternating", "shuffled")

HEAVY_TABLE = _STATUS + (
    "import json, random, time, quillfern as q\n"
    "pats, order, items = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])\n"
    "keys = [f'p{i}' for i in range(len(pats))]\n"
    "schema = {'type': 'array', 'items': {'properties': {k: {'pattern': p} for k, p in zip(keys, pats)}}}\n"
    "r = random.Random(1)\n"
    "def ordered(i):\n"
    "    if order == 'shuffled':\n"
    "        return r.sample(keys, len(keys))\n"
    "    return keys[::-1] if order == 'alternating' and i % 2 else keys\n"
    "text = ''.join('- {' + ', '.join(f'{k}: abc' for k in ordered(i)) + '}\\n' for i in range(items))\n"
    "q.loads('s: a\\n', schema={'properties': {'s': {'pattern': 'a'}}})\n"
    + _TIMED_VALIDATION +
    "print(time.perf_counter() - start, (status('VmHWM') - base) / 1024, verdict)\n"
)

# Forty distinct patterns of 12 to 33 MiB each once compiled, each checked
# with a text it matches and one it does not, in two items; the last check
# fails. "limited" runs it under an address-space limit.
HEAVY_FORTY = _STATUS + (
    "import json, resource, time, quillfern as q\n"
    "cases = [(f'(?i)^[\\\\p{{L}}\\\\p{{N}}]{{1,{n}}}', 'é' * 40, '_é') for n in range(71, 91)]\n"
    "cases += [(f'^\\\\w{{1,{n}}}$', 'é' * 40, 'é' * (n + 1)) for n in range(44, 64)]\n"
    "q.loads('s: a\\n', schema={'properties': {'s': {'pattern': 'a'}}})\n"
    "if sys.argv[1] == 'limited':\n"
    "    limit = status('VmSize') * 1024 + (384 << 20)\n"
    "    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
    "properties, item = {}, {}\n"
    "for i, (p, yes, no) in enumerate(cases):\n"
    "    properties[f'k{i}'] = {'pattern': p}\n"
    "    properties[f'n{i}'] = {'not': {'pattern': p}}\n"
    "    item[f'k{i}'], item[f'n{i}'] = yes, no\n"
    "reset()\n"
    "start = time.perf_counter()\n"
    "try:\n"
    "    q.loads(q.dumps([item, dict(item, n39=cases[39][1])]), schema={'items': {'properties': properties}})\n"
    "    verdict = 'valid'\n"
    "except q.QuillfernSchemaError as e:\n"
    "    verdict = e.schema_path\n"
    "print(time.perf_counter() - start, status('VmHWM') / 1024, verdict)\n"
)

# 2,000 calls, each with a pattern of its own: every 25th about 26 MiB
# compiled, the others about 1 MiB.
HEAVY_CALLS = _STATUS + (
    "import quillfern as q\n"
    "def call(i):\n"
    "    if i % 25 == 0:\n"
    "        pattern = f'(?i)^[\\\\p{{L}}\\\\p{{N}}]{{1,{60 + i % 30}}}-{i}'\n"
    "    else:\n"
    "        pattern = f'^\\\\w{{1,2}}-{i}$'\n"
    "    try:\n"
    "        q.loads(f\"[x-{i}, {'é' * 100}]\", schema={'items': {'pattern': pattern}})\n"
    "    except q.QuillfernSchemaError:\n"
    "        pass\n"
    "for i in range(200):\n"
    "    call(i)\n"
    "before = status('VmRSS') / 1024\n"
    "for i in range(200, 2200):\n"
    "    call(i)\n"
    "print(before, status('VmRSS') / 1024)\n"
)


RECURSIVE = _STATUS + (
    "import json, time, quillfern as q\n"
    "K, D, N = map(int, sys.argv[1].split(','))\n"
    "H = [rf'^\\w{{1,{n}}}$' for n in range(50, 90, 2)]\n"
    "def node(a, b, other):\n"
    "    return {'anyOf': [{'type': 'string', 'pattern': H[a]}, {'type': 'object',\n"
    "            'patternProperties': {H[b]: {'$ref': '#/definitions/' + ('n1' if other == 'n2' else 'n2')}},\n"
    "            'additionalProperties': {'$ref': '#/definitions/' + other}}]}\n"
    "schema = {'definitions': {'n1': node(K, K + 1, 'n1'), 'n2': node(K + 2, K + 3, 'n2')},\n"
    "          'allOf': [{'properties': {'f': {'allOf': [{'pattern': p} for p in H[:K]]}}},\n"
    "                    {'properties': {'items': {'type': 'array', 'items': {'$ref': '#/definitions/n1'}}}}]}\n"
    "def mk(d, i):\n"
    "    return f'leaf{i}' if d == 0 else {f'k{i}d{d}': mk(d - 1, i), f'x-{i}-{d}': f's{i}d{d}'}\n"
    "text = json.dumps({'f': 'abc', 'items': [mk(D, i) for i in range(N)]})\n"
    + _TIMED_VALIDATION +
    "took = time.perf_counter() - start\n"
    "counts = getattr(q._quillfern, '_last_schema_counts', None)\n"
    "print(json.dumps([took, (status('VmHWM') - base) / 1024, len(text), verdict, counts() if counts else None]))\n"
)
RECURSIVE_CASES = ("14,24,50", "14,24,1000", "14,16,1000")


def recursive(pythons: list[str], cases=RECURSIVE_CASES) -> None:
    print("tree schema past the budget, each figure in a fresh process")
    for python in pythons:
        print(f"\n== {python}")
        for case in cases:
            out = subprocess.run([python, "-c", RECURSIVE, case], capture_output=True, text=True, timeout=3600)
            if out.returncode != 0:
                print(f"K,D,N = {case:12} exit {out.returncode}", flush=True)
                continue
            took, peak, size, verdict, counts = json.loads(out.stdout)
            line = f"K,D,N = {case:12} {size / 1e3:6.0f} KB {took:8.3f} s +{peak:6.1f} MiB {verdict}"
            if counts:
                line += (f"   passes {counts['passes']}, checks {counts['checks']}, compilations per pattern "
                         f"at most {counts['most_compilations']} ({counts['compilations']} in all)")
            print(line, flush=True)
# Heavy calls on threads: each call holds the interpreter lock, so the
# threads (started together at a barrier) validate one after another, and
# whatever a thread's allocator arena keeps of a call stays beside the next
# call's memory. Nothing is collected or trimmed before the figures are
# read: they are what the process holds. Prints seconds, the peak RSS and
# the RSS after the calls, both above the process before them (MiB).
HEAVY_THREADS = _STATUS + (
    "import json, threading, time, quillfern as q\n"
    "pats, mode, calls = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])\n"
    "keys = [f'p{i}' for i in range(len(pats))]\n"
    "schema = {'type': 'array', 'items': {'properties': {k: {'pattern': p} for k, p in zip(keys, pats)}}}\n"
    "text = ('- {' + ', '.join(f'{k}: abc' for k in keys) + '}\\n') * 300\n"
    "q.loads('s: a\\n', schema={'properties': {'s': {'pattern': 'a'}}})\n"
    "def call():\n"
    "    q.loads(text, schema=schema)\n"
    "threaded = mode == 'threads'\n"
    "go = threading.Barrier(calls + 1 if threaded else 1)\n"
    "def worker():\n"
    "    go.wait()\n"
    "    call()\n"
    "threads = [threading.Thread(target=worker) for _ in range(calls if threaded else 0)]\n"
    "for t in threads:\n"
    "    t.start()\n"
    "time.sleep(0.1)\n"
    "reset()\n"
    "base = status('VmRSS')\n"
    "start = time.perf_counter()\n"
    "if threaded:\n"
    "    go.wait()\n"
    "    for t in threads:\n"
    "        t.join()\n"
    "else:\n"
    "    for _ in range(calls):\n"
    "        call()\n"
    "print(time.perf_counter() - start, (status('VmHWM') - base) / 1024, (status('VmRSS') - base) / 1024)\n"
)
THREADS_PATTERNS = 16
THREADS_CALLS = 6


def heavy_threads(pythons: list[str], runs: int = 3) -> None:
    pats = json.dumps(TABLE_PATTERNS[:THREADS_PATTERNS])
    cases = [("one call", "sequence", 1), (f"{THREADS_CALLS} calls in sequence", "sequence", THREADS_CALLS),
             (f"{THREADS_CALLS} threads, one call each", "threads", THREADS_CALLS)]
    print(f"heavy calls ({THREADS_PATTERNS} heavy patterns, 300 items), each run in a fresh process, "
          f"range over {runs} runs: seconds, peak RSS, RSS after the calls")
    for python in pythons:
        print(f"\n== {python}")
        for label, mode, calls in cases:
            figs = []
            for _ in range(runs):
                out = subprocess.run([python, "-c", HEAVY_THREADS, pats, mode, str(calls)], capture_output=True,
                                     text=True, timeout=3600)
                if out.returncode != 0:
                    figs = None
                    print(f"{label:28} exit {out.returncode}")
                    break
                figs.append([float(x) for x in out.stdout.split()])
            if figs:
                (t0, t1), (p0, p1), (r0, r1) = ((min(c), max(c)) for c in zip(*figs))
                print(f"{label:28} {t0:6.2f} - {t1:5.2f} s   peak +{p0:5.0f} - {p1:4.0f} MiB   "
                      f"after +{r0:5.0f} - {r1:4.0f} MiB", flush=True)


def heavy(pythons: list[str], counts=TABLE_COUNTS, orders=TABLE_ORDERS, sizes=(200, 1000),
          table_only: bool = False) -> None:
    def child(python, script, *args):
        out = subprocess.run([python, "-c", script, *args], capture_output=True, text=True, timeout=3600)
        return out.returncode, out.stdout.split()

    print("heavy patterns, each figure in a fresh process: seconds, peak RSS")
    for python in pythons:
        print(f"\n== {python}")
        for n in counts:
            for order in orders:
                figs = []
                for items in sizes:
                    rc, out = child(python, HEAVY_TABLE, json.dumps(TABLE_PATTERNS[:n]), order, str(items))
                    figs.append(f"{items:5} items {float(out[0]):8.3f} s +{float(out[1]):6.1f} MiB {out[2]}"
                                if rc == 0 else f"{items:5} items exit {rc}")
                print(f"{f'{n} heavy, {order}':24} " + "   ".join(figs), flush=True)
        if table_only:
            continue
        for label, pats in HEAVY_SCHEMAS.items():
            rc, out = child(python, HEAVY_ITEMS, json.dumps(pats))
            fig = f"{float(out[0]):8.3f} s  {float(out[1]):6.1f} MiB" if rc == 0 else f"exit {rc}"
            print(f"{label + ' (1,000 items)':44} {fig}")
        rc, out = child(python, HEAVY_FORTY, "unlimited")
        fig = f"{float(out[0]):8.3f} s  {float(out[1]):6.1f} MiB  fails at {out[2]}" if rc == 0 else f"exit {rc}"
        print(f"{'forty heavy patterns in one call':44} {fig}")
        rc, out = child(python, HEAVY_FORTY, "limited")
        fig = f"exit 0, fails at {out[2]}" if rc == 0 else f"exit {rc}"
        print(f"{'  the same under RLIMIT_AS size + 384 MiB':44} {fig}")
        rc, out = child(python, HEAVY_CALLS)
        fig = f"RSS {float(out[0]):6.1f} -> {float(out[1]):6.1f} MiB" if rc == 0 else f"exit {rc}"
        print(f"{'2,000 calls over distinct heavy patterns':44} {fig}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--list-mb", type=float, default=5.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", metavar="PYTHON",
                    help="an interpreter with another quillfern build, to time the pattern-heavy case against")
    ap.add_argument("--pattern-pass", action="store_true", help=argparse.SUPPRESS)  # the baseline's child
    ap.add_argument("--heavy", action="store_true", help="only the schemas of heavy patterns")
    ap.add_argument("--against", metavar="PYTHON", action="append", default=[],
                    help="with --heavy, --recursive or --threads: another interpreter (another quillfern build) "
                    "to run them on too")
    ap.add_argument("--counts", type=int, nargs="+", help="with --heavy: the numbers of heavy patterns of the table")
    ap.add_argument("--orders", nargs="+", choices=TABLE_ORDERS, help="with --heavy: the key orders of the table")
    ap.add_argument("--items", type=int, nargs="+", help="with --heavy: the item counts of the table")
    ap.add_argument("--table-only", action="store_true", help="with --heavy: only the table")
    ap.add_argument("--recursive", metavar="K,D,N", nargs="*",
                    help="only the tree schema past the budget, for these heavy patterns, depths and items")
    ap.add_argument("--threads", action="store_true", help="only heavy calls on threads against calls in sequence")
    ap.add_argument("--runs", type=int, default=3, help="with --threads: fresh processes per figure")
    args = ap.parse_args()
    if args.recursive is not None:
        recursive([sys.executable, *args.against], args.recursive or RECURSIVE_CASES)
        return
    if args.threads:
        heavy_threads([sys.executable, *args.against], args.runs)
        return
    if args.heavy:
        heavy([sys.executable, *args.against], args.counts or TABLE_COUNTS, args.orders or TABLE_ORDERS,
              args.items or (200, 1000), args.table_only)
        return
    docs = first_documents()
    keyed = [t for t in docs if string_keyed(quillfern.loads(t))]
    if args.pattern_pass:
        print(validation_pass(keyed, PATTERN_SCHEMA, args.repeat))
        return
    peers = Peers()
    print(f"schema benchmark  python {sys.version.split()[0]}  jsonschema Draft202012Validator, fastjsonschema")
    bench("k8s corpus, first documents", docs, peers, args.repeat)
    big = list_document(docs, args.list_mb)
    bench(f"kind: List of {args.list_mb:g} MB", [big], peers, max(1, args.repeat - 1))
    peak_memory(big)
    bench("pattern-heavy schema over the k8s corpus, first documents with string keys", keyed, Peers(PATTERN_SCHEMA),
          args.repeat,
          end_to_end=False, baseline=args.baseline)


if __name__ == "__main__":
    main()
