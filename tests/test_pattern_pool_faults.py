"""The pattern engine's pages when page calls fail. A child interpreter runs
with mapping_faults.c preloaded: moves of pages whose source spans several
mappings fail as Linux before 6.17 fails them (the destination unmapped,
then EFAULT) or as 6.17 on may (the first mapping moved, then EFAULT); any
move, mapping, resize, unmap or stack guard fails as a process short of
memory or of mappings sees it. What a failed move left unmapped is taken by
a PROT_NONE mapping of the shim's, as another thread's mapping may take it:
the engine touching it faults, unmapping or moving it aborts."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a preloaded shim around Linux's page calls")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc, "a C compiler comes with build-essential"
    lib = tmp_path_factory.mktemp("shim") / "mapping_faults.so"
    # Not under a preloaded sanitizer runtime (it would report the compiler's own leaks).
    plain_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(pathlib.Path(__file__).with_name("mapping_faults.c"))],
                   check=True, env=plain_env)
    return lib


# Given to every child: schemas with their valid and invalid texts, a call
# that checks the verdict, the process's mappings and RSS.
CALLS = r"""
import os, sys
import quillfern as q

LARGE = {"properties": {"name": {"pattern": r"^[\p{L} .'-]{1,100}$"}, "id": {"pattern": r"^[\p{L}\p{N}_-]{1,50}$"}}}
HEAVY = {"properties": {f"p{i}": {"pattern": f"^\\w{{1,{n}}}$"} for i, n in enumerate(range(40, 48))}}
SMALL = {"properties": {"tag": {"pattern": "^[a-z]+-[0-9]{1,3}$"}}}
CASES = {
    "large": (LARGE, "name: Zoë O'Neil\nid: Zoë-O_Neil\n", "name: Zoë O'Neil\nid: Zoë O_Neil\n"),
    "heavy": (HEAVY, "{p0: abc, p7: x_1}", "{p0: abc, p7: x-1}"),
    "small": (SMALL, "tag: ab-12\n", "tag: ab-1234\n"),
}

def call(kind, valid):
    schema, good, bad = CASES[kind]
    try:
        q.loads(good if valid else bad, schema=schema)
        passed = True
    except q.QuillfernSchemaError:
        passed = False
    assert passed == valid, (kind, valid)

def mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""


def run_child(shim, tmp_path, faults, code, *args):
    """The child's result, and what the shim counted (summed over the
    processes that wrote a report)."""
    report = tmp_path / "faults.txt"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    env = {**os.environ, "LD_PRELOAD": preload, "QF_FAULTS": faults, "QF_FAULTS_REPORT": str(report)}
    r = subprocess.run([sys.executable, "-c", CALLS + textwrap.dedent(code), *map(str, args)], capture_output=True,
                       text=True, env=env, timeout=600)
    counts = {}
    for line in report.read_text().splitlines() if report.exists() else []:
        fields = line.split()
        for name, value in zip(fields[::2], fields[1::2]):
            counts[name] = counts.get(name, 0) + int(value)
    return r, counts


# Each call with the two large patterns takes about every page the engine
# kept from the one before (some 30 MiB, gathered from the pieces of several
# mappings); a heavy call leaves less, which the next large call takes and
# maps past.
TAKES_EVERY_KEPT_PAGE = """
    n = int(sys.argv[1])
    for i in range(n):
        call("large", i % 2 == 0)
    call("heavy", True)
    call("heavy", False)
    for i in range(n // 4):
        call("large", i % 2 == 1)
    print("ok")
"""


@pytest.mark.parametrize("faults, shown", [
    ("kernel=old", "moves"),
    ("kernel=partial", "moves"),
    ("move=2", "failed"),
    ("map=3", "maps"),
    ("map=1", "maps"),
    ("resize=2", "resizes"),
    ("unmap=3", "unmaps"),
    ("kernel=partial,move=3,map=5,resize=3,unmap=4", "failed"),
])
def test_calls_taking_every_kept_page_when_page_calls_fail(shim, tmp_path, faults, shown):
    # Before, a move of several mappings left a hole in the pool on every
    # kernel before 6.17 (the next call's block header written into it
    # crashed), and a failed mapping aborted the process.
    r, counts = run_child(shim, tmp_path, faults + ",squat", TAKES_EVERY_KEPT_PAGE, 4 if SANITIZED else 10)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]
    assert counts[shown] > 0, counts
    if faults in ("kernel=old", "kernel=partial"):
        # Every move was of pages within one mapping: none failed.
        assert counts["failed"] == 0, counts


DEEP_KEY_ON_A_SMALL_STACK = """
    import threading
    threading.stack_size(160 << 10)
    out = []
    def run():
        d = 990
        try:
            out.append(q.loads("{" + "[" * d + "a" + "]" * d + ": 1}") is not None)
        except MemoryError:
            out.append("MemoryError")
    for _ in range(2):
        t = threading.Thread(target=run)
        t.start()
        t.join()
    print(*out)
"""


@pytest.mark.parametrize("faults, expected", [
    ("", "True True"),
    ("stack=1", "MemoryError MemoryError"),
    ("guard=1", "MemoryError MemoryError"),
])
def test_a_fresh_stack_that_cannot_be_made_or_guarded_is_a_memory_error(shim, tmp_path, faults, expected):
    # A key nested too deeply for the thread's stack is hashed on a fresh
    # one; without its guard page, an overflow would write past it.
    r, counts = run_child(shim, tmp_path, faults, DEEP_KEY_ON_A_SMALL_STACK)
    assert r.returncode == 0 and r.stdout.strip() == expected, r.stderr[-3000:]
    if faults:
        assert counts[faults.split("=")[0] + "s"] > 0, counts


# Threads take turns with large, heavy and small patterns, valid and invalid
# texts; the main thread reads the process's mappings and forks a child that
# makes calls of its own on the pool it inherits.
LONG_RUN = """
    import random, threading

    calls, n_threads = int(sys.argv[1]), int(sys.argv[2])
    kinds = ["large"] * 2 + ["heavy"] + ["small"] * 60
    for kind in ("large", "heavy", "small"):
        call(kind, True)
    base_maps, base_rss = mappings(), rss()
    most = base_maps
    failed = []
    threading.excepthook = failed.append

    def worker(seed):
        rnd = random.Random(seed)
        for i in range(calls):
            call(rnd.choice(kinds), rnd.random() < 0.5)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    forked = False
    while any(t.is_alive() for t in threads):
        most = max(most, mappings())
        if not forked:
            forked = True
            pid = os.fork()
            if pid == 0:
                status = 0
                try:
                    for i in range(8):
                        call(["large", "heavy", "small"][i % 3], i % 2 == 0)
                except BaseException:
                    status = 1
                os._exit(status)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        threading.Event().wait(0.01)
    for t in threads:
        t.join()
    assert not failed, failed[0].exc_value
    print(most - base_maps, mappings() - base_maps, (rss() - base_rss) >> 20)
"""


def test_a_long_run_under_failing_page_calls_keeps_its_verdicts_and_its_bounds(shim, tmp_path):
    faults = "kernel=partial,move=7,map=11,resize=5,unmap=9,squat"
    calls = 100 if SANITIZED else 700
    r, counts = run_child(shim, tmp_path, faults, LONG_RUN, calls, 3)
    assert r.returncode == 0, r.stderr[-3000:]
    for name in ("moves", "failed", "maps", "resizes", "unmaps"):
        assert counts[name] > 0, counts
    most, after, rss_added = map(int, r.stdout.split())
    # The shim's squatters (32 at most) and the threads' stacks come on top
    # of what the engine holds (some ten mappings; 64 pieces kept at most,
    # 16 ranges it failed to unmap).
    assert most <= 130 and after <= 100, (most, after)
    if not SANITIZED:
        assert rss_added <= 80, rss_added
