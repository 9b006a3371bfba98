"""Reads through node handles kept across edits.

A handle's reads keep the node its path last resolved to until the document
may have changed, so a read after any edit, refused edit or save must reach
what the path designates then: never a node an edit moved, replaced or
released. Every read through a kept handle is checked against the same
handle read right after an exclusive borrow of the document ended (the path
resolved again), and, where the designated node is known, against a handle
located afresh (None where the kept handle is stale).
"""

import random

import pytest

import quillfern

RT = quillfern.OPT_ROUND_TRIP
OPTION = RT | quillfern.OPT_INCLUDES

MEMBERS = {
    "line": lambda h: h.line,
    "column": lambda h: h.column,
    "comment": lambda h: h.comment,
    "style": lambda h: h.style,
    "value": lambda h: h.value,
    "anchor": lambda h: h.anchor,
    "range": lambda h: h.range(),
}


def outcome(read, h):
    try:
        return ("ok", read(h))
    except Exception as e:  # noqa: BLE001 - the error is part of what is compared
        return ("error", type(e), str(e))


def reads(h):
    return {name: outcome(read, h) for name, read in MEMBERS.items()}


def end_an_exclusive_borrow(d):
    """An edit that changes nothing (the root's lines after it set as they
    are): every handle resolves its path again at its next read."""
    root = d.node
    root.comment_after = root.comment_after


def reads_resolved_again(d, h):
    out = {}
    for name, read in MEMBERS.items():
        end_an_exclusive_borrow(d)
        out[name] = outcome(read, h)
    return out


STALE = {name: ("error", KeyError, "'stale node'") for name in MEMBERS}


def assert_kept_reads_agree(d, kept, step):
    """Each kept handle read twice (the second from what the first found)
    equals its reads with the path resolved again each time, and a trusted
    one equals a freshly located handle (a stale one: locate gives None)."""
    for i, (h, path) in enumerate(kept):
        first = reads(h)
        assert reads(h) == first, (step, i, path)
        if path is not None:
            fresh = d.locate(path)
            assert first == (STALE if fresh is None else reads(fresh)), (step, i, path)
    for i, (h, path) in enumerate(kept):
        assert reads(h) == reads_resolved_again(d, h), (step, i, path)


SECTIONS = [f"s{i}" for i in range(5)]
FIELDS = [f"f{i}" for i in range(10)]


def section_text(s, rng, anchors):
    lines = []
    for j, f in enumerate(FIELDS[: rng.randrange(4, 9)]):
        key = f
        if rng.random() < 0.4:
            name = f"k_{s}_{f}"
            anchors[name] = [s, f]
            key = f"&{name} {f}"
        value = rng.choice([f"v{j}", str(j), "'quoted'", "[1, 2, 3]", "\n    - a\n    - b", "~", '"x"'])
        comment = "  # c" if rng.random() < 0.3 else ""
        lines.append(f"  {key}: {value}{comment}\n")
    return f"{s}:\n" + "".join(lines)


def paths_of(d):
    """The paths locate takes to every node below the sections (sequence
    items as the last step only)."""
    out = []
    for p, _ in d.walk():
        p = list(p)
        if p and p[0] in SECTIONS + ["inc"]:
            out.append(p)
            out.append(p[:1])
            if len(p) > 2:
                out.append(p[:2])
    return out


def values(rng, d):
    pool = [0, 1, "v1", "v3", "x", None, [1, 2], ["a", "b", "c"], {"f0": 1, "f3": "x"}, {"f1": "v1"}]
    pool += [v for _, v in d.walk()][:20]  # values already there
    return rng.choice(pool)


@pytest.mark.parametrize("seed", range(10))
def test_kept_handles_read_what_their_paths_designate_after_random_edits(seed, tmp_path):
    rng = random.Random(seed)
    anchors = {}  # anchor on a field key -> [section, field] it is on now
    (tmp_path / "part.yaml").write_text("".join(f"x{i}: {i}  # part\n" for i in range(6)))
    text = ("base: &base {a: 1, b: [2, 3]}\nvia: *base\n"
            + "".join(section_text(s, rng, anchors) for s in SECTIONS[:4])
            + "dups:\n  &kd1 d: 1\n  d: 2\n  &kd2 e: 3\n"
            + "inc: !include part.yaml\n")

    def load(data):
        return quillfern.loads(data, option=OPTION, include_dir=str(tmp_path), root_path=str(tmp_path / "m.yaml"))

    d = load(text)
    # (handle, path it is compared at): None where no fresh handle stands
    # for it (keys, duplicates, a key renamed onto a stale path).
    kept = []

    def keep_some():
        paths = paths_of(d)
        for _ in range(rng.randrange(1, 6)):
            p = rng.choice(paths + [["via", "a"], ["via", "b", 1], ["base", "b"], ["dups", "d"]])
            trusted = p[0] != "dups"
            way = rng.randrange(4)
            if way == 0 and len(p) >= 2:
                node = d.node
                for step in p:
                    node = node[step]
                h = node
            elif way == 1 and anchors:
                name = rng.choice(sorted(anchors))
                if name not in d.anchors:
                    continue
                h, p, trusted = d.anchors[name], None, False  # a key node
            else:
                h = d.locate(p)
                if h is None:
                    continue
            kept.extend([(h, list(p) if trusted else None)] * rng.choice([1, 1, 2]))
            if rng.random() < 0.3:
                h.line, h.comment  # read at once: what it found is kept

    def untrust(prefix):
        for i, (h, p) in enumerate(kept):
            if p is not None and p[: len(prefix)] == prefix:
                kept[i] = (h, None)

    def retarget(prefix, new_prefix):
        for i, (h, p) in enumerate(kept):
            if p is not None and p[: len(prefix)] == prefix:
                kept[i] = (h, new_prefix + p[len(prefix):])

    keep_some()
    for step in range(45):
        keep_some() if rng.random() < 0.3 else None
        op = rng.randrange(13)
        s = rng.choice(SECTIONS)
        f = rng.choice(FIELDS)
        live = d.to_dict()
        sec = live.get(s) if isinstance(live.get(s), dict) else None
        if op < 3 and sec is not None:
            # A field's value: new, equal to one there, or the same.
            v = values(rng, d) if rng.random() < 0.8 else sec.get(f, 1)
            if isinstance(v, dict):
                v = {k: w for k, w in v.items() if not isinstance(w, (dict, list))}
            if rng.random() < 0.5:
                d[s][f] = v
            elif (h := d.locate([s, f])) is not None:
                h.value = v
            else:
                d[s][f] = v
        elif op == 3 and sec is not None and f in sec:
            del d[s][f]
            for name in [n for n, at in anchors.items() if at == [s, f]]:
                del anchors[name]
        elif op == 4:
            # A whole section: replaced, made anew, or deleted.
            if s in live and rng.random() < 0.3:
                del d[s]
            else:
                d[s] = {k: values(rng, d) for k in rng.sample(FIELDS, rng.randrange(0, 6))}
            for name in [n for n, at in anchors.items() if at[0] == s]:
                del anchors[name]
        elif op == 5 and anchors:
            # A key renamed, onto a free text (some once used) or its own.
            name = rng.choice(sorted(anchors))
            s0, f0 = anchors[name]
            if name in d.anchors and d.anchors[name].value == f0:
                taken = set(d[s0].keys())
                new = rng.choice([t for t in FIELDS + ["g1", "g2"] if t not in taken] + [f0])
                d.anchors[name].value = new
                if new != f0:
                    untrust([s0, new])  # a stale handle there stays stale
                retarget([s0, f0], [s0, new])
                anchors[name] = [s0, new]
        elif op == 6:
            # Comments, through a kept handle or a fresh one.
            h = rng.choice(kept)[0] if kept and rng.random() < 0.5 else d.locate(rng.choice(paths_of(d)))
            try:
                h.comment = rng.choice([None, "note", "c"])
            except (ValueError, KeyError):
                pass  # not on this node, or stale
        elif op == 7 and sec is not None:
            # A sequence item replaced, deleted or added in front.
            seq = next((k for k, w in sec.items() if isinstance(w, list) and w), None)
            if seq is not None:
                choice = rng.randrange(3)
                if choice == 0:
                    d[s][seq][rng.randrange(len(sec[seq]))] = rng.choice(["a", "z", 7])
                elif choice == 1:
                    del d[s][seq][rng.randrange(len(sec[seq]))]
                else:
                    d[s][seq] = ["new"] + sec[seq]
        elif op == 8:
            # Refused: 'via' still refers to the anchor; the anchor taken;
            # a value that cannot be written.
            for refused in (lambda: d.__delitem__("base"),
                            lambda: setattr(d.locate(["base"]), "anchor", "kd1"),
                            lambda: d.__setitem__("x", object())):
                with pytest.raises((ValueError, TypeError, quillfern.QuillfernError)):
                    refused()
        elif op == 9:
            d["base"]["a"] = rng.choice([1, 2, "v1"])
        elif op == 10:
            # Inside the included file, then written back.
            key = f"x{rng.randrange(8)}"
            if rng.random() < 0.3 and key in d["inc"].keys():
                del d["inc"][key]
            else:
                d["inc"][key] = values(rng, d) if rng.random() < 0.5 else key
            if rng.random() < 0.5:
                d.save(str(tmp_path / "m.yaml"))
        elif op == 11:
            # Saved and read back: the kept handles read as the new load does.
            d.save(str(tmp_path / "m.yaml"))
            again = load((tmp_path / "m.yaml").read_bytes())
            for h, p in kept:
                if p is not None and (r := again.locate(p)) is not None:
                    assert outcome(MEMBERS["value"], h) == outcome(MEMBERS["value"], r), (seed, step, p)
        elif op == 12 and rng.random() < 0.5:
            # In the mapping of duplicate keys: the last of them written.
            if rng.random() < 0.5:
                d["dups"]["d"] = values(rng, d) if rng.random() < 0.5 else 2
            elif "kd2" in d.anchors:
                d.anchors["kd2"].value = rng.choice(["d", "e", "f"])
        assert_kept_reads_agree(d, kept, (seed, step, op))


def table_doc():
    return quillfern.loads(
        "a: &va {x: 1, y: [1, 2, 3]}  # on a\n"
        "&kb b: {x: 2}\n"
        "c: *va\n"
        "d: plain\n",
        option=RT)


# (path of the kept handle, the edit, what a fresh locate of the path then
# stands for: the same path, or None when the kept handle reads as stale)
EDITS = [
    pytest.param(["b", "x"], lambda d: d["b"].__setitem__("x", 3), ["b", "x"], id="value-assigned"),
    pytest.param(["b", "x"], lambda d: d.__setitem__("b", {"x": 2}), ["b", "x"], id="parent-replaced-alike"),
    pytest.param(["b", "x"], lambda d: d.__setitem__("b", {"z": 2}), None, id="parent-replaced-without-it"),
    pytest.param(["b", "x"], lambda d: d["b"].__delitem__("x"), None, id="deleted"),
    pytest.param(["b", "x"], lambda d: (d["b"].__delitem__("x"), d["b"].__setitem__("x", 9)), ["b", "x"],
                 id="deleted-then-assigned-again"),
    pytest.param(["b"], lambda d: setattr(d.anchors["kb"], "value", "bb"), ["bb"], id="own-key-renamed"),
    pytest.param(["b"], lambda d: setattr(d.anchors["kb"], "value", "a"), ["a"], id="own-key-renamed-onto-an-earlier"),
    pytest.param(["d"], lambda d: (d.__delitem__("d"), setattr(d.anchors["kb"], "value", "d")), None,
                 id="gone-and-another-key-renamed-onto-it"),
    pytest.param(["a", "y", 1], lambda d: d["a"]["y"].__delitem__(0), ["a", "y", 1], id="item-before-deleted"),
    pytest.param(["a", "y", 2], lambda d: d["a"].__setitem__("y", [0]), None, id="sequence-shortened"),
    pytest.param(["c", "x"], lambda d: d["a"].__setitem__("x", 5), ["c", "x"], id="through-an-alias"),
    pytest.param(["a"], lambda d: setattr(d.locate(["a"]), "comment", "other"), ["a"], id="comment-of-another-handle"),
    pytest.param(["d"], lambda d: d.locate(["d"]).make_alias("va"), ["d"], id="made-an-alias"),
    pytest.param(["c"], lambda d: d.locate(["c"]).detach(), ["c"], id="alias-detached"),
    pytest.param(["d"], lambda d: setattr(d.node, "value", {"z": 1}), None, id="root-replaced"),
    pytest.param(["b", "x"], lambda d: setattr(d.node, "value", d.to_dict()), ["b", "x"], id="root-replaced-alike"),
]


@pytest.mark.parametrize("path, edit, now", EDITS)
def test_a_handle_read_before_an_edit_reads_the_node_after_it(path, edit, now):
    d = table_doc()
    h = d.locate(path)
    twin = d.locate(path)
    before = reads(h)
    assert before == reads(twin)
    edit(d)
    fresh = d.locate(now) if now is not None else None
    expected = STALE if fresh is None else reads(fresh)
    assert reads(h) == expected
    assert reads(twin) == expected
    assert reads(h) == reads_resolved_again(d, h)


def test_refused_edits_and_saves_leave_reads_where_they_were(tmp_path):
    d = table_doc()
    handles = [d.locate(p) for p in (["a", "x"], ["c"], ["b"], ["a", "y", 0])]
    before = [reads(h) for h in handles]
    with pytest.raises(ValueError, match="still referenced"):
        del d["a"]  # 'c' refers to its anchor
    with pytest.raises(ValueError):
        d.locate(["b"]).anchor = "va"
    d.save(str(tmp_path / "out.yaml"))
    assert [reads(h) for h in handles] == before
    d["a"]["x"] = 1  # the same value, after a save
    assert [reads(h) for h in handles] == [reads(d.locate(p)) for p in (["a", "x"], ["c"], ["b"], ["a", "y", 0])]


def test_many_handles_on_one_node_follow_an_edit_through_any_of_them():
    d = table_doc()
    hs = [d.locate(["a", "x"]) for _ in range(50)] + [d.node["a"]["x"] for _ in range(50)]
    for h in hs[::7]:
        h.line
    for i, h in enumerate(hs[::9]):
        h.value = i
        h.comment = f"c{i}"
        assert all(reads(g) == reads(d.locate(["a", "x"])) for g in hs)
        assert (hs[0].value, hs[-1].comment) == (i, f"c{i}")
