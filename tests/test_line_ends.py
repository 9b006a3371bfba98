"""Edited documents are written with the line breaks their text used: a CR LF
text stays CR LF, block scalars included, on every road that writes text
(to_yaml, a view's to_yaml, save, included files written back, each with
its own breaks). In a text with mixed breaks the lines an edit leaves alone
keep theirs byte for byte and what is written anew takes the first one. New
documents and dumps write LF."""

import re

import pytest

import quillfern as q
from test_edits import setitem
from test_write_back import load_tree, reload, snapshot, written

RT = q.OPT_ROUND_TRIP

# Every line differs from every other, so that a line of the output is
# untouched exactly when it is a line of the text.
LINES = ["# settings", "a: 1  # the a", "b:", "  - x", "  - y", "c: |", "  l1", "  l2", "d: &anc {k: v}",
         "e: *anc", "f: last"]


def even_odd(even, odd):
    return lambda i: even if i % 2 == 0 else odd


BREAKS = {
    "lf": lambda i: "\n",
    "crlf": lambda i: "\r\n",
    "cr": lambda i: "\r",
    "mixed, crlf first": even_odd("\r\n", "\n"),
    "mixed, lf first": even_odd("\n", "\r\n"),
    "mixed, cr lf last": lambda i: "\r\n" if i == len(LINES) - 1 else "\n",
}


def text_of(lines, form):
    return "".join(line + BREAKS[form](i) for i, line in enumerate(lines))


def lines_of(data):
    """(line, break) pairs of bytes; a last line without a break has b""."""
    return [(m[1], m[2]) for m in re.finditer(rb"([^\r\n]*)(\r\n|\r|\n|$)", data) if m[1] or m[2]]


def check_line_ends(out, text, gone=()):
    """Every line of `out` that is a line of `text` has that line's break,
    every other one the text's first break; every line of `text` but those
    in `gone` is still there, byte for byte."""
    source = dict(lines_of(text))
    first = lines_of(text)[0][1]
    for line, brk in lines_of(out):
        if brk:
            assert brk == source.get(line, first), (line, out)
    kept = set(lines_of(out))
    lost = [pair for pair in lines_of(text) if pair[0].decode() not in gone and pair not in kept]
    assert not lost, out


def set_value(path, value):
    return setitem(*path, value)


def set_node(path, value):
    def edit(doc):
        node = doc.node
        for step in path:
            node = node[step]
        node.value = value
    return edit


def delete(key):
    def edit(doc):
        del doc[key]
    return edit


def comment(key, text):
    def edit(doc):
        doc.node[key].comment = text
    return edit


# An edit, and the lines of the text it changes or removes.
EDITS = {
    "document": (set_value(["a"], 2), {"a: 1  # the a"}),
    "view": (set_value(["b", 1], "z"), {"  - y"}),
    "node": (set_node(["f"], "changed"), {"f: last"}),
    "node in a sequence": (set_node(["b", 0], "w"), {"  - x"}),
    "key deleted": (delete("e"), {"e: *anc"}),
    "key added": (set_value(["g"], {"n": [1, "two"], "m": "x\ny"}), set()),
    # Written again from its value: its lines read as before.
    "block scalar given a comment": (comment("c", "note"), {"c: |"}),
    "alias detached": (lambda doc: doc.node["e"].detach(), {"e: *anc"}),
}


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("form", BREAKS)
def test_an_edited_text_keeps_its_line_breaks(form, edit, tmp_path):
    text = text_of(LINES, form)
    doc = q.loads(text, option=RT)
    assert doc.to_yaml() == text.encode()
    change, gone = EDITS[edit]
    change(doc)
    out = doc.to_yaml()
    check_line_ends(out, text.encode(), gone)
    # The values read back as edited, and the written text is read back
    # byte for byte (the block scalar's content reads "l1\nl2\n" whatever
    # its breaks).
    assert q.loads(out) == doc.to_dict()
    assert q.loads(out)["c"] == "l1\nl2\n"
    assert q.loads(out, option=RT).to_yaml() == out
    path = tmp_path / "doc.yaml"
    assert doc.save(str(path)) == [str(path)]
    assert path.read_bytes() == out
    assert q.dumps(doc) == out
    # A view writes the text's first break.
    first = lines_of(text.encode())[0][1]
    assert {brk for _, brk in lines_of(doc["b"].to_yaml())} == {first}


@pytest.mark.parametrize("form", ["crlf", "mixed, crlf first", "mixed, lf first"])
def test_edits_one_after_another_keep_the_loaded_breaks(form):
    text = text_of(LINES, form)
    doc = q.loads(text, option=RT)
    set_value(["a"], 2)(doc)
    first = doc.to_yaml()
    set_value(["f"], "again")(doc)
    delete("e")(doc)
    out = doc.to_yaml()
    check_line_ends(out, text.encode(), {"a: 1  # the a", "f: last", "e: *anc"})
    # Lines only the first edit wrote keep what it gave them.
    assert lines_of(first)[1] in lines_of(out)
    assert q.loads(out) == doc.to_dict()


def test_a_stream_of_documents_keeps_its_breaks_and_each_document_read_apart_its_own():
    text = "a: 1\r\nb: |\r\n  t\r\n---\r\nc: 2\r\n...\r\n"
    doc = q.loads_all(text, option=RT)
    assert [d.to_yaml() for d in doc] == [b"a: 1\r\nb: |\r\n  t\r\n", b"---\r\nc: 2\r\n...\r\n"]
    doc[1]["d"] = "new"
    assert doc[1].to_yaml() == b"---\r\nc: 2\r\nd: new\r\n...\r\n"
    whole = q.loads("%YAML 1.1\r\n---\r\na: 1\r\n", option=RT | q.OPT_UPGRADE_1_1)
    assert whole.to_yaml() == b"%YAML 1.2\r\n---\r\na: 1\r\n"
    whole["a"] = 2
    assert whole.to_yaml() == b"%YAML 1.2\r\n---\r\na: 2\r\n"


@pytest.mark.parametrize("text", ["{}", "a: 1", "a: |-\n  t"])
def test_texts_without_a_line_break_new_documents_and_dumps_write_lf(text):
    doc = q.loads(text, option=RT)
    doc["z"] = {"k": ["x\ny", 1]}
    assert b"\r" not in doc.to_yaml()
    assert q.loads(doc.to_yaml()) == doc.to_dict()
    assert b"\r" not in q.dumps({"a": "l1\nl2\n", "b": [1, {"c": None}]})


MAIN = ["# main", "name: app  # kept", "sub: !include sub.yaml", "list:", "  - 1", "  - 2"]
SUB = ["# sub", "x: 1  # c", "y: |", "  t1", "  t2", "z:", "  - q", "  - r"]


def edit_through_document(doc):
    doc["name"] = "new"
    value = doc["sub"].to_dict()
    value["x"] = 2
    doc["sub"] = value  # assigned over the include: its file is edited


def edit_through_views(doc):
    sub = doc["sub"]
    sub["x"] = 2
    sub["w"] = "added"
    del doc["list"][0]


def edit_through_nodes(doc):
    doc.node["sub"]["x"].value = 2
    doc.node["sub"]["z"][1].value = "s"
    doc.node["sub"]["y"].comment = "note"
    doc.node["name"].value = "new"


ROADS = {
    "document": (edit_through_document, {"name: app  # kept"}, {"x: 1  # c"}),
    "views": (edit_through_views, {"  - 1"}, {"x: 1  # c"}),
    "nodes": (edit_through_nodes, {"name: app  # kept"}, {"x: 1  # c", "  - r", "y: |"}),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("main_form, sub_form", [("crlf", "lf"), ("lf", "crlf"), ("crlf", "crlf"),
                                                 ("mixed, crlf first", "mixed, lf first")])
def test_each_file_is_written_back_with_its_own_line_breaks(main_form, sub_form, road, tmp_path):
    main, sub = text_of(MAIN, main_form), text_of(SUB, sub_form)
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "sub.yaml": sub})
    change, main_gone, sub_gone = ROADS[road]
    change(doc)
    edited = doc.to_dict()
    assert written(conf, doc.save()) == ["main.yaml", "sub.yaml"]
    files = snapshot(conf)
    check_line_ends(files["main.yaml"], main.encode(), main_gone)
    check_line_ends(files["sub.yaml"], sub.encode(), sub_gone)
    assert q.dump_includes_map(doc) == {str(conf.resolve() / "sub.yaml"): files["sub.yaml"]}
    assert doc.to_yaml() == files["main.yaml"]
    assert reload(conf) == edited
    assert q.loads(files["sub.yaml"])["y"] == "t1\nt2\n"
