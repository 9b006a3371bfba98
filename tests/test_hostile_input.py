"""Hostile input on every road: each case runs in a child process under a
4 GiB address-space limit and a timeout, and passes only when the child
returns a result or raises a Quillfern* error (never MemoryError, another
exception, a signal or the timeout). Each case's time and peak memory are
printed in the test summary, so a regression shows before it fails."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"
# Sizes shrink under the sanitizers, which are about ten times slower.
SCALE = 10 if SANITIZED else 1
MILLION = 1_000_000 // SCALE
TIMEOUT = 300 if SANITIZED else 60
ADDRESS_LIMIT = 4 << 30

# Helpers every child has: inputs are built in the child, so the parent
# never holds them.
PRELUDE = textwrap.dedent(
    """
    import os
    import quillfern as q
    RT = q.OPT_ROUND_TRIP

    def bomb(levels, width=9):
        lines = ["a0: &a0 [" + ", ".join(["lol"] * width) + "]"]
        for i in range(1, levels):
            lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * width) + "]")
        return "\\n".join(lines) + "\\n"

    def bomb_doc(levels):
        return q.loads(bomb(levels), option=RT)

    def shared(levels, make, width=9):
        x = ["lol"] * width
        for _ in range(levels):
            x = make(x, width)
        return x

    def include_bomb():
        # A 67 KB file of 2,000 items, included 95 times by a second file,
        # itself included 95 times by the main text: 9,026 reads, within the
        # file limit, and 18 million nodes.
        import atexit, os, shutil, tempfile
        d = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, d, True)
        texts = {"leaf.yaml": "".join(f"- item-{i:05d}-abcdefghijklmnopqrst\\n" for i in range(2000)),
                 "mid.yaml": "- !include leaf.yaml\\n" * 95, "main.yaml": "- !include mid.yaml\\n" * 95,
                 "secrets.yaml": "pw: x\\n"}
        for name, text in texts.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        return d

    def load_tree(d, option):
        main = os.path.join(d, "main.yaml")
        return q.loads(open(main).read(), option=option, include_dir=d, root_path=main)
    """
)

RUNNER = textwrap.dedent(
    """
    import json, resource, sys, time
    setup, op = sys.argv[1], sys.argv[2]
    ns = {}
    exec(PRELUDE, ns)
    exec(setup, ns)
    start = time.perf_counter()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_start = usage.ru_utime + usage.ru_stime
    try:
        exec(op, ns)
        outcome = {"outcome": "result"}
    except BaseException as e:
        outcome = {"outcome": "error", "module": type(e).__module__, "type": type(e).__name__,
                   "message": str(e)[:200], "file": getattr(e, "file", None),
                   "include_stack": getattr(e, "include_stack", None)}
    outcome["seconds"] = time.perf_counter() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    outcome["cpu_seconds"] = usage.ru_utime + usage.ru_stime - cpu_start
    # VmHWM starts afresh at exec; ru_maxrss would keep the forking parent's peak.
    hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")]
    outcome["peak_mb"] = (int(hwm[0].split()[1]) if hwm else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) / 1024
    print("RESULT " + json.dumps(outcome), flush=True)
    """
).replace("exec(PRELUDE, ns)", "exec(" + repr(PRELUDE) + ", ns)")

M = MILLION
INCLUDE_ROADS = {
    "plain": "q.OPT_INCLUDES",
    "annotated": "q.OPT_INCLUDES | q.OPT_ANNOTATED",
    "round trip": "RT | q.OPT_INCLUDES",
    "round trip with secrets": "RT | q.OPT_INCLUDES | q.OPT_SECRETS",
}
# (case id, setup building the input, the operation)
CASES = [
    # alias bombs of growing depth on the plain road
    *[(f"loads bomb {n}", f"t = bomb({n})", "q.loads(t)") for n in (6, 8, 10)],
    ("loads_all bomb 10", "t = bomb(10) + '---\\n' + bomb(10)", "q.loads_all(t)"),
    # ... on the round-trip road, through every reader that follows aliases
    *[(f"round trip bomb {n} {op}", f"d = bomb_doc({n})", op)
      for n in (8, 10)
      for op in ("d.to_dict()", "d.walk()", "d.keys()", "len(d)", f"d['a{n - 1}'].to_dict()",
                 f"d['a{n - 1}'].walk()", f"d['a{n - 1}'][0]", "d.get('a0', None)", "d.to_tree()",
                 "d.to_yaml()", "q.dumps(d)", "q.to_json(d)", "q.dumps(d.to_dict())",
                 "q.to_json(d.to_dict())", f"q.dumps(d['a{n - 1}'])", f"q.to_json(d['a{n - 1}'])",
                 f"d.node['a{n - 1}'].value", f"d.node['a{n - 1}'][0].value", f"d.node['a{n - 1}'][0].detach()")],
    *[(f"round trip bomb {n} d.save(path)", f"d = bomb_doc({n}); import os, tempfile",
       "with tempfile.TemporaryDirectory() as t: d.save(os.path.join(t, 'bomb.yaml'))") for n in (8, 10)],
    ("round trip loads_all bomb 10", "t = bomb(10)", "[q.to_json(d) for d in q.loads_all(t, option=RT)]"),
    # many aliases of one large anchor: each reader shares one expansion
    *[(f"aliases of a large anchor {op}",
       f"d = q.loads('a: &a [' + '0, ' * {M // 5} + '0]\\nb: [' + '*a, ' * {M // 5} + '*a]\\n', option=RT)", op)
      for op in ("d.walk()", "d['b'].to_dict()", "d['b'].walk()", "q.to_json(d)")],
    ("alias keys of a large anchor",
     f"d = q.loads('a: &a [' + '0, ' * {M // 5} + '0]\\n' + ''.join(f'? [*a, {{i}}]\\n' for i in range({M // 5})), "
     "option=RT)", "d.keys(); len(d)"),
    # annotated results and schema validation over alias bombs
    ("annotated bomb 10", "t = bomb(10)", "q.loads(t, option=q.OPT_ANNOTATED)"),
    ("annotated aliases of a large anchor",
     f"t = 'a: &a [' + '0, ' * {M // 5} + '0]\\nb: [' + '*a, ' * {M // 5} + '*a]\\n'",
     "q.loads(t, option=q.OPT_ANNOTATED)"),
    ("schema bomb 10", "t = bomb(10)", "q.loads(t, schema={'type': 'object'})"),
    ("schema round trip bomb 10", "t = bomb(10)", "q.loads(t, option=RT, schema={'type': 'object'})"),
    ("schema of shared lists", "s = {'allOf': shared(10, lambda x, w: [x] * w)}", "q.loads('a: 1', schema=s)"),
    # shared host structures
    *[(f"{fn} shared {kind}", f"x = shared(10, {make})", f"q.{fn}(x)")
      for fn in ("dumps", "to_json")
      for kind, make in (("lists", "lambda x, w: [x] * w"), ("tuples", "lambda x, w: (x,) * w"),
                         ("dicts", "lambda x, w: {str(i): x for i in range(w)}"))],
    ("dumps represent shared lists", "x = shared(10, lambda x, w: [x] * w)", "q.dumps(x, represent=lambda o: None)"),
    # deep nesting
    *[(f"{road} {shape} nesting", f"t = {text}", op)
      for shape, text in (("flow sequence", f"'[' * {M} + ']' * {M}"),
                          ("flow mapping", f"'{{a: ' * {M} + '}}' * {M}"),
                          ("block sequence", f"'- ' * {M} + 'x'"))
      for road, op in (("loads", "q.loads(t)"), ("round trip", "q.loads(t, option=RT)"))],
    # big scalars, many keys, big integers
    ("loads 100 MB plain scalar", f"t = 'a' * ({100 * M})", "q.loads(t)"),
    ("round trip 100 MB plain scalar", f"t = 'a' * ({100 * M})", "q.dumps(q.loads(t, option=RT))"),
    ("loads a million keys", f"t = ''.join(f'k{{i}}: {{i}}\\n' for i in range({M}))", "q.loads(t)"),
    ("round trip a million keys", f"t = ''.join(f'k{{i}}: {{i}}\\n' for i in range({M}))",
     "d = q.loads(t, option=RT); d.keys(); d.to_dict()"),
    *[(f"million-digit {name}", f"t = {prefix!r} + {digit!r} * {M}", f"q.loads(t, option={opt}); q.loads(t, option=RT | {opt}).to_dict()")
      for name, prefix, digit, opt in (("decimal", "", "9", 0), ("hexadecimal", "0x", "f", 0),
                                       ("octal", "0o", "7", 0), ("binary (YAML 1.1)", "0b", "1", "q.OPT_YAML_1_1"),
                                       ("octal (YAML 1.1)", "0", "7", "q.OPT_YAML_1_1"),
                                       ("decimal with underscores (YAML 1.1)", "1", "_9", "q.OPT_YAML_1_1"))],
    # shapes that invite quadratic work
    ("short lines of dashes", f"t = '- - - -\\n' * {M // 5}", "q.loads(t); q.loads(t, option=RT).to_yaml()"),
    ("long run of '? '", f"t = '? ' * {M // 10} + 'x'", "q.loads(t); q.loads(t, option=RT)"),
    ("anchors on one line", f"t = '[' + ', '.join(f'&a{{i}} x' for i in range({M // 10})) + ']'",
     "q.loads(t); q.loads(t, option=RT).to_dict()"),
    ("long keys in a flow mapping", f"t = '{{' + ', '.join(('k' * 1000) + str(i) + ': 1' for i in range({M // 100})) + '}}'",
     "q.loads(t); q.loads(t, option=RT).keys()"),
    ("byte-order marks on comment lines", f"t = 'a: 1\\n' + '\\ufeff# c\\n' * {M}",
     "q.loads_all(t); q.loads_all(t, option=RT)"),
    ("long line of quote escapes", f"t = \"'\" + \"''\" * {M} + \"'\"", "q.loads(t); q.dumps(q.loads(t, option=RT))"),
    # include and secret copies past the node budget
    *[(f"include bomb {road}", "d = include_bomb()", f"load_tree(d, {option})") for road, option in INCLUDE_ROADS.items()],
    ("secret bomb", "d = include_bomb(); open(d + '/secrets.yaml', 'w').write('big: [' + '0, ' * 2000 + '0]\\n')",
     "q.loads('- !secret big\\n' * 6000, option=q.OPT_SECRETS, include_dir=d)"),
]

_RECORDS = []


def run_case(setup, op, address_limit=ADDRESS_LIMIT):
    # AddressSanitizer reserves terabytes of address space up front, so the
    # limit applies to release builds only; the timeout applies to both.
    def preexec():
        resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))

    preexec = None if SANITIZED else preexec
    proc = subprocess.run([sys.executable, "-c", RUNNER, setup, op], capture_output=True, text=True,
                          timeout=TIMEOUT, preexec_fn=preexec)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, f"child failed ({proc.returncode}):\n{proc.stderr[-3000:]}"
    return json.loads(lines[-1][len("RESULT "):])


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_input(case):
    name, setup, op = case
    r = run_case(setup, op)
    what = "result" if r["outcome"] == "result" else f"{r['type']}: {r['message'][:70]}"
    _RECORDS.append(f"{name:58s} {r['seconds']:7.2f} s {r['peak_mb']:7.0f} MB  {what}")
    if r["outcome"] == "error":
        if r["type"] == "ValueError" and "integer string conversion" in r["message"]:
            return  # the interpreter's own digit limit for decimal integers, raised on purpose
        assert r["module"] == "quillfern.exceptions" and r["type"].startswith("Quillfern"), r


@pytest.mark.skipif(SANITIZED, reason="time and address-space bounds hold for release builds")
@pytest.mark.parametrize("road", INCLUDE_ROADS)
def test_an_include_bomb_ends_early_and_small(road):
    # Every road stops at the directive that crosses the node budget, before
    # the memory is spent: within 2 s of processor time and 1 GiB of address
    # space. Nested copies count with every include that brings them in, so
    # a leaf include in mid.yaml's 27th copy crosses it. The time bound takes
    # the best of three tries: a busy machine slows any one of them.
    times = []
    for _ in range(3):
        r = run_case("d = include_bomb()", f"load_tree(d, {INCLUDE_ROADS[road]})", address_limit=1 << 30)
        assert (r["outcome"], r["type"]) == ("error", "QuillfernIncludeError"), r
        assert r["message"].startswith("included content expands to too many nodes (possible include bomb) in ")
        assert os.path.basename(r["file"]) == "mid.yaml"
        assert [(os.path.basename(p), line) for p, line in r["include_stack"]] == [("mid.yaml", 27)]
        times.append(r["cpu_seconds"])
        if times[-1] < 2:
            break
    assert min(times) < 2, times
