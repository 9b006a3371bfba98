"""QuillfernNode reads: positions, styles, tags, anchors, comments, aliases,
item access and containment, staleness, nodes of later documents, and every
leaf of the corpus and the test suite reached through doc.node."""

import pytest

import quillfern as q

from helpers import corpus_files, suite_cases

RT = q.OPT_ROUND_TRIP


def load(text):
    return q.loads(text.encode() if isinstance(text, str) else text, option=RT)


def raises(fn, exc, text):
    with pytest.raises(exc) as info:
        fn()
    assert info.value.args == (text,)


READS = ("line", "column", "offset", "end_offset", "tag", "anchor", "comment", "comment_after",
         "comment_before", "style", "is_alias", "value", "source_tag", "source_target", "file")

FIXTURE = """\
# head of the root
plain: text # after plain
single: 'it''s'
double: "d\\u00e9"
literal: |
  line
folded: >-
  folded
flow: [1, {a: b}]
block:
  # above k
  k: &anc !custom v
  j: !!str 7
ref: *anc
empty:
"""


@pytest.mark.parametrize(
    "path, expected",
    [
        ((), dict(line=2, column=1, style="block", comment_before="head of the root", is_alias=False)),
        (("plain",), dict(line=2, column=8, offset=26, end_offset=30, style="plain", value="text",
                          comment="after plain", comment_before="head of the root")),
        (("single",), dict(style="single", value="it's", comment=None)),
        (("double",), dict(style="double", value="d\u00e9")),
        (("literal",), dict(style="literal", value="line\n", line=5)),
        (("folded",), dict(style="folded", value="folded")),
        (("flow",), dict(style="flow", value=[1, {"a": "b"}])),
        (("flow", 1, "a"), dict(style="plain", value="b", line=9, column=15)),
        (("block",), dict(style="block", value={"k": "v", "j": "7"}, comment_before=None)),
        (("block", "k"), dict(anchor="anc", tag="!custom", source_tag="!custom", value="v",
                              comment_before="above k")),
        (("block", "j"), dict(tag="!!str", source_tag=None, value="7")),
        (("ref",), dict(style="alias", is_alias=True, anchor=None, tag=None, value="v", line=14, column=6)),
        (("empty",), dict(style="null", value=None, source_target=None, file=None)),
    ],
)
def test_reads_of_every_node_kind(path, expected):
    node = load(FIXTURE).node
    for step in path:
        node = node[step]
    for name, value in expected.items():
        assert getattr(node, name) == value, name
    for name in READS:  # every read works on every kind
        getattr(node, name)
    assert len(node.range()) == 4


def test_repr_names_the_kind():
    n = load(FIXTURE).node
    assert [repr(n[k]) for k in ("plain", "flow", "block", "ref", "empty")] == [
        "QuillfernNode(scalar)", "QuillfernNode(sequence)", "QuillfernNode(mapping)",
        "QuillfernNode(alias)", "QuillfernNode(null)"]


def test_keys_through_anchors_and_comment_after():
    doc = load("&k key: v\nseq: &s\n  - 1\nz: *s\n# tail\n#\n")
    key = doc.anchors["k"]
    assert (key.value, key.line, key.column, key.style) == ("key", 1, 4, "plain")
    assert key.aliases == []
    seq = doc.anchors["s"]
    assert doc.node.comment_after == "tail\n"
    assert seq.comment_after is None
    assert [a.range() for a in seq.aliases] == [doc.node["z"].range()]
    assert doc.node["z"].target.range() == seq.range()
    assert doc.node["z"][0].value == 1


def test_multibyte_positions_count_characters_and_bytes():
    text = "ключ:\n  - é: \"日本\" # 注\n"
    doc = load(text)
    n = doc.node["ключ"][0]["é"]
    assert (n.line, n.column) == (2, 8)
    raw = text.encode()
    assert raw[n.offset:n.end_offset] == '"日本"'.encode()
    assert n.comment == "注"
    assert n.range() == (2, 8, 2, 12)


def test_item_access_and_containment():
    doc = load("a: 1\na: 2\n1: int\n'1': str\nseq: [x, y, z]\nscalar: s\n<<: &m {k: 1}\n")
    n = doc.node
    assert n["a"].value == 2 and n["a"].line == 2  # the last duplicate
    assert n["1"].value == "str"
    assert n[1].value == "int" and n[1.0].line == 3  # as item access reads keys
    raises(lambda: n[2], KeyError, "2")
    assert n["seq"][True].value == "y"
    raises(lambda: n["seq"][-1], TypeError, "mapping keys must be str or int")
    raises(lambda: n["seq"][1.5], TypeError, "mapping keys must be str or int")
    raises(lambda: n["seq"]["x"], IndexError, "index out of range")
    raises(lambda: n["seq"][3], IndexError, "index out of range")
    raises(lambda: n["scalar"]["k"], KeyError, "k")
    raises(lambda: n["scalar"][0], KeyError, "0")
    assert n["<<"].anchor == "m"
    raises(lambda: n["k"], KeyError, "k")  # only present through the merge key
    assert ("a" in n, "k" in n, 1 in n, "x" in n["seq"], 0 in n["seq"]) == (True, False, True, False, False)
    with pytest.raises(TypeError):
        len(n)
    with pytest.raises(TypeError):
        iter(n)
    assert n["a"] != n["a"] and hash(n) == hash(n)  # identity


def test_paths_through_an_alias_designate_the_definition():
    doc = load("base: &b\n  k: 1\n  in: {x: 2}\nuse: *b\n")
    k = doc.node["use"]["k"]
    assert (k.line, k.value) == (2, 1)
    assert "k" in doc.node["use"]
    assert doc.locate(["use", "in", "x"]).value == 2
    assert doc.locate(["use"]).is_alias
    assert doc.locate(["use", "nope"]) is None
    x = doc["use"]["in"].node["x"]
    assert (x.line, x.column, x.value) == (3, 11, 2)
    k.value = 5
    assert doc.to_dict() == {"base": {"k": 5, "in": {"x": 2}}, "use": {"k": 5, "in": {"x": 2}}}


def test_stale_nodes_report_it_first_and_revive():
    doc = load("a: {b: 1}\nl: [x, y, z]\n")
    a, b = doc.node["a"], doc.node["a"]["b"]
    item = doc.node["l"][1]
    del doc["a"]
    for node in (a, b):
        assert repr(node) == "QuillfernNode(<stale>)"
        for name in READS + ("target", "aliases"):
            raises(lambda: getattr(node, name), KeyError, "stale node")
        raises(node.range, KeyError, "stale node")
        raises(lambda: node[object()], KeyError, "stale node")  # before the key is looked at
        raises(lambda: "x" in node, KeyError, "stale node")
    doc["a"] = {"b": 7}
    assert (a.value, b.value) == ({"b": 7}, 7)
    assert item.value == "y"
    del doc["l"][0]
    assert item.value == "z"
    del doc["l"][0]
    raises(lambda: item.value, KeyError, "stale node")
    empty = load("")
    raises(lambda: empty.node.value, KeyError, "stale node")


def test_nodes_of_later_documents_stay_in_their_document():
    doc = load("a: &x 1\nb: *x\n---\n# second\nc: &x 2\nd: *x\n")
    second = doc[1].node
    assert second.comment_before == "second"
    d = second["d"]
    assert (d.value, d.target.line, d.target.value) == (2, 5, 2)
    assert [n.line for n in second["c"].aliases] == [6]
    assert doc.node["b"].target.line == 1
    second["c"].anchor = "y"
    assert doc.to_yaml() == b"a: &x 1\nb: *x\n---\n# second\nc: &y 2\nd: *y\n"


def test_aliases_refer_to_the_nearest_earlier_definition():
    doc = load("a: &x 1\nb: *x\nc: &x 2\nd: *x\n")
    assert [n.line for n in doc.node["a"].aliases] == [2]
    assert [n.line for n in doc.node["c"].aliases] == [4]
    assert doc.node["d"].target.line == 3
    assert doc.node["b"].value == 1


def test_alias_under_a_collection_key_has_no_reachable_target():
    doc = load("? [&x 1]\n: v\nk: *x\n")
    assert doc.node["k"].value == 1
    assert doc.node["k"].target is None


def test_value_shares_alias_objects_within_a_read_only():
    doc = load("a: &x [1]\nb: [*x, *x]\n")
    v1, v2 = doc.node.value, doc.node.value
    assert v1["a"] is v1["b"][0] is v1["b"][1]
    assert v1["a"] is not v2["a"]


def test_view_node_and_document_node():
    doc = load("a: {b: [1]}\n")
    v = doc["a"]
    assert v.node.value == {"b": [1]}
    assert v["b"].node.line == 1
    del doc["a"]
    assert repr(v.node) == "QuillfernNode(<stale>)"


def test_reentrant_reads_and_edits_raise_runtime_error():
    doc = load("a: 1\nl: [1, 2]\n")
    seen = []

    class Reads:
        def __index__(self):
            try:
                doc.node["a"].line
            except RuntimeError as e:
                seen.append(str(e))
            return 0

    doc.node["a"].value = [Reads()]
    assert seen == ["Already mutably borrowed"]

    class Edits:
        def __index__(self):
            try:
                doc.node["a"].comment = "x"
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    assert doc.node["l"][Edits()].value == 2
    assert seen[1] == "Already borrowed"
    doc.node["l"].comment = "free again"
    assert doc.node["l"].comment == "free again"


def leaf(node, path):
    for step in path:
        node = node[step]
    return node


def check_leaves(raw):
    try:
        doc = q.loads(raw, option=RT)
        leaves = doc.walk()
    except Exception:  # noqa: BLE001 - texts the round-trip road refuses, alias limits
        return 0
    checked = 0
    for path, value in leaves:
        try:
            node = leaf(doc.node, path)
        except (KeyError, IndexError):
            continue  # a key whose plain value is not its text (1, true, null)
        got = node.value
        assert got == value or (got != got and value != value), (path, got, value)
        checked += 1
        # A single-line plain string is its own source text.
        source = raw[node.offset:node.end_offset]
        if node.style == "plain" and isinstance(got, str) and source and b"\n" not in source:
            assert source.decode() == got, path
    return checked


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_every_corpus_leaf_is_reached_through_doc_node(path):
    check_leaves(path.read_bytes())


def test_every_suite_leaf_is_reached_through_doc_node():
    checked = sum(check_leaves((case / "in.yaml").read_bytes())
                  for case in suite_cases() if not (case / "error").exists())
    assert checked > 500


def test_locate_survives_a_path_list_changed_by_a_key():
    doc = load("a: [x, y]\n")

    class Clears:
        def __init__(self, steps):
            self.steps = steps

        def __index__(self):
            self.steps.clear()
            return 1

    steps = ["a"]
    steps += [Clears(steps), 5]
    assert doc.locate(steps).value == "y"  # the path read so far
    assert doc.locate(iter(["a", 0])).value == "x"
