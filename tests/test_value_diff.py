"""The edit script of one host value against another (what an assignment
over a loaded node compares): applying it to the old value gives the new
one, every part it keeps is the same in both, no old part is used twice, and
an item the same as an old one left over comes from it."""

import math
import os
import random

import pytest

import quillfern as q

diff = q._quillfern._value_diff

RUNS = int(os.environ.get("QUILLFERN_DIFF_RUNS", "400"))
SEED = int(os.environ.get("QUILLFERN_DIFF_SEED", "0"))


def same(a, b):
    """Equal and of one type part by part; floats by value and sign."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict):
        if len(a) != len(b):
            return False
        bk = {k: k for k in b}
        return all(k in bk and same(k, bk[k]) and same(v, b[k]) for k, v in a.items())
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def same_order(a, b):
    if isinstance(a, dict):
        return list(map(repr, a)) == list(map(repr, b)) and all(same_order(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return all(same_order(x, y) for x, y in zip(a, b))
    return True


def apply(old, script, new):
    """The new value built from the old one by the script: kept parts are
    the old objects, only inserted and replaced parts come from `new`."""
    if script == "same":
        assert same(old, new) and same_order(old, new), (old, new)
        return old
    if script == "replace":
        assert not same(old, new)
        return new
    kind, children = script
    assert kind == "edit"
    assert len(children) == len(new)
    froms = [f for f, _ in children if f is not None]
    assert len(froms) == len(set(froms)), "an old part used twice"
    if isinstance(new, dict):
        assert isinstance(old, dict)
        olds = list(old.items())
        out = {}
        for (key, value), (f, sub) in zip(new.items(), children):
            if f is None:
                assert sub == "replace"
                out[key] = value
                continue
            old_key, old_value = olds[f]
            if not same(old_key, key):
                assert sub != "replace", "a renamed key keeps some of its value"
            else:
                key = old_key
            out[key] = apply(old_value, sub, value)
        # An old key the same as a new key is that key's entry.
        new_keys = {k: k for k in new}
        for i, (k, _) in enumerate(olds):
            if k in new_keys and same(k, new_keys[k]):
                assert i in froms
        return out
    assert isinstance(old, list) and isinstance(new, list)
    out = []
    for value, (f, sub) in zip(new, children):
        if f is None:
            assert sub == "replace"
            out.append(value)
        else:
            out.append(apply(old[f], sub, value))
    # A new item not kept from an old one the same as it has no such old
    # item left over: an item the same as one elsewhere is a move.
    left = [old[j] for j in range(len(old)) if j not in froms]
    for value, (f, sub) in zip(new, children):
        if f is None or sub != "same":
            assert not any(same(x, value) and same_order(x, value) for x in left), (old, new, children)
    return out


SCALARS = [0, 1, 2, True, False, 1.0, 2.0, -0.0, 0.0, float("nan"), "1", "a", "b", "", None, "8080"]
KEYS = ["a", "b", "c", "port", "name", 1, True, 2, "x"]


def gen(rng, level=0):
    r = rng.random()
    if level < 4 and r < 0.3:
        return {rng.choice(KEYS): gen(rng, level + 1) for _ in range(rng.randrange(0, 5))}
    if level < 4 and r < 0.55:
        return [gen(rng, level + 1) for _ in range(rng.randrange(0, 6))]
    return rng.choice(SCALARS)


def mutate(rng, v, level=0):
    """A copy of `v` with a few changes: values replaced, parts inserted,
    deleted, moved or renamed, often with values already there."""
    pool = []

    def collect(x):
        pool.append(x)
        if isinstance(x, dict):
            for y in x.values():
                collect(y)
        elif isinstance(x, list):
            for y in x:
                collect(y)

    collect(v)

    def fresh():
        return rng.choice(pool) if pool and rng.random() < 0.5 else gen(rng, level + 2)

    def go(x, level):
        if isinstance(x, dict):
            items = [(k, go(val, level + 1) if rng.random() < 0.5 else val) for k, val in x.items()]
            for _ in range(rng.randrange(0, 3)):
                op = rng.random()
                if op < 0.25 and items:
                    del items[rng.randrange(len(items))]
                elif op < 0.5:
                    items.insert(rng.randrange(len(items) + 1), (rng.choice(KEYS), fresh()))
                elif op < 0.7 and items:
                    i = rng.randrange(len(items))
                    items[i] = (rng.choice(KEYS), items[i][1])  # renamed
                elif op < 0.85 and len(items) > 1:
                    i, j = rng.randrange(len(items)), rng.randrange(len(items))
                    items[i], items[j] = items[j], items[i]
                elif items:
                    i = rng.randrange(len(items))
                    items[i] = (items[i][0], fresh())
            return dict(items)
        if isinstance(x, list):
            items = [go(y, level + 1) if rng.random() < 0.5 else y for y in x]
            for _ in range(rng.randrange(0, 3)):
                op = rng.random()
                if op < 0.25 and items:
                    del items[rng.randrange(len(items))]
                elif op < 0.5:
                    items.insert(rng.randrange(len(items) + 1), fresh())
                elif op < 0.8 and len(items) > 1:
                    items.insert(rng.randrange(len(items)), items.pop(rng.randrange(len(items))))
                elif items:
                    items[rng.randrange(len(items))] = fresh()
            return items
        return fresh() if rng.random() < 0.3 else x

    return go(v, level)


@pytest.mark.parametrize("seed", range(SEED, SEED + RUNS))
def test_script_rebuilds_the_new_value(seed):
    rng = random.Random(seed)
    old = gen(rng)
    if not isinstance(old, (dict, list)):
        old = [old, gen(rng)]
    new = mutate(rng, old)
    script = diff(old, new)
    out = apply(old, script, new)
    assert same(out, new), (old, new, script)
    # Keys in another order are a change.
    assert same_order(out, new), (old, new, script)
    assert (script == "same") == (same(old, new) and same_order(old, new))


@pytest.mark.parametrize(
    "old, new, script",
    [
        # Type-exact keys and values: True is not 1, 2 is not 2.0.
        ({1: "a"}, {True: "a"}, ("edit", [(0, "same")])),
        ({"a": 2}, {"a": 2.0}, ("edit", [(0, "replace")])),
        ([1, 2], [True, 2], ("edit", [(0, "replace"), (1, "same")])),
        # An item the same as one elsewhere moves.
        ([1, 2, 3], [3, 1, 2], ("edit", [(2, "same"), (0, "same"), (1, "same")])),
        # Equal items: the nearest in order first.
        (["x", "y", "x"], ["x", "x"], ("edit", [(0, "same"), (2, "same")])),
        ([{"k": 1}, {"k": 1}, {"k": 1}], [{"r": 1}, {"k": 1}, {"r": 1}],
         ("edit", [(0, ("edit", [(0, "same")])), (1, "same"), (2, ("edit", [(0, "same")]))])),
        # A key renamed with its value, or with some of it.
        ({"port": "8080", "n": 1}, {"http_port": "8080", "n": 1}, ("edit", [(0, "same"), (1, "same")])),
        ({"a": {"x": 1, "y": 2}}, {"b": {"x": 1, "y": 3}}, ("edit", [(0, ("edit", [(0, "same"), (1, "replace")]))])),
        ({"a": {"x": 1}, "n": 1}, {"b": {"x": 1, "y": 3}, "n": 1}, ("edit", [(0, ("edit", [(0, "same"), (None, "replace")])), (1, "same")])),
        # A mapping of several keys none of which stays is a new value: an
        # entry merely like an old one is new too, one equal to an old one is
        # that one renamed.
        ({"a": {"x": 1}, "b": 2}, {"c": {"x": 1, "y": 3}, "d": 4}, ("edit", [(None, "replace"), (None, "replace")])),
        ({"a": {"x": 1}, "b": 2}, {"c": {"x": 1, "y": 3}, "d": 2}, ("edit", [(None, "replace"), (1, "same")])),
        # Nor is such a mapping like an old one in a list: the changed item
        # goes over the old one it keeps keys of, not one a value of it equals.
        ([{"p": -7, "q": 1}, 5, {"k": 0, "m": {"s": 1}}], [{"j": 5, "m": {"s": 1}, "n": -7}, 5],
         ("edit", [(2, ("edit", [(None, "replace"), (1, "same"), (None, "replace")])), (1, "same")])),
        # Between kept items, changed items go over the old ones there.
        ([{"a": 1}, 5, {"b": 1}], [{"a": 2}, 5, {"b": 1}], ("edit", [(0, ("edit", [(0, "replace")])), (1, "same"), (2, "same")])),
        # An item that keeps a key with its value comes before one whose
        # value only reads the same under another key.
        (["w", {"k2": {}, "k7": "sv"}, {"k18": {"k2": {}, "k7": "sv"}}],
         ["w", {"nk": "sv", "k18": {"k2": {}, "k7": "sv"}}],
         ("edit", [(0, "same"), (2, ("edit", [(None, "replace"), (0, "same")]))])),
        # Items swapped and edited: each comes from the old item that keeps
        # most of it, not from the one it landed beside.
        ([{"p": {"x": {}, "y": {}}}, 5, {"q": {"m": {}, "n": {}}, "s": 1}],
         [{"q": {"m": {}, "n": 2}, "s": 1}, 5, {"p": {"x": {}, "y": 3}}],
         ("edit", [(2, ("edit", [(0, ("edit", [(0, "same"), (1, "replace")])), (1, "same")])), (1, "same"),
                   (0, ("edit", [(0, ("edit", [(0, "same"), (1, "replace")]))]))])),
        # Collections left between kept neighbours go over the old ones there
        # in order; where more are new, the last ones take the old ones.
        ([{"k": []}, {"k": []}, 0], [{}, {}, 0], ("edit", [(0, ("edit", [])), (1, ("edit", [])), (2, "same")])),
        ([[1], 0], [[], [2, 3], 0], ("edit", [(None, "replace"), (0, ("edit", [(0, "replace"), (None, "replace")])), (1, "same")])),
        # An entry taken from one item into another, the value only equal:
        # the items swapped and that key renamed (it keeps what it had).
        ([{"a": 1}, {"k": "v"}], [{"m": "v"}, {}], ("edit", [(1, ("edit", [(0, "same")])), (0, ("edit", []))])),
        # The one collection of its kind left on each side goes over it, though
        # a reorder left the two between other neighbours.
        ([1, {"k": 2}, 3], [{}, 3, 1], ("edit", [(1, ("edit", [])), (2, "same"), (0, "same")])),
        # Items wrapped: a new item holding an old one whole, and like no old
        # item, is that one gone a level deeper; no other item comes into it.
        ([{"k": "s"}, "s"], [{"name": {"k": "s"}}, {"name": "s"}], ("edit", [(None, "replace"), (None, "replace")])),
        ([{"a": 1, "k": "s"}, "s"], [{"name": {"a": 1, "k": "s", "c": 3}}, {"name": "s"}],
         ("edit", [(0, ("edit", [(None, "replace")])), (None, "replace")])),
        # A list of wrapped items is like the list whose items it wraps.
        ([0, [[1, 2]], ["p", "q"]], [0, "n", [{"name": "p"}, {"name": "q"}]],
         ("edit", [(0, "same"), (None, "replace"), (2, ("edit", [(None, "replace"), (None, "replace")]))])),
        # Not where another new item keeps the old one's keys in place: that
        # one is its edit, the wrapper a copy.
        ([{"a": 1, "b": 2}, 0], [[{"a": 1, "b": 2}], {"a": 1}, 0],
         ("edit", [(None, "replace"), (0, ("edit", [(0, "same")])), (1, "same")])),
        ([], [1], ("edit", [(None, "replace")])),
        ({"a": [1]}, {"a": {"k": 1}}, ("edit", [(0, "replace")])),
        (float("nan"), float("nan"), "same"),
        (0.0, -0.0, "replace"),
        # A value of an unhashable type is looked for by its type and equality.
        ([{1}], [{2}], ("edit", [(0, "replace")])),
        ([1, {1}], [{1}, 2], ("edit", [(1, "same"), (None, "replace")])),
    ],
)
def test_script_table(old, new, script):
    assert diff(old, new) == script
    assert same(apply(old, script, new), new)


@pytest.mark.parametrize("n", [10_000])
def test_large_sequences_keep_all_but_the_change(n):
    old = [{"id": i, "v": [i]} for i in range(n)]
    # One changed, one inserted, one moved from the front to the back.
    changed = [dict(x) for x in old]
    changed[n // 2] = {"id": -1}
    inserted = old[:10] + [{"id": "new"}] + old[10:]
    moved = old[1:] + old[:1]
    for new in (changed, inserted, moved):
        script = diff(old, new)
        kept = sum(1 for f, sub in script[1] if f is not None and sub == "same")
        assert kept >= n - 1
        assert same(apply(old, script, new), new)


class Raised(Exception):
    """What a user's comparison or hash raises."""


class RaisesOnEq(str):
    def __eq__(self, other):
        raise Raised("__eq__")

    __hash__ = str.__hash__


class RaisesOnHash(str):
    def __hash__(self):
        raise Raised("__hash__")


# A user's __eq__ or __hash__ that raises is that error, never "not the
# same", wherever the diff compares or looks up the value. (Made in the
# test: no such object outlives it.)
@pytest.mark.parametrize("values", [
    lambda: ([RaisesOnEq("a")], [RaisesOnEq("a")]),
    lambda: ({"k": RaisesOnEq("a")}, {"k": RaisesOnEq("b")}),
    lambda: ({RaisesOnEq("k"): 1}, {RaisesOnEq("k"): 1}),
    lambda: ({"a": 1, "b": [RaisesOnEq("x")]}, {"b": [RaisesOnEq("x")], "a": 1}),
    lambda: ([{"k": [0, RaisesOnEq("a")]}], [{"k": [1, RaisesOnEq("a")]}]),
    lambda: ([RaisesOnHash("a"), 1], [2, 1]),
    lambda: ([1, 2, 3], [0, RaisesOnHash("a"), 3]),
], ids=["items", "values of a key", "keys", "keys in another order", "deep", "an old item by hash",
        "a new item by hash"])
def test_a_raising_comparison_or_hash_is_raised(values):
    old, new = values()
    with pytest.raises(Raised):
        diff(old, new)
