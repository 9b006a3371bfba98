"""QuillfernNode edits: value, anchor, comment, comment_before, comment_after,
make_alias and detach, with the exact text after each edit, every refusal in
its order with the text left byte for byte, and random edit sequences whose
results always reload."""

import os
import random

import pytest

import quillfern as q

from helpers import run_in_small_thread, suite_cases

RT = q.OPT_ROUND_TRIP
SANITIZED = os.environ.get("QUILLFERN_SANITIZED") == "1"


def load(text):
    return q.loads(text.encode(), option=RT)


STALE = []  # the node a test made stale by deleting the key "zz"


def at(node, *path):
    if path[:1] == ("zz",):
        return STALE[0]
    for step in path:
        node = node[step]
    return node


def assign(*path_and_value, attr="value"):
    *path, value = path_and_value
    return lambda d: setattr(at(d.node, *path), attr, value)


def anchor(*path_and_name):
    return assign(*path_and_name, attr="anchor")


def comment(*path_and_text):
    return assign(*path_and_text, attr="comment")


def before(*path_and_text):
    return assign(*path_and_text, attr="comment_before")


def after(*path_and_text):
    return assign(*path_and_text, attr="comment_after")


def alias(*path_and_name):
    *path, name = path_and_name
    return lambda d: at(d.node, *path).make_alias(name)


def detach(*path):
    return lambda d: at(d.node, *path).detach()


DASH = "list:\n  - x\n  # above dash\n  - # on dash\n    # below dash\n    k: v\n"

EDITS = [
    # value: comments, anchor and tag stay; standard tags only while they fit
    ("value keeps comments", "a: 1 # c\nb: x\n", assign("b", "y"), "a: 1 # c\nb: y\n"),
    ("value keeps anchor", "a: &x 1\nb: *x\n", assign("a", 2), "a: &x 2\nb: *x\n"),
    ("value keeps custom tag", "a: !t 1\n", assign("a", "z"), "a: !t z\n"),
    ("value drops a tag that changes it", "a: !!int 1\n", assign("a", "one"), "a: one\n"),
    ("value quotes", "a: 1\n", assign("a", "true"), 'a: "true"\n'),
    ("value none", "a: 1\n", assign("a", None), "a:\n"),
    # a custom tag over None is the tag over empty text, as to_dict reads it
    ("value none under a custom tag", "k: !t a # c\n", assign("k", None), "k: !t # c\n"),
    ("root none under a custom tag", "!t &b a\n", assign(None), "!t &b\n"),
    ("flow none under a custom tag", "k: [!t a, b]\n", assign("k", 0, None), "k: [!t, b]\n"),
    ("value through alias", "b: &b {k: 1}\nu: *b\n", assign("u", "k", 9), "b: &b {k: 9}\nu: *b\n"),
    ("value on root keeps markers", "%YAML 1.2\n---\na: 1\n...\n", assign({"b": 2}),
     "%YAML 1.2\n---\nb: 2\n...\n"),
    ("value in a later document", "a: 1\n---\nb: 2\n", lambda d: setattr(d[1].node["b"], "value", 3),
     "a: 1\n---\nb: 3\n"),
    ("make_alias in a later document", "- 0\n---\n- &a 1\n- 2\n", lambda d: d[1].node[1].make_alias("a"),
     "- 0\n---\n- &a 1\n- *a\n"),
    ("detach in a later document", "- &a 0\n---\n- &a [1]\n- *a\n", lambda d: d[1].node[1].detach(),
     "- &a 0\n---\n- &a [1]\n- [1]\n"),
    # anchor
    ("anchor set", "a: 1\nb: 2\n", anchor("b", "n"), "a: 1\nb: &n 2\n"),
    ("anchor renames its aliases", "a: &x 1\nb: *x\n*x : k\n", anchor("a", "y"), "a: &y 1\nb: *y\n*y : k\n"),
    ("anchor same name", "a: &x 1\nb: *x\n", anchor("a", "x"), "a: &x 1\nb: *x\n"),
    ("anchor new name beside others", "a: &x 1\nb: *x\nc: 3\n", anchor("c", "y"), "a: &x 1\nb: *x\nc: &y 3\n"),
    ("anchor removed", "a: &x 1\nb: 2\n", anchor("a", None), "a: 1\nb: 2\n"),
    ("anchor utf8", "a: 1\n", anchor("a", "é\u0085x"), "a: &é\u0085x 1\n"),
    # comment
    ("comment set", "a: 1\nb: 2\n", comment("a", "note"), "a: 1 # note\nb: 2\n"),
    ("comment replaced", "a: 1   # old\n", comment("a", "new"), "a: 1 # new\n"),
    ("comment removed", "a: 1 # old\n", comment("a", None), "a: 1\n"),
    ("comment with hash", "a: 1\n", comment("a", "#x # y"), "a: 1 # #x # y\n"),
    ("comment on item", "- 1\n- 2\n", comment(1, "two"), "- 1\n- 2 # two\n"),
    # comment_after
    ("comment_after root", "a: 1\n", after("end"), "a: 1\n# end\n"),
    ("comment_after root scalar", "x\n", after("end\n"), "x\n# end\n#\n"),
    ("comment_after block", "a:\n  b: 1\nc: 2\n", after("a", "one\r\ntwo"),
     "a:\n  b: 1\n  # one\n  # two\nc: 2\n"),
    ("comment_after none on flow", "a: [1]\n", after("a", None), "a: [1]\n"),
    # comment_before
    ("comment_before key", "a: 1\nb: 2\n", before("b", "one\ntwo"), "a: 1\n# one\n# two\nb: 2\n"),
    ("comment_before first key", "a: 1\nb: 2\n", before("a", "top"), "# top\na: 1\nb: 2\n"),
    ("comment_before root", "# old\na: 1\n", before(None), "a: 1\n"),
    ("comment_before item above dash", DASH, before("list", 1, "new"),
     "list:\n  - x\n  # new\n  - # on dash\n    # below dash\n    k: v\n"),
    ("comment_before first key below dash", DASH, before("list", 1, "k", "new"),
     "list:\n  - x\n  # above dash\n  - # on dash\n    # new\n    k: v\n"),
    ("comment_before item removed", DASH, before("list", 1, None),
     "list:\n  - x\n  - # on dash\n    # below dash\n    k: v\n"),
    ("comment_before key removed", DASH, before("list", 1, "k", None),
     "list:\n  - x\n  # above dash\n  - # on dash\n    k: v\n"),
    # a mapping item begun on the line below its dash stays there when
    # anything else is edited; one on the dash line stays there too
    ("value beside a mapping below its dash", "l:\n  -\n    a: 1\n  - b: 2\nx: 1\n", assign("x", 2),
     "l:\n  -\n    a: 1\n  - b: 2\nx: 2\n"),
    ("value inside a mapping below its dash", "l:\n-\n  a: 1\n  c: [1]\n-\n  - 1\n", assign("l", 0, "a", 5),
     "l:\n-\n  a: 5\n  c: [1]\n-\n  - 1\n"),
    # the comment after a block collection's properties keeps its spacing
    # when anything else is edited
    ("comment after an anchor", "a: &x  # c\n  - 1\nz: 1\n", assign("z", 2), "a: &x  # c\n  - 1\nz: 2\n"),
    ("comment after a tag and an anchor", "a: !!map &y    # c\n  k: 1\nz: 1\n", assign("z", 2),
     "a: !!map &y    # c\n  k: 1\nz: 2\n"),
    ("comment after an item's anchor", "s:\n- &x  # c\n  k: 1\n- 2\n", assign("s", 1, 3),
     "s:\n- &x  # c\n  k: 1\n- 3\n"),
    ("comment after an anchor, heads below", "a: &x   # c\n  # head\n  k: 1\nz: 1\n", assign("z", 2),
     "a: &x   # c\n  # head\n  k: 1\nz: 2\n"),
    # make_alias
    ("make_alias later item", "- &a 1\n- 2\n", alias(1, "a"), "- &a 1\n- *a\n"),
    ("make_alias drops tag keeps comment", "- &a 1\n- !t [2] # c\n", alias(1, "a"), "- &a 1\n- *a # c\n"),
    ("make_alias key anchor counts as earlier", "&a k: v\n", alias("k", "a"), "&a k: *a\n"),
    ("make_alias to a definition under a collection key", "? [&x 1]\n: v\nk: 2\n", alias("k", "x"),
     "? [&x 1]\n: v\nk: *x\n"),
    ("make_alias on an anchored key", "a: &x 1\n&k key: v\n", lambda d: d.anchors["k"].make_alias("x"),
     "a: &x 1\n*x : v\n"),
    ("make_alias earlier definition around", "- &a 0\n- &a [1, 2]\n", alias(1, 0, "a"), "- &a 0\n- &a [*a, 2]\n"),
    # detach
    ("detach mapping", "a: &b {k: 1}\nc: *b\n", detach("c"), "a: &b {k: 1}\nc: {k: 1}\n"),
    ("detach expands inner aliases", "y: &y 2\na: &b [1, *y]\nc: *b\n", detach("c"),
     "y: &y 2\na: &b [1, *y]\nc: [1, 2]\n"),
]


@pytest.mark.parametrize("name, text, edit, expected", EDITS, ids=[e[0] for e in EDITS])
def test_edit_gives_exact_text(name, text, edit, expected):
    d = load(text)
    edit(d)
    out = d.to_yaml().decode()
    assert out == expected
    reloaded = q.loads_all(out.encode())
    plain = d.to_dict()
    assert reloaded == (plain if repr(d) != "QuillfernDocument(documents=1)" else [plain])


def test_value_resets_position_and_keeps_metadata():
    d = load("x: 0\na: &n !t 1   # note\nb: *n\n")
    n = d.node["a"]
    n.value = [1, 2]
    assert (n.line, n.range(), n.anchor, n.tag, n.comment) == (1, (1, 1, 1, 1), "n", "!t", "note")
    assert d.node["b"].value == [1, 2]


def test_detach_returns_an_independent_copy():
    d = load("a: &b {k: 1}\nc: *b\n")
    copy = d.node["c"].detach()
    assert (copy.value, copy.anchor, copy.is_alias) == ({"k": 1}, None, False)
    copy["k"].value = 2
    assert d.to_dict() == {"a": {"k": 1}, "c": {"k": 2}}
    assert d.node["a"].aliases == []


def test_anchor_none_on_alias_free_node_and_rename_marks_aliases():
    d = load("a: &x 1\nb: [*x, *x]\n")
    d.node["a"].anchor = "y"
    assert [n.is_alias for n in d.node["a"].aliases] == [True, True]
    assert d.node["b"][1].target.line == 1


REFUSALS = [
    # (text, edit, exception, message)
    ("a: 1\n", lambda d: delattr(d.node["a"], "value"), AttributeError, "property has no deleter"),
    ("a: 1\n", lambda d: delattr(d.node["a"], "comment_before"), AttributeError, "property has no deleter"),
    ("a: 1\n", comment("a", 5), TypeError, None),
    ("a: 1\n", anchor("a", b"x"), TypeError, None),
    ("a: 1\n", lambda d: d.node["a"].make_alias(3), TypeError, None),
    ("a: 1\nzz: 0\n", comment("zz", "x\ny"), ValueError,
     "an inline comment cannot contain a line break; use comment_before or comment_after for a multi-line comment"),
    ("a: 1\n", comment("a", "bell\x07"), ValueError, "a comment cannot contain control characters other than tab"),
    ("&k a: 1\n", lambda d: setattr(d.anchors["k"], "comment", "x"), ValueError,
     "an inline comment cannot be set on a mapping key; set it on the value"),
    ("a: 1\nzz: 0\n", comment("zz", "ok"), KeyError, "stale node"),
    # anchor: empty -> characters -> already used -> stale -> alias node
    ("zz: 0\n", anchor("zz", ""), ValueError, "anchor name cannot be empty"),
    ("zz: 0\n", anchor("zz", "a b"), ValueError,
     "invalid anchor name \"a b\": cannot contain whitespace, line breaks, or flow indicators (found ' ')"),
    ("zz: 0\n", anchor("zz", "t\tb"), ValueError,
     "invalid anchor name \"t\\tb\": cannot contain whitespace, line breaks, or flow indicators (found '\\t')"),
    ("zz: 0\n", anchor("zz", "c\x9b"), ValueError,
     "invalid anchor name \"c\\u{9b}\": cannot contain control characters (found '\\u{9b}')"),
    ("a: &x 1\nb: &x 2\n", anchor("b", "x"), ValueError, "anchor name 'x' is already used by another node"),
    ("a: &x 1\nzz: 0\n", anchor("zz", "x"), ValueError, "anchor name 'x' is already used by another node"),
    ("? [&x 1]\n: v\nk: 2\n", anchor("k", "x"), ValueError, "anchor name 'x' is already used by another node"),
    ("a: 1\nzz: 0\n", anchor("zz", "x"), KeyError, "stale node"),
    ("a: &x 1\nb: *x\n", anchor("b", "y"), ValueError, "an alias node cannot have an anchor"),
    ("a: &x 1\nb: *x\n", anchor("a", None), ValueError,
     "deleting this node would remove anchor '&x', still referenced by an alias '*x' elsewhere; "
     "the result would not re-parse. Remove or rewrite the alias first."),
    # value: stale -> conversion -> alias rule
    ("a: 1\nzz: 0\n", assign("zz", (1,)), KeyError, "stale node"),
    ("a: 1\n", assign("a", (1,)), TypeError, "cannot convert (1,) to a YAML node"),
    ("a: &x {k: &y 1}\nb: *y\n", assign("a", 1), None, None),  # the alias becomes a copy of what it read
    ("a: &x 1\nb: &x 2\nc: *x\n", assign("b", {"k": 1}), None, None),  # own anchor stays: allowed
    # comment_after: stale -> placement -> split
    ("a: [1]\nzz: 0\n", after("zz", "x\u2028"), KeyError, "stale node"),
    ("a: [1]\n", after("a", "x"), ValueError,
     "comment_after is only supported on a block mapping, a block sequence, or the document root"),
    ("a: 1\n", after("a", "x"), ValueError,
     "comment_after is only supported on a block mapping, a block sequence, or the document root"),
    ("a:\n  b: 1\n", after("a", "x\u2028y"), ValueError,
     "a comment cannot contain NEL, LS, or PS line breaks; use \\n to separate comment lines"),
    # comment_before: slot -> split
    ("a: 1\nzz: 0\n", before("zz", "x\u0085"), KeyError, "stale node"),
    ("a: 1\n", before("a", "x\u0085"), ValueError,
     "a comment cannot contain NEL, LS, or PS line breaks; use \\n to separate comment lines"),
    ("a: 1\n", before("a", "x\ny\x00"), ValueError, "a comment cannot contain control characters other than tab"),
    # make_alias: no carrier -> stale -> cycle -> order -> alias rule
    ("a: 1\nzz: 0\n", alias("zz", "a"), ValueError, "no anchor '&a' is defined in this document"),
    ("- 1\n---\n- &a 2\n", alias(0, "a"), ValueError, "no anchor '&a' is defined in this document"),
    ("a: &a 1\nzz: 0\n", alias("zz", "a"), KeyError, "stale node"),
    ("- &a [1, 2]\n", alias(0, "a"), ValueError, "anchor '&a' contains the alias that would reference it, which is a cycle"),
    ("- &a [1, 2]\n", alias(0, 1, "a"), ValueError,
     "anchor '&a' contains the alias that would reference it, which is a cycle"),
    ("- 1\n- &a 2\n", alias(0, "a"), ValueError, "anchor '&a' must be defined before the alias that references it"),
    ("k: &a v\n", alias("k", "a"), ValueError, "anchor '&a' contains the alias that would reference it, which is a cycle"),
    ("a: &x 1\nb: &y [2]\nc: *y\nd: &z 3\n", lambda d: d.node["b"].make_alias("x"), ValueError,
     "deleting this node would remove anchor '&y', still referenced by an alias '*y' elsewhere; "
     "the result would not re-parse. Remove or rewrite the alias first."),
    ("a: &x 1\nb: &x 2\nc: *x\n", alias("b", "x"), ValueError,
     "deleting this node would remove anchor '&x', still referenced by an alias '*x' elsewhere; "
     "the result would not re-parse. Remove or rewrite the alias first."),
    # detach: stale -> not an alias -> depth
    ("a: 1\nzz: 0\n", detach("zz"), KeyError, "stale node"),
    ("a: 1\n", detach("a"), TypeError, "detach() is only valid on an alias node"),
]


@pytest.mark.parametrize("text, edit, exc, message", REFUSALS)
def test_refused_edits_change_no_byte(text, edit, exc, message):
    d = load(text)
    if "zz: 0\n" in text:
        STALE[:] = [d.node["zz"]]
        del d["zz"]
    before_text = d.to_yaml()
    if exc is None:
        edit(d)
        q.loads(d.to_yaml())
        return
    with pytest.raises(exc) as info:
        edit(d)
    if message is not None:
        assert info.value.args == (message,)
    if exc is TypeError and message is None:
        assert any(n.startswith("while processing '") for n in getattr(info.value, "__notes__", []))
    assert d.to_yaml() == before_text
    assert q.loads(d.to_yaml()) == q.loads(before_text)


def test_make_alias_takes_name_by_keyword_and_refuses_other_calls():
    d = load("- &a 1\n- 2\n")
    assert d.node[1].make_alias(name="a") is None
    with pytest.raises(TypeError):
        d.node[1].make_alias()
    with pytest.raises(TypeError):
        d.node[1].make_alias("a", "b")
    assert d.to_yaml() == b"- &a 1\n- *a\n"


def nested_chain(levels):
    """Anchored mappings, each holding the previous one `levels` times."""
    lines = ["a0: &a0 [x]"]
    for i in range(1, levels + 1):
        lines.append(f"a{i}: &a{i} [*a{i - 1}, *a{i - 1}]")
    return "\n".join(lines) + "\n"


def test_detach_past_the_limits_fails_loudly_and_changes_nothing():
    # An alias at depth 998 holding two more levels passes the 1000-level limit.
    d2 = load("a: &x [[[1]]]\n" + "".join("  " * i + "k:\n" for i in range(997)) + "  " * 997 + "u: *x\n")
    before_text = d2.to_yaml()
    with pytest.raises(ValueError) as info:
        at(d2.node, *["k"] * 997, "u").detach()
    assert info.value.args == ("detaching this alias would nest the document deeper than 1000 levels",)
    assert d2.to_yaml() == before_text
    chain = "a0: &a0 [x]\n" + "".join(f"a{i}: &a{i} [*a{i - 1}]\n" for i in range(1, 150)) + "top: *a149\n"
    d3 = load(chain)
    before_text = d3.to_yaml()
    with pytest.raises(q.QuillfernParseError, match="maximum alias depth of 100"):
        d3.node["top"].detach()
    assert d3.to_yaml() == before_text
    bomb = load(nested_chain(21) + "use: *a21\n")
    before_text = bomb.to_yaml()
    with pytest.raises(q.QuillfernParseError, match="budget"):
        bomb.node["use"].detach()
    assert bomb.to_yaml() == before_text


def test_value_levels_count_from_the_node_and_deep_edits_fit_a_small_stack():
    def work():
        d = load("".join("  " * i + "k:\n" for i in range(998)) + "  " * 998 + "v: 1\n")
        deep = at(d.node, *["k"] * 998, "v")  # level 1000 of the document
        before_text = d.to_yaml()
        with pytest.raises(ValueError, match="too deeply nested"):
            deep.value = [1]
        assert d.to_yaml() == before_text
        deep.value = "w"
        deep.comment = "c"
        return d.to_yaml()

    out = run_in_small_thread(work)
    assert out.endswith(b"  " * 998 + b"v: w # c\n")
    q.loads(out)


def test_edits_hold_the_document_against_reentrant_use():
    d = load("a: 1\nb: 2\n")
    b = d.node["b"]
    seen = []

    class Probe:
        def __index__(self):
            for attempt in (lambda: b.value, lambda: setattr(b, "comment", "x")):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return 3

    d.node["a"].value = [Probe()]
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert d.to_dict() == {"a": [3], "b": 2}


# ---- random edit sequences ----

FIXTURES = [
    "a: &x 1\nb: *x\nc: [1, &y {k: v}, *y]\n",
    "# head\nlist:\n  - x # one\n  # above\n  - # dash\n    # below\n    k: v\nmap:\n  p: 1\n  q: |\n    text\n",
    "- &a [1, 2]\n- *a\n- {k: *a}\n---\n- &a x\n- *a\n",
    "k: &a v\n&b key: *a\nflow: {a: [1, 2], b: c}\n",
    "%YAML 1.2\n---\n# c\na: &a |\n  lit\n  text\nb: >-\n  folded\n  more\nc: *a\n...\n",
    "? complex\n: value # c\n? [a, b]\n: {x: 1}\n",
    "- - a\n  - b\n- # dash\n  - c\n-\n  k: v\n  # foot\n",
    "a: {b: [1, 2], c: {d: e}} # flow c\nb:\n\n  # gap\n  x: y\n",
    "\ufeffkey: value\n---\n- 1\n---\n",
    "a: !!str &x 1\nb: !!int 2\nc: !custom [*x]\nd: !!set {a, b}\n",
]

NAMES = ["a", "b", "x", "y", "new"]
TEXTS = [None, "", "note", "one\ntwo", "tab\there", "bad\nline", "x\u2028", "#hash", "ctl\x01"]
VALUES = [None, 0, "s", "true", "multi\nline", [1, "two"], {"k": [1]}, {"n": None}]


def all_nodes(root):
    stack = [root]
    out = []
    while stack:
        n = stack.pop()
        out.append(n)
        try:
            v = n.value
        except Exception:  # noqa: BLE001
            continue
        if n.is_alias:
            continue
        if isinstance(v, list):
            stack.extend(n[i] for i in range(len(v)))
        elif isinstance(v, dict):
            for k in v:
                if isinstance(k, str):
                    try:
                        stack.append(n[k])
                    except KeyError:
                        pass
    return out


def random_edit(rng, doc, node, nodes):
    kind = rng.randrange(7)
    names = NAMES + list(doc.anchors)
    if kind == 0:
        node.value = rng.choice(VALUES)
    elif kind == 1:
        node.anchor = rng.choice(names + [None, "bad name", ""])
    elif kind == 2:
        node.comment = rng.choice(TEXTS)
    elif kind == 3:
        node.comment_before = rng.choice(TEXTS)
    elif kind == 4:
        node.comment_after = rng.choice(TEXTS)
    elif kind == 5:
        node.make_alias(rng.choice(names))
    else:
        aliases = [n for n in nodes if n.is_alias]
        (rng.choice(aliases) if aliases else node).detach()


def run_random_edits(text, seed, steps):
    rng = random.Random(seed)
    try:
        doc = q.loads(text.encode() if isinstance(text, str) else text, option=RT)
    except Exception:  # noqa: BLE001 - texts the round-trip road refuses
        return
    if type(doc).__name__ != "QuillfernDocument":
        return
    for _ in range(steps):
        try:
            nodes = all_nodes(doc.node) + list(doc.anchors.values())  # anchored keys too
        except KeyError:
            return  # empty stream
        node = rng.choice(nodes)
        before_text = doc.to_yaml()
        try:
            random_edit(rng, doc, node, nodes)
        except (ValueError, TypeError, KeyError, q.QuillfernParseError):
            assert doc.to_yaml() == before_text
            continue
        out = doc.to_yaml()
        reloaded = q.loads_all(out)
        plain = doc.to_dict()
        if repr(doc) == "QuillfernDocument(documents=1)":
            # loads, not loads_all: they read a custom-tagged root apart
            plain, reloaded = [plain], [q.loads(out)]
        if len(reloaded) != len(plain):  # empty documents read as None
            reloaded = [r for r in reloaded if r is not None]
            plain = [p for p in plain if p is not None]
        assert reloaded == plain or repr(reloaded) == repr(plain)  # NaN


@pytest.mark.parametrize("index", range(len(FIXTURES)))
def test_random_edits_on_fixtures_always_reload(index):
    for seed in range(10 if SANITIZED else 60):
        run_random_edits(FIXTURES[index], seed, 12)


def test_random_edits_on_suite_cases_always_reload():
    cases = [c for c in suite_cases() if not (c / "error").exists()]
    step = 4 if SANITIZED else 1
    for i, case in enumerate(cases[::step]):
        run_random_edits((case / "in.yaml").read_bytes(), i, 6)
