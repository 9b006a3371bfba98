"""What the extension costs a process beyond its calls: the static TLS block
it takes from every other library, and the memory a thread keeps once its
calls are done."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from quillfern import _quillfern


def static_tls_size(path):
    """Bytes of the process's static TLS block the extension needs: its whole
    PT_TLS segment when it is marked STATIC_TLS (some access is
    initial-exec), otherwise none (glibc gives its TLS a block of its own)."""
    dyn = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    if "STATIC_TLS" not in dyn:
        return 0
    out = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "TLS":
            return int(fields[5], 16)
    return 0


def test_static_tls_block_holds_pointers_only():
    assert static_tls_size(_quillfern.__file__) <= 64


# Given to every child: a field of /proc/self/status in bytes.
STATUS = """
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
"""


def run_child(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", STATUS + textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, env={**os.environ, **(env or {})}, timeout=120)


def test_import_and_calls_fit_the_smallest_static_tls_surplus():
    r = run_child("""
        import threading, quillfern
        assert quillfern.loads("a: [1, {b: 2}]") == {"a": [1, {"b": 2}]}
        t = threading.Thread(target=quillfern.loads, args=("- x\\n",))
        t.start(); t.join()
        print("ok")
    """, env={"GLIBC_TUNABLES": "glibc.rtld.nns=1"})
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_a_library_with_initial_exec_tls_loads_after_import(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc, "a C compiler comes with build-essential"
    src = tmp_path / "tls800.c"
    src.write_text('__attribute__((tls_model("initial-exec"))) __thread char block[800];\n'
                   "char *tls800_block(void) { block[799] = 1; return block; }\n")
    lib = tmp_path / "libtls800.so"
    # Not under a preloaded sanitizer runtime (it would report the compiler's own leaks).
    plain_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(src)], check=True, env=plain_env)
    load = f"import ctypes; ctypes.CDLL({str(lib)!r}).tls800_block(); print('ok')"
    control = run_child(load)
    if control.returncode != 0:
        pytest.skip("this process has no static TLS room for 800 bytes even without quillfern")
    r = run_child("import quillfern; quillfern.loads('a: [1, 2]'); " + load)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# What a child process holds once the collector ran and glibc gave back
# what it could.
RSS = """
    import ctypes, gc, resource
    libc = ctypes.CDLL(None)
    def rss():
        gc.collect()
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()
"""


IDLE_WORKERS = RSS + """
    import json, random, sys, threading
    import quillfern

    which, n_threads, records = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "service", "image", "port", "name"]
    text = "".join(
        f"- id: {i}\\n  name: {rnd.choice(words)}-{i}\\n  score: {rnd.random() * 1000:.4f}\\n"
        f"  tags: [{rnd.choice(words)}, {rnd.choice(words)}]\\n"
        f"  description: \\"{' '.join(rnd.choice(words) for _ in range(8))}\\"\\n"
        f"  meta:\\n    created: 2024-01-{1 + i % 28:02d}\\n    owner: null\\n    count: {i * 37}\\n"
        for i in range(records))
    as_json = json.dumps(quillfern.loads(text), default=str)
    call = (lambda: quillfern.loads(text)) if which == "quillfern" else (lambda: json.loads(as_json))
    call()

    start, stop = threading.Barrier(n_threads), threading.Event()
    done = threading.Semaphore(0)
    def worker():
        start.wait()
        call()
        done.release()
        stop.wait()
    threads = [threading.Thread(target=worker) for _ in range(n_threads)]
    base = rss()
    for t in threads:
        t.start()
    for _ in threads:
        done.acquire()
    added = rss() - base
    stop.set()
    for t in threads:
        t.join()
    print(added)
"""


def idle_workers_added_rss(which, n_threads=32, records=6_000):
    r = run_child(IDLE_WORKERS, which, n_threads, records, env={"MALLOC_ARENA_MAX": "1"})
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"
MEASURES_RSS = pytest.mark.skipif(SANITIZED or not sys.platform.startswith("linux"),
                                  reason="reads /proc and calls glibc's malloc_trim; the sanitizers' heap is another")


@MEASURES_RSS
def test_idle_workers_keep_about_what_json_threads_keep():
    # Each of 32 workers makes one call on a large document and goes idle:
    # what the process still holds then is compared with the same done by
    # json.loads. Threads that kept their block caches (megabytes each,
    # scattered over the heap the documents took) held several times as
    # much. What either side keeps varies from run to run by several MiB
    # (the interpreter's arenas that a surviving object pins), so each side
    # is the total of three runs. (The floor keeps a run where the json
    # threads happened to leave almost nothing from failing on noise.)
    runs = 3
    ours = sum(idle_workers_added_rss("quillfern") for _ in range(runs))
    theirs = sum(idle_workers_added_rss("json") for _ in range(runs))
    assert ours <= 2 * max(theirs, runs * (4 << 20)), (ours >> 20, theirs >> 20)


THREAD_CHURN = RSS + """
    import sys, threading
    import quillfern as q

    generations, measure = int(sys.argv[1]), sys.argv[2] == "1"
    # More collections than a thread keeps blocks for (its cache fills and
    # is dropped), then about as many as it keeps (the cache stays full).
    big = "".join(f"- {{id: {i}, tags: [a, b]}}\\n" for i in range(6000))
    mid = "".join(f"- {{id: {i}, tags: [a, b]}}\\n" for i in range(1000))
    kept = []
    failed = []
    threading.excepthook = failed.append

    def work():
        q.loads("a: [1, {b: 2}]")
        q.loads(big)
        kept.append(q.loads("a:\\n  b: [1, 2]\\n", option=q.OPT_ROUND_TRIP))
        q.dumps([q.QuillfernTag("!t", [1])], represent=lambda o: None)
        q.loads(mid)

    def generation():
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        kept.clear()  # what the ended threads made is freed on this one

    for _ in range(3):
        generation()
    base = rss() if measure else 0
    for _ in range(generations):
        generation()
    assert not failed, failed[0].exc_value
    print((rss() - base) if measure else 0)
"""


def test_ended_threads_give_their_state_back():
    # 8 threads at a time load, compose and dump, then end. Under the
    # sanitizers the run checks the thread-exit frees themselves (a leak or
    # a use after free aborts the child); elsewhere the process must not
    # grow by what each of the 80 ended threads kept (some 300 KiB).
    generations = 3 if SANITIZED else 10
    measure = not SANITIZED and sys.platform.startswith("linux")
    r = run_child(THREAD_CHURN, generations, int(measure), env={"MALLOC_ARENA_MAX": "1"})
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 8 << 20


# Threads waiting at a barrier each make one call with eight heavy patterns
# (some 100 MiB of programs and automata); the calls hold the interpreter
# lock, so they run one after another. Nothing is collected or trimmed
# before the figures are read: they are what the allocators kept.
HEAVY_ON_THREADS = """
    import sys, threading
    import quillfern as q

    n_threads = int(sys.argv[1])
    pats = [f"^\\\\w{{1,{n}}}$" for n in range(40, 48)]
    keys = [f"p{i}" for i in range(len(pats))]
    schema = {"type": "array", "items": {"properties": {k: {"pattern": p} for k, p in zip(keys, pats)}}}
    text = ("- {" + ", ".join(f"{k}: abc" for k in keys) + "}\\n") * 50
    q.loads("s: a\\n", schema={"properties": {"s": {"pattern": "a"}}})
    go = threading.Barrier(n_threads + 1)
    failed = []
    threading.excepthook = failed.append

    def worker():
        go.wait()
        q.loads(text, schema=schema)

    threads = [threading.Thread(target=worker) for _ in range(n_threads)]
    for t in threads:
        t.start()
    base = status("VmRSS")
    go.wait()
    for t in threads:
        t.join()
    assert not failed, failed[0].exc_value
    print(status("VmHWM") - base, status("VmRSS") - base)
"""


@MEASURES_RSS
def test_heavy_pattern_calls_on_threads_hand_their_memory_back():
    # Each thread's malloc arena used to keep what its call's patterns had
    # freed: one call left 24 to 80 of its 105 MiB, four threads together
    # peaked at two to four calls' worth and kept 90 to 210 MiB.
    def run(n_threads):
        r = run_child(HEAVY_ON_THREADS, n_threads)
        assert r.returncode == 0, r.stderr
        peak, after = map(int, r.stdout.split())
        return peak >> 20, after >> 20

    one_peak, one_after = run(1)
    assert one_peak > 48, one_peak  # the patterns did take memory
    assert one_after <= 24, (one_peak, one_after)
    peak, after = run(4)
    assert after <= 32, (peak, after)
    assert peak <= one_peak + 48, (peak, one_peak)


# Calls whose schemas take turns, each with one large pattern, after two
# warm-up rounds: the minor page faults a call takes (pages the engine maps
# and fills anew) and the RSS the process then holds above what it held
# before the first call; then the same after one call with eight heavy
# patterns.
REPEATED_LARGE_PATTERNS = """
    import json, resource, sys
    import quillfern as q

    def faults():
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

    cases = json.loads(sys.argv[1])
    schemas = [({"type": "object", "properties": {"author": {"pattern": p}, "name": {"pattern": "^[a-z0-9-]+$"}}}, v)
               for p, v in cases]
    heavy = [f"^\\\\w{{1,{n}}}$" for n in range(40, 48)]
    heavy_schema = {"properties": {f"p{i}": {"pattern": p} for i, p in enumerate(heavy)}}

    def call(i):
        schema, value = schemas[i % len(schemas)]
        q.loads(f"name: pkg-{i}\\nauthor: {value}\\n", schema=schema)

    q.loads("s: a\\n", schema={"properties": {"s": {"pattern": "a"}}})
    base = status("VmRSS")
    for i in range(2 * len(schemas)):
        call(i)
    calls = 10 * len(schemas)
    before = faults()
    for i in range(calls):
        call(i)
    per_call = (faults() - before) / calls
    kept = status("VmRSS") - base
    q.loads("{" + ", ".join(f"p{i}: abc" for i in range(len(heavy))) + "}", schema=heavy_schema)
    print(per_call, kept, status("VmRSS") - base)
"""


@MEASURES_RSS
@pytest.mark.parametrize("cases", [
    [[r"^[\p{L} .'-]{1,100}$", "Zoë O'Neil"]],
    [[r"^[\p{L}\p{N}_-]{1,50}$", "Zoë-O_Neil"]],
    [[r"^[\p{L} .'-]{1,100}$", "Zoë O'Neil"], [r"^[\w.-]{1,64}$", "Zoë.O_Neil"]],
], ids=["name", "identifier", "two in turn"])
def test_a_large_pattern_finds_its_pages_at_hand_in_the_next_call(cases):
    # Each pattern takes 17 to 32 MiB (4,000 to 8,000 pages). The engine
    # kept 8 MiB between calls, so every call mapped and faulted in the rest
    # again (3,200 to 6,600 faults a call); it keeps what calls that small
    # took, and no more than a heavy call leaves once one comes.
    r = run_child(REPEATED_LARGE_PATTERNS, json.dumps(cases))
    assert r.returncode == 0, r.stderr
    per_call, kept, after_heavy = (float(x) / (1 << 20) if i else float(x) for i, x in enumerate(r.stdout.split()))
    assert per_call < 500, per_call
    assert kept <= 48, kept
    assert after_heavy <= 24, after_heavy
