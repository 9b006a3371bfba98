"""The process quillfern lives in goes on as it would without it: a daemon
thread busy inside quillfern when the interpreter exits, a finalizer calling
quillfern at exit while another thread is stopped inside an import, and a fork
while another thread writes a document. Each case runs in child processes."""

import os
import subprocess
import sys
import textwrap

import pytest

# ------------------------------------------- daemon thread at interpreter exit


def exit_child_env():
    """The environment of a child that exits with a thread abandoned in the
    middle of its work: under the sanitizers memory errors are still caught,
    while what that thread holds is no leak to report."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def exit_results(children):
    """Each child's exit status and what it wrote to stderr, less the
    address sanitizer's note that it sees a stack switch."""
    results = []
    for child in children:
        _, err = child.communicate(timeout=60)
        err = "".join(line for line in err.splitlines(True) if "makecontext/swapcontext" not in line)
        results.append((child.returncode, err))
    return results


# The child starts a daemon thread that loops in one road and exits the main
# thread after 0.2 s: whatever the daemon thread is doing then, the process
# must end with status 0 and nothing on stderr.
EXIT_CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    import quillfern as q

    road, work = sys.argv[1], sys.argv[2]
    text = "".join(f"- {{id: {i}, name: item {i}, tags: [a, b]}}\\n" for i in range(3000))
    data = q.loads(text)

    def slow_default(o):
        time.sleep(0.0005)
        return "x"

    def slow_tag(v):
        time.sleep(0.0005)
        return v

    class Custom:
        pass

    tagged = "".join(f"- !slow item {i}\\n" for i in range(200))
    custom = [Custom() for _ in range(200)]
    schema = {"type": "array", "items": {"type": "object", "properties": {
        "id": {"type": "integer", "minimum": 0}, "name": {"type": "string", "pattern": "^item [0-9]+$"}}}}
    with open(os.path.join(work, "part.yaml"), "w") as f:
        f.write(text)
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    target = os.path.join(work, "saved.yaml")

    roads = {
        "loads": lambda: q.loads(text),
        "loads_all": lambda: q.loads_all(text + "---\\n" + text),
        "annotated": lambda: q.loads(text, option=q.OPT_ANNOTATED),
        "round_trip": lambda: q.loads(text, option=q.OPT_ROUND_TRIP).to_dict(),
        "includes": lambda: q.loads("a: !include part.yaml\\nb: !include part.yaml\\n",
                                    option=q.OPT_INCLUDES, include_dir=work),
        "dumps": lambda: q.dumps(data),
        "to_json": lambda: q.to_json(data),
        "dumps_default": lambda: q.dumps(custom, default=slow_default),
        "tags": lambda: q.loads(tagged, tags={"!slow": slow_tag}),
        "schema": lambda: q.loads(text, schema=schema),
        "save": lambda: doc.save(target),
    }
    run = roads[road]
    run()  # fails loudly here, in the main thread, if the road itself is broken

    def loop():
        while True:
            run()

    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.2)
    """
)

ROADS = [
    "loads",
    "loads_all",
    "annotated",
    "round_trip",
    "includes",
    "dumps",
    "to_json",
    "dumps_default",
    "tags",
    "schema",
    "save",
]
EXIT_RUNS = 4


@pytest.mark.parametrize("road", ROADS)
def test_daemon_thread_inside_quillfern_at_exit(road, tmp_path):
    children = []
    for n in range(EXIT_RUNS):
        work = tmp_path / str(n)
        work.mkdir()
        children.append(
            subprocess.Popen(
                [sys.executable, "-c", EXIT_CHILD, road, str(work)],
                env=exit_child_env(),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        )
    assert exit_results(children) == [(0, "")] * EXIT_RUNS


def test_daemon_thread_on_a_separate_stack_at_exit(tmp_path):
    # A small thread stack and deep nesting put the conversion, and the tag
    # callable it calls, on a separately mapped stack.
    code = textwrap.dedent(
        """
        import threading, time
        import quillfern as q

        def slow_tag(v):
            time.sleep(0.0005)
            return v

        text = "[" * 900 + ", ".join(["!slow x"] * 50) + "]" * 900
        q.loads(text, tags={"!slow": slow_tag})

        def loop():
            while True:
                q.loads(text, tags={"!slow": slow_tag})

        threading.stack_size(160 * 1024)
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
        """
    )
    children = [
        subprocess.Popen(
            [sys.executable, "-c", code],
            env=exit_child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(EXIT_RUNS)
    ]
    assert exit_results(children) == [(0, "")] * EXIT_RUNS


# ------------------------------------------------ fork while another thread saves

# A thread saves a large round-trip document over and over; the main thread
# forks meanwhile, most often while the saver writes with the document's
# write lock held. Each child edits and writes the document it inherited: the
# writes must return (an alarm ends a child that hangs) and what they wrote
# must load again.
FORK_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, warnings
    import quillfern as q

    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    work, lines, children = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with open(os.path.join(work, "part.yaml"), "w") as f:
        f.write("name: part\\nitems: [1, 2, 3]\\n")
    text = "k0: 0\\nk1: 0\\npart: !include part.yaml\\n" + "".join(f"key{i}: value {i}\\n" for i in range(lines))
    doc = q.loads(text, option=q.OPT_ROUND_TRIP | q.OPT_INCLUDES, include_dir=work)
    saved = os.path.join(work, "main.yaml")
    stop = threading.Event()

    def saver():
        i = 0
        while not stop.is_set():
            i += 1
            doc["k0"] = i
            doc.save(saved)

    t = threading.Thread(target=saver)
    t.start()
    statuses = []
    for n in range(children):
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            status = 1
            try:
                doc["k1"] = "x"
                mine = os.path.join(work, f"child{n}.yaml")
                doc.save(mine)
                try:
                    q.dump_includes(doc)
                except ValueError as e:
                    # an earlier child replaced the included file
                    assert "no longer resolves to the file that was loaded" in str(e), e
                back = q.loads(open(mine).read(), option=q.OPT_INCLUDES, include_dir=work)
                assert back["k1"] == "x" and back[f"key{lines - 1}"] == f"value {lines - 1}", back
                status = 0
            except BaseException as e:
                print(f"child {n}: {e!r}", file=sys.stderr)
            finally:
                os._exit(status)
        statuses.append(os.waitpid(pid, 0)[1])
    stop.set()
    t.join()
    print(statuses)
    """
)


def test_fork_while_another_thread_saves(tmp_path):
    children = 20
    result = subprocess.run(
        [sys.executable, "-c", FORK_CHILD, str(tmp_path), "20000", str(children)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.strip() == str([0] * children)


# A fork while another thread makes the process's first load: whatever that
# load imports on the way must not leave the child waiting for ever.
FIRST_LOAD_FORK_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, warnings
    import quillfern as q

    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    t = threading.Thread(target=lambda: q.loads("a: 1\\n"))
    t.start()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        q.loads("b: 2\\n")
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    t.join()
    sys.exit(0 if status == 0 else 1)
    """
)


def test_fork_during_another_threads_first_load():
    children = [
        subprocess.Popen([sys.executable, "-c", FIRST_LOAD_FORK_CHILD], stderr=subprocess.PIPE, text=True)
        for _ in range(20)
    ]
    assert [(c.wait(timeout=60), c.stderr.read()) for c in children] == [(0, "")] * 20


# ------------------------------------- numpy looked up while the interpreter exits

# An object's finalizer dumps with OPT_SERIALIZE_NUMPY while the interpreter
# finalizes: from the collection of garbage at exit ("gc", every module still
# there) or from the teardown of a module ("teardown"). Meanwhile numpy may be
# half imported by a daemon thread that will never run again ("blocked": a
# stand-in numpy whose import never ends; "real": numpy itself, stopped
# wherever it is), the import started by quillfern's first lookup or by the
# thread itself. The call must not wait for that import: numpy is then not
# available for it, and the default is used. numpy imported in full is used.
FINALIZER_CHILD = textwrap.dedent(
    """
    import gc, os, sys, threading, types
    import quillfern as q

    numpy_state, phase = sys.argv[1], sys.argv[2]
    started = threading.Event()
    lookup = lambda: q.dumps([object()], option=q.OPT_SERIALIZE_NUMPY, default=str)
    if numpy_state.startswith("blocked"):
        sys.path.insert(0, sys.argv[3])
    if numpy_state.endswith("lookup"):
        threading.Thread(target=lookup, daemon=True).start()
    elif numpy_state.endswith("import"):
        threading.Thread(target=lambda: __import__("numpy"), daemon=True).start()
    if numpy_state.startswith("blocked"):
        started.wait()
    value = object()
    if numpy_state == "imported":
        import numpy
        value = numpy.arange(3)

    class Late:
        def __del__(self, q=q, os=os, sys=sys):
            out = q.dumps([value], option=q.OPT_SERIALIZE_NUMPY, default=lambda o: "fallback")
            os.write(1, f"{sys.is_finalizing()} {out.decode()}".encode())

    if phase == "gc":
        # Collected only by the collection at exit.
        gc.set_threshold(1 << 30)
        late = Late()
        late.cycle = late
        del late
    else:
        gc.disable()
        m = types.ModuleType("late")
        m.x = Late()
        sys.modules["late"] = m
        del m
    """
)

FINALIZER_CASES = [
    ("blocked_lookup", "gc", "- fallback\n"),
    ("blocked_lookup", "teardown", "- fallback\n"),
    ("blocked_import", "gc", "- fallback\n"),
    ("blocked_import", "teardown", "- fallback\n"),
    ("real_lookup", "teardown", "- fallback\n"),
    ("real_import", "teardown", "- fallback\n"),
    ("none", "teardown", "- fallback\n"),
    ("imported", "gc", "-\n  - 0\n  - 1\n  - 2\n"),
]
FINALIZER_RUNS = 3


def stand_in_module(tmp_path, name):
    """A module `name` under tmp_path whose import never ends, once it has
    told the child (its `started` event) that it began."""
    (tmp_path / name).mkdir()
    (tmp_path / name / "__init__.py").write_text(
        "import time, __main__\n__main__.started.set()\nwhile True:\n    time.sleep(0.01)\n"
    )


def finalizer_results(code, args, runs=FINALIZER_RUNS):
    """(status, stderr, stdout) of `runs` children run at once, stderr as in
    exit_results; a child that has not ended after 20 s is killed and
    reported as hung."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", code, *args],
            env=exit_child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(runs)
    ]
    results = []
    for child in children:
        try:
            out, err = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            out, err = "", "hung"
        err = "".join(line for line in err.splitlines(True) if "makecontext/swapcontext" not in line)
        results.append((child.returncode, err, out))
    return results


@pytest.mark.parametrize(
    "numpy_state, phase, dumped", FINALIZER_CASES, ids=[f"{s}-{p}" for s, p, _ in FINALIZER_CASES]
)
def test_numpy_lookup_in_a_finalizer_at_exit(numpy_state, phase, dumped, tmp_path):
    if numpy_state in ("real_lookup", "real_import", "imported"):
        pytest.importorskip("numpy")
    stand_in_module(tmp_path, "numpy")
    results = finalizer_results(FINALIZER_CHILD, [numpy_state, phase, str(tmp_path)])
    assert results == [(0, "", f"True {dumped}")] * FINALIZER_RUNS


# The same for the import of logging, made by the first warning: a finalizer
# loads a duplicate key while a daemon thread is stopped inside `import
# logging`. The warning goes to stderr, where logging would have written it.
LOGGING_CHILD = textwrap.dedent(
    """
    import gc, os, sys, threading
    import quillfern as q

    started = threading.Event()
    sys.path.insert(0, sys.argv[1])
    threading.Thread(target=lambda: __import__("logging"), daemon=True).start()
    started.wait()

    class Late:
        def __del__(self, q=q, os=os, sys=sys):
            out = q.loads("a: 1\\na: 2\\n", option=q.OPT_DUPLICATE_KEYS_WARN)
            os.write(1, f"{sys.is_finalizing()} {out}".encode())

    gc.set_threshold(1 << 30)
    late = Late()
    late.cycle = late
    del late
    """
)


def test_a_warning_from_a_finalizer_while_logging_is_half_imported(tmp_path):
    stand_in_module(tmp_path, "logging")
    results = finalizer_results(LOGGING_CHILD, [str(tmp_path)])
    assert [(status, out) for status, _, out in results] == [(0, "True {'a': 2}")] * FINALIZER_RUNS
    for _, err, _ in results:
        assert err.startswith("duplicate mapping key 'a' at line 2, column 1"), err


# A warning given at a given moment (while running, in the collection at
# exit, in the teardown of a module, or once logging's own globals are
# cleared), where the program set logging up in a given way: never imported
# (the text goes to stderr, as logging's last-resort handler writes it),
# quillfern's logger silenced, or a handler of its own, logging imported
# after quillfern and used by nothing before exit. Through logging the
# warning goes where the program sent it while logging still works, and
# nowhere after.
WARNING_AT_EXIT_CHILD = textwrap.dedent(
    """
    import gc, os, sys, types

    setup, when = sys.argv[1], sys.argv[2]
    if setup == "silenced":
        import logging
        logging.getLogger("quillfern").addHandler(logging.NullHandler())
        logging.getLogger("quillfern").propagate = False
    import quillfern as q

    class Late:
        def __del__(self, q=q):
            q.loads("a: 1\\na: 1\\n", option=q.OPT_DUPLICATE_KEYS_WARN)

    def late_module():
        m = types.ModuleType("late")
        m.x = Late()
        sys.modules["late"] = m
        return m

    gc.disable()
    if when == "cleared":
        # Cleared with the module's globals, after those of every module
        # imported later (logging's among them).
        held = late_module()
    if setup == "handler":
        import logging

        class Out(logging.Handler):
            def emit(self, record, os=os):
                os.write(1, f"logged: {record.getMessage()}\\n".encode())

        logging.getLogger("quillfern").addHandler(Out())
        logging.getLogger("quillfern").propagate = False
    if when == "running":
        Late()
    elif when == "collection":
        late = Late()
        late.cycle = late
        del late
    elif when == "teardown":
        # Its entry in sys.modules goes after logging's.
        late_module()
    """
)

WARNING = "duplicate mapping key 'a' at line 2, column 1; keeping the last value\n"
WHEN = ["running", "collection", "teardown", "cleared"]
WARNING_AT_EXIT_CASES = (
    [("never imported", when, "", WARNING) for when in WHEN]
    + [("silenced", when, "", "") for when in WHEN]
    + [("handler", when, "logged: " + WARNING, "") for when in WHEN[:3]]
    + [("handler", "cleared", "", "")]
)


@pytest.mark.parametrize(
    "setup, when, out, err", WARNING_AT_EXIT_CASES, ids=[f"{s}-{w}" for s, w, _, _ in WARNING_AT_EXIT_CASES]
)
def test_a_warning_at_exit_follows_the_logging_set_up(setup, when, out, err):
    assert finalizer_results(WARNING_AT_EXIT_CHILD, [setup, when], runs=1) == [(0, err, out)]
