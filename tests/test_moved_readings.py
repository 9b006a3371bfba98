"""A secret or variable the user moves or copies keeps its directive: the
document hands out one object per directive reading, the same on every
read, and a value assigned back that is that very object is written as the
directive (an alias where its anchor stands and reads it). A value that only
equals a reading (typed, rebuilt through JSON) is the user's literal. Every
row runs on every road, is saved, and is reloaded with every secret and
variable changed: a moved or copied reading reads the new value, a literal
the old one."""

import copy
import json

import pytest

import quillfern as q
from test_settings_diff import ROADS
from test_write_back import RT, load_tree, written

VALUES = {"DB_HOST": "db.internal", "APP_REGION": "eu-west-1", "ONE": "z"}
SECRETS = {"db_password": "pw-9f3k", "staging_db": "stg-77q"}


@pytest.fixture(autouse=True)
def env_values(monkeypatch):
    for k, v in VALUES.items():
        monkeypatch.setenv(k, v)


DB = ("database:\n  host: !env_var DB_HOST\n  port: 5432\n  password: !secret db_password\n  user: app\n"
      "hosts: [!env_var DB_HOST, web2]\nservices:\n  web: {port: 80}\n")
ENVS = ("defaults:\n  region: !env_var APP_REGION\n  replicas: 1\n"
        "staging:\n  db_password: !secret staging_db\n  replicas: 2\n")


def deeper(s):
    db = s["database"]
    s["database"] = {"host": db["host"], "port": 5432, "credentials": {"user": "app", "password": db["password"]}}


# (main.yaml, change of the settings, main.yaml saved, paths reading
# through a directive, paths holding the user's literal); rule 6 of
# assign_over.hpp
ROWS = {
    "moved one level deeper, into a new mapping": (
        DB, deeper,
        "database:\n  host: !env_var DB_HOST\n  port: 5432\n  credentials:\n    user: app\n"
        "    password: !secret db_password\nhosts: [!env_var DB_HOST, web2]\nservices:\n  web: {port: 80}\n",
        [("database", "host"), ("database", "credentials", "password"), ("hosts", 0)], []),
    "list items wrapped into mappings": (
        DB, lambda s: s.update(hosts=[{"name": h} for h in s["hosts"]]),
        DB.replace("hosts: [!env_var DB_HOST, web2]", "hosts: [{name: !env_var DB_HOST}, {name: web2}]"),
        [("hosts", 0, "name")], []),
    "a section moved under another key": (
        DB, lambda s: s["services"].update(db=s.pop("database")),
        "hosts: [!env_var DB_HOST, web2]\nservices:\n  web: {port: 80}\n  db:\n    host: !env_var DB_HOST\n"
        "    port: 5432\n    password: !secret db_password\n    user: app\n",
        [("services", "db", "host"), ("services", "db", "password")], []),
    "an environment copied with copy.deepcopy": (
        ENVS, lambda s: s.update(prod=copy.deepcopy(s["staging"])),
        ENVS + "prod:\n  db_password: !secret staging_db\n  replicas: 2\n",
        [("staging", "db_password"), ("prod", "db_password")], []),
    "an environment copied with changes": (
        ENVS, lambda s: s.update(prod=dict(s["staging"], replicas=4)),
        ENVS + "prod:\n  db_password: !secret staging_db\n  replicas: 4\n",
        [("prod", "db_password")], []),
    "an environment built from the defaults": (
        ENVS, lambda s: s.update(prod={**s["defaults"], "replicas": 3}),
        ENVS + "prod:\n  region: !env_var APP_REGION\n  replicas: 3\n",
        [("prod", "region")], []),
    "a one-character variable moved": (
        "a:\n  k: !env_var ONE\nb: {}\n", lambda s: s.update(a={}, b={"k": s["a"]["k"]}),
        "a: {}\nb: {k: !env_var ONE}\n", [("b", "k")], []),
    "an anchored secret copied after its anchor": (
        "db:\n  password: &pw !secret db_password\nother:\n  y: 2\n",
        lambda s: s.update(other={"y": 2, "p": s["db"]["password"]}, copies=[s["db"]["password"]]),
        "db:\n  password: &pw !secret db_password\nother:\n  y: 2\n  p: *pw\ncopies:\n- *pw\n",
        [("other", "p"), ("copies", 0)], []),
    "a list holding an anchored secret copied to a key added after it": (
        "sec:\n  k:\n  - &a !secret db_password\n",
        lambda s: s["sec"].update(cp=copy.deepcopy(s["sec"]["k"])),
        "sec:\n  k:\n  - &a !secret db_password\n  cp:\n  - *a\n", [("sec", "k", 0), ("sec", "cp", 0)], []),
    # Equal is not the same: what the user typed or rebuilt is their literal.
    "an environment rebuilt through JSON": (
        ENVS, lambda s: s.update(prod=json.loads(json.dumps(s["staging"]))),
        ENVS + "prod:\n  db_password: stg-77q\n  replicas: 2\n",
        [("staging", "db_password")], [("prod", "db_password")]),
    "a value typed equal to a variable, moved beside it": (
        DB, lambda s: s["services"].update(db={"host": "db.internal"}),
        DB + "  db:\n    host: db.internal\n", [("database", "host")], [("services", "db", "host")]),
    # Items wrapped with their values rebuilt: each wrapper is new, and no
    # other item's directive comes into it under a renamed key.
    "items wrapped with their values rebuilt": (
        "l: [{k: !secret db_password}, !secret db_password]\n",
        lambda s: s.update(l=[{"name": h} for h in json.loads(json.dumps(s["l"]))]),
        "l: [{name: {k: pw-9f3k}}, {name: pw-9f3k}]\n", [], [("l", 0, "name", "k"), ("l", 1, "name")]),
    "items wrapped with their values rebuilt, one also edited": (
        "l: [{a: 1, k: !secret db_password}, !secret db_password]\n",
        lambda s: s.update(l=[{"name": dict(json.loads(json.dumps(s["l"][0])), c=3)},
                              {"name": json.loads(json.dumps(s["l"][1]))}]),
        "l: [{name: {a: 1, k: pw-9f3k, c: 3}}, {name: pw-9f3k}]\n", [], [("l", 0, "name", "k"), ("l", 1, "name")]),
    # A key renamed or an item moved keeps its directive, equal value rebuilt
    # or not: settings read from another load of the file hold no object of
    # this one, and their secrets stay off disk.
    "a key renamed with its value rebuilt through JSON": (
        "a:\n  k: !env_var DB_HOST\n",
        lambda s: s["a"].update(m=json.loads(json.dumps(s["a"].pop("k")))), "a:\n  m: !env_var DB_HOST\n",
        [("a", "m")], []),
    "an item moved with its value typed": (
        "a: [!env_var DB_HOST, 1]\n", lambda s: s.update(a=[1, "".join(list(s["a"][0]))]),
        "a: [1, !env_var DB_HOST]\n", [("a", 1)], []),
    # Of two equal items, the one holding the very readings is the one kept:
    # the copy the user typed beside it is theirs.
    "a copy typed before the reading kept": (
        "a: [!secret db_password]\n", lambda s: s.update(a=["".join(list(s["a"][0])), s["a"][0]]),
        "a: [pw-9f3k, !secret db_password]\n", [("a", 1)], [("a", 0)]),
    "a copy rebuilt before the aliased mapping kept": (
        "b: &b {k: !secret db_password}\na: [*b]\n",
        lambda s: s.update(a=[json.loads(json.dumps(s["a"][0])), s["a"][0]]),
        "b: &b {k: !secret db_password}\na: [{k: pw-9f3k}, *b]\n", [("b", "k"), ("a", 1, "k")], [("a", 0, "k")]),
    # A reading set where another directive stood is that directive.
    "a reading set over another directive": (
        "a: !secret db_password\nb: !env_var DB_HOST\n", lambda s: s.update(b=s["a"]),
        "a: !secret db_password\nb: !secret db_password\n", [("a",), ("b",)], []),
    "a reading set over an anchored directive": (
        "a: &x !env_var DB_HOST\nb: &y !env_var APP_REGION\nc: *y\n", lambda s: s.update(b=s["a"], c=s["a"]),
        "a: &x !env_var DB_HOST\nb: &y !env_var DB_HOST\nc: *y\n", [("a",), ("b",), ("c",)], []),
    "a reading moved into a new mapping beside its anchor": (
        "sec:\n  a: &a !secret db_password\n  k:\n    b: *a\n",
        lambda s: s["sec"].update(k={"cred": {"b": s["sec"]["k"]["b"]}}),
        "sec:\n  a: &a !secret db_password\n  k:\n    cred:\n      b: *a\n",
        [("sec", "a"), ("sec", "k", "cred", "b")], []),
}


def get(data, path):
    for step in path:
        data = data[step]
    return data


def assign_back(doc, road, settings):
    """Every key assigned, then the keys the settings dropped deleted (a
    reading stands for its directive while its node stands)."""
    for key, value in settings.items():
        if key in doc:
            road(doc, key, value)
        else:
            doc[key] = value
    for key in [k for k in doc.keys() if k not in settings]:
        del doc[key]


@pytest.mark.parametrize("row", ROWS)
def test_a_moved_or_copied_reading_keeps_its_directive(row, tmp_path, monkeypatch):
    main, change, saved, through, literal = ROWS[row]
    secrets = "".join(f"{k}: {v}\n" for k, v in SECRETS.items())
    texts = {}
    for name, road in ROADS.items():
        conf, doc = load_tree(tmp_path / name, {"main.yaml": main, "secrets.yaml": secrets})
        settings = doc.to_dict()
        change(settings)
        assign_back(doc, road, settings)
        assert written(conf, doc.save()) == ["main.yaml"], name
        text = (conf / "main.yaml").read_text()
        texts[name] = text
        assert text == saved, name
        # No secret or variable on disk but the user's own literal.
        literals = [get(settings, p) for p in literal]
        for value in [*VALUES.values(), *SECRETS.values()]:
            assert text.count(value) == literals.count(value), (name, value)
        # Every secret and variable changed: directives read the new values.
        for k, v in VALUES.items():
            monkeypatch.setenv(k, v + "-new")
        (conf / "secrets.yaml").write_text("".join(f"{k}: {v}-new\n" for k, v in SECRETS.items()))
        path = conf / "main.yaml"
        now = q.loads(path.read_bytes(), option=RT, include_dir=str(conf), root_path=str(path)).to_dict()
        for p in through:
            assert get(now, p) == get(settings, p) + "-new", (name, p)
        for p in literal:
            assert get(now, p) == get(settings, p), (name, p)
        for k, v in VALUES.items():
            monkeypatch.setenv(k, v)
    assert len(set(texts.values())) == 1, texts


def test_a_reading_is_one_object_on_every_read(tmp_path):
    main = "s:\n  a: !env_var ONE\n  b: !secret db_password\n  c: &c !env_var DB_HOST\n  d: *c\n"
    conf, doc = load_tree(tmp_path, {"main.yaml": main, "secrets.yaml": "db_password: pw\n"})
    first, second = doc.to_dict()["s"], doc.to_dict()["s"]
    for k in "abcd":
        assert first[k] is second[k] is doc["s"][k] is doc.node["s"][k].value, k
    assert first["c"] is first["d"]
    # A one-character reading is an object of its own, never the
    # interpreter's shared string.
    assert first["a"] == "z" and first["a"] is not chr(ord("z"))


@pytest.mark.parametrize("edit", [None, "comment", "comment_before"])
def test_a_reading_moved_out_of_a_section_assigned_before_keeps_its_directive(tmp_path, edit):
    """The loop assigns the section the reading left first: its node is
    gone when the reading arrives, and it is still the directive, also
    where the node was edited in place after the reading was handed out."""
    conf, doc = load_tree(tmp_path, {"main.yaml": "a:\n  k: !env_var DB_HOST\n  j: 1\nb: 1\n", "secrets.yaml": ""})
    held = doc.to_dict()["a"]["k"]
    if edit:
        setattr(doc.node["a"]["k"], edit, "changed")
    doc["a"] = {"j": 1}
    doc["b"] = held
    doc["c"] = "db.internal"
    doc.save()
    above = "  # changed\n" if edit == "comment_before" else ""  # a removed entry's head comment stays
    assert (conf / "main.yaml").read_text() == f"a:\n{above}  j: 1\nb: !env_var DB_HOST\nc: db.internal\n"
