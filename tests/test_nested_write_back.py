"""Settings written back as a whole, with a few of them changed: the
directives under an assigned mapping or sequence that still read as their
new value stay directives, at any depth and in included files, so no secret
or environment value reaches a saved file the user did not give it to; the
change is written where its setting lives, and what was not changed stays as
it was loaded."""

import copy
import json
import math

import pytest

import quillfern as q
from test_write_back import load_tree, reload, snapshot, written

SECRET = "s3cret-value"
ENV = "env-value-77"


@pytest.fixture(autouse=True)
def env_value(monkeypatch):
    monkeypatch.setenv("QF_WB", ENV)


MAIN = (
    "# settings\n"
    "database:\n"
    "  host: db1  # primary\n"
    "  password: !secret db_pw\n"
    "  token: !env_var QF_WB\n"
    "services:\n"
    "- name: web\n"
    "  key: !secret api\n"
    "  port: 80\n"
    "- name: worker\n"
    "  token: !env_var QF_WB\n"
    "app:\n"
    "  cache:\n"
    "    size: 10\n"
    "    auth: {user: u, pw: !secret db_pw}\n"
    "  mode: fast\n"
    "inc: !include sub/x.yaml\n"
    "port: 1\n"
)
X = "limits:\n  cpu: 2  # cores\n  pw: !secret db_pw\n  env: !env_var QF_WB\nname: x\nitems: [a, !secret api]\n"
FILES = {"main.yaml": MAIN, "sub/x.yaml": X, "secrets.yaml": f"db_pw: {SECRET}\napi: {SECRET}-api\n"}


def set_in(data, path, value):
    for step in path[:-1]:
        data = data[step]
    data[path[-1]] = value


def assert_no_secret_saved(conf):
    for name, text in snapshot(conf).items():
        if name != "secrets.yaml":
            assert SECRET.encode() not in text and ENV.encode() not in text, name


# Each way of writing the settings back: every key of the document, the
# items of the changed section through its view, the section's node value.
def through_document(doc, settings, section):
    for k, v in settings.items():
        doc[k] = v


def through_view(doc, settings, section):
    view = doc[section]
    new = settings[section]
    for k, v in (new.items() if isinstance(new, dict) else enumerate(new)):
        view[k] = v


def through_node(doc, settings, section):
    doc.node[section].value = settings[section]


# place: (path of the changed setting, new value, file it lives in, line before, line after)
PLACES = {
    "mapping": (("database", "host"), "db2", "main.yaml", "host: db1", "host: db2"),
    "mapping in a sequence": (("services", 0, "port"), 8080, "main.yaml", "port: 80\n", "port: 8080\n"),
    "two levels deep": (("app", "cache", "size"), 20, "main.yaml", "size: 10", "size: 20"),
    "in an included file": (("inc", "limits", "cpu"), 4, "sub/x.yaml", "cpu: 2", "cpu: 4"),
}


@pytest.mark.parametrize("road", [through_document, through_view, through_node], ids=["document", "view", "node"])
@pytest.mark.parametrize("place", PLACES)
def test_settings_written_back_with_one_change_keep_every_directive(place, road, tmp_path):
    conf, doc = load_tree(tmp_path, FILES)
    before = snapshot(conf)
    path, value, file, old, new = PLACES[place]
    settings = doc.to_dict()
    set_in(settings, path, value)
    road(doc, settings, path[0])
    assert doc.to_dict() == settings
    assert written(conf, doc.save()) == [file]
    assert_no_secret_saved(conf)
    # Only the changed setting differs: comments, styles and directives stay.
    assert snapshot(conf) == {**before, file: before[file].replace(old.encode(), new.encode(), 1)}
    assert reload(conf) == doc.to_dict() == settings


def test_writing_back_unchanged_settings_is_no_edit(tmp_path):
    conf, doc = load_tree(tmp_path, FILES)
    before = snapshot(conf)
    settings = copy.deepcopy(doc.to_dict())
    for section in settings:
        through_node(doc, settings, section)
        if isinstance(settings[section], (dict, list)):
            through_view(doc, settings, section)
    through_document(doc, settings, None)
    assert doc.to_yaml() == before["main.yaml"]
    assert doc.save() == []
    assert snapshot(conf) == before


def remove(path):
    def change(settings):
        for step in path[:-1]:
            settings = settings[step]
        del settings[path[-1]]
    return change


def reorder(settings):
    settings["inc"]["limits"] = dict(reversed(settings["inc"]["limits"].items()))


# Edits of an included file's content made by writing its settings back: the
# include stays, the file takes the edit.
@pytest.mark.parametrize("change, expected", [
    (lambda s: (s["inc"]["limits"].update(cpu=4), s["inc"].update(name="y")),
     X.replace("cpu: 2", "cpu: 4").replace("name: x", "name: y")),
    (remove(("inc", "name")), X.replace("name: x\n", "")),
    (lambda s: s["inc"]["limits"].update(mem=8), X.replace("name: x", "  mem: 8\nname: x")),
    (reorder, "limits:\n  env: !env_var QF_WB\n  pw: !secret db_pw\n  cpu: 2  # cores\nname: x\n"
              "items: [a, !secret api]\n"),
    (lambda s: s["inc"]["items"].insert(0, "z"), X.replace("[a, ", "[z, a, ")),
    (lambda s: s["inc"]["items"].pop(0), X.replace("[a, ", "[")),
], ids=["two settings", "key removed", "key added", "keys reordered", "item inserted", "item removed"])
def test_an_included_file_takes_the_edit_of_its_settings(change, expected, tmp_path):
    conf, doc = load_tree(tmp_path, FILES)
    settings = doc.to_dict()
    change(settings)
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["sub/x.yaml"]
    assert_no_secret_saved(conf)
    assert (conf / "sub/x.yaml").read_text() == expected
    assert reload(conf) == doc.to_dict() == settings


# Items added or removed around items that hold directives: those items keep
# their directives wherever they move.
@pytest.mark.parametrize("change", [
    lambda s: s.insert(0, {"name": "first"}),
    lambda s: s.pop(0),
    lambda s: s.append({"name": "last"}),
    lambda s: s.insert(1, "middle"),
    lambda s: (s.insert(0, {"name": "first"}), s[2].update(name="w2")),
    lambda s: (s.insert(0, "first"), s[1].update(port=81), s.append("last")),
    lambda s: (s.pop(0), s.insert(1, {"name": "new"}), s[0].update(name="w2")),
    lambda s: s.reverse(),
    lambda s: (s.insert(0, {}), s.append({"name": "last"}), s[1].update(port=81)),
], ids=["added first", "first removed", "added last", "added between", "added first, last changed",
        "added at both ends, first changed", "first removed, one added, one changed", "swapped",
        "added empty first"])
def test_sequence_items_keep_their_directives_when_others_come_and_go(change, tmp_path):
    conf, doc = load_tree(tmp_path, FILES)
    settings = doc.to_dict()
    change(settings["services"])
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == settings


def test_a_secret_given_a_new_value_is_written_as_that_value(tmp_path):
    conf, doc = load_tree(tmp_path, FILES)
    settings = doc.to_dict()
    settings["database"]["password"] = "new-password"
    settings["inc"]["limits"]["pw"] = "other-password"
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml", "sub/x.yaml"]
    main, x = (conf / "main.yaml").read_text(), (conf / "sub/x.yaml").read_text()
    assert "password: new-password\n  token: !env_var QF_WB\n" in main
    assert "pw: other-password\n  env: !env_var QF_WB\n" in x
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == settings


def test_an_alias_that_reads_as_its_value_stays_an_alias(tmp_path):
    files = {"main.yaml": "base: &b {user: u, pw: !secret db_pw}\ncopy: *b\nport: 1\n",
             "secrets.yaml": f"db_pw: {SECRET}\n"}
    conf, doc = load_tree(tmp_path, files)
    settings = copy.deepcopy(doc.to_dict())
    settings["port"] = 2
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert (conf / "main.yaml").read_text() == files["main.yaml"].replace("port: 1", "port: 2")
    assert reload(conf) == doc.to_dict() == settings


LISTED = {**FILES, "main.yaml": MAIN + "listed: !include_dir_named parts\n",
          "parts/p.yaml": "k: 1\npw: !secret db_pw\n"}


def test_listed_content_is_kept_and_its_edit_refused_as_a_direct_edit_is(tmp_path):
    conf, doc = load_tree(tmp_path, LISTED)
    before = snapshot(conf)
    settings = doc.to_dict()
    settings["port"] = 2
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert "listed: !include_dir_named parts\n" in (conf / "main.yaml").read_text()
    assert_no_secret_saved(conf)
    settings["listed"]["p"]["k"] = 2
    through_document(doc, settings, None)
    saved = snapshot(conf)
    with pytest.raises(q.QuillfernIncludeError, match="cannot write back an edit inside '!include_dir_named parts'"):
        doc.save()
    assert snapshot(conf) == saved != before


# ---- the same value: equal, and of the same type at every level ----

SAME_FILES = {
    "main.yaml": "i: !include y.yaml\ns: !secret n\nz: !secret z\nf: !secret f\nm: !secret m\n",
    "y.yaml": "1: a\n2.0: b\n",
    "secrets.yaml": "n: .nan\nz: 0.0\nf: 2.0\nm: {a: 1, b: 2}\n",
}
READ = object()  # the value as the document reads it


@pytest.mark.parametrize("key, value, same", [
    ("i", READ, True),
    ("i", {1: "a", 2.0: "b"}, True),
    ("i", {True: "a", 2: "b"}, False),
    ("i", {1: "a", 2: "b"}, False),
    ("s", READ, True),
    ("s", float("nan"), True),
    ("s", -math.nan, True),
    ("z", 0.0, True),
    ("z", -0.0, False),
    ("f", 2, False),
    ("m", {"b": 2, "a": 1}, True),
    ("m", {"a": True, "b": 2}, False),
    ("m", {"a": 1.0, "b": 2}, False),
])
def test_the_same_value_is_the_same_in_type(key, value, same, tmp_path):
    conf, doc = load_tree(tmp_path, SAME_FILES)
    before = snapshot(conf)
    if value is READ:
        value = doc[key]
        value = value.to_dict() if isinstance(value, q.QuillfernDocumentView) else value
    doc[key] = value
    if same:
        assert doc.to_yaml() == before["main.yaml"]
        assert doc.save() == []
        return
    assert doc.save()
    assert repr(doc.to_dict()[key]) == repr(reload(conf)[key]) == repr(value)
    assert_no_secret_saved(conf)


MERGED = {"main.yaml": "base: &b {pw: !secret db_pw, u: x}\nm:\n  <<: *b\n  k: 1\nport: 1\n",
          "secrets.yaml": f"db_pw: {SECRET}\n"}


# A mapping that merges another keeps its merge key while every merged key
# stays; a merged value that changes is overridden in the mapping itself.
@pytest.mark.parametrize("change, lines", [
    (lambda m: m.update(k=2), "  <<: *b\n  k: 2\n"),
    (lambda m: m.update(u="y"), "  <<: *b\n  k: 1\n  u: y\n"),
    (lambda m: m.update(n=5), "  <<: *b\n  k: 1\n  n: 5\n"),
    (lambda m: m.pop("k"), "  <<: *b\nport"),
], ids=["own value", "merged value", "key added", "own key removed"])
def test_a_merge_key_stays_while_its_keys_do(change, lines, tmp_path):
    conf, doc = load_tree(tmp_path, MERGED)
    settings = doc.to_dict()
    change(settings["m"])
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert "m:\n" + lines in (conf / "main.yaml").read_text()
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == settings


# A value that cannot be written, or an edit that would leave an alias
# without its anchor where no copy of what it read can keep the secret off
# disk, is refused before anything changes.
@pytest.mark.parametrize("value, error, message", [
    ({"x": 1, "y": SECRET, "z": {1, 2}}, TypeError, "cannot convert {1, 2} to a YAML node"),
    ({"y": SECRET, "z": 4}, q.QuillfernIncludeError, "cannot assign this value: it would write what '!secret db_pw'"),
])
def test_a_refused_assignment_changes_nothing(value, error, message, tmp_path):
    files = {"main.yaml": "a: {x: &A {i: !include a.yaml, pw: !secret db_pw}, y: !secret db_pw, z: 3}\nb: *A\n",
             "a.yaml": "k: 1\n", "secrets.yaml": f"db_pw: {SECRET}\n"}
    conf, doc = load_tree(tmp_path, files)
    rendered = doc.to_yaml()
    with pytest.raises(error, match=message):
        doc["a"] = value
    assert doc.to_yaml() == rendered
    assert doc.save() == []


# An alias whose anchor the same assignment changes cannot stay an alias:
# the value given is written.
@pytest.mark.parametrize("main, value", [
    ("a:\n  x: &A 1\n  y: *A\n  s: !secret db_pw\n", {"x": 2, "y": 1, "s": SECRET}),
    ("a:\n  x: &A 1\n  m: {<<: {q: 0}, z: *A}\n  s: !secret db_pw\n", {"x": 2, "m": {"q": 0, "z": 1}, "s": SECRET}),
], ids=["alias", "alias in a mapping with a merge key"])
def test_an_alias_whose_anchor_changes_with_it_is_written_as_given(main, value, tmp_path):
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "secrets.yaml": f"db_pw: {SECRET}\n"})
    doc["a"] = value
    assert written(conf, doc.save()) == ["main.yaml"]
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == {"a": value}


# A value that must be written out where it was read through a merge key or
# an alias: the directives there that read as their value are copied as
# directives, so no secret or environment value reaches the file.
@pytest.mark.parametrize("main, change, lines", [
    (MERGED["main.yaml"], lambda s: s["m"].pop("u"), "m:\n  pw: !secret db_pw\n  k: 1\n"),
    ("b1: &b1 {pw: !secret db_pw, u: 1}\nb2: &b2 {u: 2, v: !env_var QF_WB}\nm:\n  <<: [*b1, *b2]\n  k: 1\n",
     lambda s: s["m"].pop("u"), "m:\n  pw: !secret db_pw\n  v: !env_var QF_WB\n  k: 1\n"),
    ("sec:\n  base: &b {pw: !secret db_pw, u: x}\n  m: {<<: *b, k: 1}\n",
     lambda s: (s["sec"]["base"].update(u="y"), s["sec"]["m"].update(k=2)),
     "  base: &b {pw: !secret db_pw, u: y}\n  m: {<<: *b, k: 2, u: x}\n"),
    ("base: &b {pw: !secret db_pw, u: x}\ncopy: *b\n", lambda s: s.update(copy={"pw": SECRET, "u": "y"}),
     "copy: {pw: !secret db_pw, u: y}\n"),
    ("base: &b {pw: !secret db_pw, in: &i {e: !env_var QF_WB, z: 1}}\nc: *b\nd: *i\n",
     lambda s: s.update(c={"pw": SECRET, "in": {"e": ENV, "z": 2}}),
     "c: {pw: !secret db_pw, in: {e: !env_var QF_WB, z: 2}}\nd: *i\n"),
    ("sec: {pw: &p !secret db_pw, z: 1, c: *p}\n", lambda s: s["sec"].update(z=2),
     "sec: {pw: &p !secret db_pw, z: 2, c: *p}\n"),
    ("b: &b {u: 2, v: !env_var QF_WB}\nn: {<<: *b, u: 3}\n", lambda s: s["n"].pop("u"), "n: {v: !env_var QF_WB}\n"),
], ids=["merged key removed", "merged from two, key removed", "merge source changed with it",
        "alias given another value", "anchor inside the copy", "alias whose anchor is assigned with it and kept",
        "own key over a merged one removed"])
def test_values_read_through_merges_and_aliases_keep_their_directives(main, change, lines, tmp_path):
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "secrets.yaml": f"db_pw: {SECRET}\n"})
    settings = copy.deepcopy(doc.to_dict())
    change(settings)
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert lines in (conf / "main.yaml").read_text()
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == settings


# The alias's place gets a copy of what it read: the secret it kept stays a
# directive, the included file it no longer reads is not kept (nor edited).
def test_a_copy_keeps_the_secret_and_leaves_an_include_read_otherwise(tmp_path):
    files = {"main.yaml": "base: &b {pw: !secret db_pw, i: !include x.yaml}\nc: *b\n", "x.yaml": "a: 1\n",
             "secrets.yaml": f"db_pw: {SECRET}\n"}
    conf, doc = load_tree(tmp_path, files)
    doc["c"] = {"pw": SECRET, "i": {"a": 2}}
    assert written(conf, doc.save()) == ["main.yaml"]
    assert (conf / "main.yaml").read_text() == (
        "base: &b {pw: !secret db_pw, i: !include x.yaml}\nc: {pw: !secret db_pw, i: {a: 2}}\n")
    assert (conf / "x.yaml").read_text() == "a: 1\n"
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict()


# A merged value read through an alias, its source gone in an earlier
# assignment (saved or not): the include it read is neither inlined nor lost,
# the copy of what the merge read keeps the alias of the anchor still there.
@pytest.mark.parametrize("save_between", [False, True], ids=["one save", "saved after each"])
def test_a_merged_include_whose_source_went_earlier_is_kept_through_its_alias(save_between, tmp_path):
    main = "a: &a {k: !include x.yaml}\nb: &b {l: [*a]}\nc: {<<: *b, z: 1}\n"
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "x.yaml": "q: 1\n"})
    settings = copy.deepcopy(doc.to_dict())
    del settings["b"]["l"]
    doc["b"] = settings["b"]
    if save_between:
        assert written(conf, doc.save()) == ["main.yaml"]
    doc["c"] = settings["c"]
    doc.save()
    assert snapshot(conf)["main.yaml"] == b"a: &a {k: !include x.yaml}\nb: &b {}\nc: {<<: *b, l: [*a], z: 1}\n"
    assert snapshot(conf)["x.yaml"] == b"q: 1\n"
    assert reload(conf) == doc.to_dict() == settings


# ---- settings written back over merges and aliases, on every road ----

def loop_document(doc, settings):
    for k, v in settings.items():
        doc[k] = v


def loop_view(doc, settings):
    for k, v in settings.items():
        now = doc[k]
        if isinstance(v, dict) and isinstance(now, q.QuillfernDocumentView):
            # A key assigned on its own goes last: where the settings put a
            # new key before one kept, the section as a whole.
            kept = [kk for kk in now.to_dict() if kk in v]
            if set(list(v)[:len(kept)]) != set(kept):
                doc[k] = v
                continue
            try:
                for kk in [kk for kk in now.to_dict() if kk not in v]:
                    del now[kk]
            except KeyError:  # only a merge key brings it: the section as a whole
                doc[k] = v
                continue
            for kk, vv in v.items():
                now[kk] = vv
        else:
            doc[k] = v


def loop_node(doc, settings):
    for k, v in settings.items():
        doc.node[k].value = v


SECTION = ("database:\n"
           "  default: &default\n    adapter: postgres\n    password: !secret db_pw\n"
           "  development:\n    <<: *default\n    database: dev\n"
           "  test:\n    <<: *default\n    database: test\n"
           "port: 1\n")
COMPOSE = ("services:\n  w: &w\n    image: x\n    pw: !secret db_pw\n  worker2:\n    <<: *w\n    name: b\n"
           "port: 1\n")
ALIASED = "pw: &s !secret db_pw\nr:\n  tok: !secret db_pw\n  cache: &c\n    size: 1\n    user: *s\n" \
          "  web:\n    <<: *c\n    name: x\n"
DEEP = "x: &x 1\nhost:\n  base: &b\n    sub:\n      pw: !secret db_pw\n      c: *x\n  use:\n    <<: *b\n    d: 1\n"
POOL = ("database:\n  default: &default\n    adapter: postgres\n    pool: {size: 5}\n    password: !secret db_pw\n"
        "  development:\n    <<: *default\n    database: dev\n")
ROTATED = "default: &default\n  adapter: postgres\n  password: !secret db_pw\ndevelopment:\n  <<: *default\n" \
          "  database: dev\nport: 1\n"
REFUSED = q.QuillfernIncludeError, "cannot assign this value: it would write what '!include a.yaml' reads"


# (loaded main.yaml, change of the settings, main.yaml as saved: None when
# nothing is written, or the error of a refusal)
WRITTEN_BACK = [
    (SECTION, lambda s: None, None),
    (SECTION, lambda s: s.update(port=2), SECTION.replace("port: 1", "port: 2")),
    (SECTION, lambda s: s["database"]["development"].update(database="dev2"),
     SECTION.replace("database: dev\n", "database: dev2\n")),
    (COMPOSE, lambda s: s.update(port=2), COMPOSE.replace("port: 1", "port: 2")),
    ("p: {base: &b {x: 1}, use: *b, pw: !secret db_pw}\n", lambda s: None, None),
    ("p: {base: &b {x: 1}, use: *b, pw: !secret db_pw}\n", lambda s: s["p"]["base"].update(x=2),
     "p: {base: &b {x: 2}, use: *b, pw: !secret db_pw}\n"),
    (ALIASED, lambda s: None, None),
    (ALIASED, lambda s: s["r"].update(tok="t"), ALIASED.replace("tok: !secret db_pw", "tok: t")),
    (ALIASED, lambda s: s["r"]["web"].pop("size"), ALIASED.replace("    <<: *c\n", "    user: *s\n")),
    ("r:\n  a: &a !secret db_pw\n  cache: &c {user: *a}\n  web: {<<: *c, name: x}\n", lambda s: s["r"].update(a="n"),
     "r:\n  a: &a n\n  cache: &c {user: !secret db_pw}\n  web: {<<: *c, name: x}\n"),
    ("r:\n  cache: &c {inc: !include a.yaml, pw: !secret db_pw, size: 1}\n  web: {<<: *c, name: x}\n",
     lambda s: s["r"]["web"].pop("size"), REFUSED),
    (POOL, lambda s: s["database"]["default"]["pool"].update(size=10), POOL.replace("size: 5", "size: 10")),
    (POOL, lambda s: s["database"]["default"].update(adapter="mysql"),
     POOL.replace("adapter: postgres", "adapter: mysql") + "    adapter: postgres\n"),
    (POOL, lambda s: s["database"]["default"].update(password="new"),
     POOL.replace("password: !secret db_pw", "password: new") + "    password: !secret db_pw\n"),
    ("d: &d {a: 1, pw: !secret db_pw, h: 1}\ndev: {<<: *d, x: 1}\n", lambda s: s["d"].pop("pw"),
     "d: &d {a: 1, h: 1}\ndev: {<<: *d, x: 1, pw: !secret db_pw}\n"),
    ("d: &d {a: 1, pw: !secret db_pw}\ndev: {<<: *d, x: 1}\n", lambda s: s["d"].update(pw="new", b=2),
     "d: &d {a: 1, pw: new, b: 2}\ndev: {a: 1, pw: !secret db_pw, x: 1}\n"),
    (DEEP, lambda s: None, None),
    (DEEP, lambda s: s["host"]["use"].update(d=2), DEEP.replace("d: 1", "d: 2")),
    (ROTATED, lambda s: s["default"].update(password="new"),
     "default: &default\n  adapter: postgres\n  password: new\ndevelopment:\n  <<: *default\n  database: dev\n"
     "  password: !secret db_pw\nport: 1\n"),
    ("pw: &p !secret db_pw\nc: *p\n", lambda s: s.update(pw="new"), "pw: &p new\nc: !secret db_pw\n"),
    ("d: &d {a: 1, pw: !secret db_pw}\no: &o {k: !secret db_pw}\ndev: {<<: *d, x: 1}\nx: {<<: *o, y: 1}\n",
     lambda s: s["d"].update(pw="new"),
     "d: &d {a: 1, pw: new}\no: &o {k: !secret db_pw}\ndev: {<<: *d, x: 1, pw: !secret db_pw}\nx: {<<: *o, y: 1}\n"),
    ("a: &a {k: !secret db_pw, x: 1}\nb: {<<: *a, y: 2}\n", lambda s: s.update(a=[]),
     "a: &a []\nb: {<<: *a, k: !secret db_pw, x: 1, y: 2}\n"),
    ("a: &a [!secret db_pw, w]\nm: &m {k10: *a, k11: *a}\nn: {<<: *m, z: 1}\n", lambda s: s["m"].update(k11={}),
     "a: &a [!secret db_pw, w]\nm: &m {k10: *a, k11: {}}\nn: {<<: *m, z: 1, k11: *a}\n"),
    ("m: &m {k: &a {p: !secret db_pw, q: 1}, u: *a}\nn: {<<: *a, z: 1}\n", lambda s: s["m"]["k"].pop("p"),
     "m: &m {k: &a {q: 1}, u: *a}\nn: {p: !secret db_pw, <<: *a, z: 1}\n"),
    ("l: [[!secret db_pw], [!include a.yaml]]\n", lambda s: s["l"].reverse(),
     "l: [[!include a.yaml], [!secret db_pw]]\n"),
    ("l:\n  - &a {k: 1, pw: !secret db_pw}\n  - *a\n  - 5\n",
     lambda s: (s["l"][0].update(k=s["l"][0].pop("k")), s["l"].insert(2, {"n": 1})),
     "l:\n  - &a {pw: !secret db_pw, k: 1}\n  - *a\n  - n: 1\n  - 5\n"),
    ("l:\n  - !secret db_pw\n  - &a {x: 1}\n  - *a\n", lambda s: s["l"].reverse(),
     "l:\n  - &a {x: 1}\n  - *a\n  - !secret db_pw\n"),
    ("l:\n  - &a {k5: &v 99, k7: *v}\n  - {<<: *a, k8: {x: 1}, pw: !secret db_pw}\n", lambda s: s["l"].reverse(),
     "l:\n  - {k5: 99, k7: 99, k8: {x: 1}, pw: !secret db_pw}\n  - &a {k5: &v 99, k7: *v}\n"),
    ("b: &b {x: 1, pw: !secret db_pw}\nm: &m {<<: *b, y: 2}\nn: {<<: *m, z: 3}\n", lambda s: s.update(m=[]),
     "b: &b {x: 1, pw: !secret db_pw}\nm: &m []\nn: {<<: *m, x: 1, pw: !secret db_pw, y: 2, z: 3}\n"),
    ("l:\n  - &a {k: 1}\n  - {<<: *a, pw: !secret db_pw}\n  - w\n", lambda s: s["l"].pop(0),
     "l:\n  - {k: 1, pw: !secret db_pw}\n  - w\n"),
    ("l: [[], [!secret db_pw, x]]\n", lambda s: (s["l"].pop(0), s["l"][0].append("y")),
     "l: [[!secret db_pw, x, y]]\n"),
    ("a: &a\n  k: &k {p: [&s !secret db_pw, w], q: *s}\n  z: 1\nb: {<<: *a}\n", lambda s: s["a"].update(k="n"),
     "a: &a\n  k: &k n\n  z: 1\nb: {<<: *a, k: {p: [!secret db_pw, w], q: !secret db_pw}}\n"),
    ("s:\n  g:\n    k: {x: &x !secret db_pw, y: 1}\n    u: {v: *x}\n  inc: {a: &i {q: 1}, b: *i}\n",
     lambda s: s["s"]["g"].update(k="n"),
     "s:\n  g:\n    k: n\n    u: {v: !secret db_pw}\n  inc: {a: &i {q: 1}, b: *i}\n"),
    ("s:\n  l: &l [{x: 1}, &m {y: 2}, !secret db_pw]\n  n: {<<: *m, z: 3, c: *l}\n",
     lambda s: s["s"]["l"].__setitem__(2, "new"), "s:\n  l: &l [{x: 1}, &m {y: 2}, new]\n  n: {<<: *m, z: 3, c: *l}\n"),
    ("l: [&a {x: 1, pw: !secret db_pw}, &b w, {<<: *a, k: *b, z: 2}]\n", lambda s: s["l"].pop(1),
     "l: [&a {x: 1, pw: !secret db_pw}, {<<: *a, k: w, z: 2}]\n"),
    ("l:\n  - !env_var QF_WB\n  - {k: &a !secret db_pw, z: 1}\n  - *a\n", lambda s: (s["l"].pop(0), s["l"].reverse()),
     "l:\n  - !secret db_pw\n  - {k: &a !secret db_pw, z: 1}\n"),
    ("a:\n  k: &a [21, !secret db_pw]\nl:\n  - []\n  - *a\n", lambda s: (s["a"].update(k={}), s["l"].reverse()),
     "a:\n  k: &a {}\nl:\n  - [21, !secret db_pw]\n  - []\n"),
    ("s:\n  base: &b {}\n  src:\n    - &a {x: '01'}\n  m:\n    <<: *b\n    k: 1\n    n: {<<: *a, y: 2}\n    pw: !secret db_pw\n",
     lambda s: s["s"]["src"][0].update(x="nv"),
     's:\n  base: &b {}\n  src:\n    - &a {x: nv}\n  m:\n    <<: *b\n    k: 1\n    n: {<<: *a, y: 2, x: "01"}\n'
     "    pw: !secret db_pw\n"),
]
WRITTEN_BACK_IDS = ["section unchanged", "sibling changed", "own value beside a merge", "service merging a sibling",
        "alias unchanged", "anchor and alias changed alike", "alias to a secret unchanged",
        "alias to a secret beside a change", "merged key removed: alias copied", "anchor changed: alias followed",
        "include that no copy keeps", "merged value changed alike", "merge source changed alone",
        "merged secret rotated in the section", "merged secret removed at its source",
        "merged secret rotated and a key added at its source", "nested merge unchanged",
        "nested merge, own value changed",
        "merged secret rotated at its source", "aliased secret rotated at its anchor", "one of two sources rotated",
        "merge source made an empty list", "aliased merged value replaced",
        "merged secret removed through an alias", "lists holding directives swapped",
    "anchored item changed through its alias, an item inserted", "anchored item and its alias moved",
    "merging item moved before its source", "merge of a merging mapping made a list",
    "item merging a removed item", "empty list removed beside a list holding a secret",
    "merged value holding an alias replaced", "alias of an anchor in a replaced value",
    "merging mapping beside an alias of a changed list", "item removed under the alias of a later item",
    "alias of a secret moved before its anchor over another directive",
    "alias of a list replaced earlier, moved over an empty list",
    "merging mapping holding a merge whose source changed"]


def loaded_with_change(tmp_path, main, change):
    """The tree of a table row loaded, its files as loaded, and its settings changed."""
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "a.yaml": "x: 1\n", "secrets.yaml": f"db_pw: {SECRET}\n"})
    settings = copy.deepcopy(doc.to_dict())
    change(settings)
    return conf, doc, snapshot(conf), settings


@pytest.mark.parametrize("main, change, saved", WRITTEN_BACK, ids=WRITTEN_BACK_IDS)
@pytest.mark.parametrize("road", [loop_document, loop_view, loop_node], ids=["document", "view", "node"])
def test_settings_written_back_keep_merges_aliases_and_secrets(road, main, change, saved, tmp_path):
    conf, doc, before, settings = loaded_with_change(tmp_path, main, change)
    if isinstance(saved, tuple):
        rendered = doc.to_yaml()
        with pytest.raises(saved[0], match=saved[1]):
            road(doc, settings)
        assert doc.to_yaml() == rendered
        assert doc.save() == []
        return
    road(doc, settings)
    assert doc.to_dict() == settings
    assert written(conf, doc.save()) == ([] if saved is None else ["main.yaml"])
    assert_no_secret_saved(conf)
    assert snapshot(conf) == {**before, "main.yaml": main.encode() if saved is None else saved.encode()}
    assert reload(conf) == doc.to_dict() == settings


# A save after each assignment: what the assignments kept of the directives
# they replaced still reaches the merges and aliases assigned after it.
@pytest.mark.parametrize("main, change, saved", WRITTEN_BACK, ids=WRITTEN_BACK_IDS)
@pytest.mark.parametrize("road", [loop_document, loop_view, loop_node], ids=["document", "view", "node"])
def test_settings_saved_after_each_assignment_end_as_saved_at_once(road, main, change, saved, tmp_path):
    conf, doc, before, settings = loaded_with_change(tmp_path, main, change)
    paths = []
    for k, v in settings.items():
        rendered = doc.to_yaml()
        if isinstance(saved, tuple):
            try:
                road(doc, {k: v})
            except saved[0] as e:
                assert saved[1] in str(e)
                assert doc.to_yaml() == rendered
                assert_no_secret_saved(conf)
                return
        else:
            road(doc, {k: v})
        paths += doc.save()
        assert_no_secret_saved(conf)
    assert not isinstance(saved, tuple), "not refused"
    assert sorted(set(written(conf, paths))) == ([] if saved is None else ["main.yaml"])
    assert snapshot(conf) == {**before, "main.yaml": main.encode() if saved is None else saved.encode()}
    assert reload(conf) == doc.to_dict() == settings


# ---- sequences inside sequences ----

NESTED = {
    "main.yaml": "s:\n  - - n: 1\n      pw: !secret db_pw\n      i: !include a.yaml\n    - 5\n  - [x, !env_var QF_WB]\nport: 1\n",
    "a.yaml": "x: 1\n",
    "secrets.yaml": f"db_pw: {SECRET}\n",
}


# Items of a sequence are paired with the old items they are most like, at
# any depth, so an item that is itself a sequence of mappings keeps the
# directives inside it wherever the items around it come and go.
@pytest.mark.parametrize("change, lines", [
    (lambda s: s[0].pop(), "  - - n: 1\n      pw: !secret db_pw\n      i: !include a.yaml\n  - [x, !env_var QF_WB]\n"),
    (lambda s: s[0].insert(0, 7), "  - - 7\n    - n: 1\n      pw: !secret db_pw\n      i: !include a.yaml\n    - 5\n"),
    (lambda s: s.insert(0, [0]), "s:\n  -\n    - 0\n  - - n: 1\n      pw: !secret db_pw\n"),
    (lambda s: s.reverse(), "  - [x, !env_var QF_WB]\n  - - n: 1\n      pw: !secret db_pw\n      i: !include a.yaml\n"),
    (lambda s: (s[0].pop(), s[0][0].update(n=2), s.append("z")),
     "  - - n: 2\n      pw: !secret db_pw\n      i: !include a.yaml\n  - [x, !env_var QF_WB]\n  - z\n"),
    (lambda s: s.insert(1, [[{"k": 1}], 5]), "      i: !include a.yaml\n    - 5\n  -"),
    (lambda s: s[0].insert(1, {"n": 3, "pw": SECRET}), f"    - n: 3\n      pw: {SECRET}\n    - 5\n"),
], ids=["inner scalar removed", "inner item added first", "item added before", "swapped",
        "inner item removed and changed, one added", "a new list of lists", "a new item the user gave a secret"])
def test_a_sequence_of_sequences_keeps_its_directives(change, lines, tmp_path):
    conf, doc = load_tree(tmp_path, NESTED)
    settings = copy.deepcopy(doc.to_dict())
    change(settings["s"])
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    text = (conf / "main.yaml").read_text()
    assert lines in text
    # Only where the user wrote it: in the new item.
    assert text.count(SECRET) == lines.count(SECRET)
    if SECRET not in lines:
        assert_no_secret_saved(conf)
    assert (conf / "a.yaml").read_text() == "x: 1\n"
    assert reload(conf) == doc.to_dict() == settings


# A section assigned as a whole whose anchor is given another kind of value
# or moves after its alias: the merge or alias that can no longer stay is
# written out as what it read, its directives kept; the others stay.
@pytest.mark.parametrize("main, change, saved", [
    ("a: &a {k: !secret db_pw, x: 1}\nb: {<<: *a, y: 2}\n", lambda s: s.update(a="gone"),
     "a: &a gone\nb: {k: !secret db_pw, x: 1, y: 2}\n"),
    ("m: {b: [&y !secret db_pw, *y], c: *y}\n", lambda s: s.update(m={"c": SECRET, "b": [SECRET, SECRET]}),
     "m: {c: !secret db_pw, b: [&y !secret db_pw, *y]}\n"),
], ids=["merge source made a scalar", "alias moved before its anchor"])
def test_a_merge_or_alias_that_cannot_stay_keeps_its_directives(main, change, saved, tmp_path):
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "secrets.yaml": f"db_pw: {SECRET}\n"})
    settings = copy.deepcopy(doc.to_dict())
    change(settings)
    through_document(doc, settings, None)
    assert written(conf, doc.save()) == ["main.yaml"]
    assert (conf / "main.yaml").read_text() == saved
    assert_no_secret_saved(conf)
    assert reload(conf) == doc.to_dict() == settings


# A new item the user made equal to an item that stays (rebuilt, not the
# objects read: a copy of those keeps its directives) is the user's value:
# the item it equals keeps its directives, the new one is written as given.
def test_a_new_item_equal_to_a_kept_item_is_written_as_given(tmp_path):
    conf, doc = load_tree(tmp_path, NESTED)
    settings = copy.deepcopy(doc.to_dict())
    settings["s"].append(json.loads(json.dumps(settings["s"][0])))
    doc["s"] = settings["s"]
    assert written(conf, doc.save()) == ["main.yaml"]
    text = (conf / "main.yaml").read_text()
    assert text.startswith(NESTED["main.yaml"].split("port:")[0])
    assert f"pw: {SECRET}" in text and (conf / "a.yaml").read_text() == "x: 1\n"
    assert reload(conf) == doc.to_dict() == settings


# ---- one road for the document, a view and a node ----

ROAD_CASES = {
    "anchor kept beside a change": (
        "p:\n  base: &b {x: 1}\n  a: 1\n  c: !secret db_pw\nd: *b\n",
        lambda p: p.update(a=2, e=3), "p:\n  base: &b {x: 1}\n  a: 2\n  c: !secret db_pw\n  e: 3\nd: *b\n"),
    "anchor removed": (
        "p:\n  base: &b {x: 1}\n  c: !secret db_pw\nd: *b\n", lambda p: p.pop("base"),
        "p:\n  c: !secret db_pw\nd:\n  x: 1\n"),
    "anchors removed, one read by a key's alias": (
        "p:\n  a: &x 1\n  b: &y 2\n  c: !secret db_pw\nr: *x\nt: {*y : 1}\n", lambda p: (p.pop("a"), p.pop("b")),
        (ValueError, "deleting this node would remove anchor '&y', still referenced by an alias '*y' elsewhere")),
    "nothing changed": ("p:\n  base: &b {x: 1}\n  c: !secret db_pw\nd: *b\n", lambda p: None, None),
    "a value that cannot be converted": (
        "p:\n  c: !secret db_pw\n", lambda p: p.update(z={1}), (TypeError, "cannot convert {1} to a YAML node")),
    "a copy keeping a secret, not an include read otherwise": (
        "b: &b {pw: !secret db_pw, i: !include a.yaml}\np: {c: *b}\n",
        lambda p: p.update(c={"pw": SECRET, "i": {"x": 2}}),
        "b: &b {pw: !secret db_pw, i: !include a.yaml}\np: {c: {pw: !secret db_pw, i: {x: 2}}}\n"),
}


def nested(text):
    """The text one level down, under the key w."""
    return "w:\n" + "".join("  " + line for line in text.splitlines(keepends=True))


# The same slot reached from the document, a view and a node: "p" at the top
# of the text, and "p" under "w" in the text one level down.
ROADS = {
    "document": (False, lambda doc, v: doc.__setitem__("p", v)),
    "node": (False, lambda doc, v: setattr(doc.node["p"], "value", v)),
    "view": (True, lambda doc, v: doc["w"].__setitem__("p", v)),
    "node one level down": (True, lambda doc, v: setattr(doc.node["w"]["p"], "value", v)),
}


# Whichever road an assignment takes, it is planned and checked alike: the
# same text, or the same refusal with the document unchanged.
@pytest.mark.parametrize("case", ROAD_CASES)
def test_the_document_a_view_and_a_node_assign_alike(case, tmp_path):
    main, change, expected = ROAD_CASES[case]
    outcomes = {}
    for name, (down, road) in ROADS.items():
        files = {"main.yaml": nested(main) if down else main, "a.yaml": "x: 1\n", "secrets.yaml": f"db_pw: {SECRET}\n"}
        conf, doc = load_tree(tmp_path / name, files)
        rendered = doc.to_yaml()
        settings = copy.deepcopy(doc.to_dict())
        change(settings["w"]["p"] if down else settings["p"])
        try:
            road(doc, settings["w"]["p"] if down else settings["p"])
        except Exception as e:  # noqa: BLE001 - the refusal is the outcome compared
            outcomes[name] = (type(e), str(e))
            assert doc.to_yaml() == rendered
            assert doc.save() == []
            continue
        assert doc.to_dict() == settings
        saved = doc.save()
        assert_no_secret_saved(conf)
        assert reload(conf) == settings
        text = (conf / "main.yaml").read_text() if saved else None
        outcomes[name] = "".join(line[2:] for line in text.splitlines(True)[1:]) if down and text else text
    assert len(set(outcomes.values())) == 1, outcomes
    if isinstance(expected, tuple):
        assert issubclass(outcomes["document"][0], expected[0]) and outcomes["document"][1].startswith(expected[1])
    else:
        assert outcomes["document"] == expected


# Sections with no directive in them, written back as they read, in a
# document loaded with directives: no edit, on every road.
@pytest.mark.parametrize("section", [
    "{x: 1, y: [a, b]}", "[1, {z: 'q'}]", "[]", "{}", "&p {x: 1}", "'01'", "!!str 5",
])
def test_a_section_without_directives_written_back_is_no_edit(section, tmp_path):
    files = {"main.yaml": f"p: {section}\nq: !secret db_pw\n", "secrets.yaml": f"db_pw: {SECRET}\n"}
    for road in (through_document, through_node, through_view):
        conf, doc = load_tree(tmp_path / road.__name__, files)
        settings = copy.deepcopy(doc.to_dict())
        if road is not through_view or isinstance(settings["p"], (dict, list)):
            road(doc, settings, "p")
        assert doc.save() == []
        assert doc.to_yaml() == files["main.yaml"].encode()


# Keys of a listed file written back in another order are an edit of that
# file, whether the listing or the file's mapping is assigned.
@pytest.mark.parametrize("road", [through_document, through_view])
def test_keys_reordered_in_listed_content_are_an_edit(road, tmp_path):
    conf, doc = load_tree(tmp_path, LISTED)
    settings = doc.to_dict()
    settings["listed"]["p"] = dict(reversed(settings["listed"]["p"].items()))
    road(doc, settings, "listed")
    assert list(doc.to_dict()["listed"]["p"]) == ["pw", "k"]
    with pytest.raises(q.QuillfernIncludeError, match="cannot write back an edit inside '!include_dir_named parts'"):
        doc.save()
