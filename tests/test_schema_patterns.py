"""What schema patterns cost in memory: one call holds a bounded amount of
compiled patterns however many heavy ones its schema has and whatever the
order of the data (those that do not fit answer at the end of a pass, which
is run again, with the verdicts of checking in order), it does not end the
process under an address-space limit, and
nothing stays behind from call to call. Each case runs in a child process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs Linux /proc")

# What every child reads of its own memory: /proc/self/status in bytes.
STATUS = textwrap.dedent(
    """
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    """
)

FORTY = STATUS + textwrap.dedent(
    r"""
    import json, resource, sys
    import quillfern as q

    # Forty distinct patterns of 12 to 33 MiB each once compiled (large
    # Unicode classes repeated), each with a text it matches and one it does not.
    cases = [(f"(?i)^[\\p{{L}}\\p{{N}}]{{1,{n}}}", "é" * 40, "_é") for n in range(71, 91)]
    cases += [(f"^\\w{{1,{n}}}$", "é" * 40, "é" * (n + 1)) for n in range(44, 64)]

    q.loads("s: a\n", schema={"properties": {"s": {"pattern": "a"}}})
    if sys.argv[1] == "limited":
        limit = status("VmSize") + (384 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def outcome(value, schema):
        try:
            q.loads(q.dumps(value), schema=schema)
            return None
        except q.QuillfernSchemaError as e:
            return [str(e).split(": ", 1)[1].split(" at ")[0], e.schema_path]

    # One pattern at a time: both verdicts of each.
    alone = [outcome([yes, no], {"items": [{"pattern": p}, {"not": {"pattern": p}}]}) for p, yes, no in cases]

    # All forty in one call, in two rounds: every pattern is searched with
    # both its texts in each item, and the last check of all fails.
    properties = {}
    item = {}
    for i, (p, yes, no) in enumerate(cases):
        properties[f"k{i}"] = {"pattern": p}
        properties[f"n{i}"] = {"not": {"pattern": p}}
        item[f"k{i}"] = yes
        item[f"n{i}"] = no
    last = dict(item, n39=cases[39][1])
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM from here
    together = outcome([item, last], {"items": {"properties": properties}})
    print(json.dumps({"alone": alone, "together": together, "peak_mb": status("VmHWM") / 2**20}))
    """
)


def test_forty_heavy_patterns_in_one_call():
    # Unbounded, this call held about a gigabyte. AddressSanitizer can run
    # under no address-space limit and keeps freed memory in quarantine: there
    # only the verdicts are checked.
    mode = "unlimited" if SANITIZED else "limited"
    out = subprocess.run([sys.executable, "-c", FORTY, mode], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout)
    assert r["alone"] == [None] * 40
    assert r["together"] == ["value must not match the 'not' schema", "$[1].n39"]
    if not SANITIZED:
        assert r["peak_mb"] <= 300, r


FLAT = textwrap.dedent(
    r"""
    import quillfern as q

    def rss_mb():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

    def call(i):
        # A distinct pattern each time: every 25th about 26 MiB compiled, the
        # others about 1 MiB.
        if i % 25 == 0:
            pattern = f"(?i)^[\\p{{L}}\\p{{N}}]{{1,{60 + i % 30}}}-{i}"
        else:
            pattern = f"^\\w{{1,2}}-{i}$"
        try:
            q.loads(f"[x-{i}, {'é' * 100}]", schema={"items": {"pattern": pattern}})
        except q.QuillfernSchemaError:
            pass

    for i in range(200):
        call(i)
    before = rss_mb()
    for i in range(200, 2200):
        call(i)
    print(before, rss_mb())
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds freed memory in quarantine")
def test_calls_over_distinct_heavy_patterns_leave_memory_flat():
    out = subprocess.run([sys.executable, "-c", FLAT], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    before, after = map(float, out.stdout.split())
    assert after - before < 20, (before, after)


ORDERS = STATUS + textwrap.dedent(
    r"""
    import json, random, sys
    import quillfern as q

    # Twelve identifier- and name-style patterns: more than the budget holds.
    P = [r"^\w{1,63}$", r"^[\w.-]{1,64}$", r"^[\p{L}\p{N}_-]{1,50}$", r"^[\p{L} .'-]{1,100}$",
         r"(?i)^[\p{L}\p{N}]{1,90}", r"^[\w-]{3,64}$", r"^\w{1,56}$", r"^[\w ]{1,80}$",
         r"^[\p{L}\p{M}\s'-]{1,70}$", r"^[\w.@+-]{1,60}$", r"^[\w/.-]{1,60}$", r"^\w{1,40}$"]
    keys = [f"p{i}" for i in range(len(P))]
    schema = {"type": "array", "items": {"properties": {k: {"pattern": p} for k, p in zip(keys, P)},
                                         "patternProperties": {P[3]: {"not": {"pattern": P[2]}}}}}
    r = random.Random(1)
    order = sys.argv[1]

    def keys_of(i):
        if order == "shuffled":
            return r.sample(keys, len(keys))
        return keys[::-1] if order == "alternating" and i % 2 else keys

    # Each item's "x y" is checked by the patternProperties' `not`: "é!"
    # passes it, "é" fails it.
    def text(items, bad, not_bad=-1):
        rows = []
        for i in range(items):
            values = {k: "abc" for k in keys}
            if i in bad:
                values[bad[i]] = "a b!"
            other = "é" if i == not_bad else "é!"
            rows.append("- {" + ", ".join(f"{k}: {values[k]!r}" for k in keys_of(i)) + f", 'x y': {other!r}}}\n")
        return "".join(rows)

    def outcome(t):
        try:
            q.loads(t, schema=schema)
            return None
        except q.QuillfernSchemaError as e:
            return [str(e).split(": ", 1)[1].split(" at ")[0], e.schema_path]

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    results = [outcome(text(200, {})), outcome(text(200, {150: "p11", 170: "p0"})),
               outcome(text(200, {120: "p6"}, 130)), outcome(text(200, {120: "p6"}, 110))]
    print(json.dumps({"results": results, "peak_mb": (status("VmHWM") - base) / 2**20}))
    """
)


@pytest.mark.parametrize("order", ["schema order", "alternating", "shuffled"])
def test_patterns_beyond_the_budget_in_any_key_order(order):
    # Checked in order, whatever the order of the keys: the first failure is
    # the one reported, and what the call holds stays within the budget.
    out = subprocess.run([sys.executable, "-c", ORDERS, order], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout)
    assert r["results"] == [
        None,
        ["string does not match pattern /^\\w{1,40}$/", "$[150].p11"],
        ["string does not match pattern /^\\w{1,56}$/", "$[120].p6"],
        ["value must not match the 'not' schema", "$[110].x y"],
    ]
    if not SANITIZED:
        assert r["peak_mb"] <= 310, r


TREE = textwrap.dedent(
    r"""
    import json, sys
    import quillfern as q

    # K heavy patterns fill the budget; four more drive two definitions that
    # recurse through patternProperties and additionalProperties.
    H = [rf"^\w{{1,{n}}}$" for n in range(50, 90, 2)]

    def schema(K):
        def node(a, b, other):
            return {"anyOf": [{"type": "string", "pattern": H[a]}, {"type": "object",
                    "patternProperties": {H[b]: {"$ref": "#/definitions/" + ("n1" if other == "n2" else "n2")}},
                    "additionalProperties": {"$ref": "#/definitions/" + other}}]}
        return {"definitions": {"n1": node(K, K + 1, "n1"), "n2": node(K + 2, K + 3, "n2")},
                "allOf": [{"properties": {"f": {"allOf": [{"pattern": p} for p in H[:K]]}}},
                          {"properties": {"items": {"type": "array", "items": {"$ref": "#/definitions/n1"}}}}]}

    # Items nested `depth` levels: a key the patterns match leads deeper, one
    # they do not holds a text; `bad` puts a text \w does not match at the
    # bottom (a leaf) or beside it (a key's value) of item 5.
    def text(items, depth, bad=None):
        def mk(d, i):
            if d == 0:
                return "a leaf" if bad == "leaf" and i == 5 else f"leaf{i}"
            value = "a text" if bad == "text" and i == 5 and d == 1 else f"s{i}d{d}"
            return {f"k{i}d{d}": mk(d - 1, i), f"x-{i}-{d}": value}
        return json.dumps({"f": "abc", "items": [mk(depth, i) for i in range(items)]})

    def outcome(t, K):
        try:
            q.loads(t, schema=schema(K))
            verdict = None
        except q.QuillfernSchemaError as e:
            verdict = [str(e).split(": ", 1)[1], e.schema_path]
        return verdict, q._quillfern._last_schema_counts()

    results = []
    for items, depth, bad in [(30, 24, None), (30, 48, None), (60, 24, None), (30, 24, "leaf"), (30, 24, "text")]:
        t = text(items, depth, bad)
        # Without heavy patterns every one fits: checked in order, one pass.
        expected, _ = outcome(t, 0)
        got, counts = outcome(t, 14)
        results.append({"case": [items, depth, bad], "expected": expected, "got": got, "counts": counts})
    print(json.dumps(results))
    """
)


def test_tree_schema_past_the_budget_stays_linear_in_the_document():
    # Checked in order, a provisional key match taking both roads at every
    # level no longer doubles the work per level: two passes, every pattern
    # compiled once, checks growing with the items and the depth alike.
    out = subprocess.run([sys.executable, "-c", TREE], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    results = json.loads(out.stdout)
    for r in results:
        assert r["got"] == r["expected"], r
        assert r["counts"]["passes"] <= 2, r
        assert r["counts"]["most_compilations"] == 1, r
    base, deeper, wider, leaf, beside = results
    assert base["got"] is None
    assert leaf["got"] is not None and beside["got"] is not None
    assert leaf["got"][1] == beside["got"][1] == "$.items[5]"
    for grown in (deeper, wider):
        assert grown["counts"]["checks"] <= 2.1 * base["counts"]["checks"], (grown, base)
