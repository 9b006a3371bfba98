"""The process quillfern lives in goes on as it would without it: a daemon
thread busy inside quillfern when the interpreter exits. Each case runs in
child processes."""

import subprocess
import sys
import textwrap

import pytest


# ------------------------------------------- daemon thread at interpreter exit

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
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        )
    results = []
    for child in children:
        out, err = child.communicate(timeout=60)
        results.append((child.returncode, err))
    assert results == [(0, "")] * EXIT_RUNS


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
        subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(EXIT_RUNS)
    ]
    results = []
    for child in children:
        out, err = child.communicate(timeout=60)
        results.append((child.returncode, err))
    assert results == [(0, "")] * EXIT_RUNS

