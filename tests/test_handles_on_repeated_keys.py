"""Handles onto entries whose key another entry shares, or comes to share.

A handle (from anchors, locate, item access on the node or on a view) is
made for one node; other entries may hold the same key text from the start
or take it later (a rename onto it, an added entry), the entry beside it may
lose it or go. Through all of that the handle reads and edits its own node
and no other. Once its node is gone it is stale, until its key (of the same
form) is assigned again: then it designates the entry made for that, never
an entry that was there already.
"""

import pytest

import quillfern

RT = quillfern.OPT_ROUND_TRIP

KEYS = "&ka dup: 1\n&kb dup: &vb 2\n&ko other: 3\n"
INT_STR = "1: {a: 1}\n'1': {b: 2}\n"


def anchor(name):
    return lambda d: d.anchors[name]


def rename(name, text):
    def run(d):
        d.anchors[name].value = text
    return run


def assign(key, value):
    def run(d):
        d[key] = value
    return run


def delete(key):
    def run(d):
        del d[key]
    return run


def nothing(d):
    pass


def set_value(value):
    def run(h):
        h.value = value
    return run


def set_anchor(name):
    def run(h):
        h.anchor = name
    return run


def set_item(key, value):
    def run(h):
        h[key] = value
    return run


def both(*steps):
    def run(x):
        for step in steps:
            step(x)
    return run


# (text, the handle, what happens around it, the edit through it, the text after)
CASES = [
    # The anchors on the earlier of two equal keys, and on a value.
    pytest.param(KEYS, anchor("ka"), nothing, set_value("renamed"),
                 "&ka renamed: 1\n&kb dup: &vb 2\n&ko other: 3\n", id="anchor-key-earlier"),
    pytest.param("a: &va 1\na: 2\n", anchor("va"), nothing, set_value(10), "a: &va 10\na: 2\n",
                 id="anchor-value-earlier"),
    pytest.param(KEYS, anchor("vb"), rename("ka", "gone"), set_value(20),
                 "&ka gone: 1\n&kb dup: &vb 20\n&ko other: 3\n", id="anchor-value-duplicate-renamed-away"),
    # Renames that make or unmake a duplicate, the handle's own included.
    pytest.param(KEYS, anchor("ka"), rename("kb", "gone"), set_value("renamed"),
                 "&ka renamed: 1\n&kb gone: &vb 2\n&ko other: 3\n", id="anchor-key-later-renamed-away"),
    pytest.param(KEYS, anchor("ka"), rename("ka", "other"), set_anchor("kz"),
                 "&kz other: 1\n&kb dup: &vb 2\n&ko other: 3\n", id="anchor-key-renamed-onto-later-key"),
    pytest.param("&kp p: 0\n&ka dup: 1\n", anchor("ka"), rename("kp", "dup"), set_value("renamed"),
                 "&kp dup: 0\n&ka renamed: 1\n", id="anchor-key-earlier-key-renamed-onto-it"),
    pytest.param(KEYS, lambda d: d.node["dup"], rename("ko", "dup"), set_value(20),
                 "&ka dup: 1\n&kb dup: &vb 20\n&ko dup: 3\n", id="node-item-later-key-renamed-onto-it"),
    pytest.param(KEYS, lambda d: d.locate(["dup"]), rename("ko", "dup"), set_value(20),
                 "&ka dup: 1\n&kb dup: &vb 20\n&ko dup: 3\n", id="locate-later-key-renamed-onto-it"),
    pytest.param(KEYS, lambda d: d.locate(["dup"]), both(rename("ka", "x"), rename("kb", "y")), set_value(20),
                 "&ka x: 1\n&kb y: &vb 20\n&ko other: 3\n", id="locate-own-key-renamed"),
    # Views on entries of one text told apart by how their keys read.
    pytest.param(INT_STR, lambda d: d[1], nothing, set_item("c", 3), "1: {a: 1, c: 3}\n'1': {b: 2}\n",
                 id="view-earlier"),
    pytest.param(INT_STR, lambda d: d[1], delete("1"), set_item("c", 3), "1: {a: 1, c: 3}\n",
                 id="view-earlier-later-deleted"),
    pytest.param(INT_STR, lambda d: d["1"], delete(1), set_item("c", 3), "'1': {b: 2, c: 3}\n",
                 id="view-later-earlier-deleted"),
    pytest.param("'1': {b: 2}\n", lambda d: d["1"], assign(1, {"z": 0}), set_item("c", 3),
                 "'1': {b: 2, c: 3}\n1:\n  z: 0\n", id="view-duplicate-added-after"),
    pytest.param(INT_STR, lambda d: d.node[1]["a"], delete("1"), set_value(5), "1: {a: 5}\n",
                 id="node-below-earlier"),
    # The root assigned: entries that read the same stay, the earlier of a
    # key too (rule 7 of assign_over.hpp), and the handle reaches its own.
    pytest.param(KEYS, lambda d: d.node["other"],
                 lambda d: setattr(d.node, "value", {"dup": 2, "other": 3, "new": 4}), set_value(30),
                 "&ka dup: 1\n&kb dup: &vb 2\n&ko other: 30\nnew: 4\n", id="node-after-root-assigned"),
    # Deleted, then added again: the new entry of that key and form.
    pytest.param(INT_STR, lambda d: d.node["1"], both(delete("1"), assign("1", 5)), set_value(6),
                 "1: {a: 1}\n\"1\": 6\n", id="node-deleted-then-added"),
    pytest.param(INT_STR, lambda d: d["1"], both(delete("1"), assign("1", {"b": 2})), set_item("c", 3),
                 "1: {a: 1}\n\"1\":\n  b: 2\n  c: 3\n", id="view-deleted-then-added"),
    pytest.param("&ka dup: 1\n", anchor("ka"), both(delete("dup"), assign("dup", 2)), set_value("x"),
                 "x: 2\n", id="anchor-key-deleted-then-added"),
    pytest.param("a: {b: 1}\n", lambda d: d.node["a"]["b"], both(delete("a"), assign("a", {"b": 7})),
                 set_value(8), "a:\n  b: 8\n", id="node-below-deleted-then-added"),
]


@pytest.mark.parametrize("text, make, around, edit, expected", CASES)
def test_edit_through_handle_reaches_its_own_node(text, make, around, edit, expected):
    d = quillfern.loads(text, option=RT)
    h = make(d)
    around(d)
    edit(h)
    assert d.to_yaml().decode() == expected
    assert quillfern.loads(d.to_yaml(), option=RT).to_dict() == d.to_dict()


# (text, the handle, what takes its node away, the member read)
GONE = [
    pytest.param(KEYS, anchor("ka"), lambda d: setattr(d.node, "value", {"other": 3}), id="anchor-key-earlier-assigned-away"),
    pytest.param("a: &va 1\na: 2\n", anchor("va"), lambda d: setattr(d.node, "value", {"b": 2}),
                 id="anchor-value-earlier-assigned-away"),
    pytest.param(INT_STR, lambda d: d.node[1], delete(1), id="node-earlier-deleted"),
    # Gone while an entry of its key that was there before remains (and is
    # assigned): not that one.
    pytest.param(KEYS, anchor("ka"), both(rename("ka", "gone"), delete("gone"), assign("dup", 7)),
                 id="anchor-key-earlier-deleted-later-remains"),
    pytest.param(KEYS, anchor("vb"), both(rename("kb", "gone"), delete("gone"), assign("dup", 7)),
                 id="anchor-value-later-deleted-earlier-remains"),
    pytest.param(KEYS, lambda d: d.node["dup"], both(rename("kb", "gone"), delete("gone")),
                 id="node-later-deleted-earlier-remains"),
    # The int key gone, a str key of its text added: another key.
    pytest.param("1: {a: 1}\nb: 2\n", lambda d: d.node[1], both(delete(1), assign("1", 5)),
                 id="node-int-key-deleted-str-added"),
    pytest.param("1: {a: 1}\nb: 2\n", lambda d: d[1], both(delete(1), assign("1", {"a": 1})),
                 id="view-int-key-deleted-str-added"),
]


@pytest.mark.parametrize("text, make, take_away", GONE)
def test_handle_of_a_gone_node_is_stale_though_its_key_is_there(text, make, take_away):
    d = quillfern.loads(text, option=RT)
    h = make(d)
    take_away(d)
    after = d.to_yaml()
    is_view = hasattr(h, "to_dict")
    with pytest.raises(KeyError, match="stale"):
        set_item("c", 1)(h) if is_view else set_value(99)(h)
    with pytest.raises(KeyError, match="stale"):
        h.to_dict() if is_view else h.value
    assert d.to_yaml() == after


def test_handle_revives_to_an_entry_added_on_another_thread():
    # Entry ids come from blocks per thread: the other thread's block was
    # taken before the handles were made, the entry it adds after.
    import queue
    import threading

    jobs, results = queue.Queue(), queue.Queue()

    def worker():
        for job in iter(jobs.get, None):
            results.put(job())

    t = threading.Thread(target=worker)
    t.start()
    try:
        def on_worker(job):
            jobs.put(job)
            return results.get(timeout=30)

        d = quillfern.loads("a: {b: 1}\nc: 2\n", option=RT)
        on_worker(lambda: quillfern.loads("x: 1\ny: 2\n", option=RT))
        node, view = d.node["a"], d["a"]
        del d["a"]
        on_worker(lambda: d.__setitem__("a", {"b": 5}))
        assert (node.value, view.to_dict()) == ({"b": 5}, {"b": 5})
    finally:
        jobs.put(None)
        t.join()
