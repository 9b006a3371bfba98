"""Settings written back are a diff of what the document reads against what
the user gives: what they set is written as set, what they kept stays as
loaded, nothing they changed is lost. Every row runs on every road (the
document's item assignment, a view's, a node's value), once saved at the end
and once saved after each assignment; the roads give the same text. A row's
comment names the rules of assign_over.hpp it tests ("rule N")."""

import copy

import pytest

import quillfern as q
from test_value_diff import Raised, RaisesOnEq, RaisesOnHash
from test_write_back import load_tree, reload, snapshot, written

SECRET = "hunter2"
PORT = "8080"
QE = "qe-value-3"


@pytest.fixture(autouse=True)
def env_values(monkeypatch):
    monkeypatch.setenv("PORT", PORT)
    monkeypatch.setenv("QE", QE)


def road_document(doc, key, value):
    doc[key] = value


def road_view(doc, key, value):
    now = doc[key]
    if isinstance(value, dict) and isinstance(now, q.QuillfernDocumentView):
        reads = now.to_dict()
        # Keys assigned one by one keep the order read, new ones last.
        if list(value)[:len(reads)] == list(reads):
            for k in [k for k in reads if k not in value]:
                del now[k]
            for k, v in value.items():
                now[k] = v
            return
    doc[key] = value


def road_node(doc, key, value):
    doc.node[key].value = value


ROADS = {"document": road_document, "view": road_view, "node": road_node}

SERVER = "server:\n  port: !env_var PORT\n  name: web\n"
FLOW = "server: {port: !env_var PORT, pw: !secret pw, name: web}\n"
MERGED = ("db_pw: &pw !secret pw\nservices:\n  defaults: &defaults\n    password: *pw\n    host: db\n"
          "  web:\n    <<: *defaults\n    port: 80\nworker:\n  <<: *defaults\n  queue: q\n")
MERGE_OVERRIDE = ("defaults: &defaults\n  hosts: []\nweb:\n  <<: *defaults\n  listen:\n    - port: &http 8080\n"
                  "      tls: false\n  hosts:\n    - name: a\n      port: *http\n")
DB = ("db:\n  # the database\n  host: \"localhost\"   # keep quoted\n  port: 5432\n  old: 1\n  nested:\n"
      "    name: 'x'  # why\n")


def rename(mapping, old, new):
    items = [(new if k == old else k, v) for k, v in mapping.items()]
    mapping.clear()
    mapping.update(items)


def insert_after(mapping, at, key, value):
    items = list(mapping.items())
    mapping.clear()
    for k, v in items:
        mapping[k] = v
        if k == at:
            mapping[key] = value


# (main.yaml, other files, change of the settings, main.yaml saved, or
# each file saved by name)
ROWS = {
    # A value set where a directive of the section reads the same is set (rules 2, 6).
    "a value equal to a variable's": (
        SERVER, {}, lambda s: s["server"].update(name=PORT), SERVER.replace("name: web", 'name: "8080"')),
    "a value equal to a secret's": (
        "server:\n  pw: !secret pw\n  name: web\n", {}, lambda s: s["server"].update(name=SECRET),
        "server:\n  pw: !secret pw\n  name: hunter2\n"),
    "a secret's place given another secret's value": (
        "s:\n  a: !secret pw\n  b: !secret other\n", {}, lambda s: s["s"].update(b=SECRET),
        "s:\n  a: !secret pw\n  b: hunter2\n"),
    # A literal the user adds is that literal, never a directive reading it (rule 6).
    "a new key equal to a variable": (
        FLOW, {}, lambda s: s["server"].update(admin_port=PORT),
        'server: {port: !env_var PORT, pw: !secret pw, name: web, admin_port: "8080"}\n'),
    "a new key equal to a secret": (
        FLOW, {}, lambda s: s["server"].update(note=SECRET),
        "server: {port: !env_var PORT, pw: !secret pw, name: web, note: hunter2}\n"),
    "a new mapping holding a variable's value": (
        FLOW, {}, lambda s: s["server"].update(extra={"p": PORT}),
        'server: {port: !env_var PORT, pw: !secret pw, name: web, extra: {p: "8080"}}\n'),
    "a new list holding a variable's value": (
        FLOW, {}, lambda s: s["server"].update(ports=[PORT, "9090"]),
        'server: {port: !env_var PORT, pw: !secret pw, name: web, ports: ["8080", "9090"]}\n'),
    # A key renamed with its value moves as it is (rule 2).
    "a key renamed": (
        SERVER, {}, lambda s: rename(s["server"], "port", "http_port"),
        SERVER.replace("  port:", "  http_port:")),
    "an anchored directive renamed": (
        "s:\n  k: &x !env_var QE\n  m: *x\n", {}, lambda s: rename(s["s"], "k", "r"),
        "s:\n  r: &x !env_var QE\n  m: *x\n"),
    "a key renamed and edited beside a key kept": (
        "s: {a: {x: !env_var QE}, b: 1}\n", {}, lambda s: (rename(s["s"], "a", "c"), s["s"]["c"].update(y=2)),
        "s: {c: {x: !env_var QE, y: 2}, b: 1}\n"),
    # A mapping given with none of its keys is the user's value: an entry
    # of it merely like an old one is no rename, and its directives do not
    # come along (rule 2).
    "a section given anew, one entry like an old one": (
        "s: {a: {x: !env_var QE}, b: 1}\n", {}, lambda s: s.update(s={"c": {"x": QE, "y": 2}, "d": 5}),
        "s: {c: {x: qe-value-3, y: 2}, d: 5}\n"),
    # A merge or alias read outside the section whose source changed keeps
    # what it read as loaded; keys the merge no longer brings are own
    # entries placed where the merge read them (rules 8, 9).
    "a merged secret removed at its source": (
        MERGED, {}, lambda s: s["services"]["defaults"].pop("password"),
        "db_pw: &pw !secret pw\nservices:\n  defaults: &defaults\n    host: db\n  web:\n    password: *pw\n"
        "    <<: *defaults\n    port: 80\nworker:\n  password: *pw\n  <<: *defaults\n  queue: q\n"),
    "a merge source replaced": (
        MERGED, {}, lambda s: s["services"].update(defaults={"host": "db2"}),
        "db_pw: &pw !secret pw\nservices:\n  defaults: &defaults\n    host: db2\n  web:\n    password: *pw\n"
        "    <<: *defaults\n    host: db\n    port: 80\nworker:\n  password: *pw\n  <<: *defaults\n"
        "  host: db\n  queue: q\n"),
    "an alias of an alias of a replaced anchor": (
        "e: &e !secret pw\na:\n  x: &x\n    k: *e\n  m: *x\nb: *x\n", {}, lambda s: s["a"].update(x=PORT),
        'e: &e !secret pw\na:\n  x: &x "8080"\n  m:\n    k: *e\nb:\n  k: *e\n'),
    # A key read through a merge of a merge whose middle source an earlier
    # assignment shadowed: the node it read, as an alias where that still
    # stands, else as a copy keeping the directive (rules 8, 9, 10).
    "a key read through nested merges, shadowed at the middle source": (
        "b: &b {k: &k {s: !secret pw, i: 1}}\nm: &m {<<: *b}\nt: {<<: *m, n: 1}\n", {},
        lambda s: s["m"].update(k="x"),
        "b: &b {k: &k {s: !secret pw, i: 1}}\nm: &m {<<: *b, k: x}\nt: {<<: *m, n: 1, k: *k}\n"),
    "a key read through nested merges, no anchor at the node read": (
        "b: &b {k: {s: !secret pw, i: 1}}\nm: &m {<<: *b}\nt: {<<: *m, n: 1}\n", {},
        lambda s: s["m"].update(k="x"),
        "b: &b {k: {s: !secret pw, i: 1}}\nm: &m {<<: *b, k: x}\nt: {<<: *m, n: 1, k: {s: !secret pw, i: 1}}\n"),
    # A merge source replaced by a scalar equal to what a merged key read:
    # the merged key is no rename of the merge key, and keeps its alias (rule 8).
    "a merge source replaced by the value a merged variable reads": (
        "a: &a\n  x: &x !env_var QE\n  m: &m\n    k: *x\n    j: 1\nt: {<<: *m, n: null}\n", {},
        lambda s: s["a"].update(m=QE),
        "a: &a\n  x: &x !env_var QE\n  m: &m qe-value-3\nt: {k: *x, j: 1, n: null}\n"),
    # The copy an alias's place gets of a replaced anchor keeps the aliases
    # in it to anchors that still stand, also where it holds no directive (rules 3, 9).
    "an alias of a replaced anchor whose copy holds only aliases": (
        "s:\n  - &a {x: &x w, m: &m {k: *x, j: 1}}\n  - c: *m\n    p: !secret pw\n  - *a\n", {},
        lambda s: s["s"][2].update(m=[]),
        "s:\n  - &a {x: &x w, m: &m []}\n  - c: {k: *x, j: 1}\n    p: !secret pw\n  - *a\n"),
    # A key an earlier assignment removed from a merging item that an alias
    # reads: the alias's place keeps what it read as loaded (the view road
    # removes the key before it assigns the alias) (rule 9).
    "a key removed from an item an alias of its list reads": (
        "m: &m {x: 1}\ns:\n  a: &l\n    - &i\n      <<: *m\n      p: !secret pw\n      r: !secret other\n"
        "  b:\n    c: *l\n", {},
        lambda s: (s["s"].update(a=copy.deepcopy(s["s"]["a"])), s["s"]["a"][0].pop("p")),
        "m: &m {x: 1}\ns:\n  a: &l\n    - &i\n      <<: *m\n      r: !secret other\n  b:\n    c:\n    -\n"
        "      <<: *m\n      p: !secret pw\n      r: !secret other\n"),
    # An alias item whose anchor an earlier assignment replaced read it as
    # loaded: a new item beside it does not take its place (rule 9).
    "an item added beside an alias of a replaced anchor": (
        "a:\n  k: {n: 1, v: &v !env_var QE}\n  c: *v\nl:\n  - 89\n  -\n    - *v\n  - 3\n", {},
        lambda s: (s["a"]["k"].update(v=[2, "n"]), s["l"][1].insert(1, ["x", 1])),
        "a:\n  k: {n: 1, v: &v [2, n]}\n  c: !env_var QE\nl:\n  - 89\n  -\n    - !env_var QE\n    -\n      - x\n"
        "      - 1\n  - 3\n"),
    "a list read through an alias of a replaced anchor, reordered": (
        "s: &s\n  - w\n  - !secret pw\n  - 27\nt:\n  l:\n    - *s\n", {},
        lambda s: (s.update(s="n"), s["t"]["l"][0].reverse()),
        "s: &s n\nt:\n  l:\n    -\n      - 27\n      - !secret pw\n      - w\n"),
    # An alias an earlier assignment replaced, read through a merge key: the
    # merged key's own entry is that alias again, where its anchor still
    # reads the same (a view assigns the alias's mapping first) (rule 10).
    "an aliased merged value replaced": (
        "s:\n  a: &a [!secret pw, w]\n  m: &m {k10: *a, k11: *a}\n  n: {<<: *m, z: 1}\n", {},
        lambda s: s["s"]["m"].update(k11={}),
        "s:\n  a: &a [!secret pw, w]\n  m: &m {k10: *a, k11: {}}\n  n: {<<: *m, z: 1, k11: *a}\n"),
    "a merged alias replaced at its source": (
        "s:\n  a: &a 8080\n  b: &b {k: *a, p: !secret pw}\n  m: {<<: *b, z: 1}\n", {},
        lambda s: s["s"]["b"].update(k=5), "s:\n  a: &a 8080\n  b: &b {k: 5, p: !secret pw}\n  m: {<<: *b, z: 1, k: *a}\n"),
    # A merging item whose source an earlier assignment replaced, moved in
    # its list: the item moved, its merge written out from what it read as
    # loaded (rule 9).
    "a merging item of a replaced source moved": (
        "a: &a\n  k: true\n  p: !secret pw\nb:\n  l: [&i {x: w}, -7, &m {<<: *a}]\n", {},
        lambda s: (s.update(a="n"), s["b"]["l"].insert(0, s["b"]["l"].pop())),
        "a: &a n\nb:\n  l: [&m {k: true, p: !secret pw}, &i {x: w}, -7]\n"),
    # Two items of a list both changed: each goes over the old item that
    # keeps most of it, not the first it keeps anything of (rule 2).
    "two items changed, the first keeping a little of the second": (
        "s:\n  - []\n  - [{k: !env_var QE, j: 1}]\n", {},
        lambda s: (s["s"][0].append({"n": 5}), s["s"][1][0].update(j=2)),
        "s:\n  - [{n: 5}]\n  - [{k: !env_var QE, j: 2}]\n"),
    # An item moved and edited goes over the old item it keeps keys of, not
    # over one that a value of it merely equals (whose directives would be
    # lost with the item it leaves) (rule 2).
    "an item moved and edited, a value of it equal to another item's": (
        "l:\n  - {p: -7, q: 1}\n  - 5\n  - {k: 0, m: {s: !secret pw}}\n", {},
        lambda s: s.update(l=[{"j": 5, "m": s["l"][2]["m"], "n": -7}, 5]),
        "l:\n  - {j: 5, m: {s: !secret pw}, n: -7}\n  - 5\n"),
    # A replaced item is the user's value in the file that holds the item (rule 5).
    "an item included twice replaced": (
        "a:\n  - !include shared.yaml\n  - x: 1\nb: !include shared.yaml\n", {"shared.yaml": "name: old\n"},
        lambda s: s["a"].__setitem__(0, {"name": "new"}),
        "a:\n  - name: new\n  - x: 1\nb: !include shared.yaml\n"),
    # The settings cannot tell a key set in the item from the item replaced:
    # the shared file stays what the other place reads (rule 5).
    "an item included twice, a key of it changed": (
        "a:\n  - !include shared.yaml\n  - x: 1\nb: !include shared.yaml\n", {"shared.yaml": "name: old\n"},
        lambda s: s["a"][0].update(name="new"),
        "a:\n  - name: new\n  - x: 1\nb: !include shared.yaml\n"),
    # An included item moved, then edited: edited in its file, moved in the list (rule 5).
    "an included item moved and edited": (
        "s:\n  - 1\n  - !include l.yaml  # c\n  - 2\n", {"l.yaml": "- []  # d\n"},
        lambda s: (s.update(s=[s["s"][2], s["s"][0], s["s"][1]]), s["s"][2].append("n")),
        {"main.yaml": "s:\n  - 2\n  - 1\n  - !include l.yaml  # c\n", "l.yaml": "- []  # d\n- n\n"}),
    "an item included once, a key of it changed": (
        "a:\n  - !include one.yaml\n  - x: 1\n", {"one.yaml": "k2: []\n"},
        lambda s: s["a"][0].update(k2={}), {"one.yaml": "k2: {}\n"}),
    "an included list item emptied": (
        "sec:\n  - w\n  - !include l.yaml\n", {"l.yaml": "- '01'\n"}, lambda s: s["sec"][1].pop(),
        {"l.yaml": "[]\n"}),
    "an included section's only key removed": (
        "sec: !include f.yaml\nport: 1\n", {"f.yaml": "k: 64\n"}, lambda s: s["sec"].pop("k"),
        {"f.yaml": "{}\n"}),
    # A deletion, an insertion or a move changes only its own lines (rule 2).
    "a key removed": (DB, {}, lambda s: s["db"].pop("old"), DB.replace("  old: 1\n", "")),
    "an item inserted": (
        "s:\n  - 'a'  # c1\n  - \"b\"\n", {}, lambda s: s["s"].insert(1, "n"),
        "s:\n  - 'a'  # c1\n  - n\n  - \"b\"\n"),
    "an item removed": (
        "s:\n  - 'a'  # c1\n  - x\n  - \"b\"  # c2\n", {}, lambda s: s["s"].pop(1),
        "s:\n  - 'a'  # c1\n  - \"b\"  # c2\n"),
    "items reversed": (
        "s:\n  - 'a'  # c1\n  - \"b\"\n  - c\n", {}, lambda s: s["s"].reverse(),
        "s:\n  - c\n  - \"b\"\n  - 'a'  # c1\n"),
    # An alias to an anchor outside the section stays on every road (rule 3).
    "an item added beside an alias": (
        "y: &y 1\nk: [!env_var QE, *y]\n", {}, lambda s: s["k"].append(2), "y: &y 1\nk: [!env_var QE, *y, 2]\n"),
    "a key added beside an alias": (
        "y: &y 1\nk: {a: !env_var QE, b: *y}\n", {}, lambda s: s["k"].update(c=2),
        "y: &y 1\nk: {a: !env_var QE, b: *y, c: 2}\n"),
    "an item added beside an alias, one level down": (
        "k:\n  y: &y 1\n  l: [!env_var QE, *y]\n", {}, lambda s: s["k"]["l"].append(2),
        "k:\n  y: &y 1\n  l: [!env_var QE, *y, 2]\n"),
    # An anchored item an insertion or a reorder moves is the same
    # definition: the alias after it stays, on every road (rule 3).
    "an item inserted before an anchored item": (
        "s:\n  l: [w, &a !secret pw, 3]\n  r: *a\n", {}, lambda s: s["s"]["l"].insert(1, 5),
        "s:\n  l: [w, 5, &a !secret pw, 3]\n  r: *a\n"),
    "a list with an anchored item reversed": (
        "s:\n  l: [&a w, !env_var QE]\n  r: *a\n", {}, lambda s: s["s"]["l"].reverse(),
        "s:\n  l: [!env_var QE, &a w]\n  r: *a\n"),
    # An anchor the assignment of one entry removes, read by an alias or a
    # merge key in another entry of the section: that place gets a copy of
    # what it read, with its directives, on every road (a view assigns the
    # entries one by one) (rule 4).
    "an anchor removed in one entry, its alias in another": (
        "s:\n  l:\n    - k9: &a !secret pw\n      k7: 1\n  r: *a\n", {}, lambda s: s["s"]["l"][0].pop("k9"),
        "s:\n  l:\n    - k7: 1\n  r: !secret pw\n"),
    "an anchor removed in one entry, a merge of it in another": (
        "s:\n  a:\n    b: &b {k: !secret pw, x: 1}\n    c: 1\n  m: {<<: *b, y: 2}\n", {},
        lambda s: s["s"]["a"].pop("b"), "s:\n  a:\n    c: 1\n  m: {k: !secret pw, x: 1, y: 2}\n"),
    # A key added inside a merged anchor (before its own keys that read a
    # directive): the merge is written out as own entries, and an alias in
    # it of an anchor the merged mapping defines stays where that anchor
    # stands and reads the same (a view assigns the mapping first) (rules 8, 10).
    "a key added inside a merged anchor holding an alias of its own": (
        "s:\n  a:\n    b: &b\n      x: &x w\n      y: !env_var QE\n      z: *x\n  m: {<<: *b, k: 1}\n", {},
        lambda s: insert_after(s["s"]["a"]["b"], "x", "nk", 1),
        "s:\n  a:\n    b: &b\n      x: &x w\n      nk: 1\n      y: !env_var QE\n      z: *x\n"
        "  m: {x: w, y: !env_var QE, z: *x, k: 1}\n"),
    # Outside the assigned entry, only what read the removed anchor is
    # copied: an alias or merge of an anchor that stands stays, even where
    # that anchor holds an included file's content (rule 4).
    "an empty anchor removed, merged beside an alias of its changed host": (
        "s:\n  a: &a {x: {k: &e {}}, i: !include f.yaml}\n  m: {<<: *e, r: *a}\n", {"f.yaml": "v: !env_var QE\n"},
        lambda s: s["s"]["a"]["x"].pop("k"), "s:\n  a: &a {x: {}, i: !include f.yaml}\n  m: {r: *a}\n"),
    "an anchor removed, merged beside an alias and a merge of its changed host": (
        "s:\n  a: &a {x: {k: &e {p: !secret pw}}, i: !include f.yaml}\n  m: {<<: *e, r: {<<: *a, z: 1}, q: [*a]}\n",
        {"f.yaml": "v: !env_var QE\n"}, lambda s: s["s"]["a"]["x"].pop("k"),
        "s:\n  a: &a {x: {}, i: !include f.yaml}\n  m: {p: !secret pw, r: {<<: *a, z: 1}, q: [*a]}\n"),
    "an anchor removed in one entry, read by an anchored node's alias in another": (
        "s:\n  a: {x: &x [1, !env_var QE], y: 2}\n  b: &b {k: *x}\n  c: *b\n", {},
        lambda s: s["s"]["a"].pop("x"), "s:\n  a: {y: 2}\n  b: &b {k: [1, !env_var QE]}\n  c: *b\n"),
    # An anchored entry renamed and edited is the same definition: the alias
    # in another entry reads it, as the value does (rules 2, 4).
    "an anchored entry renamed and edited, its alias in another": (
        "s:\n  a: {k: &l [1, !secret pw]}\n  r: *l\n", {},
        lambda s: (rename(s["s"]["a"], "k", "j"), s["s"]["a"]["j"].append(2)),
        "s:\n  a: {j: &l [1, !secret pw, 2]}\n  r: *l\n"),
    # A merge source made an empty list merges nothing: the merge stays and
    # what it brought is own entries, read where it read them, whether that
    # list came in this assignment or an earlier one (rule 8).
    "a merge source made a list": (
        "a:\n  m: &m {k: !secret pw}\n  x: {<<: *m, y: 1}\n", {}, lambda s: s["a"].update(m=[]),
        "a:\n  m: &m []\n  x: {<<: *m, k: !secret pw, y: 1}\n"),
    "a merge source made a list, the keys it brought reordered": (
        "a: &a {k: !secret pw, j: 1}\nx:\n  <<: *a\n  y: {<<: *a, z: 1}\n", {},
        lambda s: (s.update(a=[]), s.update(x={"j": 1, "k": SECRET, "y": s["x"]["y"]})),
        "a: &a []\nx:\n  <<: *a\n  j: 1\n  k: !secret pw\n  y: {<<: *a, k: !secret pw, j: 1, z: 1}\n"),
    # A key added to a merging mapping before one of its own goes where the
    # settings put it, as in any mapping (rule 8).
    "a key added to a merging mapping before its own": (
        "d: &d {h: 1}\nweb: {<<: *d, p: 2}\n", {}, lambda s: s.update(web={"h": 1, "n": 3, "p": 2}),
        "d: &d {h: 1}\nweb: {<<: *d, n: 3, p: 2}\n"),
    # An alias read outside the section whose anchor the section replaced,
    # where the alias inside that anchor read a node the section removed:
    # the copy keeps what each read, directives as directives (rules 3, 9).
    "an alias of a replaced anchor that read a removed one": (
        "s:\n  a: &a !env_var QE\n  l: &l [*a, !env_var PORT]\nt: [*l]\n", {},
        lambda s: (s["s"].pop("a"), s["s"].update(l="nv")),
        "s:\n  l: &l nv\nt: [[!env_var QE, !env_var PORT]]\n"),
    # An alias of a replaced anchor whose form holds an alias of an anchored
    # node that itself holds an alias: the copy keeps every directive (rule 9).
    "an alias of a replaced anchor reading aliases of aliases": (
        "sec0: &a1 {k17: &a19 !env_var QE, k20: &a21 [*a19, w], k27: *a21}\nsec1: {x: *a1}\n", {},
        lambda s: s.update(sec0="nv"),
        "sec0: &a1 nv\nsec1: {x: {k17: !env_var QE, k20: [!env_var QE, w], k27: [!env_var QE, w]}}\n"),
    # A merged key renamed where an earlier section gave its source's secret
    # a new value: the renamed key reads the secret as it did when loaded (rule 9).
    "a merged secret renamed after its source was given a new value": (
        "sec1:\n  - &a3\n    k4: x\n    k6: !secret pw\nsec3: {<<: *a3}\n", {},
        lambda s: (s["sec1"][0].update(k6="rotated"), s.update(sec3={"k4": "x", "rk2": SECRET})),
        "sec1:\n  - &a3\n    k4: x\n    k6: rotated\nsec3: {k4: x, rk2: !secret pw}\n"),
    # Items swapped, one dropped and a key added: the item that keeps its
    # key and alias is the one edited, not the one whose secret reads as the
    # new key's value (rule 2).
    "an item keeping its alias, beside one reading the same under another key": (
        "a: &a {k: !env_var QE, pw: !secret pw}\nsec: [w, *a, {k18: *a}]\n", {},
        lambda s: s.update(sec=["w", {"nk": SECRET, "k18": s["a"]}]),
        "a: &a {k: !env_var QE, pw: !secret pw}\nsec: [w, {nk: hunter2, k18: *a}]\n"),
    # A merge key written with its tag is read as the document reads it: the
    # own key "<<" under YAML 1.2, whose alias stays as any alias does; a
    # merge key under 1.1, whose source stays merged (rules 3, 8).
    "a tagged merge key under 1.2 beside a changed key": (
        "base: &b {pw: !secret pw, h: x}\nsvc:\n  !!merge <<: *b\n  port: 1\n", {},
        lambda s: s["svc"].update(port=2),
        "base: &b {pw: !secret pw, h: x}\nsvc:\n  !!merge <<: *b\n  port: 2\n"),
    "a tagged merge key under 1.1 beside a changed key": (
        "%YAML 1.1\n---\nbase: &b {pw: !secret pw, h: x}\nsvc:\n  !!merge <<: *b\n  port: 1\n", {},
        lambda s: s["svc"].update(port=2),
        "%YAML 1.1\n---\nbase: &b {pw: !secret pw, h: x}\nsvc:\n  !!merge <<: *b\n  port: 2\n"),
    "a tagged merge key under 1.1 whose source lost a key": (
        "%YAML 1.1\n---\nbase: &b {pw: !secret pw, h: x}\nsvc:\n  !!merge <<: *b\n  port: 1\n", {},
        lambda s: s["base"].pop("h"),
        "%YAML 1.1\n---\nbase: &b {pw: !secret pw}\nsvc:\n  !!merge <<: *b\n  h: x\n  port: 1\n"),
    # A mapping reads its own entries before a merge key, then what the merge
    # brings, then its own entries after it: where the settings reorder its
    # keys, own entries go where that order is read; the order of keys only
    # the merge brings is its source's, and the merge stays (rule 8).
    "a merging mapping's own key moved first, a key added after it": (
        "d: &d {host: db, port: 5432}\nweb:\n  <<: *d\n  name: web  # n\n", {},
        lambda s: s.update(web={"name": "web", "nk": 1, "host": "db", "port": 5432}),
        "d: &d {host: db, port: 5432}\nweb:\n  name: web  # n\n  nk: 1\n  <<: *d\n"),
    "own keys of a merging mapping moved around the merge": (
        "d: &d {host: db, port: 5432}\nweb: {<<: *d, port: 1, name: web}\n", {},
        lambda s: s.update(web={"name": "web", "host": "db", "port": 1}),
        "d: &d {host: db, port: 5432}\nweb: {name: web, <<: *d, port: 1}\n"),
    "merged keys reordered": (
        "d: &d {host: db, port: 5432}\nweb:\n  <<: *d\n  name: web\n", {},
        lambda s: s.update(web={"port": 5432, "host": "db", "name": "web"}),
        "d: &d {host: db, port: 5432}\nweb:\n  <<: *d\n  name: web\n"),
    # An alias whose anchor was given a new value keeps what it read: a copy
    # of the node as loaded, with its comment, and with the alias in it whose
    # anchor stands before it and reads the same (rules 9, 10).
    "an alias whose anchor was replaced, an alias in what it read": (
        'sec0: &a2 "q1"\nsec2: &a4\n  k5: *a2\n  k6: "null"  # c7\nsec3: *a4\n', {},
        lambda s: s.update(sec2="nv1"),
        'sec0: &a2 "q1"\nsec2: &a4 nv1\nsec3:\n  k5: *a2\n  k6: "null"  # c7\n'),
    "an alias whose anchor was replaced with its mapping, an alias in what it read": (
        'sec0: &a2 "q1"\ntop:\n  sec2: &a4\n    k5: *a2\n    k6: "null"  # c7\nsec3: *a4\n', {},
        lambda s: s.update(top={"sec2": "nv1", "new": 1}),
        'sec0: &a2 "q1"\ntop:\n  sec2: &a4 nv1\n  new: 1\nsec3:\n  k5: *a2\n  k6: "null"  # c7\n'),
    # A merging mapping that overrides a merged key: an alias of an anchor
    # of the section itself stays an alias when another entry is edited (rule 3).
    "an alias of the section's own anchor beside an overridden merged key": (
        MERGE_OVERRIDE, {}, lambda s: s["web"]["listen"][0].update(tls=True),
        MERGE_OVERRIDE.replace("tls: false", "tls: true")),
    "an alias of the section's own anchored secret beside an overridden merged key": (
        MERGE_OVERRIDE.replace("&http 8080", "&pw !secret pw").replace("port: *http", "users: [*pw]"), {},
        lambda s: s["web"]["listen"][0].update(tls=True),
        MERGE_OVERRIDE.replace("&http 8080", "&pw !secret pw").replace("port: *http", "users: [*pw]")
        .replace("tls: false", "tls: true")),
    # An anchored secret's reading set inside an included file: an alias
    # there could not read an anchor of the including file, so it is a copy
    # of the directive (rule 6).
    "an anchored secret's reading set over an item of an included list": (
        "a: &a !secret pw\ns:\n  l: !include f.yaml\n", {"f.yaml": "- x\n- y\n"},
        lambda s: s["s"]["l"].__setitem__(0, s["a"]), {"f.yaml": "- !secret pw\n- y\n"}),
    "an anchored secret's reading added to an included list": (
        "a: &a !secret pw\ns:\n  l: !include f.yaml\n", {"f.yaml": "- x\n"},
        lambda s: s["s"]["l"].append(s["a"]), {"f.yaml": "- x\n- !secret pw\n"}),
    "an anchored secret's reading added to an included mapping": (
        "a: &a !secret pw\ns: !include f.yaml\n", {"f.yaml": "x: 1\n"},
        lambda s: s["s"].update(y=s["a"]), {"f.yaml": "x: 1\ny: !secret pw\n"}),
    # A list's items wrapped, beside an included list replaced: the wrapped
    # list is an edit of the list it wraps, not of the included one (rule 5).
    "items wrapped beside an included list replaced": (
        "l:\n  - 0\n  - !include f.yaml\n  - [p, q]\n", {"f.yaml": "- [1, 2]\n"},
        lambda s: s["l"].__setitem__(slice(1, 3), ["n", [{"name": x} for x in s["l"][2]]]),
        "l:\n  - 0\n  - n\n  - [{name: p}, {name: q}]\n"),
    # A reading of an anchored item put in a new item before it is a copy of
    # the directive (no alias can read an anchor after it); the section's
    # other aliases stay (rules 3, 6).
    "an anchored item's reading put in a new item before it": (
        "k:\n  - &a q\n  - [x, &b !env_var QE]\n  - *a\n", {},
        lambda s: s["k"][1].__setitem__(0, [s["k"][1][1]]),
        "k:\n  - &a q\n  - [[!env_var QE], &b !env_var QE]\n  - *a\n"),
    # A key renamed in an anchored item read at its aliases too: of the equal
    # items left, each keeps the one at its own place, so the merging item
    # between them keeps its anchor and the merge of it elsewhere stays
    # (rules 2, 3).
    "a key renamed in an anchored item beside an equal merging item": (
        "s:\n  - &a {k: 1, j: 2}\n  - &b {<<: *a}\n  - *a\nt:\n  <<: *b\n  n: 1\n", {},
        lambda s: rename(s["s"][0], "j", "r"),
        "s:\n  - &a {k: 1, r: 2}\n  - &b {k: 1, j: 2}\n  - *a\nt:\n  <<: *b\n  n: 1\n"),
    # An alias copied where its anchor moves after it is a copy of the value,
    # in the value's key order (rule 3).
    "an alias moved before its anchor, keys reordered": (
        "s:\n  a: &a {x: 1, y: !env_var QE}\n  b: *a\n", {},
        lambda s: s.update(s={"b": {"y": QE, "x": 1}, "a": {"y": QE, "x": 1}}),
        "s:\n  b: {y: !env_var QE, x: 1}\n  a: &a {y: !env_var QE, x: 1}\n"),
    # An alias copied where its anchor goes, what it read unchanged: the
    # copy is written as its anchor was (quoted), on every road (rule 3).
    "an alias's copy keeps its anchor's quoting": (
        "s:\n  a: &m {k: w}\n  l: [&b {x: &q \"2024-01-02\", y: *q, !!merge <<: *m, z: !secret pw}]\n  c: *b\n", {},
        lambda s: (s["s"]["l"][0].pop("z"), s["s"].update(l=[{"name": x} for x in s["s"]["l"]])),
        "s:\n  a: &m {k: w}\n  l: [&b {name: {x: 2024-01-02, y: 2024-01-02, \"<<\": {k: w}}}]\n"
        "  c: {x: \"2024-01-02\", y: \"2024-01-02\", !!merge <<: *m}\n"),
    # A list reordered whose anchored item is emptied: that item, the one
    # mapping left on each side, keeps its anchor and comment, and its alias
    # stays (rules 1, 3).
    "an anchored item emptied in a reordered list": (
        "l:\n  - 1\n  - &a  # c\n    k: q\n  - 3\nt: *a\n", {},
        lambda s: (s["l"].__setitem__(slice(None), [{}, 3, 1]), s.update(t={})),
        "l:\n  - &a  # c\n    {}\n  - 3\n  - 1\nt: *a\n"),
}


@pytest.mark.parametrize("save_each", [False, True], ids=["one save", "saved after each"])
@pytest.mark.parametrize("row", ROWS)
def test_settings_written_back_are_a_diff(row, save_each, tmp_path):
    main, files, change, saved = ROWS[row]
    texts = {}
    for name, road in ROADS.items():
        conf, doc = load_tree(tmp_path / name, {"main.yaml": main, "secrets.yaml": f"pw: {SECRET}\nother: sv-2\n",
                                                **files})
        before = snapshot(conf)
        settings = copy.deepcopy(doc.to_dict())
        change(settings)
        paths = []
        for key, value in settings.items():
            road(doc, key, value)
            if save_each:
                paths += doc.save()
        paths += doc.save()
        assert doc.to_dict() == settings, name
        after = snapshot(conf)
        texts[name] = tuple(sorted(after.items()))
        # Only the files named change; what the user did not change is as it was.
        changed = saved if isinstance(saved, dict) else {} if saved == main else {"main.yaml": saved}
        assert after == {**before, **{k: v.encode() for k, v in changed.items()}}, name
        assert sorted(set(written(conf, paths))) == sorted(changed)
        assert reload(conf) == settings, name
    assert len(set(texts.values())) == 1, texts


# (main.yaml, a change of the settings putting a user's object in)
RAISING = {
    # Compared with what the anchor of the section is given, at its alias.
    "__eq__ of what an alias and its anchor are given": (
        "s:\n  t:\n    a: &a !env_var PORT\n    b: *a\n    pw: !secret pw\n",
        lambda s: s["s"]["t"].update(a=RaisesOnEq("1"), b=RaisesOnEq("1"))),
    # Looked up among the items of a list.
    "__hash__ of an item put in a list": (
        "s:\n  t:\n    - !env_var PORT\n    - web\n  pw: !secret pw\n",
        lambda s: s["s"]["t"].__setitem__(0, RaisesOnHash("x"))),
}


# A user's __eq__ or __hash__ raising inside an assigned value is raised,
# and nothing changes.
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", RAISING)
def test_a_raising_comparison_or_hash_changes_nothing(row, road, tmp_path):
    main, change = RAISING[row]
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "secrets.yaml": f"pw: {SECRET}\n"})
    text, reads = doc.to_yaml(), copy.deepcopy(doc.to_dict())
    settings = copy.deepcopy(reads)
    change(settings)
    with pytest.raises(Raised):
        ROADS[road](doc, "s", settings["s"])
    assert doc.to_yaml() == text
    assert doc.to_dict() == reads
    assert doc.save() == []


COMPOSE = ("x-common: &common\n  restart: always  # keep\n  image: app:1\n"
           "services:\n  web:\n    <<: *common\n  worker:\n    <<: *common\n    command: work  # the worker\n")
ATTRS = "attrs:  # the list\n  - &project {name: p}  # first\n  - {name: l}\nother: [*project]\n"
PLAIN_ATTRS = "attrs:  # the list\n  - {name: p}  # first\n  - {name: l}\nother: []\n"

# (text without directives, change of the settings, text written)
WITHOUT_DIRECTIVES = {
    # Rule 8.
    "a merged section edited": (
        COMPOSE, lambda s: s["services"]["worker"].update(command="work2"),
        COMPOSE.replace("command: work ", "command: work2 ")),
    # Rule 1.
    "an alias given what it reads": ("x: &x 1\ny: *x\n", lambda s: s.update(y=1), "x: &x 1\ny: *x\n"),
    # Rules 2, 3.
    "an item added beside an anchored item": (
        ATTRS, lambda s: s["attrs"].append({"name": "x"}), ATTRS.replace("  - {name: l}\n", "  - {name: l}\n  - name: x\n")),
    "an item added to a commented list": (
        PLAIN_ATTRS, lambda s: s["attrs"].append({"name": "x"}),
        PLAIN_ATTRS.replace("  - {name: l}\n", "  - {name: l}\n  - name: x\n")),
    # Rule 1.
    "nothing changed": (COMPOSE + "z: *common\n", lambda s: None, COMPOSE + "z: *common\n"),
    "a section holding its merge's anchor edited": (
        "web:\n  base: &b {mx: 1}  # b\n  <<: *b\n  dup: 2  # d\n", lambda s: s["web"].update(dup=9),
        "web:\n  base: &b {mx: 1}  # b\n  <<: *b\n  dup: 9  # d\n"),
    # Rules 8, 9, 10: a key its merge source lost, holding an alias there,
    # is written out from the source as loaded, the alias kept.
    "a merged key removed at its source, aliased there": (
        "s:\n  a: &a\n    k: &v w\n    j: *v\n  b: {<<: *a}\n", lambda s: s["s"]["a"].pop("j"),
        "s:\n  a: &a\n    k: &v w\n  b: {<<: *a, j: *v}\n"),
    # Rule 8: a merge reads a sequence nested in its sequence, or named by
    # an alias item, as the value does; the merge stays.
    "a section merging a nested sequence edited": (
        "a: &a {k: 1}\nc: &c {j: 2}\nm:\n  <<: [[*a, *c], {z: 3}]\n  x: 1  # x\n", lambda s: s["m"].update(x=2),
        "a: &a {k: 1}\nc: &c {j: 2}\nm:\n  <<: [[*a, *c], {z: 3}]\n  x: 2  # x\n"),
    "a section merging an aliased sequence edited": (
        "a: &a {k: 1}\ns: &s [*a, {j: 2}]\nm:\n  <<: [*s, {k: 3}]\n  x: 1  # x\n", lambda s: s["m"].update(x=2),
        "a: &a {k: 1}\ns: &s [*a, {j: 2}]\nm:\n  <<: [*s, {k: 3}]\n  x: 2  # x\n"),
    # Rule 2: an item wrapped one level deeper moves as it is written,
    # unless the wrapper holds its value twice (which one moved is unknown).
    "items wrapped into mappings": (
        "hosts:  # hosts\n  - \"web-1\"  # first\n  - 'db'\n  - {p: !!str 5}\nother: 1\n",
        lambda s: s.update(hosts=[{"name": h} for h in s["hosts"]]),
        "hosts:  # hosts\n  - name: \"web-1\"  # first\n  - name: 'db'\n  - name: {p: !!str 5}\nother: 1\n"),
    "an item wrapped among equal items": (
        "s:\n  - 1  # first\n  - x\n  - 1  # third\nother: 1\n", lambda s: s["s"].__setitem__(2, [1]),
        "s:\n  - 1  # first\n  - x\n  -\n    - 1  # third\nother: 1\n"),
    "items wrapped beside an equal value": (
        "hosts:\n  - \"web-1\"\nother: 1\n", lambda s: s.update(hosts=[{"a": h, "b": h} for h in s["hosts"]]),
        "hosts:\n  - a: web-1\n    b: web-1\nother: 1\n"),
    "duplicate keys, the last one edited": (
        "dup: 1\n&ak anchored: 5\n*ak : aliased\ndup: 2  # d\n", lambda s: s.update(dup=9),
        "dup: 1\n&ak anchored: 5\n*ak : aliased\ndup: 9  # d\n"),
}


@pytest.mark.parametrize("option", [0, q.OPT_INCLUDES | q.OPT_SECRETS | q.OPT_ENV_VAR],
                         ids=["round trip alone", "directive options"])
@pytest.mark.parametrize("row", WITHOUT_DIRECTIVES)
def test_settings_written_back_are_a_diff_whatever_the_options(row, option):
    text, change, expected = WITHOUT_DIRECTIVES[row]
    roads = {**ROADS, "root": lambda doc, key, value: setattr(doc.node, "value", {**doc.to_dict(), key: value})}
    for name, road in roads.items():
        doc = q.loads(text, option=q.OPT_ROUND_TRIP | option)
        settings = copy.deepcopy(doc.to_dict())
        change(settings)
        for key, value in settings.items():
            road(doc, key, value)
        assert doc.to_yaml().decode() == expected, name
        assert q.loads(doc.to_yaml()) == settings == doc.to_dict(), name
