"""Lists assigned back on a document without anchors or directives: items
moved, swapped, inserted, removed, replaced or edited, several at once, on
the document, a view and a node.

For every run and road: the text reloads as the value; every line outside
the list is written as loaded; an item whose value the list still holds
once keeps its line, comment included, wherever it went; assigning the value
again writes nothing; the three roads write the same text, and that text is
the same whether a directive option loaded it or not."""

import os
import random

import pytest

import quillfern as q

RUNS = 120 if os.environ.get("QUILLFERN_SANITIZED") else 600
RT = q.OPT_ROUND_TRIP


def scalar(r):
    # Few values, so new items often equal old ones.
    return r.choice(["a", "b", "1", "true", "null", "'q'", '"dq"', "3.5"] + [f"v{i}" for i in range(12)])


def item(r, i):
    k = r.random()
    if k < 0.15:
        keys = "\n      ".join(f"k{j}: {scalar(r)}" + (f"  # m{j}" if r.random() < 0.3 else "")
                               for j in range(r.randrange(1, 3)))
        return f"    - {keys}\n"
    if k < 0.25:
        return "    - [" + ", ".join(scalar(r) for _ in range(r.randrange(3))) + "]\n"
    return f"    - {scalar(r)}" + (f"  # c{i}" if r.random() < 0.6 else "") + "\n"


def text(r):
    n = r.randrange(0, 14)
    body = "".join(item(r, i) + (f"    # between {i}\n" if r.random() < 0.15 else "") for i in range(n))
    the_list = "  s:  # the list\n" + body if n else "  s: []\n"
    return "# head\ntop: 1\nouter:\n" + the_list + "  after: 2\ntail: x  # end\n"


def edit(r, v):
    v = list(v)
    for _ in range(r.randrange(1, 4)):
        k = r.randrange(8)
        if k == 0 and len(v) >= 2:
            i, j = r.sample(range(len(v)), 2)
            v[i], v[j] = v[j], v[i]
        elif k == 1 and v:
            v.insert(r.randrange(len(v) + 1), v.pop(r.randrange(len(v))))
        elif k == 2:
            v.insert(r.randrange(len(v) + 1), r.choice(["a", "new", 1, {"k0": "a"}, *(v[:1] or ["z"])]))
        elif k == 3 and v:
            v.pop(r.randrange(len(v)))
        elif k == 4 and v:
            v[r.randrange(len(v))] = r.choice(["a", "v3", 7, [1], {"k0": "zz"}])
        elif k == 5:
            v.reverse()
        elif k == 6 and v:
            i = r.randrange(len(v))
            if isinstance(v[i], dict):
                v[i] = dict(v[i], k9="n")
            elif isinstance(v[i], list):
                v[i] = v[i] + ["m"]
        elif k == 7:
            r.shuffle(v)
    return v


def assign(road, d, value):
    if road == "document":
        outer = d["outer"].to_dict()
        outer["s"] = value
        d["outer"] = outer
    elif road == "view":
        d["outer"]["s"] = value
    else:
        d.node["outer"]["s"].value = value


def as_text(out):
    return out.decode() if isinstance(out, bytes) else out


def lines_of(t):
    return t.splitlines(keepends=True)


@pytest.mark.parametrize("chunk", range(4))
def test_list_assignments_write_back_only_what_changes(chunk):
    for seed in range(chunk * RUNS // 4, (chunk + 1) * RUNS // 4):
        r = random.Random(seed)
        t = text(r)
        old = q.loads(t)["outer"]["s"]
        new = edit(r, old)
        written = {}
        for option in (RT, RT | q.OPT_ENV_VAR):
            for road in ("document", "view", "node"):
                d = q.loads(t, option=option)
                assign(road, d, [dict(x) if isinstance(x, dict) else list(x) if isinstance(x, list) else x for x in new])
                out = as_text(d.to_yaml())
                where = f"seed {seed}, road {road}, option {option}:\n{t}---\n{out}"
                assert q.loads(out)["outer"]["s"] == new, where
                # Lines outside the list as loaded.
                ls = lines_of(out)
                assert ls[:3] == lines_of(t)[:3], where
                assert ls[-2:] == lines_of(t)[-2:], where
                # An item the list still holds once, held once before, keeps its line.
                singles = [x for x in old if not isinstance(x, (dict, list)) and old.count(x) == 1 and new.count(x) == 1]
                for value in singles:
                    kept = [x for x in lines_of(t) if x.startswith("    - ") and q.loads(x.strip()[2:]) == value
                            and type(q.loads(x.strip()[2:])) is type(value)]
                    for line in kept:
                        assert line in ls, f"{line!r} lost; {where}"
                # The same value again writes nothing.
                again = q.loads(out, option=option)
                assign(road, again, new)
                assert as_text(again.to_yaml()) == out, where
                written[(option, road)] = out
        assert len(set(written.values())) == 1, f"seed {seed}: roads or options differ: {written}"
