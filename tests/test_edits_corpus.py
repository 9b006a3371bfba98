"""Edits over the real-world corpus: re-assigning values keeps the data,
rendering is stable, single-entry edits change only their own lines, and
to_tree snapshots carry the values and comments of the files."""

import difflib
import math

import pytest

import quillfern as q

from helpers import CORPUS, corpus_files

RT = q.OPT_ROUND_TRIP
FILES = corpus_files()


def same(a, b):
    """Equality that treats NaN as equal to itself."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return a == b
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


# Re-assignments refused, per file. By the anchor rule: a value holding an
# anchor that an alias elsewhere uses cannot be replaced (no corpus file has
# one at the top level today). Values that read as they are change nothing,
# so a collection key read back as a tuple is no conversion either.
ANCHOR_REFUSALS = {}


def test_corpus_is_there():
    assert len(FILES) == 461


@pytest.mark.parametrize("path", FILES, ids=[str(p.relative_to(CORPUS)) for p in FILES])
def test_reassigning_every_top_level_key_keeps_the_data(path):
    data = path.read_bytes()
    expected = q.loads_all(data)
    docs = q.loads_all(data, option=RT)
    refused = converted = 0
    for d in docs:
        if len(d) == 0 or not isinstance(d.to_dict(), dict):
            continue
        plain = d.to_dict()
        for k in d.keys():
            if not isinstance(k, (str, int)) or k not in plain:
                continue
            try:
                d[k] = plain[k]
            except ValueError as e:
                # The value holds an anchor that an alias elsewhere uses.
                assert "still referenced by an alias" in str(e)
                refused += 1
            except TypeError as e:
                assert str(e).startswith("cannot convert (("), str(e)
                converted += 1
    assert refused == ANCHOR_REFUSALS.get(path.name, 0)
    assert converted == 0
    text = b"".join(d.to_yaml() for d in docs)
    # Every value written back as it reads: no byte changes (a text of
    # comments alone holds no document to write).
    assert text == data or not docs
    assert same(q.loads_all(text), expected)
    assert b"".join(d.to_yaml() for d in docs) == text
    # The rendering is a fixed point: loading and re-assigning again changes nothing.
    again = q.loads_all(text, option=RT)
    assert b"".join(d.to_yaml() for d in again) == text


def first_scalar_entry(d):
    """A top-level key whose value is a one-line plain scalar, or None."""
    tree = d.to_tree()
    if tree is None or tree.kind != "mapping":
        return None
    for k, v in tree.value:
        if k.kind == "scalar" and k.style == "plain" and isinstance(k.value, str) and v.kind == "scalar" \
                and v.style == "plain" and v.tag is None and v.anchor is None and v.value is not None \
                and "\n" not in str(v.value):
            return k.value
    return None


def changed_lines(a, b):
    sm = difflib.SequenceMatcher(a=a.splitlines(), b=b.splitlines(), autojunk=False)
    old, new = [], []
    for tag, i1, i2, j1, j2 in sm.get_opcodes():
        if tag != "equal":
            old.extend(a.splitlines()[i1:i2])
            new.extend(b.splitlines()[j1:j2])
    return old, new


def test_single_entry_edit_touches_only_its_line():
    """Editing one top-level scalar changes that entry's line. Re-emission
    may also re-indent lines, move blank lines and add a final line break
    (the emitter writes every document from its tree once anything changed);
    apart from that layout nothing else differs, and the text reloads to
    the intended values."""
    exact = 0
    checked = 0
    for path in FILES:
        data = path.read_bytes()
        expected = q.loads_all(data)
        if len(expected) != 1 or not isinstance(expected[0], dict):
            continue
        d = q.loads(data, option=RT)
        key = first_scalar_entry(d)
        if key is None:
            continue
        checked += 1
        d[key] = "edited value"
        out = d.to_yaml()
        want = dict(expected[0])
        want[key] = "edited value"
        assert same(q.loads(out), want), path
        old_text, new_text = data.decode("utf-8-sig"), out.decode("utf-8-sig")
        old, new = changed_lines(old_text, new_text)
        if len(old) == 1 and len(new) == 1:
            exact += 1
        # Apart from layout (indentation, blank lines, spacing and line
        # breaks inside flow collections, the final line break) the only
        # change is the edited entry's line.
        lines = old_text.splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith(f"{key}:"))
        edited = next(line for line in new_text.splitlines() if line.startswith(f"{key}: edited value"))
        # The entry keeps its inline comment and the gap before it.
        comment_at = lines[at].find(" #")
        if comment_at >= 0:
            squeeze = lambda t: "".join(t.split())  # noqa: E731 - "#x" is written "# x"
            assert squeeze(edited).endswith(squeeze(lines[at][comment_at:])), (lines[at], edited)
        else:
            assert edited == f"{key}: edited value"
        lines[at] = edited
        assert "".join("\n".join(lines).split()) == "".join(new_text.split()), path.name
    assert checked == 413
    # Files where the edit changed exactly one line and nothing else (191
    # today): a layout regression lowers the count.
    assert exact >= 191


def hashable(v):
    if isinstance(v, list):
        return tuple(hashable(x) for x in v)
    if isinstance(v, dict):
        return tuple((hashable(k), hashable(x)) for k, x in v.items())
    return v


def tree_to_value(node, anchors):
    """The plain value of a snapshot: aliases expanded from the snapshot's
    own anchors (the nearest definition before the alias), merge keys
    applied as to_dict() applies them."""
    if node.kind == "alias":
        return anchors[node.value]
    if node.kind == "scalar":
        value = node.value
    elif node.kind == "sequence":
        value = [tree_to_value(item, anchors) for item in node.value]
    else:
        value = {}
        merges = []
        for k, v in node.value:
            if k.is_merge_key:
                merges.append(tree_to_value(v, anchors))
                continue
            key = hashable(tree_to_value(k, anchors))
            value[key] = tree_to_value(v, anchors)
        for m in merges:
            for src in m if isinstance(m, list) else [m]:
                for kk, vv in src.items():
                    value.setdefault(kk, vv)
    if node.anchor is not None:
        anchors[node.anchor] = value
    return value


def snapshot_comments(node, out):
    for text in (node.comment, node.comment_before, node.comment_after):
        if text is not None:
            out.update(text.split("\n"))
    if node.kind == "sequence":
        for item in node.value:
            snapshot_comments(item, out)
    elif node.kind == "mapping":
        for k, v in node.value:
            snapshot_comments(k, out)
            snapshot_comments(v, out)


def scalar_texts(node, out):
    if node.kind == "scalar" and isinstance(node.value, str):
        out.append(node.value)
    elif node.kind in ("sequence", "mapping"):
        for child in node.value:
            for c in child if isinstance(child, tuple) else (child,):
                scalar_texts(c, out)


@pytest.mark.parametrize("path", FILES, ids=[str(p.relative_to(CORPUS)) for p in FILES])
def test_to_tree_snapshots_of_corpus(path):
    data = path.read_bytes()
    for d in q.loads_all(data, option=RT):
        tree = d.to_tree()
        if tree is None:
            continue
        plain = d.to_dict()
        assert same(tree_to_value(tree, {}), plain)
        # Every full-line comment of the document is carried by some node,
        # except lines inside block scalars.
        comments = set()
        snapshot_comments(tree, comments)
        texts = []
        scalar_texts(tree, texts)
        body = "\n".join(texts)
        for line in d.to_yaml().decode("utf-8-sig").splitlines():
            s = line.strip()
            if not s.startswith("#") or s in body or s[1:].strip() in body:
                continue
            text = s[1:]
            text = text[1:] if text.startswith(" ") else text
            assert text.rstrip() in comments, (path.name, line)


def test_to_tree_comment_rules():
    d = q.loads("# top\na: 1  # one\n# about b\nb:\n- x\n# about y\n- y\n", option=RT)
    t = d.to_tree()
    assert (t.kind, t.style, t.comment_before) == ("mapping", "block", "top")
    (ka, va), (kb, vb) = t.value
    assert ka.comment_before is None and va.comment_before == "top"
    assert va.comment == "one" and va.value == 1 and va.style == "plain"
    assert kb.comment_before == "about b" and vb.comment_before == "about b"
    assert [i.comment_before for i in vb.value] == [None, "about y"]


def test_to_tree_kinds_styles_and_merge_keys():
    text = (
        "base: &b {x: 1}\n"
        "use:\n  <<: *b\n  '<<': quoted\n  y: 2\n"
        "empty:\n"
        "fold: >\n  folded text\n"
        "flow: [1, 'two']\n"
        "when: 2001-12-14\n"
    )
    for option, when in ((0, "2001-12-14"), (q.OPT_TIMESTAMPS, None)):
        t = q.loads(text, option=RT | option).to_tree()
        entries = {k.value: (k, v) for k, v in t.value}
        base_v = entries["base"][1]
        assert (base_v.kind, base_v.style, base_v.anchor) == ("mapping", "flow", "b")
        use = entries["use"][1].value
        merge_k, merge_v = use[0]
        assert merge_k.is_merge_key and (merge_v.kind, merge_v.value, merge_v.style) == ("alias", "b", "alias")
        assert not use[1][0].is_merge_key and use[1][0].style == "single"
        empty = entries["empty"][1]
        assert (empty.kind, empty.style, empty.value) == ("scalar", "null", None)
        fold = entries["fold"][1]
        assert (fold.style, fold.value) == ("folded", "folded text\n")
        flow = entries["flow"][1]
        assert flow.style == "flow" and [i.style for i in flow.value] == ["plain", "single"]
        w = entries["when"][1].value
        if when is None:
            import datetime

            assert w == datetime.date(2001, 12, 14)
        else:
            assert w == when
    assert type(t).__module__ == "quillfern"
    with pytest.raises(TypeError):
        type(t)()


def test_to_tree_document_counts():
    assert q.loads("", option=RT).to_tree() is None
    with pytest.raises(ValueError, match=r"^to_tree\(\) requires one document; use loads_all\(option=OPT_ROUND_TRIP\)$"):
        q.loads("a: 1\n---\nb: 2\n", option=RT).to_tree()


def test_to_tree_is_a_snapshot():
    d = q.loads("a: [1, 2]\n", option=RT)
    t = d.to_tree()
    d["a"] = "changed"
    assert t.value[0][1].kind == "sequence"


def test_to_tree_of_deep_document():
    text = "[" * 900 + "]" * 900
    t = q.loads(text, option=RT).to_tree()
    depth = 0
    while t.value:
        t = t.value[0]
        depth += 1
    assert depth == 899
