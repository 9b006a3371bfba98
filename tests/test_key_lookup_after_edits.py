"""Key lookup in round-trip mappings after every kind of edit.

Large mappings find keys through an index built once lookups have scanned
about what building it costs, and grown by the entries added after it; a
lookup that used an index built before an edit would read the wrong entry
without any error. Each case reads every key (building the index), edits,
and then reads every key again through item access, get(), node handles and
views held from before, against to_dict() and a fresh load of the text, for
a mapping above the index's size and one below it.
"""

import contextlib
import os
import random

import pytest

import quillfern

RT = quillfern.OPT_ROUND_TRIP

# Keys that read as other than their text, or share it: duplicates (the last
# wins), an alias key naming an earlier key, a tagged key beside the int key
# of the same text, quoted, commented, empty, collection and merge keys.
SPECIAL = (
    "m: &m {mx: 1, k3: 9}\n"
    "<<: *m\n"
    "dup: 1\n"
    "&ak anchored: 5\n"
    "&k2 other: 6\n"
    "!!str 7: seven\n"
    "7: int7\n"
    "'q': 3\n"
    "# above c\n"
    "c: 4  # note\n"
    "*ak : aliased\n"
    "nest: {n0: 0, n1: 1, n2: 2}\n"
    "? [a, b]\n"
    ": tup\n"
    "? !!str\n"
    ": emptystr\n"
    "~: nul\n"
    "dup: 2\n"
)


def document_text(padding):
    pad = "".join(f"&s{i} p{i}: {i}\n" if i == 0 else f"p{i}: {i}\n" for i in range(padding))
    big_nest = "".join(f"  b{i}: {i}\n" for i in range(padding))
    return pad + SPECIAL + "big:\n" + big_nest


SIZES = [pytest.param(40, id="large"), pytest.param(6, id="small")]

# Every name a case may read, present or not.
PROBES = ["p0", "p3", "p39", "dup", "anchored", "renamed", "other", "7", "q", "c", "nest", "big", "", "m",
          "mx", "k3", "<<", "new", "q2", "absent", "n1", "b5", "p0x"]


def plain(v):
    return v.to_dict() if hasattr(v, "to_dict") else v


def assert_reads_agree(doc):
    """Every key of the root mapping (and of the mappings under 'nest' and
    'big') reads as to_dict() and as a fresh load of the document's text."""
    expected = doc.to_dict()
    assert quillfern.loads(doc.to_yaml(), option=RT).to_dict() == expected
    keys = [tuple(k) if isinstance(k, list) else k for k in doc.keys()]  # a sequence key lists as a list
    for k in keys + PROBES + [7, 8, ("a", "b"), None]:
        if k in keys and k in expected:
            assert plain(doc[k]) == expected[k], k
            assert plain(doc.get(k, None)) == expected[k], k
            if isinstance(k, str):
                assert doc.node[k].value == expected[k], k
        elif k not in keys:
            with pytest.raises(KeyError):
                doc[k]
            assert doc.get(k, "dflt") == "dflt"
    for name in ("nest", "big"):
        if name in keys and isinstance(expected.get(name), dict):
            view = doc[name]
            for k, v in expected[name].items():
                assert plain(view[k]) == v, (name, k)
            assert view.get("absent", None) is None


def add(d):
    d["new"] = 1
    d["q2"] = {"x": 1}


def delete(d):
    del d["dup"]
    del d["p3"]


def delete_then_add(d):
    del d["c"]
    d["c"] = 8


def rename_key(d):
    # The key node itself takes a new text; the alias key of its anchor too.
    d.anchors["ak"].value = "renamed"


def rename_to_existing(d):
    d.anchors["ak"].value = "p3"


def rename_key_without_alias(d):
    d.anchors["k2"].value = "renamed"
    d.anchors["s0"].value = "p0x"


def rename_key_to_later_duplicate(d):
    d.anchors["k2"].value = "dup"  # the later 'dup' still wins
    d.anchors["s0"].value = "c"  # an earlier 'c': the later one wins


def key_made_alias(d):
    d.anchors["k2"].make_alias("s0")  # the key now reads as 'p0', after it


def rename_anchor(d):
    d.anchors["ak"].anchor = "ak2"


def comment_on_key(d):
    d.anchors["ak"].comment_before = "key comment"


def value_to_mapping(d):
    d["p5"] = {"x": 1, "y": [1, 2]}
    d["p5"]["x"] = 2


def int_key(d):
    d[7] = "changed"
    d["7"] = "seven!"


def replace_root(d):
    d.node.value = {f"r{i}": i for i in range(50)} | {"dup": 3, "p0": "new"}


def nested_edits(d):
    v = d["big"]
    v["b_new"] = 1
    if "b5" in v.keys():
        del v["b5"]
    d["nest"]["n1"] = "one"


def set_then_restore(d):
    d["p0"] = 100
    d["p0"] = 0


def replace_then_restore_mapping(d):
    before = d["big"].to_dict()
    d["big"] = {"gone": 1}
    d["big"] = before  # the node as loaded comes back, as it was indexed


def merge_key_edit(d):
    d["<<"] = {"mx": 2}
    d["mx"] = 3


def delete_many_then_add_duplicates(d):
    for k in [k for k in d.keys() if isinstance(k, str) and k.startswith("p")][::2]:
        del d[k]
    d.node.value = {k: v for k, v in d.to_dict().items() if not isinstance(k, tuple)} | {"dup": 9}


def add_many(d):
    # "Add if missing" between reads: the block moves several times while
    # its index takes each new key in.
    for i in range(120):
        if f"n{i}" not in d:
            d[f"n{i}"] = i
        assert d[f"n{i}"] == i and d.get(f"n{i + 1}", None) is None
    d["dup"] = "again"  # an existing key: assigned, not added
    d[1.5] = "float key"  # added, its text read as no str
    d["1.5"] = "str key"  # then the str of that text, added after it


def add_then_rename(d):
    add_many(d)
    rename_key(d)
    d["renamed2"] = 1


def add_then_delete(d):
    add_many(d)
    del d["n5"]
    del d["p3"]
    d["n5"] = "back"


def add_to_nested(d):
    v = d["big"]
    for i in range(60):
        v[f"b{i}"] = -i  # existing keys of a large nested mapping: values only
        v[f"bn{i}"] = i
        assert v[f"bn{i}"] == i and v[f"b{i}"] == -i


CASES = [add, add_many, add_then_rename, add_then_delete, add_to_nested,
         delete, delete_then_add, rename_key, rename_to_existing, rename_key_without_alias,
         rename_key_to_later_duplicate, key_made_alias, rename_anchor,
         comment_on_key, value_to_mapping, int_key, replace_root, nested_edits, set_then_restore,
         replace_then_restore_mapping, merge_key_edit, delete_many_then_add_duplicates]


@pytest.mark.parametrize("padding", SIZES)
@pytest.mark.parametrize("edit", CASES, ids=lambda f: f.__name__)
def test_lookups_after_edit(padding, edit):
    doc = quillfern.loads(document_text(padding), option=RT)
    assert_reads_agree(doc)  # every mapping indexed now
    held = doc["big"]
    edit(doc)
    assert_reads_agree(doc)
    if "big" in doc.keys() and isinstance(doc.to_dict()["big"], dict):
        assert held.to_dict() == doc.to_dict()["big"]
    # A second edit after reads that rebuilt the index.
    doc["after"] = 1
    assert_reads_agree(doc)


@pytest.mark.parametrize("padding", SIZES)
def test_lookups_before_any_read(padding):
    # Edits that precede the first lookup, then an index built over their result.
    doc = quillfern.loads(document_text(padding), option=RT)
    rename_key(doc)
    delete(doc)
    assert_reads_agree(doc)


@pytest.mark.parametrize("seed", range(12))
def test_random_edit_sequences(seed):
    rng = random.Random(seed)
    names = [f"k{i}" for i in range(80)] + ["7", "dup"]
    # Half the names present (some twice), a mapping large enough for an
    # index or, for some seeds, too small for one.
    count = 50 if seed % 4 else 20
    lines = [f"{rng.choice(names[:40] + ['dup'])}: {i}" for i in range(count)]
    lines[0] = "&ak " + lines[0]
    lines[5] = "&bk " + lines[5]
    doc = quillfern.loads("\n".join(lines) + "\n*ak : via_alias\n7: int\n", option=RT)
    for step in range(60):
        op = rng.randrange(16)
        name = rng.choice(names)
        keys = doc.keys()
        if op < 3:
            doc[name] = step
        elif op < 5 and name in keys:
            del doc[name]
        elif op == 5:
            doc[name] = {"x": step}
        elif op < 11:
            anchor = rng.choice(["ak", "bk"])  # only 'ak' has an alias key
            if anchor in doc.anchors:
                doc.anchors[anchor].value = rng.choice(names)
        elif op == 11:
            doc[rng.choice([7, 8])] = step
        elif op < 14 and name in keys:
            old = doc.to_dict()[name]
            doc[name] = "temporary"
            doc[name] = old
        elif op == 14:
            doc.node.value = doc.to_dict() | {name: step}
        expected = doc.to_dict()
        keys = doc.keys()
        for k in names + [7, 8]:
            if k in keys:
                assert plain(doc[k]) == expected[k], (seed, step, k)
            else:
                with pytest.raises(KeyError):
                    doc[k]


@pytest.mark.parametrize("size", [20, 40, 300])
def test_add_if_missing_between_reads(size):
    # "Add if missing" and its neighbours against a dict: new keys, present
    # keys, misses, deletions (which drop the index) and value changes, each
    # followed by reads that find the index built again or grown.
    rng = random.Random(size)
    model = {f"key_{i}": i for i in range(size)}
    doc = quillfern.loads("".join(f"{k}: {v}\n" for k, v in model.items()), option=RT)
    for step in range(400):
        name = f"key_{rng.randrange(size * 2)}"
        op = rng.randrange(20)
        if op < 14:
            if name not in doc:
                doc[name] = model[name] = -step
        elif op < 16 and name in model:
            del doc[name], model[name]
        else:
            doc[name] = model[name] = step
        for k in [name] + [f"key_{rng.randrange(size * 2)}" for _ in range(3)]:
            assert (k in doc) == (k in model), (step, k)
            assert doc.get(k, "none") == model.get(k, "none"), (step, k)
    assert doc.to_dict() == model
    assert quillfern.loads(doc.to_yaml(), option=RT).to_dict() == model


class RaisingKey:
    def __hash__(self):
        raise ValueError("unhashable here")

    def __eq__(self, other):
        raise ValueError("no comparison")


@pytest.mark.parametrize("seed", range(6))
def test_random_edits_of_views_included_files_and_key_nodes(seed, tmp_path):
    # Edits through views (one held from the start), node handles of keys
    # (new text, turned into an alias) and of values, inside an included
    # file's mapping, and edits refused or failing before they change
    # anything, interleaved with enough reads to build each mapping's index:
    # every read agrees with to_dict(), and `in` with a fresh load.
    rng = random.Random(seed)
    names = [f"k{i}" for i in range(70)] + ["dup", "7", "anchored"]
    lines = [f"{rng.choice(names[:45] + ['dup'])}: {i}" for i in range(rng.choice([20, 40, 60]))]
    lines[1] = "&ak anchored: 5"
    lines[3] = "&bk " + lines[3]
    (tmp_path / "x.yaml").write_text("".join(f"x{i}: {i}\n" for i in range(rng.choice([10, 40]))))
    text = ("\n".join(lines) + "\n*ak : via_alias\n7: int\n!!str 8: tagged\nav: &av 1\nuses: *av\n"
            "inc: !include x.yaml\nbig:\n" + "".join(f"  b{i}: {i}\n" for i in range(40)))
    option = RT | quillfern.OPT_INCLUDES
    load = lambda t: quillfern.loads(t, option=option, include_dir=str(tmp_path), root_path=str(tmp_path / "m.yaml"))
    doc = load(text)
    probes = names + [7, 8, "8", "av", "uses", "inc", "big", "via_alias"]
    held = doc["big"]

    def mapping_view(name):
        return doc[name] if isinstance(doc.to_dict().get(name), dict) else None

    def edit_inside(view, prefix, step):
        key = f"{prefix}{rng.randrange(50)}"
        choice = rng.randrange(3)
        if choice == 0:
            view[key] = step
        elif choice == 1 and key in view.keys():
            del view[key]
        else:
            view[f"{prefix}n{step}"] = step

    for step in range(40):
        op = rng.randrange(12)
        name = rng.choice(names)
        anchors = doc.anchors
        with contextlib.suppress(ValueError, TypeError, KeyError, quillfern.QuillfernError):
            if op < 2:
                doc[name] = step
            elif op == 2 and name in doc.keys():
                del doc[name]
            elif op == 3 and "bk" in anchors:
                anchors["bk"].value = rng.choice(names)
            elif op == 4 and name in doc.keys():
                doc.node[name].value = {"v": step}
            elif op == 5:
                edit_inside(held, "b", step)
            elif op == 6 and "bk" in anchors:
                anchors["bk"].make_alias("ak")
            elif op == 7:
                # Each fails before the tree changes.
                for failing in (lambda: doc.__setitem__(name, {"a": 1, "b": object()}),
                                lambda: setattr(doc.node, "value", doc.to_dict() | {"zz": object()}),
                                lambda: doc.__delitem__("av"),  # 'uses' still refers to it
                                lambda: doc.__setitem__(RaisingKey(), 1)):
                    with contextlib.suppress(ValueError, TypeError, KeyError, quillfern.QuillfernError):
                        failing()
            elif op == 8 and (view := mapping_view("big")) is not None:
                edit_inside(view, "b", step)
            elif op == 9 and (view := mapping_view("inc")) is not None:
                edit_inside(view, "x", step)
            elif op == 10:
                for i in range(rng.randrange(30)):
                    if f"n{step}_{i}" not in doc:
                        doc[f"n{step}_{i}"] = i
            elif op == 11 and name in doc.keys():
                old = doc.to_dict()[name]
                doc[name] = "temporary"
                doc[name] = old
        expected = doc.to_dict()
        fresh = load(doc.to_yaml())
        member = {k: k in fresh for k in probes}
        keys = doc.keys()
        for _ in range(3):
            for k in probes:
                assert (k in doc) == member[k], (step, op, k)
                if k in keys:
                    assert plain(doc[k]) == expected[k], (step, op, k)
                else:
                    with pytest.raises(KeyError):
                        doc[k]
                assert plain(doc.get(k, "none")) == (expected[k] if k in keys else "none"), (step, op, k)
            for name in ("big", "inc"):
                if (view := mapping_view(name)) is not None:
                    for k, v in list(expected[name].items())[:50]:
                        assert plain(view[k]) == v, (step, op, name, k)
                    assert view.get("absent", "none") == "none"


@pytest.mark.parametrize("seed", range(6))
def test_comment_edits_and_deletions_between_reads(seed):
    # Comment edits through key and value handles leave the mapping's index
    # in place and the deletion of one entry updates it (of several, drops
    # it): with a few reads between edits, every read agrees with to_dict(),
    # `in` and the text with a fresh load, and the anchored key's handle
    # still reads its own key.
    rng = random.Random(seed)
    names = [f"k{i}" for i in range(60)] + ["dup", "7", "anchored", "via_alias"]
    lines = [f"{rng.choice(names[:50] + ['dup'])}: {i}" for i in range(rng.choice([40, 90]))]
    lines[3] = "&ak anchored: 1"
    doc = quillfern.loads("\n".join(lines) + "\n*ak : via_alias\n!!str 7: tagged\n7: int\ndup: last\n", option=RT)
    for step in range(80):
        op = rng.randrange(8)
        name = rng.choice(names)
        if op < 3 and name in doc.keys() and name != "anchored":
            del doc[name]
        elif op == 3:
            doc.anchors["ak"].comment_before = rng.choice([f"above {step}", None])
        elif op == 4:
            doc.node["anchored"].comment = rng.choice([f"on {step}", None])
        elif op == 5 and name in doc.keys():
            doc.node[name].comment_before = f"value {step}"
        elif op == 6 and name in doc.keys():
            doc.node[name].comment = f"value {step}"
        elif op == 7 and rng.randrange(4) == 0:
            doc.anchors["ak"].value = "anchored"  # a write to the key: the index drops
        expected = doc.to_dict()
        fresh = quillfern.loads(doc.to_yaml(), option=RT)  # scanned, never indexed
        assert fresh.to_dict() == expected, (seed, step)
        for k in rng.sample(names, 6) + ["anchored", "7", 7]:
            assert (k in doc) == (k in fresh), (seed, step, k)
            assert doc.get(k, "none") == plain(expected.get(k, "none")), (seed, step, k)
        assert doc.anchors["ak"].value == "anchored", (seed, step)


class Entry:
    """One entry of the reference model: its key and value as they read, its
    anchors, the lines its key and value were loaded on (None once replaced
    or when added), and the id the model gives it."""

    def __init__(self, ident, key, value, key_anchor=None, value_anchor=None, line=None):
        self.ident, self.key, self.value = ident, key, value
        self.key_anchor, self.value_anchor = key_anchor, value_anchor
        self.key_line = self.value_line = line


@pytest.mark.parametrize("seed", range(4 if os.environ.get("QUILLFERN_SANITIZED") else 16))
def test_handles_keep_their_node_among_repeated_keys(seed):
    # A mapping whose keys repeat, each key and value anchored, some values
    # flow mappings, above or below the index's size. Handles (anchors of
    # keys and values, item access on the node, locate, views) are made as
    # the edits go: assignments and deletions by key, renames through key
    # handles (onto another key's text half the time), edits through value
    # handles and views. After every edit each handle reads the line, anchor
    # and value of the entry it was made for while that entry is there (the
    # line while the node is the one loaded); once it is gone, those of the
    # last entry added since under the key the handle was made with, and is
    # stale without one (never an entry that was there before); the text
    # reads back as the model.
    rng = random.Random(seed)
    names = [f"k{i}" for i in range(10)] + ["dup"]
    model = []
    lines = []
    for i in range(40 if seed % 2 else 12):
        key = rng.choice(names)
        value = {"n": i} if rng.randrange(4) == 0 else i
        model.append(Entry(i, key, value, f"ka{i}", f"va{i}", i + 1))
        lines.append(f"&ka{i} {key}: &va{i} " + ("{n: %d}" % i if isinstance(value, dict) else str(value)))
    doc = quillfern.loads("\n".join(lines) + "\n", option=RT)
    made = len(model)
    # (what it designates: "key" / "value" / "view", the entry it was made
    # for, the handle, that entry's key then, the first ident made after it)
    handles = []

    def last_with(key):
        return next((e for e in reversed(model) if e.key == key), None)

    def target(e, key, mark):
        if e in model:
            return e
        return next((x for x in reversed(model) if x.key == key and x.ident >= mark), None)

    def add_handle(kind, e, h):
        handles.append((kind, e, h, e.key, made))

    def make_handle():
        name = rng.choice(names)
        entry = last_with(name)
        anchored = [e for e in model if e.key_anchor]
        choice = rng.randrange(5)
        if choice == 0 and anchored:
            e = rng.choice(anchored)
            add_handle("key", e, doc.anchors[e.key_anchor])
        elif choice == 1 and anchored:
            e = rng.choice(anchored)
            add_handle("value", e, doc.anchors[e.value_anchor])
        elif choice == 2 and entry:
            add_handle("value", entry, doc.node[name])
        elif choice == 3 and entry:
            add_handle("value", entry, doc.locate([name]))
        elif entry and isinstance(entry.value, dict):
            add_handle("view", entry, doc[name])

    def live():
        return [(kind, target(e, key, mark), h) for kind, e, h, key, mark in handles if target(e, key, mark)]

    def check(step):
        for kind, made_for, h, key, mark in handles:
            e = target(made_for, key, mark)
            where = (seed, step, kind, made_for.ident, e and e.ident)
            if e is None:
                with pytest.raises(KeyError, match="stale"):
                    h.to_dict() if kind == "view" else h.value
                continue
            if kind == "view":
                assert h.to_dict() == e.value, where
                continue
            if kind == "key":
                assert (h.value, h.anchor) == (e.key, e.key_anchor), where
                assert e.key_line is None or h.line == e.key_line, where
            else:
                assert (h.value, h.anchor) == (e.value, e.value_anchor), where
                assert e.value_line is None or h.line == e.value_line, where
        expected = {}
        for e in model:
            expected[e.key] = e.value
        assert doc.to_dict() == expected, (seed, step)
        assert quillfern.loads(doc.to_yaml(), option=RT).to_dict() == expected, (seed, step)

    for _ in range(6):
        make_handle()
    check(-1)
    for step in range(50):
        op = rng.randrange(8)
        name = rng.choice(names)
        held_now = live()
        if op == 0:
            entry = last_with(name)
            doc[name] = step
            if entry:
                entry.value, entry.value_line = step, None
            else:
                model.append(Entry(made, name, step))
                made += 1
        elif op == 1 and last_with(name):
            del doc[name]
            model[:] = [e for e in model if e.key != name]
        elif op in (2, 3) and model:
            # A rename through a key handle, half the time onto a key in use.
            e = rng.choice([e for e in model if e.key_anchor] or [None])
            if e is not None:
                text = rng.choice([x.key for x in model]) if op == 2 else name
                held = [h for kind, x, h in held_now if kind == "key" and x is e]
                (held[0] if held else doc.anchors[e.key_anchor]).value = text
                e.key, e.key_line = text, None
        elif op == 4:
            values = [(e, h) for kind, e, h in held_now if kind == "value"]
            if values:
                e, h = rng.choice(values)
                h.value = step
                e.value, e.value_line = step, None
        elif op == 5:
            views = [(e, h) for kind, e, h in held_now if kind == "view" and isinstance(e.value, dict)]
            if views:
                e, h = rng.choice(views)
                h["n"] = step
                e.value = {"n": step}
        else:
            make_handle()
        check(step)
