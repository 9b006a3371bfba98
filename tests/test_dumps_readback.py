"""What dumps writes reads back as the same value: awkward strings, numbers,
the corpus and random structures, in every resolver mode and layout."""

import datetime
import math
import random

import pytest

import quillfern as q

from dump_cases import AWKWARD, MODES, same
from helpers import corpus_files

LAYOUTS = {
    "block": (0, None),
    "flow": (q.OPT_FLOW_STYLE, None),
    "indent4": (q.OPT_INDENT_4, None),
    "indentless": (q.OPT_INDENTLESS_SEQUENCES, None),
    "width12": (0, 12),
    "flow-width12": (q.OPT_FLOW_STYLE | q.OPT_SINGLE_QUOTES, 12),
    "sorted-tilde": (q.OPT_SORT_KEYS | q.OPT_NULL_AS_TILDE | q.OPT_EXPLICIT_START | q.OPT_EXPLICIT_END, None),
}




VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**63, -(2**64), 10**40, 0.0, -0.0, 1.5, 1e16, 1e-7, 5e-324,
    1.7976931348623157e308, math.inf, -math.inf, 0.1, 123456.789, 1e15,
]


def shapes(x):
    return [x, [x], {x: x} if not isinstance(x, float) or not math.isnan(x) else {"k": x},
            {"k": [x, {"in": x}], "z": [[x]]}]


def check_read_back(obj, mode, layout, extra_load=0):
    option, width = LAYOUTS[layout]
    text = q.dumps(obj, option=MODES[mode] | option, width=width)
    back = q.loads(text, option=MODES[mode] | extra_load)
    assert same(back, obj, ordered=not option & q.OPT_SORT_KEYS), (text, back)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("mode", MODES)
def test_awkward_strings_read_back(mode, layout):
    for s in AWKWARD:
        for obj in shapes(s):
            check_read_back(obj, mode, layout)


@pytest.mark.parametrize("mode", ["1.1", "compat"])
def test_timestamp_shaped_strings_stay_strings(mode):
    for s in AWKWARD:
        check_read_back([s], mode, "block", extra_load=q.OPT_TIMESTAMPS)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("mode", MODES)
def test_scalars_read_back(mode, layout):
    for v in VALUES:
        for obj in shapes(v):
            check_read_back(obj, mode, layout)


def _date_text(x):
    """Dates and times are written as their isoformat text."""
    if isinstance(x, (datetime.date, datetime.time)):
        return x.isoformat()
    if isinstance(x, list):
        return [_date_text(v) for v in x]
    if isinstance(x, dict):
        return {_date_text(k): _date_text(v) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(_date_text(v) for v in x)
    return x


CORPUS_FILES = corpus_files()


@pytest.mark.skipif(not CORPUS_FILES, reason="corpus not found")
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("mode", MODES)
def test_corpus_reads_back(mode, layout):
    checked = 0
    for path in CORPUS_FILES:
        text = path.read_text(encoding="utf-8")
        for doc in q.loads_all(text, option=MODES[mode]):
            doc = _date_text(doc)
            option, width = LAYOUTS[layout]
            out = q.dumps(doc, option=MODES[mode] | option, width=width)
            # dates read back as dates where the mode resolves timestamps
            back = _date_text(q.loads(out, option=MODES[mode]))
            assert same(back, doc, ordered=not option & q.OPT_SORT_KEYS), (path.name, out[:300])
            checked += 1
    # Every file loads in every mode: 490 documents.
    assert checked == 490


# ---------------------------------------------------------------- random structures

ALPHABET = "ab -:#,[]{}'\"!&*?|>%@`~.\t\n0123456789eEx_+é\x85\u2028😀\x00\x7f"
KEYS = [None, True, False, 0, 1, -5, 2**64, 1.5, -0.0, "", "k", "a b", "1", "true", "-", "a: b", "é"]


def random_text(rnd):
    if rnd.random() < 0.3:
        return rnd.choice(AWKWARD)
    return "".join(rnd.choice(ALPHABET) for _ in range(rnd.randrange(10)))


def random_value(rnd, depth=0, alphabet_text=random_text):
    r = rnd.random()
    if depth > 5 or r < 0.45:
        kind = rnd.randrange(6)
        if kind == 0:
            return rnd.choice(VALUES)
        if kind == 1:
            return rnd.randint(-2**70, 2**70)
        if kind == 2:
            return rnd.choice([rnd.random(), -rnd.random() * 1e20, float(rnd.randint(-99, 99))])
        return alphabet_text(rnd)
    if r < 0.7:
        return [random_value(rnd, depth + 1, alphabet_text) for _ in range(rnd.randrange(5))]
    d = {}
    for _ in range(rnd.randrange(5)):
        key = rnd.choice(KEYS) if rnd.random() < 0.4 else alphabet_text(rnd)
        if rnd.random() < 0.05:
            key = (1, alphabet_text(rnd))
        d[key] = random_value(rnd, depth + 1, alphabet_text)
    return d


def _no_nan(x):
    if isinstance(x, float):
        return not math.isnan(x)
    if isinstance(x, (list, tuple)):
        return all(_no_nan(v) for v in x)
    if isinstance(x, dict):
        return all(_no_nan(k) and _no_nan(v) for k, v in x.items())
    return True


@pytest.mark.parametrize("seed", range(12))
def test_random_structures_read_back(seed):
    rnd = random.Random(seed)
    for _ in range(40):
        obj = random_value(rnd)
        if not _no_nan(obj):
            continue
        for mode in MODES:
            for layout in LAYOUTS:
                check_read_back(obj, mode, layout)


@pytest.mark.parametrize("seed", range(12))
def test_random_structures_never_crash(seed):
    rnd = random.Random(1000 + seed)
    for _ in range(60):
        obj = random_value(rnd)
        for mode in MODES.values():
            for option, width in LAYOUTS.values():
                out = q.dumps(obj, option=mode | option, width=width)
                assert out.endswith(b"\n")
                out.decode("utf-8")
                assert q.dumps(obj, option=mode | option, width=width) == out


# PyYAML's C loader reads YAML 1.1: what dumps writes for 1.1 must satisfy it
# too, NEL, LS and PS included (line breaks to it). Its resolver differs on a
# few texts ("=" is a value tag), so those are left out of this cross-check.
PY_ALPHABET = "ab -:#,[]{}'\"!&*?|>%@`~.\t\n0123456789eEx_+é😀\x85\u2028\u2029"


def py_text(rnd):
    if rnd.random() < 0.3:
        s = rnd.choice(AWKWARD)
        if not any(c in s for c in "=\ufeff\ufffe\uffff\x00\x07\x1b\x7f\x9f\r") and s != "=":
            return s
    return "".join(rnd.choice(PY_ALPHABET) for _ in range(rnd.randrange(10)))


@pytest.mark.parametrize("seed", range(8))
def test_pyyaml_reads_yaml_1_1_output(seed):
    yaml = pytest.importorskip("yaml")
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    rnd = random.Random(2000 + seed)
    for _ in range(40):
        obj = random_value(rnd, alphabet_text=py_text)
        if not _no_nan(obj) or _has_tuple_key(obj):
            continue
        for option, width in LAYOUTS.values():
            text = q.dumps(obj, option=q.OPT_YAML_1_1 | option, width=width)
            back = yaml.load(text, Loader=loader)
            if option & q.OPT_SORT_KEYS:
                back, obj_cmp = _sorted_items(back), _sorted_items(obj)
            else:
                obj_cmp = obj
            assert _py_same(back, obj_cmp), text


def _has_tuple_key(x):
    if isinstance(x, list):
        return any(_has_tuple_key(v) for v in x)
    if isinstance(x, dict):
        return any(isinstance(k, tuple) or _has_tuple_key(v) for k, v in x.items())
    return False


def _sorted_items(x):
    if isinstance(x, list):
        return [_sorted_items(v) for v in x]
    if isinstance(x, dict):
        return dict(sorted(((k, _sorted_items(v)) for k, v in x.items()), key=lambda kv: repr(kv[0])))
    return x


def _py_same(a, b):
    # PyYAML reads -0.0 back as 0.0 and big floats through its own parser
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_py_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return len(a) == len(b) and all(_py_same(ka, kb) and _py_same(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    return type(a) is type(b) and a == b
