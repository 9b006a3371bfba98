"""Merge keys read the same on every road (plain, annotated, directive-loaded,
round-trip), and a merge never changes an object the program can reach: an
anchored value shared elsewhere in the result, or a tag handler's result."""

import pytest

import quillfern as q
from quillfern import exceptions as qe

ROADS = {
    "annotated": lambda t, **kw: q.loads(t, option=q.OPT_ANNOTATED, **kw),
    "directive": lambda t, **kw: q.loads(t, option=q.OPT_ENV_VAR, **kw),
    "annotated+directive": lambda t, **kw: q.loads(t, option=q.OPT_ANNOTATED | q.OPT_ENV_VAR, **kw),
    "loads_all annotated": lambda t, **kw: q.loads_all(t, option=q.OPT_ANNOTATED, **kw)[0],
    "round trip": lambda t, **kw: q.loads(t, option=q.OPT_ROUND_TRIP).to_dict(),
}

SHAPES = [
    # an anchored value merged, then later leftovers
    "s: &s !t [1, 2]\nm:\n  <<: *s\n  <<: 3\n",
    "s: &s [1, 2]\nm:\n  <<: *s\n  <<: 3\n",
    "s: &s !t {a: 1}\nm:\n  <<: *s\n  <<: 3\n",
    "s: &s {a: 1}\nm:\n  <<: *s\n  <<: [3, 4]\n",
    "s: &s !t x\nm:\n  <<: *s\n  <<: 3\n",
    "s: &s 1\nm:\n  <<: *s\n  <<: 3\n  <<: [4]\n",
    "s: &s [[1, 2], 3]\nm: {<<: *s, <<: *s}\n",
    "s: &s !t [1]\nm: {<<: [*s, *s], <<: *s, <<: 5}\n",
    "s: &s !t [1]\nm: {<<: *s, '<<': 0, <<: 5}\n",
    # one mapping's own leftovers
    "m: {<<: !t [1, 2], <<: 3}\n",
    "m: {<<: [!t [1], 2], <<: !t [3]}\n",
    "m: {<<: [1, 2], <<: [[3]], <<: 4}\n",
    "m: {<<: !t {a: 1}, b: 2}\n",
    "m: {<<: [!t {a: 1}, {c: 3}], <<: {a: 2}}\n",
    # the merged mapping carries its own leftovers under "<<"
    "s: &s {<<: 1, <<: 2}\nm: {<<: *s, <<: 3}\nn: {<<: 4, <<: *s}\n",
    # a custom-tagged item nested in a merged sequence is a leftover too
    "s: &s [{a: 1}, 3, !t {c: 4}]\nm:\n  <<: [*s, {d: 4}]\n",
    "m: {<<: [[{a: 1}, [!t {b: 2}, {c: 3}]], !t {d: 4}]}\n",
    "s: &s !t {c: 4}\nm: {<<: [[*s], {a: 1}]}\n",
    "s: &s [[!t x, {a: 1}]]\nm: {<<: *s, <<: [*s]}\n",
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text", SHAPES)
def test_merge_shapes_read_as_the_plain_loader_reads_them(text, road):
    plain = q.loads(text)
    got = ROADS[road](text)
    assert got == plain
    for key in ("s", "m", "n"):
        if key in plain:
            assert got[key] == plain[key], key
    # No anchored value was changed by a merge that used it.
    if "s" in plain:
        assert got["s"] == q.loads(text.split("\n", 1)[0] + "\n")["s"]


HANDLED = [
    "m:\n  <<: !t x\n  <<: 3\n",
    "m: {<<: [[!t x, {a: 1}], 5]}\n",
    "m:\n  <<: !t x\n  <<: [3, 4]\n",
    "m: {<<: [!t x, 5], <<: !t y}\n",
    "s: &s !t x\nm: {<<: *s, <<: *s, <<: 6}\n",
    "m: {<<: !t {a: 1}, <<: 2}\n",
]


@pytest.mark.parametrize("road", [r for r in ROADS if r != "round trip"])
@pytest.mark.parametrize("text", HANDLED)
@pytest.mark.parametrize("made", [list, dict], ids=["list", "dict"])
def test_a_tag_handlers_object_is_never_changed(text, road, made):
    def handler():
        mine = made(keep=1) if made is dict else made(["keep"])
        return mine, (lambda v: mine)

    mine, h = handler()
    plain = q.loads(text, tags={"!t": h})
    assert mine == (made(keep=1) if made is dict else ["keep"])
    mine, h = handler()
    got = ROADS[road](text, tags={"!t": h})
    assert mine == (made(keep=1) if made is dict else ["keep"])
    assert got == plain


def test_a_handler_list_is_one_leftover_item():
    mine = ["keep"]
    for road in [q.loads, *[ROADS[r] for r in ROADS if r != "round trip"]]:
        got = road("m:\n  <<: !t x\n  <<: 3\n", tags={"!t": lambda v: mine})
        assert got["m"]["<<"] == [["keep"], 3] and got["m"]["<<"][0] is mine
    assert mine == ["keep"]


def test_a_merge_tagged_scalar_reads_as_the_merge_key_text_under_yaml_1_1():
    text = "%YAML 1.1\n---\nk: !!merge x\nj: !!merge <<\n"
    assert q.loads(text) == {"k": "<<", "j": "<<"}
    for road in ROADS:
        got = ROADS[road](text)
        assert got == {"k": "<<", "j": "<<"}, road
    got = q.loads(text, option=q.OPT_ANNOTATED)
    assert type(got["k"]) is q.QuillfernAnnotatedStr and got["k"].__line__ == 3


# ---- a value the merge drops is never made ----

# Each text's dropped value holds a key no dict takes, where the plain
# loader never makes it: a later key overrides it, an earlier one keeps it
# out, or the merged mapping repeats the key.
OVERRIDDEN = {
    "overridden by a later key": "<<: {a: {!t []: x}}\na: 1\n",
    "kept out by an earlier key": "a: 1\n<<: {a: {!t []: x}}\n",
    "repeated in the merged mapping": "<<: {a: {!t []: x}, a: 1}\n",
    "kept out by an earlier merged mapping": "<<: [{a: 1}, {a: {? !t {k: v} : x}}]\n",
    "nested merge overridden inside": "<<: {<<: {a: {!t []: x}}, a: 2}\na: 1\n",
    "nested merge overridden outside": "<<: {<<: {a: [{!t [1]: x}]}}\nb: 2\na: 1\n",
    "anchored in place": "m:\n  <<: &b {a: {!t [1]: x}}\n  a: 1\n",
    "repeated own key of a merging mapping": "<<: {}\na: {!t []: x}\na: 1\n",
}
# Here the value is made on the plain road too, and refused everywhere.
KEPT = {
    "first merged mapping wins": "<<: [{a: {!t []: x}}, {a: 1}]\n",
    "no merge": "a: {!t []: x}\na: 1\n",
    "named by a later alias": "<<: {a: &x {!t []: x}}\na: 1\nb: *x\n",
}


def rt(text, **kw):
    return q.loads(text, option=q.OPT_ROUND_TRIP, **kw).to_dict()


def every_road(tmp_path):
    inc = {"include_dir": str(tmp_path)}
    return {
        "plain": q.loads,
        **ROADS,
        "includes": lambda t: q.loads(t, option=q.OPT_INCLUDES, **inc),
        "annotated includes": lambda t: q.loads(t, option=q.OPT_INCLUDES | q.OPT_ANNOTATED, **inc),
        "round trip includes": lambda t: q.loads(t, option=q.OPT_INCLUDES | q.OPT_ROUND_TRIP, **inc).to_dict(),
        "loads_all": lambda t: q.loads_all(t)[0],
        "loads_all round trip": lambda t: q.loads_all(t, option=q.OPT_ROUND_TRIP)[0].to_dict(),
    }


def outcome(fn):
    try:
        return fn()
    except qe.QuillfernError as e:
        return type(e), str(e)


@pytest.mark.parametrize("text", [*OVERRIDDEN.values(), *KEPT.values()], ids=[*OVERRIDDEN, *KEPT])
def test_a_dropped_merged_value_is_never_made(text, tmp_path):
    plain = outcome(lambda: q.loads(text))
    assert (type(plain) is tuple) == (text in KEPT.values())
    for road, load in every_road(tmp_path).items():
        assert outcome(lambda: load(text)) == plain, road
    if text in KEPT.values():
        return
    # The round-trip readers read an own key's value as the plain loader.
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    for key in plain:
        if key in doc.keys():
            assert doc.node[key].value == plain[key], key
    doc.walk()


@pytest.mark.parametrize("text", OVERRIDDEN.values(), ids=OVERRIDDEN.keys())
def test_the_validator_judges_the_value_returned(text, tmp_path):
    inc = {"include_dir": str(tmp_path)}
    options = {"plain": 0, "annotated": q.OPT_ANNOTATED, "round trip": q.OPT_ROUND_TRIP,
               "includes": q.OPT_INCLUDES, "round trip includes": q.OPT_INCLUDES | q.OPT_ROUND_TRIP}
    key = "m" if text.startswith("m:") else "a"
    accepts = {"additionalProperties": {"type": ["integer", "object"],
                                        "additionalProperties": {"type": "integer"}}}
    refuses = {"properties": {key: {"type": "array"}}}
    want = outcome(lambda: q.loads(text, schema=refuses))
    assert want[0] is qe.QuillfernSchemaError
    for road, option in options.items():
        got = q.loads(text, option=option, schema=accepts, **inc)
        assert (got.to_dict() if option & q.OPT_ROUND_TRIP else got) == q.loads(text), road
        assert outcome(lambda: q.loads(text, option=option, schema=refuses, **inc)) == want, road


def test_a_tag_handler_never_sees_a_dropped_merged_value():
    text = "<<: [{a: !t 1, b: !t 2}, {a: !t 3, c: !t 4}]\nb: !t 5\n"
    for road in [q.loads, *[ROADS[r] for r in ROADS if r != "round trip"]]:
        seen = []
        got = road(text, tags={"!t": lambda v: seen.append(v) or v})
        assert got == {"a": "1", "b": "5", "c": "4"}
        assert sorted(seen) == ["1", "4", "5"]
