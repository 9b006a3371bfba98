"""Edits of multi-file trees that must stay within one file: aliases bind only
to anchors of the file that holds them, and edits of a directive node's own
fields are written to the including file or refused when made, never
accepted and lost. Every accepted edit saves to files that load again to
what to_dict() showed."""

import pytest

import quillfern as q
from test_write_back import load_tree, reload, snapshot, written

SECRET = "s3cret-value"


@pytest.fixture(autouse=True)
def env_value(monkeypatch):
    monkeypatch.setenv("QF_WB", "env-value")


def node_at(doc, path):
    node = doc.node
    for step in path:
        node = node[step]
    return node


# ---- aliases and anchors stay in their own file ----

ALIAS_FILES = {
    "main.yaml": ("d: &shared 0\nm: &main_a 1\nma: *main_a\ni: !include x.yaml\nl: !include_dir_list parts\n"
                  "n: !include_dir_named named\nt: 2\n"),
    "x.yaml": "xa: &x_a 3\nxb: *x_a\nk: 4\nxs: &shared 9\nxt: *shared\n",
    "parts/p.yaml": "pa: &p_a 5\npb: *p_a\npk: 6\n",
    "named/q.yaml": "qa: &q_a 7\nqk: 8\n",
}
MAIN, X, P, Q = "main.yaml", "x.yaml", "parts/p.yaml", "named/q.yaml"
LISTING = "cannot write back an edit inside '!include_dir_list parts'"


def has_null(value):
    if isinstance(value, dict):
        return any(has_null(v) for v in value.values())
    if isinstance(value, list):
        return any(has_null(v) for v in value)
    return value is None


def make_alias(path, name):
    return lambda doc: node_at(doc, path).make_alias(name)


def set_anchor(path, name):
    return lambda doc: setattr(node_at(doc, path), "anchor", name)


def detach(path):
    return lambda doc: node_at(doc, path).detach()


def delete(path, key):
    def edit(doc):
        target = doc
        for step in path:
            target = target[step]
        del target[key]
    return edit


# (edit, outcome): "saved"; (anchor file, alias file) for the refusal naming
# both; LISTING when the edit is accepted but lies inside a directory listing,
# which save refuses as it refuses every edit there; or a message.
@pytest.mark.parametrize("edit, outcome", [
    # the anchor in the same file
    (make_alias(("t",), "main_a"), "saved"),
    (make_alias(("i", "k"), "x_a"), "saved"),
    (make_alias(("l", 0, "pk"), "p_a"), LISTING),
    # an include node is written in the including file, so is an alias in its place
    (make_alias(("i",), "main_a"), "saved"),
    # the anchor in an included file
    (make_alias(("t",), "x_a"), (X, MAIN)),
    # the anchor in the including file
    (make_alias(("i", "k"), "main_a"), (MAIN, X)),
    # the anchor in a listed file, or the alias in one
    (make_alias(("t",), "p_a"), (P, MAIN)),
    (make_alias(("t",), "q_a"), (Q, MAIN)),
    (make_alias(("n", "q", "qk"), "p_a"), (P, Q)),
    (make_alias(("l", 0, "pk"), "main_a"), (MAIN, P)),
    (make_alias(("n", "q", "qk"), "x_a"), (X, Q)),
    # renames carry the aliases of their own file along
    (set_anchor(("m",), "renamed"), "saved"),
    (set_anchor(("i", "xa"), "renamed"), "saved"),
    # detached copies hold no alias
    (detach(("ma",)), "saved"),
    (detach(("i", "xb")), "saved"),
    # the main text's anchor of the same name never stands in for the one an alias loses
    (delete(("i",), "xs"), "deleting this node would remove anchor '&shared'"),
], ids=["same file: main", "same file: included", "same file: listed", "in place of an include",
        "anchor in an included file", "anchor in the including file", "anchor in a listed file",
        "anchor in a named listed file", "two listed files", "listed alias, including anchor",
        "named listed alias, included anchor", "rename in main", "rename in an included file",
        "detach in main", "detach in an included file", "delete the anchor of an included file"])
def test_an_alias_is_made_only_within_one_file(edit, outcome, tmp_path):
    conf, doc = load_tree(tmp_path, ALIAS_FILES)
    before = snapshot(conf)
    rendered, value, mapped = doc.to_yaml(), doc.to_dict(), q.dump_includes_map(doc)
    if isinstance(outcome, str) and outcome not in ("saved", LISTING):
        with pytest.raises(ValueError, match=outcome):
            edit(doc)
    elif isinstance(outcome, tuple):
        root = conf.resolve()
        files = {MAIN: str(conf / MAIN)}
        anchor_file, alias_file = (files.get(f, str(root / f)) for f in outcome)
        with pytest.raises(ValueError) as info:
            edit(doc)
        message = str(info.value)
        assert message.startswith("anchor '&")
        assert f"is defined in {anchor_file}, but the alias would be written in {alias_file}" in message
    if outcome not in ("saved", LISTING):
        # Refused: nothing changed, and nothing to write.
        assert (doc.to_yaml(), doc.to_dict(), q.dump_includes_map(doc)) == (rendered, value, mapped)
        assert doc.save() == []
        assert snapshot(conf) == before
        return
    edit(doc)
    if outcome == LISTING:
        for call in (doc.save, lambda: q.dump_includes(doc)):
            with pytest.raises(q.QuillfernIncludeError, match=LISTING):
                call()
        assert snapshot(conf) == before
        return
    shown = doc.to_dict()
    assert not has_null(shown)  # every alias reads as what it refers to
    doc.save()
    assert reload(conf) == shown
    q.dump_includes(doc)
    assert reload(conf) == shown


TWICE_FILES = {
    "main.yaml": "s: &s 0\ni: !include x.yaml\nms: *s\n",
    "x.yaml": "s1: &s 1\ns2: {v: &s 2}\nsa: *s\nsl: [&s 3]\n",
}


@pytest.mark.parametrize("edit, saved", [
    # the definition the included file's alias refers to, or the main text's
    (delete(("i",), "s2"), None),
    # an assignment gives the alias a copy of what it read in place of the anchor it removes
    (lambda doc: doc["i"].__setitem__("s2", 5), {"s": 0, "i": {"s1": 1, "s2": 5, "sa": 2, "sl": [3]}, "ms": 0}),
    (set_anchor(("i", "s2", "v"), None), None),
    (delete((), "s"), None),
    # a namesake that no alias refers to, in either file
    (delete(("i",), "s1"), {"s": 0, "i": {"s2": {"v": 2}, "sa": 2, "sl": [3]}, "ms": 0}),
    (delete(("i",), "sl"), {"s": 0, "i": {"s1": 1, "s2": {"v": 2}, "sa": 2}, "ms": 0}),
    (set_anchor(("i", "s2", "v"), "t"), {"s": 0, "i": {"s1": 1, "s2": {"v": 2}, "sa": 2, "sl": [3]}, "ms": 0}),
    (lambda doc: doc["i"]["s2"].__setitem__("v", 7), {"s": 0, "i": {"s1": 1, "s2": {"v": 7}, "sa": 7, "sl": [3]},
                                                        "ms": 0}),
], ids=["delete it in the included file", "assign over it", "remove its anchor", "delete it in the main text",
        "delete an earlier namesake", "delete a later namesake", "rename it", "assign to it"])
def test_an_alias_keeps_its_definition_among_namesakes_of_its_file(edit, saved, tmp_path):
    conf, doc = load_tree(tmp_path, TWICE_FILES)
    before = snapshot(conf)
    rendered, value = doc.to_yaml(), doc.to_dict()
    if saved is None:
        with pytest.raises(ValueError, match="deleting this node would remove anchor '&s', still referenced"):
            edit(doc)
        assert (doc.to_yaml(), doc.to_dict()) == (rendered, value)
        assert doc.save() == []
        assert snapshot(conf) == before
        return
    edit(doc)
    assert doc.to_dict() == saved
    doc.save()
    assert reload(conf) == saved


def test_an_alias_in_place_of_a_directive_is_written_in_the_including_file(tmp_path):
    files = {"main.yaml": "a: &a [1]\ni: !include x.yaml  # inc\ns: !secret m\n", "x.yaml": "k: 1\n",
             "secrets.yaml": f"m: {{x: {SECRET}}}\n"}
    conf, doc = load_tree(tmp_path, files)
    doc.node["i"].make_alias("a")
    doc.node["s"].make_alias("a")
    assert not doc.node["i"].is_include and not doc.node["s"].is_secret
    assert written(conf, doc.save()) == ["main.yaml"]
    assert (conf / "main.yaml").read_text() == "a: &a [1]\ni: *a  # inc\ns: *a\n"
    assert (conf / "x.yaml").read_text() == "k: 1\n"
    assert reload(conf) == doc.to_dict() == {"a": [1], "i": [1], "s": [1]}


def test_an_anchor_of_a_file_included_twice_binds_within_each_inclusion(tmp_path):
    conf, doc = load_tree(tmp_path, {"main.yaml": "p: !include x.yaml\nq: !include x.yaml\n",
                                     "x.yaml": "a: 1\nb: 2\n"})
    doc.node["p"]["a"].anchor = "only_p"
    with pytest.raises(ValueError, match=r"^anchor '&only_p' is defined where .*x\.yaml is included at another "
                                         r"place; an alias can only refer to an anchor of its own file$"):
        doc.node["q"]["b"].make_alias("only_p")
    doc.node["p"]["b"].make_alias("only_p")
    assert doc.to_dict() == {"p": {"a": 1, "b": 1}, "q": {"a": 1, "b": 2}}
    # The file is read at both places: written with p's edit, q would read
    # it back too.
    before = snapshot(conf)
    with pytest.raises(q.QuillfernIncludeError, match="included more than once with conflicting edits"):
        doc.save()
    assert snapshot(conf) == before
    with pytest.raises(q.QuillfernIncludeError, match="included more than once with conflicting edits"):
        q.dump_includes(doc)
    assert snapshot(conf) == before
    # Once q no longer reads the file, p's edit is written. (Assigning q the
    # value it reads would keep its directive: the entry is made anew.)
    del doc["q"]
    doc["q"] = {"a": 1, "b": 2}
    assert written(conf, doc.save()) == ["main.yaml", "x.yaml"]
    assert (conf / "x.yaml").read_text() == "a: &only_p 1\nb: *only_p\n"
    assert reload(conf) == doc.to_dict() == {"p": {"a": 1, "b": 1}, "q": {"a": 1, "b": 2}}


# ---- a directive node's own fields: written, or refused when set ----

DIRECTIVES = {"!secret": "s", "!env_var": "e", "!include": "i", "!include_dir_named": "n",
              "!include_dir_list": "l"}
BARE = "s: !secret m\ne: !env_var QF_WB\ni: !include x.yaml\nn: !include_dir_named parts\nl: !include_dir_list parts\n"
DRESSED = ("# s above\ns: &sa !secret m  # s note\n# e above\ne: &ea !env_var QF_WB  # e note\n"
           "# i above\ni: &ia !include x.yaml  # i note\n# n above\nn: &na !include_dir_named parts  # n note\n"
           "# l above\nl: &la !include_dir_list parts  # l note\n")
FIELD_FILES = {"x.yaml": "# x\nk: 1\nj: [1, 2]\n", "parts/p.yaml": "a: 1\n",
               "secrets.yaml": f"m:\n  x: {SECRET}\n  y: 2\n"}
NEW = {"comment": "new", "comment_before": "new above\nsecond", "comment_after": "after", "anchor": "fresh"}


@pytest.mark.parametrize("tag", DIRECTIVES)
@pytest.mark.parametrize("attr", NEW)
@pytest.mark.parametrize("how", ["set", "set to the same", "clear when absent", "set then clear"])
def test_an_edit_of_a_directive_node_is_written_or_refused_when_made(tag, attr, how, tmp_path):
    key = DIRECTIVES[tag]
    main = DRESSED if how == "set to the same" else BARE
    conf, doc = load_tree(tmp_path, {**FIELD_FILES, "main.yaml": main})
    before = snapshot(conf)
    node = doc.node[key]
    loaded = getattr(node, attr)
    rendered, value = doc.to_yaml(), doc.to_dict()
    new = {"set": NEW[attr], "set to the same": loaded, "clear when absent": None,
           "set then clear": NEW[attr]}[how]
    try:
        setattr(node, attr, new)
    except ValueError as e:
        # Refused when made: only a text nothing would read back.
        assert attr == "comment_after" and new is not None, e
        assert (doc.to_yaml(), doc.to_dict(), getattr(node, attr)) == (rendered, value, loaded)
        new = loaded
    if how == "set then clear":
        setattr(node, attr, None)
        new = None
    assert getattr(node, attr) == new
    paths = doc.save()  # never blocked by an edit of the directive's own fields
    q.dump_includes(doc)
    if new == loaded:
        # Nothing changed: no file is written with other bytes.
        assert snapshot(conf) == before
        assert doc.to_yaml() == rendered
        if how != "set then clear":
            assert paths == []
    else:
        assert written(conf, paths) == ["main.yaml"]
        assert {k: v for k, v in snapshot(conf).items() if k != "main.yaml"} == \
            {k: v for k, v in before.items() if k != "main.yaml"}
        assert SECRET.encode() not in (conf / "main.yaml").read_bytes()
    again = q.loads((conf / "main.yaml").read_bytes(), option=q.OPT_ROUND_TRIP | q.OPT_INCLUDES | q.OPT_SECRETS
                    | q.OPT_ENV_VAR, include_dir=str(conf), root_path=str(conf / "main.yaml"))
    assert getattr(again.node[key], attr) == new
    assert again.to_dict() == doc.to_dict()


@pytest.mark.parametrize("main, path, attr, saved", [
    # the root of the main text, and a sequence item: the including file holds both
    ("!include x.yaml\n", (), "comment_after", "!include x.yaml\n# z\n"),
    ("!secret m\n", (), "comment_before", "# z\n!secret m\n"),
    ("- !secret m\n- !include x.yaml\n", (1,), "comment_before", "- !secret m\n# z\n- !include x.yaml\n"),
    ("- !secret m\n- !include x.yaml\n", (1,), "comment_after", ValueError),
    # above a root include, the lines the first entry reads are the main text's
    ("# above\n!include x.yaml\n", ("k",), "comment_before", "# z\n!include x.yaml\n"),
    # the lines above the first entry of the content are the directive node's
    ("i: !include x.yaml\n", ("i", "k"), "comment_before", ValueError),
    ("s: !secret m\n", ("s", "x"), "comment_before", ValueError),
])
def test_comment_lines_of_a_directive_node_where_it_stands(main, path, attr, saved, tmp_path):
    conf, doc = load_tree(tmp_path, {**FIELD_FILES, "main.yaml": main})
    before = snapshot(conf)
    node = node_at(doc, path)
    if saved is ValueError:
        with pytest.raises(ValueError, match=f"^{attr} is not supported on "):
            setattr(node, attr, "z")
        setattr(node, attr, getattr(node, attr))  # as it was: accepted, no edit
        assert doc.save() == [] and snapshot(conf) == before
        return
    setattr(node, attr, "z")
    assert written(conf, doc.save()) == ["main.yaml"]
    assert (conf / "main.yaml").read_text() == saved
    again = q.loads(saved, option=q.OPT_ROUND_TRIP | q.OPT_INCLUDES | q.OPT_SECRETS, include_dir=str(conf),
                    root_path=str(conf / "main.yaml"))
    assert getattr(node_at(again, path), attr) == "z"
    assert {k: v for k, v in snapshot(conf).items() if k != "main.yaml"} == \
        {k: v for k, v in before.items() if k != "main.yaml"}


# ---- edits inside content that no file of the tree holds ----

# The directive whose content holds the node, and the node's path.
INSIDE = {
    "!secret m": ("s", "y"),
    "!include_dir_list parts": ("l", 0, "b"),
    "!include_dir_named parts": ("n", "p", "b"),
}
INSIDE_FILES = {"main.yaml": "s: !secret m\nl: !include_dir_list parts\nn: !include_dir_named parts\nt: 0\n",
                "secrets.yaml": f"m:\n  x: {SECRET}\n  y: 2\n", "parts/p.yaml": "a: 1\nb: 2  # note\n"}


def set_then(attr, value, then):
    def edit(node):
        loaded = getattr(node, attr)
        setattr(node, attr, value)
        setattr(node, attr, loaded if then == "restore" else then)
    return edit


# Per field: an edit, and edits that leave the node as it was loaded.
FIELD_EDITS = {
    "anchor": (lambda n: setattr(n, "anchor", "fresh"), set_then("anchor", "fresh", None)),
    "comment": (lambda n: setattr(n, "comment", "new"), set_then("comment", "new", "restore")),
    "comment_before": (lambda n: setattr(n, "comment_before", "above"),
                       set_then("comment_before", "above", "restore")),
    "value": (lambda n: setattr(n, "value", 3), lambda n: setattr(n, "value", n.value)),
}


@pytest.mark.parametrize("how", ["edited", "undone"])
@pytest.mark.parametrize("field", FIELD_EDITS)
@pytest.mark.parametrize("directive", INSIDE)
def test_only_a_real_edit_inside_content_no_file_holds_blocks_the_save(directive, field, how, tmp_path):
    conf, doc = load_tree(tmp_path, INSIDE_FILES)
    before = snapshot(conf)
    node = node_at(doc, INSIDE[directive])
    loaded = (node.anchor, node.comment, node.comment_before, node.value)
    rendered = doc.to_yaml()
    edited, undone = FIELD_EDITS[field]
    (edited if how == "edited" else undone)(node)
    doc["t"] = 1
    if how == "edited":
        for call in (doc.save, lambda: q.dump_includes(doc)):
            with pytest.raises(q.QuillfernIncludeError, match=f"cannot write back an edit inside '{directive}'"):
                call()
        assert snapshot(conf) == before
        return
    assert (node.anchor, node.comment, node.comment_before, node.value) == loaded
    assert doc.to_yaml() == rendered.replace(b"t: 0", b"t: 1")
    assert written(conf, doc.save()) == ["main.yaml"]
    q.dump_includes(doc)
    assert snapshot(conf) == {**before, "main.yaml": rendered.replace(b"t: 0", b"t: 1")}
    assert reload(conf) == doc.to_dict()


def comment_after_around(path, other_edit):
    """comment_after set on the node at path, another edit, then the comment
    taken back."""
    def edit(doc):
        node = node_at(doc, path)
        node.comment_after = "z"
        other_edit(doc)
        node_at(doc, path).comment_after = None
    return edit


@pytest.mark.parametrize("edit, outcome", [
    # the other edit stays, and is written
    (comment_after_around(("i", "c"), delete(("i", "c"), 0)), "saved"),
    (comment_after_around(("i", "m"), delete(("i", "m"), "k")), "saved"),
    # inside a listing it is still refused
    (comment_after_around(("l", 0), delete(("l", 0), "a")), LISTING),
    (comment_after_around(("l", 0, "c"), delete(("l", 0, "c"), 0)), LISTING),
], ids=["item deleted, included", "entry deleted, included", "entry deleted, listed",
        "item deleted, listed"])
def test_a_comment_taken_back_keeps_another_edit_of_its_node(edit, outcome, tmp_path):
    files = {"main.yaml": "i: !include x.yaml\nl: !include_dir_list parts\n",
             "x.yaml": "c:\n- 1\n- 2\nm:\n  k: 1\n  j: 2\n", "parts/p.yaml": "a: 1\nc:\n- 1\n- 2\n"}
    conf, doc = load_tree(tmp_path, files)
    before = snapshot(conf)
    shown = doc.to_dict()
    edit(doc)
    assert doc.to_dict() != shown
    if outcome != "saved":
        with pytest.raises(q.QuillfernIncludeError, match=outcome):
            doc.save()
        assert snapshot(conf) == before
        return
    assert written(conf, doc.save()) == ["x.yaml"]
    assert reload(conf) == doc.to_dict()


# ---- edits undone: nothing to write, nothing to refuse ----

LAYOUT = "v:   1   # c\nw: {a:  1,   b: 2}\n"
UNDONE_FILES = {
    "main.yaml": LAYOUT + "i: !include x.yaml\np: !include y.yaml\nq: !include y.yaml\ns: !secret m\n"
                          "l: !include_dir_list parts\n",
    "x.yaml": LAYOUT, "y.yaml": LAYOUT, "parts/p.yaml": LAYOUT,
    "secrets.yaml": f"k: {SECRET}\nm:\n  v: 1  # c\n  w: {{a: 1, b: 2}}\n",
}
# The mapping that holds v and w, at each kind of place.
PLACES = {"main text": (), "included file": ("i",), "file included twice": ("p",), "!secret content": ("s",),
          "listed content": ("l", 0)}


def item_at(doc, path):
    target = doc
    for step in path:
        target = target[step]
    return target


def assign(*values):
    return lambda doc, at: [item_at(doc, at).__setitem__("v", v) for v in values + (1,)]


def assign_in_flow(*values):
    return lambda doc, at: [item_at(doc, at)["w"].__setitem__("a", v) for v in values + (1,)]


def set_field(attr, *values):
    def edit(doc, at):
        node = node_at(doc, at + ("v",))
        loaded = getattr(node, attr)
        for v in values + (loaded,):
            setattr(node, attr, v)
    return edit


def add_key(*values):
    def edit(doc, at):
        for v in values:
            item_at(doc, at)["added"] = v
        del item_at(doc, at)["added"]
    return edit


def value_and_comment(doc, at):
    node = node_at(doc, at + ("v",))
    loaded = node.comment
    node.value = 7
    node.comment = "other"
    node.value = 1
    node.comment = loaded


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("edit", [
    assign(5), assign(5, 6), assign_in_flow(5), assign_in_flow(5, 6),
    set_field("comment", "other"), set_field("comment", "other", "again"),
    set_field("anchor", "fresh"), set_field("anchor", "fresh", "again"),
    add_key(1), add_key(1, 2), value_and_comment,
], ids=["value", "value twice", "flow value", "flow value twice", "comment", "comment twice", "anchor",
        "anchor twice", "key", "key twice", "value and comment, undone crosswise"])
def test_an_edit_undone_writes_nothing_and_refuses_nothing(edit, place, tmp_path):
    conf, doc = load_tree(tmp_path, UNDONE_FILES)
    before = snapshot(conf)
    stats = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in conf.rglob("*.yaml")}
    rendered, shown = doc.to_yaml(), doc.to_dict()
    edit(doc, PLACES[place])
    assert (doc.to_yaml(), doc.to_dict()) == (rendered, shown)
    assert doc.save() == []
    assert q.dump_includes_map(doc) == {str(conf.resolve() / k): v for k, v in before.items()
                                        if k in ("x.yaml", "y.yaml")}
    assert snapshot(conf) == before
    assert {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in conf.rglob("*.yaml")} == stats


@pytest.mark.parametrize("edit, undo", [
    (lambda m: m.__setitem__("v", 5), lambda m: m.__setitem__("v", 1)),
    (lambda m: m.__setitem__("added", 1), lambda m: m.__delitem__("added")),
], ids=["value", "key"])
def test_an_edit_undone_after_a_save_is_written_again(edit, undo, tmp_path):
    conf, doc = load_tree(tmp_path, {"main.yaml": "i: !include x.yaml\n", "x.yaml": LAYOUT})
    edit(doc["i"])
    assert written(conf, doc.save()) == ["x.yaml"]
    undo(doc["i"])
    # The file now holds the edit: taking it back is an edit of that file.
    assert written(conf, doc.save()) == ["x.yaml"]
    assert reload(conf) == doc.to_dict() == {"i": {"v": 1, "w": {"a": 1, "b": 2}}}


# ---- values written back as they were read ----

READ_BACK_FILES = {
    "main.yaml": ("pw: !secret db_pw\nport: 1\ne: !env_var QF_WB\ni: !include x.yaml\n"
                  "n: !include_dir_named parts\nseq: [!secret db_pw, 2]\nnested: {pw: !secret db_pw, k: 1}\n"
                  "one: !secret one\n"),
    "x.yaml": "a: 1\npw: !secret db_pw\ne: !env_var QF_WB\n",
    "parts/p.yaml": "b: 2\npw: !secret db_pw\n",
    "secrets.yaml": f"db_pw: {SECRET}\none: 1\n",
}


def test_writing_back_the_values_read_keeps_every_directive(tmp_path):
    conf, doc = load_tree(tmp_path, READ_BACK_FILES)
    before = snapshot(conf)
    shown = doc.to_dict()
    for k, v in shown.items():
        doc[k] = v
    doc["seq"][0] = SECRET
    doc.node["pw"].value = SECRET
    doc.node["i"]["e"].value = "env-value"
    assert doc.to_yaml() == before["main.yaml"]
    assert doc.save() == []
    doc["port"] = 2
    assert written(conf, doc.save()) == ["main.yaml"]
    q.dump_includes(doc)
    for name, text in snapshot(conf).items():
        if name != "secrets.yaml":
            assert SECRET.encode() not in text and b"env-value" not in text, name
    assert snapshot(conf)["main.yaml"] == before["main.yaml"].replace(b"port: 1", b"port: 2")
    assert reload(conf) == doc.to_dict() == {**shown, "port": 2}


# A value that reads differently, or of another type, replaces the directive.
@pytest.mark.parametrize("key, value, line", [
    ("pw", "other", "pw: other"),
    ("one", True, "one: true"),
    ("one", 1.0, "one: 1.0"),
    ("one", "1", 'one: "1"'),
    ("seq", ["other", 3], "seq: [other, 3]"),
])
def test_a_different_value_replaces_the_directive(key, value, line, tmp_path):
    conf, doc = load_tree(tmp_path, READ_BACK_FILES)
    doc[key] = value
    assert written(conf, doc.save()) == ["main.yaml"]
    assert line in (conf / "main.yaml").read_text()
    assert reload(conf)[key] == value


# ---- one anchor name in every file ----

SHARED_NAME_FILES = {"main.yaml": "m: &d 1\nn: *d\n" + "".join(f"f{i}: !include f{i}.yaml\n" for i in range(3)),
                     **{f"f{i}.yaml": "base: &d {x: 1}\nv: *d\nk: 0\n" for i in range(3)}}


@pytest.mark.parametrize("edits, refused", [
    ([("f1", "base", None)], True),
    ([("f1", "v", None), ("f1", "base", None)], False),
    ([("m", None, None)], True),
    ([("n", None, None), ("m", None, None)], False),
    ([("f1", None, None)], False),
    ([("f1", "base", 2)], False),
    ([("f1", "k", 5), ("f2", "base", None)], True),
], ids=["anchor of a file", "its alias first", "anchor of the main text", "main alias first",
        "a whole inclusion", "anchored value replaced", "after an edit of another key"])
def test_an_anchor_name_every_file_defines_binds_within_each(edits, refused, tmp_path):
    conf, doc = load_tree(tmp_path, SHARED_NAME_FILES)

    def apply(key, sub, value):
        target, name = (doc, key) if sub is None else (doc[key], sub)
        if value is None:
            del target[name]
        else:
            target[name] = value

    *done, last = edits
    for edit in done:
        apply(*edit)
    shown = doc.to_dict()
    if refused:
        with pytest.raises(ValueError, match="would remove anchor '&d'"):
            apply(*last)
        assert doc.to_dict() == shown
    else:
        apply(*last)
        shown = doc.to_dict()
    doc.save()
    assert reload(conf) == shown
