"""One reading of a text whichever option loads it: what plain loads refuses
as malformed YAML the round-trip, annotated and directive roads refuse with
the same error, in the main text and in included and secrets files; alias
keys count as the keys they name for the duplicate-key policies."""

import logging

import pytest

import quillfern as q
from quillfern import exceptions as qe

from helpers import SUITE, refusal, suite_cases

DIRECTIVES = q.OPT_INCLUDES | q.OPT_SECRETS | q.OPT_ENV_VAR

# Every road of loads besides the plain one.
ROADS = {
    "round trip": q.OPT_ROUND_TRIP,
    "annotated": q.OPT_ANNOTATED,
    "includes": q.OPT_INCLUDES,
    "secrets": q.OPT_SECRETS,
    "env var": q.OPT_ENV_VAR,
    "all directives": DIRECTIVES,
    "annotated directives": DIRECTIVES | q.OPT_ANNOTATED,
    "round trip directives": DIRECTIVES | q.OPT_ROUND_TRIP,
}
ALL_ROADS = {
    "loads_all round trip": q.OPT_ROUND_TRIP,
    "loads_all annotated": q.OPT_ANNOTATED,
}

ERROR_CASES = [c for c in suite_cases() if (c / "error").exists()]



def load_on(road, text, conf, extra=0):
    """Loads `text` on `road`, with the options in `extra` added."""
    if road in ALL_ROADS:
        return q.loads_all(text, option=ALL_ROADS[road] | extra)
    return q.loads(text, option=ROADS[road] | extra, include_dir=str(conf))


@pytest.fixture(scope="module")
def conf(tmp_path_factory):
    return tmp_path_factory.mktemp("conf")


@pytest.mark.skipif(not ERROR_CASES, reason="the YAML test suite is not available")
@pytest.mark.parametrize("road", [*ROADS, *ALL_ROADS])
@pytest.mark.parametrize("case", ERROR_CASES, ids=lambda c: str(c.relative_to(SUITE)))
def test_suite_error_cases_are_refused_alike_on_every_road(case, road, conf):
    data = (case / "in.yaml").read_bytes()
    plain = refusal(lambda: q.loads_all(data) if road in ALL_ROADS else q.loads(data))
    assert plain is not None
    assert refusal(lambda: load_on(road, data, conf)) == plain


# Malformed texts a lenient composer used to accept.
MALFORMED = {
    "trailing mapping": "- name: a\n- name: b\nextra: 1\n",
    "trailing scalar": "word1  # c\nword2\n",
    "missing dash": "- - a\n  - b\n  c: d\n",
    "directive without document": "%YAML 1.2\na: 1\n",
    "directive at the end": "a: 1\n...\n%YAML 1.2\n",
    "invalid %YAML": "%YAML 1.2.3\n--- a\n",
    "duplicate %YAML": "%YAML 1.2\n%YAML 1.2\n--- a\n",
    "duplicate %TAG": "%TAG !e! tag:a,2000:\n%TAG !e! tag:b,2000:\n--- !e!x 1\n",
    "undefined handle": "a: !e!x 1\n",
    "handle of the previous document": "%TAG !e! tag:a,2000:\n--- !e!x 1\n--- !e!x 2\n",
    "error in a later document": "a: 1\n---\nb: 1\nc\n",
}


@pytest.mark.parametrize("road", [*ROADS, *ALL_ROADS])
@pytest.mark.parametrize("text", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_main_text_is_refused_alike(text, road, conf):
    plain = refusal(lambda: q.loads_all(text) if road in ALL_ROADS else q.loads(text))
    assert plain is not None and plain[0] is qe.QuillfernParseError
    assert refusal(lambda: load_on(road, text, conf)) == plain


def test_valid_neighbours_still_load_on_every_road(conf):
    texts = ["%YAML 1.2 # c\n%TAG !e! tag:a,2000:\n--- !e!x 1\n...\n%YAML 1.1\n--- 2\n",
             "%FOO bar\n--- a\n", "- - a\n  - b\n- c: d\n", "a\n...\nb\n", "--- a\n--- b\n"]
    for text in texts:
        for road in [*ROADS, *ALL_ROADS]:
            load_on(road, text, conf)


# The roads an included file is read on.
INCLUDED_FILE_ROADS = pytest.mark.parametrize(
    "option", [q.OPT_INCLUDES, q.OPT_INCLUDES | q.OPT_ANNOTATED, q.OPT_INCLUDES | q.OPT_ROUND_TRIP,
               DIRECTIVES | q.OPT_ROUND_TRIP],
    ids=["includes", "annotated", "round trip", "round trip, all directives"])


@INCLUDED_FILE_ROADS
@pytest.mark.parametrize("text", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_included_file_is_refused_naming_it(text, option, tmp_path):
    (tmp_path / "outer.yaml").write_text("a: 1\nb: !include bad.yaml\n")
    _, message, line, column = refusal(lambda: q.loads(text))
    for main in ("x: !include bad.yaml\n", "x: !include outer.yaml\n"):
        def failure(content):
            (tmp_path / "bad.yaml").write_text(content)
            with pytest.raises(qe.QuillfernParseError) as info:
                q.loads(main, option=option, include_dir=str(tmp_path))
            return info.value
        # A scan error in the same file shows how errors there are named.
        other = failure("k: [1,\n")
        e = failure(text)
        assert (str(e), e.line, e.column) == (message, line, column)
        assert (e.file, e.include_stack) == (other.file, other.include_stack)
        assert e.file.endswith("/bad.yaml")
    assert e.include_stack != []


@pytest.mark.parametrize("option", [q.OPT_SECRETS, DIRECTIVES | q.OPT_ANNOTATED, DIRECTIVES | q.OPT_ROUND_TRIP],
                         ids=["secrets", "annotated", "round trip"])
@pytest.mark.parametrize("text", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_secrets_file_is_refused_naming_it(text, option, tmp_path):
    secrets = tmp_path / "secrets.yaml"
    secrets.write_text("k: [1,\n")
    with pytest.raises(qe.QuillfernError) as other:
        q.loads("x: !secret k\n", option=option, include_dir=str(tmp_path))
    secrets.write_text(text)
    with pytest.raises(qe.QuillfernError) as info:
        q.loads("x: !secret k\n", option=option, include_dir=str(tmp_path))
    e, o = info.value, other.value
    plain_message = refusal(lambda: q.loads(text))[1].split(" at line ")[0]
    assert type(e) is type(o)
    assert str(e).startswith("invalid secrets.yaml: " + plain_message)
    assert (e.file, e.include_stack) == (o.file, o.include_stack)
    assert e.file.endswith("/secrets.yaml")


def test_alias_bomb_round_trip_still_loads_and_readers_share():
    lines = ["a0: &a0 [" + ", ".join(["x"] * 9) + "]"]
    lines += [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]" for i in range(1, 10)]
    text = "\n".join(lines) + "\n"
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    assert doc.to_yaml() == text.encode()
    # Readers share what an anchor names instead of expanding it: every
    # reader gives the same small value.
    for got in (doc["a9"].to_dict(), doc.to_dict()["a9"]):
        assert len(got) == 9 and all(item is got[0] for item in got)
        assert got[0][0] is got[0][1]
    # Used as keys under a duplicate-key policy, the aliases are compared
    # without being expanded.
    keys = text + "m: {*a9 : 1, *a8 : 2, ? [*a9] : 3, *a9 : 4}\n"
    with pytest.raises(qe.QuillfernDuplicateKeyError) as info:
        q.loads(keys, option=q.OPT_ROUND_TRIP | q.OPT_DUPLICATE_KEYS_ERROR)
    assert (info.value.line, info.value.column) == (11, 36)


# ---- duplicate keys: one identity, message and position on every road ----

DUPLICATES = {
    "alias first": "a: &k K\nm: {*k : 1, K: 2}\n",
    "alias last": "a: &k K\nm: {K: 1, *k : 2}\n",
    "anchored key": "m:\n  &k K : 1\n  *k : 2\n",
    "redefined anchor": "a: &k J\nb: &k K\nm: {*k : 1, K: 2}\n",
    "collection": "a: &k [1, 2]\nm: {? [1, 2] : x, *k : y}\n",
    "inside a key": "a: &k K\nm:\n  [*k]: 1\n  [K]: 2\n",
    "number": "a: &k 0x10\nm: {*k : 1, 16: 2}\n",
    # placed at the key's first property or "?", named by the loader's value
    "tagged": "a: 1\n!!str a: 2\n",
    "anchored": "a: 1\n&b a: 2\n",
    "tag and anchor": "a: 1\n!t &b a: 2\n",
    "explicit": "a: 1\n? a\n: 2\n",
    "explicit on later lines": "a: 1\n? # c\n  !!str\n  a\n: 2\n",
    "explicit in a sequence": "- ? a\n  : 1\n  ? !!str a\n  : 2\n",
    "flow tagged empty string": "{'': 1, !!str '': 2}",
    "flow explicit": "x: {a: 1,\n  ? !!str a : 2}\n",
    "flow after an empty value": "{\"a\":, !!str \"a\": 2}",
    "wide characters": "{\u00e9: 1, !!str \u00e9: 2}",
    "float": "1.5: a\n1.50: b\n",
    "float without digits": "1.: a\n1.0: b\n",
    "float and integer": "1e20: a\n100000000000000000000: b\n",
    "big integer": "123456789012345678901234567890: a\n0x18ee90ff6c373e0ee4e3f0ad2: b\n",
    "sequence key": "[a]: 1\n!!seq [a]: 2\n",
    # collections become tuples: a mapping the tuple of its pairs
    "empty collections": "{[]: a, {}: b}",
    "mapping and pairs": "[[a, b]]: 1\n{a: b}: 2\n",
    "long mapping and pairs": "{[[x, " + "b" * 80 + "], [c, d]]: 1, {x: " + "b" * 80 + ", c: d}: 2}",
}
DISTINCT = {
    "earlier definition": "a: &k K\nb: &k J\nm: {*k : 1, K: 2}\n",
    "alias inside its own anchor": "a: &k K\nm: {&k [*k] : 1, K: 2}\n",
}
DUP_ROADS = {
    "plain": 0, "round trip": q.OPT_ROUND_TRIP, "annotated": q.OPT_ANNOTATED,
    "env var": q.OPT_ENV_VAR, "all directives": DIRECTIVES,
}


def loads_both(text, option):
    if option & q.OPT_ROUND_TRIP:
        return q.loads(text, option=option).to_dict()
    return q.loads(text, option=option)


@pytest.mark.parametrize("road", DUP_ROADS)
@pytest.mark.parametrize("name", DUPLICATES)
def test_duplicate_keys_are_errors_on_every_road(name, road):
    text = DUPLICATES[name]
    plain = refusal(lambda: q.loads(text, option=q.OPT_DUPLICATE_KEYS_ERROR))
    assert plain is not None and plain[0] is qe.QuillfernDuplicateKeyError
    assert refusal(lambda: loads_both(text, DUP_ROADS[road] | q.OPT_DUPLICATE_KEYS_ERROR)) == plain
    for how in ("round trip", "annotated"):
        all_got = refusal(lambda: q.loads_all(text, option=ALL_ROADS["loads_all " + how] |
                                              q.OPT_DUPLICATE_KEYS_ERROR))
        assert all_got == plain


@pytest.mark.parametrize("road", DUP_ROADS)
@pytest.mark.parametrize("name", DUPLICATES)
def test_duplicate_keys_warn_on_every_road(name, road, caplog):
    text = DUPLICATES[name]

    def warnings(option):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillfern"):
            value = loads_both(text, option | q.OPT_DUPLICATE_KEYS_WARN)
        return value, [r.getMessage() for r in caplog.records]

    want_value, want = warnings(0)
    value, got = warnings(DUP_ROADS[road])
    assert len(want) == 1 and want[0].startswith("duplicate mapping key")
    assert value == want_value
    assert got == want


# A duplicate key and a syntax error in one text: every road reports the
# error the plain loader reports, the duplicate when it comes first...
DUPLICATE_THEN_MALFORMED = {
    "flow, then trailing content": "{a: 1, a: 2}\nb\n",
    "block, then a sequence": "a: 1\na: 2\n- b\n",
    "nested, then a sequence": "m:\n  k: 1\n  k: [1,\n   2]\n  k: 3\n- x\n",
    "inside a flow sequence, then a mapping": "- [{x: 1, x: 2}, y]\n- b\nc: d\n",
    "explicit key, then a sequence": "a: 1\n? a\n: 2\n- b\n",
    "in a later document": "a: 1\n---\nb: 1\nb: 2\n---\n- c\nd: 1\n",
}
# ...and the syntax error otherwise; the plain loader meets an error of the
# scanner (an unterminated scalar, an unclosed flow collection) before any
# duplicate.
MALFORMED_THEN_DUPLICATE = {
    "sequence, then the duplicate": "a: 1\n- b\na: 2\n",
    "flow, then the duplicate": "{a: 1, b: [}\na: 2\n",
    "in an earlier document": "a: 1\nb\n---\nc: 1\nc: 2\n",
    "unterminated scalar after the duplicate": "{a: 1, a: 2}\n\"x\n",
    "unclosed flow after the duplicate": "a: 1\na: 2\nb: [1\n",
}
ORDERED = {**DUPLICATE_THEN_MALFORMED, **MALFORMED_THEN_DUPLICATE}


def plain_refusal(road, text, option):
    return refusal(lambda: q.loads_all(text, option=option) if road in ALL_ROADS else q.loads(text, option=option))


@pytest.mark.parametrize("road", [*ROADS, *ALL_ROADS])
@pytest.mark.parametrize("text", ORDERED.values(), ids=ORDERED.keys())
def test_the_earlier_of_a_duplicate_and_a_syntax_error_is_reported(text, road, conf, caplog):
    plain = plain_refusal(road, text, q.OPT_DUPLICATE_KEYS_ERROR)
    want = qe.QuillfernDuplicateKeyError if text in DUPLICATE_THEN_MALFORMED.values() else qe.QuillfernParseError
    assert plain[0] is want
    assert refusal(lambda: load_on(road, text, conf, q.OPT_DUPLICATE_KEYS_ERROR)) == plain
    # Warning of duplicates, each road fails as the plain loader does and
    # logs what it logs: nothing, as no document loads.
    def warned(fn):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillfern"):
            got = refusal(fn)
        return got, [r.getMessage() for r in caplog.records]
    plain = warned(lambda: q.loads_all(text, option=q.OPT_DUPLICATE_KEYS_WARN) if road in ALL_ROADS
                   else q.loads(text, option=q.OPT_DUPLICATE_KEYS_WARN))
    assert plain[0][0] is qe.QuillfernParseError
    assert warned(lambda: load_on(road, text, conf, q.OPT_DUPLICATE_KEYS_WARN)) == plain


@INCLUDED_FILE_ROADS
@pytest.mark.parametrize("text", ORDERED.values(), ids=ORDERED.keys())
def test_an_included_file_reports_the_earlier_of_a_duplicate_and_a_syntax_error(text, option, tmp_path):
    (tmp_path / "outer.yaml").write_text("a: 1\nb: !include bad.yaml\n")
    plain = refusal(lambda: q.loads(text, option=q.OPT_DUPLICATE_KEYS_ERROR))
    for main in ("x: !include bad.yaml\n", "x: !include outer.yaml\n"):
        def failure(content):
            (tmp_path / "bad.yaml").write_text(content)
            with pytest.raises(qe.QuillfernError) as info:
                q.loads(main, option=option | q.OPT_DUPLICATE_KEYS_ERROR, include_dir=str(tmp_path))
            return info.value
        # A scan error in the same file shows how errors there are named.
        other = failure("k: [1,\n")
        e = failure(text)
        assert (type(e), str(e), e.line, e.column) == plain
        assert (e.file, e.include_stack) == (other.file, other.include_stack)
        assert e.file.endswith("/bad.yaml")


# With OPT_TIMESTAMPS, keys naming one instant are one key, and a quoted
# one is a string.
TIMESTAMP_KEYS = {
    "one instant": "2001-12-14 21:59:43.10 -5: a\n2001-12-15 2:59:43.10 Z: b\n",
    "one date": "m: {2001-12-14: a, '2001-12-14': b, 2001-12-14: c}\n",
}


@pytest.mark.parametrize("road", DUP_ROADS)
@pytest.mark.parametrize("policy", [q.OPT_DUPLICATE_KEYS_ERROR, q.OPT_DUPLICATE_KEYS_WARN, 0],
                         ids=["error", "warning", "last wins"])
@pytest.mark.parametrize("text", TIMESTAMP_KEYS.values(), ids=TIMESTAMP_KEYS.keys())
def test_timestamp_keys_have_one_identity_on_every_road(text, policy, road, caplog):
    def outcome(option):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillfern"):
            got = reading(lambda: loads_both(text, option | policy | q.OPT_TIMESTAMPS))
        return got, [r.getMessage() for r in caplog.records]

    assert outcome(DUP_ROADS[road]) == outcome(0)


@pytest.mark.parametrize("road", DUP_ROADS)
@pytest.mark.parametrize("text", DISTINCT.values(), ids=DISTINCT.keys())
def test_alias_keys_naming_other_keys_are_not_duplicates(text, road, caplog):
    want = loads_both(text, q.OPT_DUPLICATE_KEYS_ERROR)
    with caplog.at_level(logging.WARNING, logger="quillfern"):
        assert loads_both(text, DUP_ROADS[road] | q.OPT_DUPLICATE_KEYS_ERROR) == want
        loads_both(text, DUP_ROADS[road] | q.OPT_DUPLICATE_KEYS_WARN)
    assert caplog.records == []


@pytest.mark.parametrize("option", [q.OPT_INCLUDES, q.OPT_INCLUDES | q.OPT_ROUND_TRIP, q.OPT_INCLUDES | q.OPT_ANNOTATED])
def test_alias_key_names_the_anchor_of_its_own_file(option, tmp_path):
    # An anchor of the same name inside an included file is not the one the
    # main text's alias names: *k is K, a duplicate, not J.
    (tmp_path / "f.yaml").write_text("x: &k J\n")
    text = "a: &k K\nb: !include f.yaml\nm: {*k : 1, K: 2}\n"
    with pytest.raises(qe.QuillfernDuplicateKeyError, match="duplicate mapping key: K") as info:
        q.loads(text, option=option | q.OPT_DUPLICATE_KEYS_ERROR, include_dir=str(tmp_path))
    assert (info.value.line, info.value.column) == (3, 13)


# ---- one reading of valid texts: tags, merge keys and keys on every road ----

def reading(fn):
    """What fn gives: its value, or the class and message of what it raises."""
    try:
        return fn()
    except qe.QuillfernError as e:
        return type(e), str(e)


def value_on(road, text, conf):
    if road == "plain":
        return q.loads(text)
    if road == "loads_all plain":
        return q.loads_all(text)
    got = load_on(road, text, conf)
    if road in ALL_ROADS:
        return [d.to_dict() if ALL_ROADS[road] & q.OPT_ROUND_TRIP else d for d in got]
    return got.to_dict() if ROADS[road] & q.OPT_ROUND_TRIP else got


E_TAG = "%TAG !e! tag:yaml.org,2002:\n---\n"
READINGS = {
    # tags through the document's handles
    "handle int": E_TAG + "k: !e!int 5\n",
    "handle scalars": E_TAG + "n: !e!null\nb: !e!bool true\nf: !e!float 1\ns: !e!str 3\nt: !e!null ~\n",
    "handle key": E_TAG + "!e!int 1: a\n? !e!bool true\n: b\n",
    "handle null merge value": E_TAG + "<<: !e!null\na: 1\n",
    "handle merge under 1.1": "%YAML 1.1\n%TAG !m! tag:yaml.org,2002:\n---\n!m!merge x: {a: 1}\n",
    "redefined !! under 1.1": "%YAML 1.1\n%TAG !! tag:example.com,2000:\n---\n!!merge x: {a: 1}\n",
    "redefined !! merge": "%TAG !! tag:example.com,2000:\n---\n!!merge <<: {a: 1}\n",
    # merge keys read by their resolution
    "merge-tagged sequence key": "? !!merge [a]\n: x\n",
    "merge-tagged mapping key": "? !!merge {a: 1}\n: x\n",
    "merge-tagged sequence key 1.1": "%YAML 1.1\n---\n? !!merge [a]\n: x\n",
    "merge-tagged scalar key 1.2": "!!merge m: 1\n<<: {'<<': [7]}\n<<: [5]\n",
    "merge-tagged empty key 1.2": "!!merge : {a: 1}\n",
    "merge-tagged empty key 1.1": "%YAML 1.1\n---\n!!merge : {a: 1}\n",
    "alias of a merge key": "k: &m <<\n*m : {a: 1}\n",
    "alias of a merge-tagged key 1.1": "%YAML 1.1\n---\nk: &m !!merge x\n*m : {a: 1}\n",
    "quoted merge key": "'<<': {a: 1}\n",
    # custom-tagged collections in keys
    "custom-tagged sequence key": "? !t [a]\n: x\n",
    "custom-tagged mapping key": "? !t {a: 1}\n: x\n",
    "nested custom-tagged key": "- 1\n- ? [!t [a]]\n  : x\n",
    "aliased custom-tagged key": "s: &s !t [a]\n? *s\n: x\n",
    "verbatim standard tag key": "? !<tag:yaml.org,2002:seq> [a]\n: x\n",
    "standard tag key": "? !!seq [a]\n: x\n",
}


@pytest.mark.parametrize("road", [*ROADS, *ALL_ROADS])
@pytest.mark.parametrize("text", READINGS.values(), ids=READINGS.keys())
def test_valid_texts_read_as_the_plain_loader_reads_them(text, road, conf):
    plain = reading(lambda: value_on("loads_all plain" if road in ALL_ROADS else "plain", text, conf))
    assert reading(lambda: value_on(road, text, conf)) == plain


def test_round_trip_readers_resolve_tags_through_the_handles():
    doc = q.loads(E_TAG + "k: !e!int 5\nm: [!e!bool true, !e!null ]\n!e!int 7: x\n", option=q.OPT_ROUND_TRIP)
    assert doc["k"] == 5 and doc.node["k"].value == 5
    assert doc["m"].to_dict() == [True, None] and doc["m"][0] is True
    assert doc[7] == "x" and doc.keys() == ["k", "m", 7]
    assert doc.walk() == [(("k",), 5), (("m", 0), True), (("m", 1), None), ((7,), "x")]
    # Another document of the stream has handles of its own.
    docs = q.loads(E_TAG + "k: !e!int 5\n--- !!str 6\n", option=q.OPT_ROUND_TRIP)
    assert docs.to_dict() == [{"k": 5}, "6"]


def test_custom_tagged_collection_key_is_refused_by_every_round_trip_reader():
    doc = q.loads("? !t [a]\n: x\n", option=q.OPT_ROUND_TRIP)
    for read in (doc.to_dict, doc.keys, lambda: len(doc)):
        with pytest.raises(qe.QuillfernDecodeError, match="mapping key is not hashable in Python"):
            read()
    # A handler that makes the key hashable is the directive roads' business.
    got = q.loads("? !t [a]\n: x\n", option=q.OPT_ENV_VAR, tags={"!t": tuple})
    assert got == q.loads("? !t [a]\n: x\n", tags={"!t": tuple}) == {("a",): "x"}


def anchor_chain(anchors):
    return "a0: &a0 x\n" + "".join(f"a{i}: &a{i} [*a{i - 1}]\n" for i in range(1, anchors))


def _hashable(v):
    return tuple(_hashable(i) for i in v) if isinstance(v, list) else v


KEY_READERS = {
    "annotated": lambda t: q.loads(t, option=q.OPT_ANNOTATED)["k"],
    "directive": lambda t: q.loads(t, option=q.OPT_ENV_VAR)["k"],
    "annotated directive": lambda t: q.loads(t, option=q.OPT_ANNOTATED | DIRECTIVES)["k"],
    "loads_all annotated": lambda t: q.loads_all(t, option=q.OPT_ANNOTATED)[0]["k"],
    "to_dict": lambda t: q.loads(t, option=q.OPT_ROUND_TRIP).to_dict()["k"],
    "round trip directives": lambda t: q.loads(t, option=q.OPT_ROUND_TRIP | DIRECTIVES).to_dict()["k"],
    "view to_dict": lambda t: q.loads(t, option=q.OPT_ROUND_TRIP)["k"].to_dict(),
    "node value": lambda t: q.loads(t, option=q.OPT_ROUND_TRIP).node["k"].value,
    "view keys": lambda t: {_hashable(k): None for k in q.loads(t, option=q.OPT_ROUND_TRIP)["k"].keys()},
}


@pytest.mark.parametrize("reader", KEY_READERS)
@pytest.mark.parametrize("anchors", [100, 101, 102, 103])
def test_an_anchor_chain_used_as_a_key_reads_on_every_road(anchors, reader):
    # Anchors are read in order, each after those it names, in keys as in
    # values: a chain never nests, whatever its length.
    text = anchor_chain(anchors) + f"k: {{*a{anchors - 1} : v, ? [*a{anchors - 1}] : w}}\n"
    want = q.loads(text)["k"]
    got = KEY_READERS[reader](text)
    if reader == "view keys":
        want = dict.fromkeys(want)
    assert got == want and list(got) == list(want)
    key = next(iter(want))
    for _ in range(anchors - 1):
        key = key[0]
    assert key == "x"


# ---- duplicate keys: a tagged empty key is its value under its tag ----

TAGGED_EMPTY = ["!!str", "!!null", "!!int", "!!bool", "!t", "!", "!e!str", "!e!null"]
UNTAGGED_EMPTY = ['""', "''", "~", "null"]
# With an anchor too, or after "?": the duplicate is placed at the first
# property or the "?" on every road.
WITH_INDICATORS = ["&k !!str", "!!null &k", "? !!str", "? &k"]
EMPTY_KEY_PAIRS = [(a, b) for a in TAGGED_EMPTY + UNTAGGED_EMPTY + WITH_INDICATORS
                   for b in TAGGED_EMPTY + UNTAGGED_EMPTY + WITH_INDICATORS
                   if a not in UNTAGGED_EMPTY or b not in UNTAGGED_EMPTY]
POLICIES = {"error": q.OPT_DUPLICATE_KEYS_ERROR, "warning": q.OPT_DUPLICATE_KEYS_WARN, "last wins": 0}


@pytest.mark.parametrize("road", DUP_ROADS)
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("first, later", EMPTY_KEY_PAIRS)
def test_tagged_empty_keys_have_one_identity_on_every_road(first, later, policy, road, caplog):
    # "!!int" has no value for the empty text: it reads as the empty string.
    def block(key, value):
        return f"{key}\n: {value}\n" if key.startswith("?") else f"{key} : {value}\n"
    text = E_TAG + block(first, "x") + block(later, "y") + f"z: {{{first} : 1, {later} : 2}}\n"

    def outcome(option):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillfern"):
            try:
                got = loads_both(text, option | POLICIES[policy])
            except qe.QuillfernError as e:
                got = (type(e), str(e), e.line, e.column)
        return got, [r.getMessage() for r in caplog.records]

    assert outcome(DUP_ROADS[road]) == outcome(0)
    for how in ("round trip", "annotated"):
        option = ALL_ROADS["loads_all " + how] | POLICIES[policy]
        all_got = reading(lambda: [d.to_dict() if how == "round trip" else d
                                   for d in q.loads_all(text, option=option)])
        assert all_got == reading(lambda: q.loads_all(text, option=POLICIES[policy]))


# ---- duplicate keys: custom tags count where the host sees them ----

# With a tag handler or OPT_PASSTHROUGH_TAG a custom tag reaches the host
# with its value, so `!t x` and `x` are two keys, as on the plain road.
CUSTOM_TAGGED_KEYS = {
    "tagged and bare": "!t x: 1\nx: 2\n",
    "both tagged": "!t x: 1\n!t x: 2\n",
    "tag without a handler": "!u x: 1\nx: 2\n",
    "tag through a handle": "%TAG !e! tag:example.com,2000:\n---\n!e!x a: 1\na: 2\n",
    "tagged empty key": "? !t\n: 1\n? ''\n: 2\n",
    "tagged number": "!t 1: 1\n'1': 2\n",
    "inside a collection key": "? [!t a]\n: 1\n? [a]\n: 2\n",
    "tagged collection key": "? !t [a]\n: 1\n? [a]\n: 2\n",
    "alias of a tagged key": "a: &k !t x\nm: {*k : 1, x: 2, !t x: 3}\n",
}
TAG_ARGUMENTS = {
    "tags": {"tags": {"!t": lambda v: ("t", v)}},
    "tag_handler": {"tag_handler": lambda tag, v: (tag, v if isinstance(v, str) else tuple(v))},
    "passthrough": {"option": q.OPT_PASSTHROUGH_TAG},
    "none": {},
}
TAG_ROADS = {"annotated": q.OPT_ANNOTATED, "env var": q.OPT_ENV_VAR, "all directives": DIRECTIVES,
             "annotated directives": DIRECTIVES | q.OPT_ANNOTATED, "included": q.OPT_INCLUDES,
             "loads_all annotated": q.OPT_ANNOTATED}


@pytest.mark.parametrize("road", TAG_ROADS)
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("arguments", TAG_ARGUMENTS)
@pytest.mark.parametrize("text", CUSTOM_TAGGED_KEYS.values(), ids=CUSTOM_TAGGED_KEYS.keys())
def test_custom_tagged_keys_have_the_plain_identity_on_source_tree_roads(text, arguments, policy, road, tmp_path,
                                                                         caplog):
    kw = dict(TAG_ARGUMENTS[arguments])
    base = kw.pop("option", 0) | POLICIES[policy]
    (tmp_path / "f.yaml").write_text(text)

    def outcome(load):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillfern"):
            try:
                got = load()
            except qe.QuillfernError as e:
                got = (type(e), str(e), getattr(e, "line", None), getattr(e, "column", None))
        # QuillfernTag compares by identity: its repr tells the value.
        return repr(got), [r.getMessage() for r in caplog.records]

    option = base | TAG_ROADS[road]
    if road == "loads_all annotated":
        want = outcome(lambda: q.loads_all(text, option=base, **kw))
        assert outcome(lambda: q.loads_all(text, option=option, **kw)) == want
        return
    want = outcome(lambda: q.loads(text, option=base, **kw))
    if road == "included":
        got = outcome(lambda: q.loads("!include f.yaml\n", option=option, include_dir=str(tmp_path), **kw))
    else:
        got = outcome(lambda: q.loads(text, option=option, include_dir=str(tmp_path), **kw))
    assert got == want
