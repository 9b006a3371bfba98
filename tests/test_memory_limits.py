"""Memory running out inside a call: the call raises MemoryError (or the
include budget's error) and the process goes on, whichever allocation fails
and whatever is being unwound or released at that moment.

The limit cases run in a child process under an address-space limit;
AddressSanitizer reserves terabytes of address space up front, so those run on
release builds only."""

import os
import subprocess
import sys
import textwrap

import pytest

import quillfern as q

SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"
address_limited = pytest.mark.skipif(SANITIZED, reason="address-space limits need a build without AddressSanitizer")

MIB = 1 << 20

# Runs `body` with `q` (quillfern), `limit(extra)` (caps the address space at
# the current size plus `extra` bytes, or lifts the cap for None) and
# `outcome(fn)` (the name of what fn() raised, or "ok"). After every call the
# child checks that a small load still works under the same cap.
PRELUDE = textwrap.dedent("""
    import os, resource, sys, tempfile
    import quillfern as q

    def size():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    def limit(extra):
        soft = resource.RLIM_INFINITY if extra is None else size() + extra
        resource.setrlimit(resource.RLIMIT_AS, (soft, resource.getrlimit(resource.RLIMIT_AS)[1]))

    def outcome(fn):
        try:
            fn()
            name = "ok"
        except MemoryError:
            name = "MemoryError"
        except q.QuillfernIncludeError:
            name = "QuillfernIncludeError"
        except BaseException as e:
            name = f"{type(e).__name__}: {e}"[:200]
        assert q.loads("a: [1, {b: c}]\\n") == {"a": [1, {"b": "c"}]}, "a small load after the failure"
        return name
""")


def run_child(body, address_limit=None, timeout=120):
    code = PRELUDE + textwrap.dedent(body)
    preexec = None
    if address_limit is not None:
        def preexec():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=preexec)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
    return [line.split(" ", 1)[1] for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]


# Ten thousand includes of a 1000-line file: the expansion runs out of memory
# (or reaches the include node budget) while the trees already built are
# released on the way out.
INCLUDE_FLOOD = """
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "big.yaml"), "w") as f:
        f.write("".join(f"- item number {i} with some text\\n" for i in range(1000)))
    text = "- !include big.yaml\\n" * 9999
    for road in (0, q.OPT_ANNOTATED, q.OPT_ROUND_TRIP):
        print("OUTCOME", outcome(lambda: q.loads(text, option=q.OPT_INCLUDES | road, include_dir=d)), flush=True)
"""


@address_limited
@pytest.mark.parametrize("mib", [300, 600, 1024])
def test_an_include_flood_past_the_address_limit_raises_on_every_road(mib):
    outcomes = run_child(INCLUDE_FLOOD, address_limit=mib * MIB)
    assert len(outcomes) == 3
    for road, got in zip(("plain", "annotated", "round trip"), outcomes):
        assert got in ("MemoryError", "QuillfernIncludeError"), (road, got)


# An included file larger than the memory left: reading it fails, which is
# memory running out (not a file that cannot be read), on every road that
# reads files; with the cap lifted the same load succeeds.
LARGE_INCLUDE = """
    d = tempfile.mkdtemp()
    os.mkdir(os.path.join(d, "parts"))
    with open(os.path.join(d, "parts", "p.yaml"), "w") as f:
        f.write("# " + "x" * (48 << 20) + "\\na: 1\\n")
    roads = [("k: !include parts/p.yaml\\n", 0), ("k: !include parts/p.yaml\\n", q.OPT_ROUND_TRIP),
             ("k: !include parts/p.yaml\\n", q.OPT_ANNOTATED), ("k: !include_dir_named parts\\n", 0)]
    for text, road in roads:
        for extra in (4, 16):
            limit(extra << 20)
            print("OUTCOME", outcome(lambda: q.loads(text, option=q.OPT_INCLUDES | road, include_dir=d)), flush=True)
            limit(None)
        r = q.loads(text, option=q.OPT_INCLUDES | road, include_dir=d)
        r = r.to_dict() if road == q.OPT_ROUND_TRIP else r
        print("OUTCOME", "ok" if r["k"] in ({"a": 1}, {"p": {"a": 1}}) else f"wrong result {r['k']!r}", flush=True)
"""


@address_limited
def test_an_included_file_past_the_address_limit_raises_memory_error():
    assert run_child(LARGE_INCLUDE) == (["MemoryError"] * 2 + ["ok"]) * 4


# A document of block mappings with flow collections, anchors, tags and
# comments, so that every kind of node (and its side record) is built and
# then released when the memory runs out at some point of the build.
DOCUMENT = """
    N = 60_000
    text = "".join(
        f"key_{i}: &a{i} # note {i}\\n  name: item {i} with some text\\n"
        f"  list: [{i}, {i + 1}, 'x{i}', !tagged {{t: {i}}}]\\n  nested: {{a: {i}, b: [true, null, 1.5]}}\\n"
        for i in range(N))
"""

# Each road runs at caps a little above the current size, each cap reached
# at a different point of the work; afterwards, with the cap lifted, the same
# call succeeds in the same process.
ROADS = {
    "loads": ("q.loads(text)", "len(r) == N and r['key_7']['list'][2] == 'x7'"),
    "loads_all": ("q.loads_all(text + '---\\n' + text)", "len(r) == 2 and len(r[1]) == N"),
    "annotated": ("q.loads(text, option=q.OPT_ANNOTATED)", "r['key_7']['name'].__line__ == 30"),
    "round trip": ("q.loads(text, option=q.OPT_ROUND_TRIP)", "r.to_yaml() == text.encode()"),
    "round trip to_dict": ("q.loads(text, option=q.OPT_ROUND_TRIP).to_dict()", "len(r) == N"),
}


@address_limited
@pytest.mark.parametrize("road", ROADS)
def test_a_large_load_past_the_address_limit_raises_memory_error_and_the_process_goes_on(road):
    call, check = ROADS[road]
    body = DOCUMENT + f"""
    for extra in (1, 2, 5, 8, 24):
        limit(extra * {MIB})
        print("OUTCOME", outcome(lambda: {call}), flush=True)
        limit(None)
    r = {call}
    print("OUTCOME", "ok" if {check} else "wrong result", flush=True)
    """
    assert run_child(body) == ["MemoryError"] * 5 + ["ok"]


# Host code that fails where a failure has a meaning of its own (a key that
# cannot be hashed, a key that compares unequal, a value of another kind):
# a MemoryError keeps its own meaning; any other error keeps the one it had.
class HashFails:
    def __init__(self, exc):
        self.exc = exc

    def __hash__(self):
        raise self.exc("hash")


class EqualityFails:
    def __init__(self, exc):
        self.exc = exc

    def __eq__(self, other):
        raise self.exc("eq")

    __hash__ = object.__hash__


class IndexFails:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc("index")


def tagged_key(exc):
    return q.loads("? !t x\n: 1\n", tags={"!t": lambda v: HashFails(exc)})


def document_get(exc):
    return q.loads("1: a\n", option=q.OPT_ROUND_TRIP).get(EqualityFails(exc), "default")


def document_subscript(exc):
    return q.loads("1: a\n", option=q.OPT_ROUND_TRIP)[EqualityFails(exc)]


def document_assign(exc):
    q.loads("1: a\n", option=q.OPT_ROUND_TRIP)[1] = IndexFails(exc)


@pytest.mark.parametrize("call, other_outcome", [
    pytest.param(call, outcome, id=call.__name__) for call, outcome in (
        (tagged_key, (q.QuillfernDecodeError, "not hashable")),
        (document_get, "default"),
        (document_subscript, (KeyError, "EqualityFails")),
        (document_assign, (TypeError, "cannot convert")),
    )])
def test_a_memory_error_in_host_code_stays_a_memory_error(call, other_outcome):
    with pytest.raises(MemoryError):
        call(MemoryError)
    if isinstance(other_outcome, tuple):
        with pytest.raises(other_outcome[0], match=other_outcome[1]):
            call(ValueError)
    else:
        assert call(ValueError) == other_outcome
