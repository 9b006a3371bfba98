#!/usr/bin/env python3
"""QuillfernNode against ruamel.yaml's round-trip containers, on the corpus.

Two ratios measured in one run (ruamel's time divided by quillfern's):

- metadata: line, column and inline comment of every scalar leaf, through
  doc.locate(path) against ruamel's `lc` and `ca` on the same loaded data
  (loading excluded on both sides);
- edit: load, one value edit and one comment edit, then the text, against
  ruamel's load, the same two edits and dump.

--lookups times key lookups in round-trip mappings under several access
patterns (one lookup per record, "add if missing", many passes over a large
mapping, edits of a multi-file document, ...) and the memory they keep, each
case in a fresh interpreter; with --against, the same cases run under other
builds' interpreters in the same run and the table gives each build's figure
and the ratio of this build's figure to it (below 1.00 is less time or memory).

    python benchmarks/node_bench.py
    python benchmarks/node_bench.py --lookups [--rounds N] [CASE ...] [--against /other/python ...]
"""
from __future__ import annotations

import gc
import io
import json
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import quillfern

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench import best_time, corpus_texts, include_tree  # noqa: E402

try:
    from ruamel.yaml import YAML as RuamelYAML
    from ruamel.yaml.comments import CommentedMap, CommentedSeq
except Exception:  # pragma: no cover - optional peer
    RuamelYAML = None

RT = quillfern.OPT_ROUND_TRIP


def leaf_paths(doc) -> list[tuple]:
    """Paths of the scalar leaves that both libraries address alike: str keys
    and list indices only."""
    return [p for p, _ in doc.walk()
            if p and all(isinstance(s, (str, int)) and not isinstance(s, bool) for s in p) and doc.locate(p)]


def ruamel_parent(data, path):
    for step in path[:-1]:
        data = data[step]
    return data


def cases() -> list[tuple[str, object, object, list[tuple]]]:
    """(text, quillfern document, ruamel data, leaf paths) for every corpus text
    holding one document that both libraries load and address alike."""
    ry = RuamelYAML()
    out = []
    for text in corpus_texts():
        try:
            doc = quillfern.loads(text, option=RT)
            data = ry.load(text)
            paths = leaf_paths(doc)
            for p in paths:
                ruamel_parent(data, p)[p[-1]]
                if not isinstance(ruamel_parent(data, p), (CommentedMap, CommentedSeq)):
                    raise TypeError
        except Exception:  # noqa: BLE001 - multi-document texts, keys ruamel types differently
            continue
        if paths:
            out.append((text, doc, data, paths))
    return out


def ours_metadata(items):
    for _, doc, _, paths in items:
        for p in paths:
            n = doc.locate(p)
            n.line, n.column, n.comment


def ruamel_metadata(items):
    for _, _, data, paths in items:
        for p in paths:
            parent = ruamel_parent(data, p)
            k = p[-1]
            parent.lc.value(k) if isinstance(parent, CommentedMap) else parent.lc.item(k)
            parent.ca.items.get(k)


def ours_edit(items):
    for text, _, _, paths in items:
        doc = quillfern.loads(text, option=RT)
        n = doc.locate(paths[0])
        n.value = "edited"
        n.comment = "note"
        doc.to_yaml()


def ruamel_edit(items, ry):
    for text, _, _, paths in items:
        data = ry.load(text)
        parent = ruamel_parent(data, paths[0])
        k = paths[0][-1]
        parent[k] = "edited"
        parent.yaml_add_eol_comment("note", k)
        ry.dump(data, io.StringIO())


# Key lookups in round-trip mappings. Every case returns {figure: value};
# figures ending in "us" are microseconds, "ms" milliseconds, "MB" megabytes.


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def tries(most: int = 3, budget: float = 3.0):
    """Up to `most` rounds, fewer once `budget` seconds went by (the slow
    builds' quadratic cases)."""
    start = time.perf_counter()
    for i in range(most):
        if i and time.perf_counter() - start > budget:
            return
        yield i


def records_text(records: int, fields: int) -> str:
    return "items:\n" + "".join(
        "- " + "\n  ".join(f"field_{j}: value {i} {j}" for j in range(fields)) + "\n" for i in range(records))


def loaded_records(text: str):
    """A fresh round-trip load of `text`, its records, and the RSS then."""
    d = quillfern.loads(text, option=RT)
    items = d["items"]
    gc.collect()
    return d, items, rss_mb()


def case_one_lookup_per_record(records: int, fields: int) -> dict:
    """One field of each record, once: the pass on a fresh load, and what it
    leaves resident."""
    text = records_text(records, fields)
    best, grew = float("inf"), None
    for _ in tries():
        d, items, before = loaded_records(text)
        start = time.perf_counter()
        for i in range(records):
            items[i]["field_0"]
        best = min(best, time.perf_counter() - start)
        gc.collect()
        if grew is None:
            grew = rss_mb() - before
        del d, items
    return {"pass ms": best * 1e3, "RSS growth MB": grew}


def case_every_field_once(records: int, fields: int) -> dict:
    """Every field of each record, once, in order (to_dict() by hand)."""
    text = records_text(records, fields)
    names = [f"field_{j}" for j in range(fields)]
    d, items, before = loaded_records(text)
    start = time.perf_counter()
    for i in range(records):
        rec = items[i]
        for k in names:
            rec[k]
    t = time.perf_counter() - start
    gc.collect()
    return {"per lookup us": t / (records * fields) * 1e6, "RSS growth MB": rss_mb() - before}


def case_add_if_missing(entries: int) -> dict:
    """"Add if missing" of `entries` new keys into a mapping of as many."""
    text = "".join(f"key_number_{i}: {i}\n" for i in range(entries))
    docs = max(1, 16000 // entries)
    new = [f"new{i}" for i in range(entries)]
    best = float("inf")
    for _ in tries():
        ds = [quillfern.loads(text, option=RT) for _ in range(docs)]
        start = time.perf_counter()
        for d in ds:
            for i, k in enumerate(new):
                if k not in d:
                    d[k] = i
        best = min(best, time.perf_counter() - start)
    return {"per op us": best / (docs * entries) * 1e6}


def case_repeated_lookups(entries: int, passes: int = 20) -> dict:
    """Many passes of doc[k], doc.get(k) and k in doc over every key."""
    d = quillfern.loads("".join(f"key_number_{i}: {i}\n" for i in range(entries)), option=RT)
    keys = [f"key_number_{i}" for i in range(entries)]
    out = {}
    for label, op in (("doc[k] us", lambda k: d[k]), ("get us", lambda k: d.get(k, None)), ("in us", d.__contains__)):
        best = float("inf")
        for _ in range(passes):
            start = time.perf_counter()
            for k in keys:
                op(k)
            best = min(best, time.perf_counter() - start)
        out[label] = best / entries * 1e6
    return out


def case_other_order(entries: int) -> dict:
    """One pass and then many passes over a large mapping, keys in a shuffled
    order, and one pass of misses."""
    d = quillfern.loads("".join(f"key_number_{i}: {i}\n" for i in range(entries)), option=RT)
    keys = [f"key_number_{i}" for i in range(entries)]
    random.Random(5).shuffle(keys)
    start = time.perf_counter()
    for k in keys:
        d[k]
    first = time.perf_counter() - start
    best = float("inf")
    for _ in range(10):
        start = time.perf_counter()
        for k in keys:
            d[k]
        best = min(best, time.perf_counter() - start)
    fresh = quillfern.loads("".join(f"key_number_{i}: {i}\n" for i in range(entries)), option=RT)
    start = time.perf_counter()
    for k in keys:
        fresh.get(k + "x", None)
    misses = time.perf_counter() - start
    return {"first pass us": first / entries * 1e6, "later passes us": best / entries * 1e6,
            "misses us": misses / entries * 1e6}


def case_add_then_look_up(entries: int) -> dict:
    """d[k] = v then d[k], for new keys of a mapping of `entries` keys."""
    text = "".join(f"key_number_{i}: {i}\n" for i in range(entries))
    docs = max(1, 8000 // entries)
    best = float("inf")
    for _ in tries():
        ds = [quillfern.loads(text, option=RT) for _ in range(docs)]
        start = time.perf_counter()
        for d in ds:
            for i in range(entries):
                k = f"added{i}"
                d[k] = i
                d[k]
        best = min(best, time.perf_counter() - start)
    return {"per pair us": best / (docs * entries) * 1e6}


def case_access_from_root(records: int, fields: int) -> dict:
    """d["items"][i][f] from the document each time, three fields per record."""
    d = quillfern.loads(records_text(records, fields), option=RT)
    start = time.perf_counter()
    for i in range(records):
        for f in ("field_0", "field_5", f"field_{fields - 1}"):
            d["items"][i][f]
    return {"per access us": (time.perf_counter() - start) / (3 * records) * 1e6}


def case_small_documents(count: int = 20000) -> dict:
    """Many small documents: load, three lookups, one edit."""
    texts = ["".join(f"k{j}: {i}\n" for j in range(10)) for i in range(count)]
    start = time.perf_counter()
    for t in texts:
        d = quillfern.loads(t, option=RT)
        d["k0"], d["k5"], d.get("k9", None)
        d["k3"] = 1
    return {"per document us": (time.perf_counter() - start) / count * 1e6}


def case_large_mapping_edits(entries: int) -> dict:
    """Alternating value edits, deletions and lookups in one large mapping."""
    d = quillfern.loads("".join(f"key_number_{i}: {i}\n" for i in range(entries)), option=RT)
    start = time.perf_counter()
    ops = 0
    for i in range(0, entries, 4):
        d[f"key_number_{i}"] = -i
        del d[f"key_number_{i + 1}"]
        d[f"key_number_{i + 2}"]
        d.get(f"key_number_{i + 1}", None)
        ops += 4
    return {"per op us": (time.perf_counter() - start) / ops * 1e6}


def case_lookups_between_writes(entries: int, write: str) -> dict:
    """A few misses between writes that touch the mapping's keys: a comment
    above its first key (through an anchor's handle), the deletion of a key
    or a new text for the first key (found through the anchors each time);
    per cycle of lookups and one write."""
    text = "&ka anchored_key: 0\n" + "".join(f"key_number_{i}: {i}\n" for i in range(entries))
    cycles = min(120, entries // 2)
    out = {}
    for lookups in (1, 2, 4, 5, 6, 8, 12, 16):
        misses = [f"missing_{j}" for j in range(lookups)]
        best = float("inf")
        for _ in tries():
            d = quillfern.loads(text, option=RT)
            h = d.anchors["ka"]
            start = time.perf_counter()
            for i in range(cycles):
                for k in misses:
                    d.get(k, None)
                if write == "comment":
                    h.comment_before = f"c{i}"
                elif write == "rename":
                    d.anchors["ka"].value = f"renamed_{i}"  # a handle by the old text is stale
                else:
                    del d[f"key_number_{i}"]
            best = min(best, time.perf_counter() - start)
        out[f"{lookups} per write us"] = best / cycles * 1e6
    return out


def sections_text(sections: int, fields: int) -> str:
    return "".join(f"section_{s}:\n" + "".join(f"  field_{j}: v{s}_{j}\n" for j in range(fields))
                   for s in range(sections))


def case_reads_after_locate(sections: int, fields: int) -> dict:
    """line, comment and style of every leaf through locate, on a fresh load
    (the first pass) and again; one read per located node; the three reads
    through handles kept from a pass before; a comment written between
    reads (what a handle found is never reused); 2000 handles of one node."""
    text = sections_text(sections, fields)
    best = {}

    def timed(label, fn):
        start = time.perf_counter()
        fn()
        best[label] = min(best.get(label, float("inf")), time.perf_counter() - start)

    for _ in tries(5):
        d = quillfern.loads(text, option=RT)
        paths = [list(p) for p, _ in d.walk()]

        def three_reads():
            for p in paths:
                n = d.locate(p)
                n.line, n.comment, n.style

        def one_read():
            for p in paths:
                d.locate(p).line

        timed("first pass ms", three_reads)
        timed("again ms", three_reads)
        timed("one read ms", one_read)
        kept = [d.locate(p) for p in paths]
        timed("kept handles ms", lambda: [(n.line, n.comment, n.style) for n in kept])
        w = d.locate(paths[0])

        def write_between():
            for i, n in enumerate(kept[:2000]):
                n.line
                w.comment = "c" if i & 1 else None
                n.comment

        timed("write between ms", write_between)
        same = [d.locate(paths[len(paths) // 2]) for _ in range(2000)]
        timed("one node ms", lambda: [(n.line, n.comment, n.style) for n in same])
    return {k: v * 1e3 for k, v in best.items()}


def case_include_edits(files: int) -> dict:
    """One edit in each included file of a multi-file document."""
    rt = quillfern.OPT_ROUND_TRIP | quillfern.OPT_INCLUDES
    with tempfile.TemporaryDirectory(prefix="quillfern-bench-") as tmp:
        path = include_tree(tmp, files, False)
        text = pathlib.Path(path).read_bytes()
        best = float("inf")
        for _ in tries():
            doc = quillfern.loads(text, option=rt, include_dir=tmp, root_path=path)
            start = time.perf_counter()
            for i in range(files):
                doc[f"k{i}"]["k"] = 1
            best = min(best, time.perf_counter() - start)
    return {"per edit us": best / files * 1e6}


def case_load(records: int, fields: int) -> dict:
    """Round-trip load: time and the resident memory it adds."""
    text = records_text(records, fields)
    gc.collect()
    before = rss_mb()
    start = time.perf_counter()
    d = quillfern.loads(text, option=RT)
    t = time.perf_counter() - start
    grew = rss_mb() - before
    best = t
    for _ in range(2):
        start = time.perf_counter()
        quillfern.loads(text, option=RT)
        best = min(best, time.perf_counter() - start)
    del d
    return {"load ms": best * 1e3, "RSS MB": grew}


LOOKUP_CASES = {
    "one lookup per record, 20000 x 40": (case_one_lookup_per_record, (20000, 40)),
    "one lookup per record, 2000 x 400": (case_one_lookup_per_record, (2000, 400)),
    "add if missing, 40": (case_add_if_missing, (40,)),
    "add if missing, 100": (case_add_if_missing, (100,)),
    "add if missing, 2000": (case_add_if_missing, (2000,)),
    "add if missing, 8000": (case_add_if_missing, (8000,)),
    "repeated lookups, 2000": (case_repeated_lookups, (2000,)),
    "repeated lookups, 100": (case_repeated_lookups, (100,)),
    "include edits, 2000 files": (case_include_edits, (2000,)),
    "include edits, 4000 files": (case_include_edits, (4000,)),
    "every field once, 20000 x 40": (case_every_field_once, (20000, 40)),
    "from the root, 20000 x 40": (case_access_from_root, (20000, 40)),
    "shuffled order, 2000": (case_other_order, (2000,)),
    "add then look up, 40": (case_add_then_look_up, (40,)),
    "add then look up, 2000": (case_add_then_look_up, (2000,)),
    "edits and lookups, 2000": (case_large_mapping_edits, (2000,)),
    "comment edits between misses, 300": (case_lookups_between_writes, (300, "comment")),
    "comment edits between misses, 1000": (case_lookups_between_writes, (1000, "comment")),
    "comment edits between misses, 5000": (case_lookups_between_writes, (5000, "comment")),
    "deletes between misses, 300": (case_lookups_between_writes, (300, "delete")),
    "deletes between misses, 1000": (case_lookups_between_writes, (1000, "delete")),
    "deletes between misses, 5000": (case_lookups_between_writes, (5000, "delete")),
    "renames between misses, 1000": (case_lookups_between_writes, (1000, "rename")),
    "renames between misses, 5000": (case_lookups_between_writes, (5000, "rename")),
    "reads after locate, 100 x 50": (case_reads_after_locate, (100, 50)),
    "small documents": (case_small_documents, ()),
    "round-trip load, 20000 x 40": (case_load, (20000, 40)),
}


def run_case(python: str, name: str) -> dict:
    out = subprocess.run([python, __file__, "--lookup-case", name], capture_output=True, text=True)
    if out.returncode:
        raise SystemExit(f"{name} under {python} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench_lookups(against: list[str], only: list[str], rounds: int) -> None:
    builds = [sys.executable] + against
    print(f"key lookups in round-trip mappings; each figure the least of {rounds} runs, builds in turn; builds:")
    for i, b in enumerate(builds):
        print(f"  [{i}] {b}")
    ratio_heads = "".join(f"  this/[{i}]" for i in range(1, len(builds)))
    print(f"{'case':36s} {'figure':16s}" + "".join(f" {f'[{i}]':>10s}" for i in range(len(builds))) + ratio_heads)
    for name in LOOKUP_CASES:
        if only and not any(o in name for o in only):
            continue
        results = [{} for _ in builds]
        for _ in range(rounds):
            for r, b in zip(results, builds):
                for fig, v in run_case(b, name).items():
                    r[fig] = min(v, r.get(fig, v))
        for fig in results[0]:
            vals = [r.get(fig) for r in results]
            cells = "".join(f" {v:10.3f}" for v in vals)
            ratios = "".join(f"  {vals[0] / v:9.2f}" if v and v > 0 else "        n/a" for v in vals[1:])
            print(f"{name:36s} {fig:16s}{cells}{ratios}", flush=True)


def main() -> None:
    if "--lookup-case" in sys.argv:
        fn, args = LOOKUP_CASES[sys.argv[sys.argv.index("--lookup-case") + 1]]
        print(json.dumps(fn(*args)))
        return
    if "--lookups" in sys.argv:
        rest = sys.argv[sys.argv.index("--lookups") + 1:]
        rounds = 2
        if "--rounds" in rest:
            at = rest.index("--rounds")
            rounds = int(rest[at + 1])
            del rest[at:at + 2]
        against = rest[rest.index("--against") + 1:] if "--against" in rest else []
        only = rest[:rest.index("--against")] if "--against" in rest else rest
        bench_lookups(against, only, rounds)
        return
    if RuamelYAML is None:
        print("ruamel.yaml is not installed: nothing to compare with")
        return
    items = cases()
    leaves = sum(len(c[3]) for c in items)
    print(f"QuillfernNode vs ruamel.yaml: {len(items)} corpus texts, {leaves} scalar leaves")
    ours = best_time(lambda: ours_metadata(items), 5)
    peer = best_time(lambda: ruamel_metadata(items), 5)
    print(f"metadata (line, column, comment per leaf)  quillfern {ours * 1e3:8.2f} ms  ruamel {peer / ours:6.1f}x")
    ry = RuamelYAML()
    ours = best_time(lambda: ours_edit(items), 3)
    peer = best_time(lambda: ruamel_edit(items, ry), 2)
    print(f"load + value edit + comment edit + text  quillfern {ours * 1e3:8.2f} ms  ruamel {peer / ours:6.1f}x")


if __name__ == "__main__":
    main()
