"""QuillfernDocument and QuillfernDocumentView reads: item access on single and
multi-document objects, keys/len/in, views (aliases included), walk, locate,
anchors, ranges, origins, the round-trip roads of loads and loads_all, dumps
and to_json of documents and views, alias resolution and its limits."""

import ctypes
import datetime
import gc
import logging
import pathlib
import sys

import pytest

import quillfern as q
from quillfern import exceptions as qe

from helpers import run_in_small_thread

RT = q.OPT_ROUND_TRIP


def load(text, option=0):
    return q.loads(text.encode() if isinstance(text, str) else text, option=RT | option)


def raises(fn, exc, text=None):
    with pytest.raises(exc) as info:
        fn()
    if text is not None:
        assert info.value.args[0] == text
    return info.value


# ---- item access ----

MAP = load("1: int\n'2': quoted\nname: x\nnested: {a: [1, 2]}\nnull: n\n")


@pytest.mark.parametrize(
    "key, expected",
    [
        ("name", "x"),
        (1, "int"),
        (1.0, "int"),
        (True, "int"),
        ("2", "quoted"),
        (None, "n"),
    ],
)
def test_mapping_item_access_follows_host_equality(key, expected):
    assert MAP[key] == expected


@pytest.mark.parametrize(
    "doc, key, exc, text",
    [
        (MAP, "missing", KeyError, "missing"),
        (MAP, 2, KeyError, "2"),  # the key '2' is quoted: a str, not the int 2
        (MAP, "1", KeyError, "1"),  # the plain key 1 is an int
        (load("[a, b]"), 2, IndexError, "index out of range"),
        (load("[a, b]"), "a", IndexError, "index out of range"),
        (load("[a, b]"), -1, TypeError, "mapping keys must be str or int"),
        (load("[a, b]"), 1.5, TypeError, "mapping keys must be str or int"),
        (load("42"), "a", KeyError, "a"),
        (load("42"), 0, KeyError, "0"),
        (load("a: 1\n---\nb: 2\n"), "a", KeyError, "multi-document access requires an integer index"),
        (load("a: 1\n---\nb: 2\n"), "0", KeyError, "multi-document access requires an integer index"),
        (load("a: 1\n---\nb: 2\n"), -1, KeyError, "multi-document access requires an integer index"),
        (load("a: 1\n---\nb: 2\n"), None, KeyError, "multi-document access requires an integer index"),
        (load("a: 1\n---\nb: 2\n"), 2, IndexError, "index out of range"),
        (load(""), "a", KeyError, "multi-document access requires an integer index"),
        (load(""), 0, IndexError, "index out of range"),
    ],
)
def test_item_access_errors(doc, key, exc, text):
    raises(lambda: doc[key], exc, text)
    assert doc.get(key, "dflt") == "dflt"
    assert doc.get(key, None) is None


# Key forms and the key to look each text up by: lookup reads the entry
# whose value to_dict() keeps under that key (the last equal one), however
# the key is written.
KEY_FORMS = {
    "tagged empty after quoted": ("'': 1\n!!str : 2\n", ""),
    "quoted after tagged empty": ("!!str : 1\n'': 2\n", ""),
    "tagged empty": ("!!str : 1\nb: 0\n", ""),
    "untagged empty": (": 1\nb: 0\n", None),
    "tilde after empty": (": 1\n~: 2\n", None),
    "tagged null": ("!!null : 1\nb: 0\n", None),
    "alias key": ("a: &b off\n*b : x\n", "off"),
    "alias of a number": ("a: &n 0x10\n*n : x\n", 16),
    "alias before an equal key": ("a: &n 0x10\n*n : x\n16: y\n", 16),
    "aliases of a redefined anchor": ("&k a: 1\n*k : 2\n&k b: 3\n*k : 4\n", "a"),
    "alias of a sequence": ("a: &s [1, 2]\n*s : x\n", (1, 2)),
    "sequence key": ("[1, 2]: x\nb: 0\n", (1, 2)),
    "mapping and pairs": ("{a: b}: x\n[[a, b]]: y\n", (("a", "b"),)),
    "empty collections": ("[]: x\n{}: y\n", ()),
    "quoted": ("'x': 1\nx: 2\n\"x\": 3\n", "x"),
    "commented": ("# c\nx: 1  # d\n# e\ny: 2\nx: 3  # f\n", "x"),
    "tagged string": ("!!str 1: a\n1: b\n", "1"),
    "quoted number": ("'1': a\n1: b\n", "1"),
    "number after quoted": ("'1': a\n1: b\n", 1),
    "float spelled twice": ("1.5: a\n1.50: b\n", 1.5),
    "integer and float": ("1: a\n1.0: b\n", True),
    "YAML 1.1 bool": ("%YAML 1.1\n---\non: a\ntrue: b\n", True),
    "YAML 1.2 on": ("on: a\ntrue: b\n", "on"),
    "YAML 1.1 octal": ("%YAML 1.1\n---\n017: a\n15: b\n", 15),
    "YAML 1.1 sexagesimal": ("%YAML 1.1\n---\n1:30: a\n'1:30': b\n", 90),
}


def nested(text):
    """The text as the mapping under key m, read through a view."""
    return "m:\n" + "".join("  " + line + "\n" for line in text.splitlines())


@pytest.mark.parametrize("where", ["document", "view"])
@pytest.mark.parametrize("name", KEY_FORMS)
def test_lookup_reads_the_entry_to_dict_keeps(name, where):
    text, key = KEY_FORMS[name]
    if where == "view":
        if text.startswith("%"):
            pytest.skip("directives stand before the document")
        text = nested(text)

    def fresh():
        doc = load(text)
        return (doc, doc.node) if where == "document" else (doc["m"], doc.node["m"])

    doc, node = fresh()
    whole = doc.to_dict()
    want = whole[key]
    assert key in doc
    assert doc[key] == want and doc.get(key, "absent") == want
    assert node[key].value == want
    doc[key] = "new"
    assert doc.to_dict() == {**whole, key: "new"}
    doc, _ = fresh()
    del doc[key]
    rest = {k: v for k, v in whole.items() if k != key}
    assert doc.to_dict() == rest and key not in doc.keys()
    raises(lambda: doc[key], KeyError)


def test_get_takes_key_and_default_by_keyword_and_requires_both():
    assert MAP.get(key="name", default=0) == "x"
    assert MAP.get("missing", default=7) == 7
    with pytest.raises(TypeError):
        MAP.get("name")
    with pytest.raises(TypeError):
        MAP.get("name", 1, 2)


def test_sequence_index_accepts_index_objects():
    class Idx:
        def __index__(self):
            return 1

    doc = load("[a, b]")
    assert doc[Idx()] == "b"
    assert doc[True] == "b"


def test_collections_come_back_as_views_and_scalars_as_values():
    v = MAP["nested"]
    assert type(v).__name__ == "QuillfernDocumentView"
    assert repr(v) == "QuillfernDocumentView(mapping)"
    assert repr(v["a"]) == "QuillfernDocumentView(sequence)"
    assert v["a"][1] == 2
    assert v.to_dict() == v.unwrap() == {"a": [1, 2]}
    assert v.keys() == ["a"] and len(v) == 1 and "a" in v and 1 not in v
    assert v.to_yaml() == b"{a: [1, 2]}\n"
    assert v.range() == (4, 9, 4, 20)
    assert v.walk() == [(("a", 0), 1), (("a", 1), 2)]
    assert v.get("zz", 3) == 3
    seq = v["a"]
    raises(seq.keys, TypeError, "node is not a mapping")
    assert len(seq) == 2 and "a" not in seq and 0 not in seq
    assert seq.walk() == [((0,), 1), ((1,), 2)]
    assert seq.get(1.5, "d") == "d"


def test_view_classes_cannot_be_constructed():
    with pytest.raises(TypeError):
        q.QuillfernDocument()
    with pytest.raises(TypeError):
        q.QuillfernDocumentView()


# ---- keys, len, in ----


def test_duplicate_keys_last_value_wins_and_count_once():
    doc = load("a: 1\nb: x\na: 2\n")
    assert doc["a"] == 2
    assert doc.keys() == ["a", "b"]
    assert len(doc) == 2
    assert doc.get("c", 5) == 5


def test_equal_keys_of_other_spellings_count_once():
    doc = load("1: a\n0x1: b\n'1': c\n")
    assert doc.keys() == [1, "1"]
    assert len(doc) == 2
    # The last key equal to 1 is 0x1; its text addresses the entry.
    assert doc[1] == "b"
    assert doc["1"] == "c"


def test_merge_keys_are_listed_but_merged_in_values():
    doc = load("base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n")
    assert doc["m"].keys() == ["<<", "y"]
    assert doc["m"].to_dict() == {"x": 1, "y": 3}
    assert doc.to_dict()["m"] == {"x": 1, "y": 3}


@pytest.mark.parametrize(
    "text, length, keys_error",
    [
        ("42", 1, "node is not a mapping"),
        ("[1, 2, 3]", 3, "node is not a mapping"),
        ("a: 1\n---\nb: 2\n", 2, "keys() is only available on a single mapping document"),
        ("", 0, "keys() is only available on a single mapping document"),
    ],
)
def test_len_and_keys_of_other_documents(text, length, keys_error):
    doc = load(text)
    assert len(doc) == length
    raises(doc.keys, TypeError, keys_error)


def test_containment_compares_keys_as_keys_reads_them_and_str_with_key_text():
    doc = load("1: a\nb: c\n")
    assert 1 in doc and 1.0 in doc and "b" in doc and "1" in doc
    assert None not in doc and ("b",) not in doc and "a" not in doc
    assert "a" not in load("a: 1\n---\nb: 2\n")
    assert "a" not in load("[a]")


# ---- multi-document objects ----


def test_multi_document_index_gives_views_on_that_document():
    doc = load("a: {k: first}\n---\na: {k: second}\nlist: [x, y]\n---\nplain\n")
    assert len(doc) == 3 and repr(doc) == "QuillfernDocument(documents=3)"
    second = doc[1]
    assert repr(second) == "QuillfernDocumentView(mapping)"
    assert second["a"]["k"] == "second"
    assert second["list"][1] == "y"
    assert second.keys() == ["a", "list"]
    assert second.to_dict() == {"a": {"k": "second"}, "list": ["x", "y"]}
    assert second["a"].range() == (3, 4, 3, 15)
    assert doc[2] == "plain"
    assert doc.to_dict() == [{"a": {"k": "first"}}, {"a": {"k": "second"}, "list": ["x", "y"]}, "plain"]
    # Members of the first document only.
    assert doc.walk() == [(("a", "k"), "first")]
    assert doc.range()[0] == 1
    assert doc.locate(["list"]) is None
    assert type(doc.locate(["a", "k"])).__name__ == "QuillfernNode"


def test_empty_stream_document():
    doc = load("# only a comment\n")
    assert len(doc) == 0
    assert doc.to_dict() == []
    assert doc.walk() == []
    assert doc.range() is None
    assert doc.anchors == {}
    assert doc.explicit_start is False
    assert "a" not in doc
    assert doc.locate([]) is None
    assert repr(doc) == "QuillfernDocument(documents=0)"
    assert doc.to_yaml() == b"# only a comment\n"
    assert q.to_json(doc) == b"null"


# ---- aliases ----


def test_alias_items_give_views_on_the_anchored_collection():
    doc = load("base: &b {k: 1, n: {m: 2}}\nuse: *b\nseq: &s [1, 2]\nuses: *s\nval: &v 5\nusev: *v\n")
    use = doc["use"]
    assert repr(use) == "QuillfernDocumentView(mapping)"
    assert use["k"] == 1 and use["n"]["m"] == 2
    assert use.keys() == ["k", "n"] and len(use) == 2 and "k" in use
    assert use.to_dict() == {"k": 1, "n": {"m": 2}}
    assert use.walk() == [(("k",), 1), (("n", "m"), 2)]
    assert doc["uses"][1] == 2 and len(doc["uses"]) == 2
    assert doc["usev"] == 5


def test_aliases_share_one_object_in_a_conversion():
    d = load("a: &x [1]\nb: *x\nc: *x\n").to_dict()
    assert d["a"] is d["b"] is d["c"]


@pytest.mark.parametrize(
    "text, expected",
    [
        # An alias refers to the nearest preceding definition of its name.
        ("a: &x 1\nb: *x\nc: &x 2\nd: *x\n", {"a": 1, "b": 1, "c": 2, "d": 2}),
        ("- &x [1]\n- *x\n- &x {k: 2}\n- *x\n", [[1], [1], {"k": 2}, {"k": 2}]),
        # A definition is complete only after its node: inside its own node an
        # alias still refers to the earlier definition.
        ("- &x 1\n- &x [*x, 2]\n- *x\n", [1, [1, 2], [1, 2]]),
    ],
)
def test_alias_resolves_to_nearest_preceding_definition(text, expected):
    doc = load(text)
    assert doc.to_dict() == expected
    assert doc.to_dict() == q.loads(text)
    # The same answer through views and walks, which convert subtrees.
    if isinstance(expected, dict):
        assert doc["b"] == expected["b"] and doc["d"] == expected["d"]
        assert dict((p[0], v) for p, v in doc.walk()) == expected
    else:
        assert [doc[i] if not hasattr(doc[i], "to_dict") else doc[i].to_dict() for i in range(len(expected))] == expected


def test_aliases_resolve_within_their_own_document():
    text = "a: &x first\n---\nb: &x second\nc: *x\n"
    doc = load(text)
    assert doc.to_dict() == [{"a": "first"}, {"b": "second", "c": "second"}]
    assert doc[1]["c"] == "second"
    docs = q.loads_all(text, option=RT)
    assert docs[1]["c"] == "second"
    assert [d.to_dict() for d in docs] == q.loads_all(text)


def alias_chain(n):
    return "a0: &a0 [x]\n" + "".join(f"a{i}: &a{i} [*a{i - 1}]\n" for i in range(1, n)) + f"top: *a{n - 1}\n"


def alias_bomb(levels=7):
    text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
    for i in range(levels):
        p, c = chr(97 + i), chr(98 + i)
        text += f"{c}: &{c} [" + ", ".join([f"*{p}"] * 10) + "]\n"
    return text


def test_a_long_alias_chain_reads_the_same_through_every_member():
    # Each anchor names the one before it: every read converts them in that
    # order, as the whole document does, however far down it starts.
    doc = load(alias_chain(150))
    view = doc.get("top", "d")
    assert (repr(view), len(view)) == ("QuillfernDocumentView(sequence)", 1)
    whole = doc.to_dict()
    assert view.to_dict() == doc.node["top"].value == dict(doc.walk())[("top",)] == whole["top"] == q.loads(
        alias_chain(150))["top"]
    v = view.to_dict()
    for _ in range(149):
        v = v[0]
    assert v == ["x"]


def test_an_alias_bomb_reads_as_shared_objects_through_every_member():
    doc = load(alias_bomb())
    view = doc["h"].get(0, "dflt")
    assert (repr(view), len(view)) == ("QuillfernDocumentView(sequence)", 10)
    # Every read shares the anchored objects, as the whole document does.
    d = doc.to_dict()
    assert d["h"][0] is d["g"]
    h = doc["h"].to_dict()
    assert h[0] is h[9] and h[0][0] is h[9][9]
    node_value = doc.node["h"].value
    assert len(node_value) == 10 and node_value[0] is node_value[9]


# ---- walk, locate, anchors, range ----


def test_walk_gives_leaf_paths_in_document_order():
    doc = load("a:\n  - 1\n  - {b: 2}\nc:\n2: two\n[x]: skipped\n")
    assert doc.walk() == [(("a", 0), 1), (("a", 1, "b"), 2), (("c",), None), ((2,), "two")]
    assert load("42").walk() == [((), 42)]
    assert load("a: []\nb: {}\n").walk() == []


def test_walk_of_an_alias_leaf_gives_its_expanded_value():
    assert load("a: &x {k: 1}\nb: *x\n").walk() == [(("a", "k"), 1), (("b",), {"k": 1})]


@pytest.mark.parametrize(
    "path, found",
    [
        (["a", 0], True),
        (("a", 1, "b"), True),
        ([], True),
        (["missing"], False),
        (["a", "0"], False),
        ([0], False),  # an integer step on a mapping
    ],
)
def test_locate(path, found):
    doc = load("a:\n  - 1\n  - {b: 2}\n")
    node = doc.locate(path)
    assert (node is not None) == found
    if found:
        assert type(node).__name__ == "QuillfernNode"


@pytest.mark.parametrize(
    "arg, text",
    [
        ("a", "locate() takes a sequence of str/int path segments, not a str"),
        (["a", 1.5], "mapping keys must be str or int"),
        ([None], "mapping keys must be str or int"),
        ([-1], "mapping keys must be str or int"),
    ],
)
def test_locate_errors(arg, text):
    raises(lambda: load("a: 1\n").locate(arg), TypeError, text)


def test_locate_of_a_non_iterable_raises_the_hosts_type_error():
    with pytest.raises(TypeError):
        load("a: 1\n").locate(5)


def test_anchors_map_names_to_nodes_of_the_first_document():
    doc = load("a: &x 1\nb: &y [1]\nc: &x 2\n---\nd: &z 3\n")
    anchors = doc.anchors
    assert list(anchors) == ["x", "y"]
    assert all(type(n).__name__ == "QuillfernNode" for n in anchors.values())


def test_ranges_are_one_based():
    doc = load("a: 1\nb:\n  c: [1, 2]\n")
    assert doc.range() == (1, 1, 3, 12)
    assert doc["b"]["c"].range() == (3, 6, 3, 12)


def test_origin_and_set_origin():
    doc = load("a: 1\n")
    assert doc.origin is None
    assert doc.set_origin("x.yaml") is None
    assert doc.origin == "x.yaml"
    doc.set_origin(path="y.yaml")
    assert doc.origin == "y.yaml"
    with pytest.raises(TypeError) as info:
        doc.set_origin(pathlib.Path("z.yaml"))
    assert "while processing 'path'" in getattr(info.value, "__notes__", [])
    assert doc.origin == "y.yaml"


def test_explicit_start_of_the_first_document():
    assert load("--- a\n").explicit_start is True
    assert load("a\n---\nb\n").explicit_start is False
    assert load("%YAML 1.2\n---\na\n").explicit_start is True


def test_timestamps_follow_the_document_setting():
    text = "d: 2001-12-14\nq: '2001-12-14'\n"
    assert load(text)["d"] == "2001-12-14"
    doc = load(text, q.OPT_TIMESTAMPS)
    assert doc["d"] == datetime.date(2001, 12, 14)
    assert doc["q"] == "2001-12-14"
    assert load("2001-12-14: x\n", q.OPT_TIMESTAMPS)[datetime.date(2001, 12, 14)] == "x"


# ---- the loads and loads_all roads ----


def test_round_trip_wins_over_annotated():
    assert type(q.loads("a: 1\n", option=RT | q.OPT_ANNOTATED)).__name__ == "QuillfernDocument"


@pytest.mark.parametrize("text", ["", "a: 1\n"])
def test_both_null_options_are_refused_by_loads(text):
    raises(lambda: load(text, q.OPT_NULL_AS_KEYWORD | q.OPT_NULL_AS_TILDE), ValueError,
           "OPT_NULL_AS_KEYWORD and OPT_NULL_AS_TILDE are mutually exclusive")


def test_both_null_options_in_loads_all_only_with_a_document():
    both = RT | q.OPT_NULL_AS_KEYWORD | q.OPT_NULL_AS_TILDE
    assert q.loads_all("", option=both) == []
    raises(lambda: q.loads_all("a: 1\n", option=both), ValueError,
           "OPT_NULL_AS_KEYWORD and OPT_NULL_AS_TILDE are mutually exclusive")


def test_parse_errors_carry_positions():
    for fn, line in ((lambda: load("a: [1\n"), 2), (lambda: q.loads_all("a: 1\n---\nb: [1\n", option=RT), 4)):
        e = raises(fn, qe.QuillfernParseError,
                   f"unclosed flow collection at end of input at line {line}, column 1")
        assert (e.line, e.column, e.file) == (line, 1, None)


def test_duplicate_key_policy_runs_on_the_round_trip_road(caplog):
    with pytest.raises(qe.QuillfernDuplicateKeyError):
        load("a: 1\na: 2\n", q.OPT_DUPLICATE_KEYS_ERROR)
    with pytest.raises(qe.QuillfernDuplicateKeyError):
        q.loads_all("x: 1\n---\na: 1\na: 2\n", option=RT | q.OPT_DUPLICATE_KEYS_ERROR)
    with caplog.at_level(logging.WARNING, logger="quillfern"):
        doc = load("a: 1\na: 2\n", q.OPT_DUPLICATE_KEYS_WARN)
    assert doc["a"] == 2
    assert any("duplicate" in r.getMessage() for r in caplog.records)


def test_loads_all_takes_each_documents_own_yaml_version():
    text = "a: yes\n...\n%YAML 1.1\n---\nb: yes\n"
    first, second = q.loads_all(text, option=RT)
    assert first["a"] == "yes"
    assert second["b"] is True
    assert q.loads_all(text) == [{"a": "yes"}, {"b": True}]


def test_upgrade_makes_documents_resolve_under_1_2():
    doc = load("%YAML 1.1\n---\na: yes\nb: 010\n", q.OPT_UPGRADE_1_1)
    assert doc.to_dict() == {"a": True, "b": 8}
    assert doc.to_yaml().startswith(b"%YAML 1.2\n")


@pytest.mark.parametrize(
    "text, slices",
    [
        ("# c0\na: 1\n# between\n...\n---\nb: 2\n", ["# c0\na: 1\n# between\n...\n", "---\nb: 2\n"]),
        ("a: 1\n# tail of one\n---\nb: 2\n# end\n", ["a: 1\n# tail of one\n", "---\nb: 2\n# end\n"]),
        ("a\n...\n%YAML 1.2\n---\nb\n", ["a\n...\n", "%YAML 1.2\n---\nb\n"]),
        ("---\n---\nx\n---\n", ["---\n", "---\nx\n", "---\n"]),
        ("x\n...\n  y\n", ["x\n...\n", "  y\n"]),
    ],
)
def test_loads_all_slices_keep_comments_and_end_markers(text, slices):
    docs = q.loads_all(text, option=RT)
    assert [d.to_yaml().decode() for d in docs] == slices
    assert [q.dumps(d).decode() for d in docs] == slices
    assert len(docs) == len(q.loads_all(text))


# ---- dumps and to_json ----


def test_dumps_of_a_document_ignores_the_call_options():
    doc = load("a: 1  # keep\n")
    both = q.OPT_NULL_AS_KEYWORD | q.OPT_NULL_AS_TILDE
    assert q.dumps(doc, option=both | q.OPT_INDENT_4, width=5) == b"a: 1  # keep\n"
    with pytest.raises(ValueError):
        q.dumps({"a": 1}, option=both)


def test_dumps_and_to_json_of_views_go_through_to_dict():
    doc = load("a: {k: [1, 2]}\nb: &x {z: 1}\nc: *x\n")
    view = doc["a"]
    assert q.dumps(view) == q.dumps({"k": [1, 2]})
    assert q.dumps(view, option=q.OPT_FLOW_STYLE) == q.dumps({"k": [1, 2]}, option=q.OPT_FLOW_STYLE)
    assert q.to_json(view) == b'{"k":[1,2]}'
    assert q.to_json(doc["c"]) == b'{"z":1}'
    assert q.to_json(doc) == b'{"a":{"k":[1,2]},"b":{"z":1},"c":{"z":1}}'
    assert q.to_json(load("a\n---\nb\n")) == b'["a","b"]'


# ---- borrows, deep inputs ----


def reentrant_key(action, seen):
    """A key whose comparison runs `action` and records what it raised."""

    class Key:
        def __eq__(self, other):
            try:
                action()
            except Exception as e:  # noqa: BLE001 - the type is checked by the caller
                seen.append((type(e), str(e)))
            else:
                seen.append(None)
            return False

        def __hash__(self):
            return 0

    return Key()


def test_reentrant_edit_during_item_access_is_refused_and_flags_are_released():
    doc = load("a: 1\nb: 2\n")
    seen = []
    with pytest.raises(KeyError):
        doc[reentrant_key(lambda: doc.set_origin("x"), seen)]
    assert seen and set(seen) == {(RuntimeError, "Already borrowed")}
    doc.set_origin("free")  # the shared borrow was given back
    assert doc.origin == "free"


# Every member that a key's __eq__ can reach while an edit holds the borrows.
DOC_READS = {
    "item": lambda d, v: d["a"],
    "get": lambda d, v: d.get("a", "default"),
    "anchors": lambda d, v: d.anchors,
    "locate": lambda d, v: d.locate(["a"]),
    "keys": lambda d, v: d.keys(),
    "len": lambda d, v: len(d),
    "in": lambda d, v: "a" in d,
    "to_dict": lambda d, v: d.to_dict(),
    "walk": lambda d, v: d.walk(),
    "to_yaml": lambda d, v: d.to_yaml(),
    "to_tree": lambda d, v: d.to_tree(),
    "range": lambda d, v: d.range(),
    "repr": lambda d, v: repr(d),
    "origin": lambda d, v: d.origin,
    "explicit_start": lambda d, v: d.explicit_start,
    "dumps": lambda d, v: q.dumps(d),
}
VIEW_READS = {
    "view item": lambda d, v: v["k"],
    "view get": lambda d, v: v.get("k", "default"),
    "view keys": lambda d, v: v.keys(),
    "view len": lambda d, v: len(v),
    "view in": lambda d, v: "k" in v,
    "view unwrap": lambda d, v: v.unwrap(),
    "view walk": lambda d, v: v.walk(),
    "view range": lambda d, v: v.range(),
    "view to_yaml": lambda d, v: v.to_yaml(),
    "view repr": lambda d, v: repr(v),
}
EDITS = {
    "set": lambda target, key: target.__setitem__(key, 2),
    "delete": lambda target, key: target.__delitem__(key),
}


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("on_view", [False, True], ids=["document edit", "view edit"])
@pytest.mark.parametrize("read", [*DOC_READS, *VIEW_READS])
def test_reads_reached_during_an_edit_raise_runtime_error(read, on_view, edit):
    doc = load("a: &x {k: 1}\nb: 2\n")
    view = doc["a"]
    seen = []
    action = {**DOC_READS, **VIEW_READS}[read]
    key = reentrant_key(lambda: action(doc, view), seen)
    with pytest.raises((TypeError, KeyError)):  # the key neither converts nor matches
        EDITS[edit](view if on_view else doc, key)
    assert seen and set(seen) == {(RuntimeError, "Already mutably borrowed")}
    action(doc, view)  # every flag was given back
    doc["b"] = 3
    assert doc.to_yaml() == b"a: &x {k: 1}\nb: 3\n"


@pytest.mark.parametrize(
    "outer",
    [lambda d, v, k: d[k], lambda d, v, k: d.get(k, None), lambda d, v, k: v[k], lambda d, v, k: v.get(k, None)],
    ids=["document item", "document get", "view item", "view get"],
)
@pytest.mark.parametrize("edit", EDITS)
def test_edits_reached_during_item_access_raise_runtime_error(outer, edit):
    doc = load("a: {k: 1}\nb: 2\n")
    view = doc["a"]
    seen = []
    key = reentrant_key(lambda: (EDITS[edit](view, "k"), EDITS[edit](doc, "b")), seen)
    try:
        outer(doc, view, key)
    except KeyError:
        pass
    # The first edit inside __eq__ already fails.
    assert seen and set(seen) == {(RuntimeError, "Already borrowed")}
    assert doc.to_yaml() == b"a: {k: 1}\nb: 2\n"


DEEP = {
    "flow": "[" * 999 + "1" + "]" * 999 + "\n",
    "block": "".join("  " * i + "k:\n" for i in range(999)) + "  " * 999 + "v\n",
    "chain": alias_chain(100),
}


@pytest.mark.parametrize("name", list(DEEP))
def test_deep_inputs_on_a_small_stack(name):
    text = DEEP[name].encode()

    def work():
        doc = q.loads(text, option=RT)
        value = doc.to_dict()
        leaves = doc.walk()
        docs = q.loads_all(text, option=RT)
        return doc.to_yaml(), q.dumps(docs[0]), q.to_json(doc), value, leaves

    rendered, dumped, _, value, leaves = run_in_small_thread(work)
    assert rendered == dumped == text
    if name == "chain":
        plain = q.loads(text)
        assert leaves == [((f"a{i}", 0), plain[f"a{i}"][0]) for i in range(100)] + [(("top",), plain["top"])]
    else:
        assert leaves == {"flow": [((0,) * 999, 1)], "block": [(("k",) * 999, "v")]}[name]
    if name == "chain":
        v = value["top"]
        for _ in range(99):
            v = v[0]
        assert v == ["x"]


def test_repeated_loads_do_not_leak():
    texts = [DEEP["block"].encode(), DEEP["chain"].encode(), alias_bomb(3).encode()]

    def cycle():
        for t in texts:
            doc = q.loads(t, option=RT)
            doc.to_dict()
            doc.walk()
            for d in q.loads_all(t, option=RT):
                d.to_yaml()
                len(d)

    # Bounded caches and the C allocator settle within a few dozen cycles,
    # depending on what earlier tests left behind; warm up past that.
    for _ in range(60):
        cycle()
    # Growth over many cycles, measured without allocating in between: a
    # leak of one object or one node per cycle shows. (Under the sanitizers
    # neither count is kept; leak detection covers that run.)
    cycles = 60
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), c_heap_bytes()
    for _ in range(cycles):
        cycle()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < cycles // 4
    assert c_heap_bytes() - heap < 64 * cycles


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def c_heap_bytes():
    """Bytes in use on the C heap (glibc's counters), 0 where not known."""
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None:
        return 0
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


# ---- live and stale views (edits come from item assignment and deletion) ----


@pytest.mark.parametrize(
    "member",
    [
        lambda v: v["x"],
        lambda v: v.keys(),
        lambda v: len(v),
        lambda v: "x" in v,
        lambda v: v.to_dict(),
        lambda v: v.unwrap(),
        lambda v: v.walk(),
        lambda v: v.range(),
        lambda v: v.to_yaml(),
    ],
)
def test_stale_view_members_raise_and_recover(member):
    doc = load("a: {x: 1}\nb: 2\n")
    view = doc["a"]
    del doc["a"]
    raises(lambda: member(view), KeyError, "stale view")
    assert view.get("x", "d") == "d"
    assert repr(view) == "QuillfernDocumentView(<stale>)"
    doc["a"] = {"x": 5}
    member(view)
    assert view["x"] == 5


def test_views_are_live():
    doc = load("s: [a, b, c]\n")
    second = doc["s"]
    seen_by_view = doc["s"]
    del doc["s"][0]
    assert seen_by_view[1] == "c"
    second[0] = "z"
    assert doc.to_dict() == {"s": ["z", "c"]}


def test_utf16_and_utf32_input_render_as_utf8_of_the_same_text():
    text = "# c\na: é  # x\nb: [1, 2]\n"
    for enc in ("utf-16-le", "utf-16-be", "utf-32-le"):
        doc = q.loads(text.encode(enc), option=RT)
        assert doc.to_yaml() == q.dumps(doc) == text.encode()
        assert doc.to_dict() == {"a": "é", "b": [1, 2]}


def test_loads_all_comments_stay_with_their_document_after_edits():
    text = "# head\na: 1\n# tail of one\n...\n# before two\n---\nb: 2  # i\n# end\n"
    first, second = q.loads_all(text, option=RT)
    first["a"] = 5
    second["b"] = 6
    one, two = first.to_yaml().decode(), second.to_yaml().decode()
    for c in ("# head", "# tail of one", "# before two"):
        assert c in one and c not in two
    assert "# i" in two and "# end" in two and "# end" not in one
    assert q.loads_all(one + two) == [{"a": 5}, {"b": 6}]
