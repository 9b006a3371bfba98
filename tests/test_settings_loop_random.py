"""The settings loop as programs run it, over generated multi-file
configurations: read every setting (to_dict()), change some, assign every
key back (on the document, through views, through node values), save().
Each run checks every part of the write-back rule; the runs are seeded, so a
failure names the seed that repeats it.

The configurations hold comments (at the end of a line and on their own),
quoted and typed scalars, flow collections, up to six levels, secrets and
variables read at several places, aliases and merge keys whose anchor lies
inside or outside their section, files included from two places. New values
are fresh or equal to what is already read (a secret, a variable, an anchored
node, another entry or item); keys and items are inserted, removed, swapped
and renamed in the middle. Settings are restructured too: entries moved into
a new nested mapping, items wrapped into mappings, entries moved under
another mapping, collections copied (copy.deepcopy, dict(x, **changes),
built on a defaults mapping); what moves or is copied is the very objects
to_dict() gave, or equal ones rebuilt through JSON or typed anew.

Every run checks, on every road: the reload, to_dict() and the settings are
equal; with no change nothing is written; every entry and item whose reading
did not change keeps its lines byte for byte; no secret or variable value is
on disk but where the user set it at a place whose reading changed, and
there it is the literal (the reload with every secret and variable changed
tells one from a directive); a place holding the very object read for a
secret or variable, moved or copied, reads through its directive; a comment
on the line opening a collection stays while the collection does; the roads
give the same text or the same refusal; a refusal changes nothing.
Disagreements that no writer can avoid (UNDECIDABLE) are counted and
reported, not failed; where typed values equal to a reading tie, the tie
counts as a whole (as many literals as the user set, as many directives as
were kept; under a key renamed or an item moved, a literal may read as the
directive that moved with it), and a place holding the very object read
never ties.

The runs are repeated, fewer, on files whose lines end in CR LF.

QUILLFERN_RANDOM_RUNS sets the number of runs (400 by default, 25 under
QUILLFERN_SANITIZED=1; a quarter of them on CR LF files); QUILLFERN_RANDOM_SEED the first seed;
QUILLFERN_RANDOM_FEATURES narrows the generated kinds of aliases, merge keys,
includes and values (comma-separated; every one by default, or "all"). One
run in three saves after each assignment, as a program that saves as it
goes. `pytest -s` prints the runs, the refusals by reason and the tolerated
disagreements."""

import collections
import copy
import json
import math
import os
import random
import re
import shutil

import pytest

import quillfern as q
from test_directives import tree

RT = q.OPT_ROUND_TRIP | q.OPT_INCLUDES | q.OPT_SECRETS | q.OPT_ENV_VAR

# Aliases and merge keys whose anchor lies in another section, or in the
# section that is assigned with them; changes of what they read; files
# included from two places; new values drawn from the values already read.
ALL_FEATURES = {"aliases-outside", "merges-outside", "aliases-inside", "merges-inside", "source-changes",
                "shared-includes", "drawn-values"}
DEFAULT_FEATURES = ALL_FEATURES


def features():
    named = os.environ.get("QUILLFERN_RANDOM_FEATURES")
    if not named:
        return DEFAULT_FEATURES
    return ALL_FEATURES if named == "all" else {f.strip() for f in named.split(",") if f.strip()}


def runs():
    if os.environ.get("QUILLFERN_RANDOM_RUNS"):
        return int(os.environ["QUILLFERN_RANDOM_RUNS"])
    return 25 if os.environ.get("QUILLFERN_SANITIZED") == "1" else 400


# ---- values compared as written: the same type at every level ----

def same(a, b, order=True):
    """Equal, of the same types; with `order`, keys in the same order too
    (a reading that changed only in its order changes the lines)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return ((list(a) == list(b) if order else a.keys() == b.keys())
                and all(same(v, b[k], order) for k, v in a.items()))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, order) for x, y in zip(a, b))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


MISSING = object()


def get(data, path):
    for step in path:
        if not isinstance(data, (dict, list)):
            return MISSING
        try:
            data = data[step]
        except (KeyError, IndexError, TypeError):
            return MISSING
    return data


# ---- the generator ----

def written_key(key):
    return "!!merge <<" if key == "<<" else key


class Config:
    """Files of one configuration, and what the checks need to know of them:
    the directives, aliases and merge keys written, each with the path of
    the setting it is read at, and the lines of every entry and item written
    in block style."""

    def __init__(self, rng, feats, plain=False):
        self.rng = rng
        self.feats = feats
        self.plain = plain  # no directive: no secret, variable, include or listing
        self.files = {}
        self.secrets = {}
        self.env = {}
        self.directives = []  # (text, file, path)
        self.aliases = []  # (name, file, path, anchor path)
        self.merges = []  # (name, file, path of the mapping, anchor path, own keys)
        self.blocks = []  # [file, [paths it is read at], lines, key or None]
        self.headers = []  # (file, path, comment) on the line that opens a block collection
        self.sites = {}  # included file -> [paths it is included at]
        self.first_key = {}  # path of a mapping -> its first key
        self.listings = []  # paths of the mappings !include_dir_named reads (its files in name order)
        self.counter = 0
        self.anchors = {}  # file -> [(name, path, kind, section)] complete definitions
        self.file = "main.yaml"
        self.section = None
        self.budget = rng.randrange(12, 60)  # collections, so that 6 levels stay small

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def hidden(self, prefix):
        """A secret's or a variable's value: found on disk by its text; some
        read as a number would, so that a literal of it must be quoted."""
        digits = f"{self.rng.randrange(10**9):09d}"
        return f"7{digits}" if self.rng.random() < 0.3 else f"{prefix}-{digits}"

    # Scalars that read back as written: typed, quoted, directives (some
    # read at several places).
    def scalar(self):
        rng = self.rng
        r = rng.random()
        if r < 0.14:
            return str(rng.choice([rng.randrange(100), 8080, -7, 0]))
        if r < 0.26:
            return self.fresh("w")
        if r < 0.34:
            return rng.choice(["true", "false", "null", "1.5", "0.25", "-2.5"])
        if r < 0.38:
            return rng.choice(["2024-01-02", "2025-12-31"])
        if r < 0.46:
            return rng.choice(['"8080"', "'01'", '"1.5"', "'true'", '"null"', '"2024-01-02"', '"-7"'])
        if r < 0.56 or self.plain:
            w = self.fresh("q")
            return rng.choice([f"'{w}'", f'"{w}"', f'"{w} x"', f"'{w}: y'"])
        if r < 0.78:
            if self.secrets and rng.random() < 0.3:
                name = rng.choice(sorted(self.secrets))
            else:
                name = self.fresh("s")
                self.secrets[name] = self.hidden("sv")
            return f"!secret {name}"
        if self.env and rng.random() < 0.3:
            name = rng.choice(sorted(self.env))
        else:
            name = self.fresh("QF_RND_")
            self.env[name] = self.hidden("ev")
        return f"!env_var {name}"

    def usable_anchors(self):
        return [(name, path, kind, section) for name, path, kind, section in self.anchors.get(self.file, [])
                if ("aliases-inside" if section == self.section else "aliases-outside") in self.feats]

    def usable_merges(self):
        out = []
        for name, path, k, section in self.anchors.get(self.file, []):
            if k != "map":
                continue
            inside = section == self.section
            if ("merges-inside" if inside else "merges-outside") in self.feats:
                out.append((name, path))
        return out

    def define(self, name, path, kind):
        self.anchors.setdefault(self.file, []).append((name, path, kind, self.section))

    # A value: (inline text or None, block lines), written at `ind`.
    def value(self, path, depth, ind, in_flow=False):
        r = self.rng.random()
        if depth <= 0 or r < 0.3 or self.budget <= 0:
            return self.leaf(path), None
        self.budget -= 1
        if not in_flow and r < 0.38 and self.file == "main.yaml" and not self.plain:
            return self.include(path, depth), None
        if not in_flow and r < 0.40 and self.file == "main.yaml" and not self.plain:
            return self.listing(path), None
        if r < 0.52:
            aliases = self.usable_anchors()
            if aliases:
                name, apath, _, _ = self.rng.choice(aliases)
                self.aliases.append((name, self.file, path, apath))
                return f"*{name}", None
        anchor = self.fresh("a") if self.rng.random() < 0.3 else None
        flow = in_flow or self.rng.random() < 0.2
        if self.rng.random() < 0.55:
            text, lines = self.mapping(path, depth, ind, flow)
            kind = "map"
        else:
            text, lines = self.sequence(path, depth, ind, flow)
            kind = "seq"
        if anchor:
            self.define(anchor, path, kind)
            if text is not None:
                text = f"&{anchor} {text}"
            else:
                lines = (f"&{anchor}", lines)
        return text, lines

    def leaf(self, path):
        text = self.scalar()
        if text.startswith("!"):
            self.directives.append((text, self.file, path))
        if self.rng.random() < 0.18:
            anchor = self.fresh("a")
            self.define(anchor, path, "scalar")
            return f"&{anchor} {text}"
        return text

    def include(self, path, depth):
        """An included file; some are included from a second place too."""
        if "shared-includes" in self.feats and self.sites and self.rng.random() < 0.4:
            name = self.rng.choice(sorted(self.sites))
            self.reroot(name, self.sites[name][0], path)
            self.sites[name].append(path)
        else:
            name = self.fresh("f") + ".yaml"
            saved = self.file, self.section
            self.file = name
            text, lines = (self.mapping if self.rng.random() < 0.6 else self.sequence)(path, depth, "", False)
            self.files[name] = text + "\n" if lines is None else "\n".join(lines) + "\n"
            self.file, self.section = saved
            self.sites[name] = [path]
        directive = f"!include {name}"
        self.directives.append((directive, self.file, path))
        return directive

    def reroot(self, name, first, second):
        """What the checks know of an included file, read at a second place."""
        def moved(p):
            return second + p[len(first):]
        self.directives += [(t, f, moved(p)) for t, f, p in self.directives if f == name and under(p, first)]
        self.aliases += [(a, f, moved(p), moved(ap)) for a, f, p, ap in self.aliases
                         if f == name and under(p, first)]
        self.merges += [(m, f, moved(p), moved(ap), own) for m, f, p, ap, own in self.merges
                        if f == name and under(p, first)]
        for block in self.blocks:
            if block[0] == name:
                block[1].append(moved(block[1][0]))

    def listing(self, path):
        name = self.fresh("d")
        saved = self.file
        for i in range(self.rng.randrange(1, 3)):
            stem = f"p{i}"
            self.file = f"{name}/{stem}.yaml"
            entries = {"k": str(self.rng.randrange(10)), "v": self.scalar()}
            if entries["v"].startswith("!"):
                self.directives.append((entries["v"], self.file, path + (stem, "v")))
            self.files[self.file] = "".join(f"{k}: {v}\n" for k, v in entries.items())
        self.file = saved
        directive = f"!include_dir_named {name}"
        self.directives.append((directive, self.file, path))
        self.listings.append(path)
        return directive

    def mapping(self, path, depth, ind, flow):
        entries = []
        own = []
        merge = None
        if self.rng.random() < 0.4:
            merges = self.usable_merges()
            if merges:
                merge = self.rng.choice(merges)
        # A merge key written with its tag: under YAML 1.2 the own key "<<"
        # holding an alias, which must stay one as any alias does.
        tagged = None
        if not merge and self.rng.random() < 0.15:
            sources = self.usable_merges()
            if sources:
                tagged = self.rng.choice(sources)
        n = self.rng.randrange(0 if flow else 1, 5)
        for i in range(n):
            key = self.fresh("k")
            own.append(key)
            entries.append((key, self.value(path + (key,), depth - 1, ind + "  ", flow)))
        if tagged:
            self.aliases.append((tagged[0], self.file, path + ("<<",), tagged[1]))
            own.append("<<")
            entries.insert(self.rng.randrange(len(entries) + 1), ("<<", (f"*{tagged[0]}", None)))
        if merge:
            self.merges.append((merge[0], self.file, path, merge[1], tuple(own)))
        if flow:
            parts = [f"<<: *{merge[0]}"] if merge else []
            parts += [f"{written_key(k)}: {t}" for k, (t, _) in entries]
            return "{" + ", ".join(parts) + "}", None
        lines = [f"{ind}<<: *{merge[0]}"] if merge else []
        for k, (t, sub) in entries:
            lines += self.entry(path + (k,), f"{ind}{written_key(k)}:", t, sub, ind, k)
        if not lines:
            return "{}", None
        return None, lines

    def sequence(self, path, depth, ind, flow):
        n = self.rng.randrange(0, 5)
        items = [self.value(path + (i,), depth - 1, ind + "  ", flow) for i in range(n)]
        if flow or not items:
            return "[" + ", ".join(t for t, _ in items) + "]", None
        lines = []
        for i, (t, sub) in enumerate(items):
            lines += self.entry(path + (i,), f"{ind}-", t, sub, ind)
        return None, lines

    def entry(self, path, head, text, sub, ind, key=None):
        """An entry's or item's lines, with a comment at its end or on a line
        of its own before it; recorded for the check that keeps them."""
        lines = self.entry_lines(head, text, sub)
        if self.rng.random() < 0.2:
            comment = f"# {self.fresh('c')}"
            lines[0] += "  " + comment
            if text is None:
                self.headers.append((self.file, path, comment))
        before = [f"{ind}# {self.fresh('c')} note"] if self.rng.random() < 0.12 else []
        # A comment before the first entry may be its collection's (or its
        # file's) as well as the entry's: it moves with the entry only after the first.
        first = path[-1] == 0 or (key is not None and key == self.first_key.get(path[:-1], key))
        self.first_key.setdefault(path[:-1], key)
        self.blocks.append([self.file, [path], (lines if first else before + lines), key])
        return before + lines

    @staticmethod
    def entry_lines(head, text, sub):
        if text is not None:
            return [f"{head} {text}"]
        anchor = ""
        if isinstance(sub, tuple):
            anchor, sub = f" {sub[0]}", sub[1]
        return [head + anchor] + sub

    def build(self):
        lines = []
        for i in range(self.rng.randrange(2, 6)):
            key = f"sec{i}"
            self.section = key
            text, sub = self.value((key,), self.rng.choice([1, 2, 2, 3, 3, 4, 5, 6]), "  ")
            lines += self.entry((key,), f"{key}:", text, sub, "", key)
        self.section = None
        lines.append("port: 1")
        self.files["main.yaml"] = "\n".join(lines) + "\n"
        self.files["secrets.yaml"] = "".join(f'{k}: "{v}"\n' for k, v in self.secrets.items()) or "{}\n"
        return self

    def in_file(self, file, path):
        """A path of the settings as a place in `file`: a file included from
        two places holds what both read once."""
        return next((path[len(site):] for site in self.sites.get(file, ()) if under(path, site)), path)

    def hidden_values(self):
        return set(self.secrets.values()) | set(self.env.values())


# ---- changes: each a function of the settings, and how it moves paths ----

class Change:
    """One change of the settings: `where` is the path of the collection it
    edits (whose file is written), `moves` maps an old path to its new one
    (None: the setting is gone or replaced)."""

    def __init__(self, kind, where, apply, moves=lambda p: p, at=None):
        self.kind, self.where, self.apply, self.moves = kind, where, apply, moves
        self.at = where if at is None else at  # the deepest setting it replaces or edits
        self.equal_items = []  # an item inserted equal to ones there, and those: which is which is open
        self.also = []  # the other collections it edits (a key moved: the one it left)


def collections_in(data, path=()):
    out = [(path, data)] if isinstance(data, (dict, list)) else []
    items = data.items() if isinstance(data, dict) else enumerate(data) if isinstance(data, list) else ()
    for k, v in items:
        out += collections_in(v, path + (k,))
    return out


def leaves_in(data, path=()):
    if isinstance(data, dict):
        return [p for k, v in data.items() for p in leaves_in(v, path + (k,))]
    if isinstance(data, list):
        return [p for i, v in enumerate(data) for p in leaves_in(v, path + (i,))]
    return [path]


def under(path, prefix):
    return len(path) >= len(prefix) and path[:len(prefix)] == prefix


def replaced_at(at):
    return lambda p: None if under(p, at) else p


def index_moves(at, new_index):
    """Paths below the list at `at` follow its items: new_index(old) -> new or None."""
    def moves(p):
        if not under(p, at) or len(p) == len(at):
            return p
        if not isinstance(p[len(at)], int):  # under what an earlier change replaced by this list
            return None
        i = new_index(p[len(at)])
        return None if i is None else p[:len(at)] + (i,) + p[len(at) + 1:]
    return moves


def renamed(at, old, new):
    """Paths below the entry `old` of the mapping at `at` follow its new key."""
    def moves(p):
        return at + (new,) + p[len(at) + 1:] if under(p, at + (old,)) else p
    return moves


def diff_moves(at, old, new):
    """How a value put in place of `old` at `at` keeps parts of it, as a diff
    pairs them: entries by key, items equal to old items by alignment, the
    other items by position where both are collections of one kind."""
    pairs = {}

    def walk(o, n, po, pn):
        if same(o, n):
            pairs[po] = pn
        elif isinstance(o, dict) and isinstance(n, dict):
            for k in o:
                if k in n:
                    walk(o[k], n[k], po + (k,), pn + (k,))
        elif isinstance(o, list) and isinstance(n, list):
            taken, rest = set(), []
            for i, x in enumerate(o):
                j = next((j for j, y in enumerate(n) if j not in taken and same(x, y)), None)
                if j is None:
                    rest.append(i)
                else:
                    taken.add(j)
                    pairs[po + (i,)] = pn + (j,)
            for i, j in zip(rest, [j for j in range(len(n)) if j not in taken]):
                if type(o[i]) is type(n[j]) and isinstance(n[j], (dict, list)):
                    walk(o[i], n[j], po + (i,), pn + (j,))
    walk(old, new, (), ())

    def moves(p):
        if not under(p, at):
            return p
        rel = p[len(at):]
        for k in range(len(rel), -1, -1):
            if rel[:k] in pairs:
                return at + pairs[rel[:k]] + rel[k:]
        return None
    return moves


def aliased_moves(moves, where, others):
    """`moves` of a change at `where`, for the paths below the other places
    (`others`) that read the same collection too."""
    def aliased(p):
        for q in others:
            if under(p, q):
                r = moves(where + p[len(q):])
                return None if r is None else q + r[len(where):] if under(r, where) else r
        return moves(p)
    return aliased


def typed(x, readings=None, memo=None):
    """`x` as a user would type it: new collections, and new string objects
    of the same text for the readings in it (every string, without
    `readings`); collections shared stay shared."""
    memo = {} if memo is None else memo
    if isinstance(x, (dict, list)):
        if id(x) not in memo:
            memo[id(x)] = out = {} if isinstance(x, dict) else []
            for k, v in (x.items() if isinstance(x, dict) else enumerate(x)):
                v = typed(v, readings, memo)
                out.append(v) if isinstance(out, list) else out.__setitem__(k, v)
        return memo[id(x)]
    if isinstance(x, str) and (readings is None or id(x) in readings):
        return "".join(list(x))
    return x


def rebuilt(x):
    """`x` through JSON, as a program that stores settings elsewhere reads them back."""
    return json.loads(json.dumps(x, default=str))


def holds(x, readings):
    return any(isinstance(v, str) and id(v) in readings for _, v in walk_order(x))


class Changer:
    """Changes of the settings. With `extra` (a generator apart from the
    seeded one, so that a seed makes its other changes alike), values drawn
    from the settings are the document's own objects or typed anew, and the
    changes that restructure them (restructure()) are drawn from it; without,
    every drawn value is typed anew, as the runs kept as found were made."""

    def __init__(self, rng, config, readings=(), extra=None):
        self.rng = rng
        self.config = config
        self.counter = 0
        self.hidden = config.hidden_values()
        self.readings = readings  # ids of the objects to_dict() gave for secrets and variables
        self.extra = extra

    def held(self, x):
        """A value drawn from the settings as the user holds it: the very
        objects read (moved or copied) or equal ones typed anew."""
        if self.extra is not None and self.extra.random() < 0.5:
            return x
        return typed(x, self.readings)

    def fresh_value(self):
        r = self.rng.random()
        c = self.counter
        if r < 0.25:
            return f"nv{c}"
        if r < 0.4:
            return 1000 + c
        if r < 0.5:
            return self.rng.choice([True, False, None, 2.5, 0.0, -1])
        if r < 0.62:
            # Strings that read as another type unless quoted.
            return self.rng.choice(["8080", "2024-01-02", "1.5", "true", "null", "01", "", "-7"])
        if r < 0.82:
            return {f"nk{c}": f"nv{c}", "n": c}
        return [c, f"nv{c}"]

    def drawn_value(self, s):
        """A value already read: what a secret, a variable, an anchored node or
        another entry or item reads."""
        rng = self.rng
        leaves = [get(s, p) for p in leaves_in(s) if p]
        hidden = [v for v in leaves if isinstance(v, str) and v in self.hidden]
        anchored = [get(s, a[1]) for file in self.config.anchors.values() for a in file]
        anchored = [v for v in anchored if v is not MISSING]
        colls = [c for p, c in collections_in(s) if len(p) > 1]
        r = rng.random()
        if hidden and r < 0.4:
            return self.held(rng.choice(hidden))
        if anchored and r < 0.55:
            return self.held(copy.deepcopy(rng.choice(anchored)))
        if colls and r < 0.7:
            return self.held(copy.deepcopy(rng.choice(colls)))
        if leaves:
            return self.held(rng.choice(leaves))
        return self.fresh_value()

    def new_value(self, s):
        if "drawn-values" in self.config.feats and self.rng.random() < 0.55:
            return self.drawn_value(s)
        return self.fresh_value()

    def hot(self, paths):
        """`paths`, or often only those where faults hide: directives (an
        included file among them), anchors, merge sources."""
        config = self.config
        hot = {p for _, _, p in config.directives} | {a[1] for f in config.anchors.values() for a in f}
        hot |= {m[3] for m in config.merges}
        sites = {p for f in config.sites.values() for p in f}
        r = self.rng.random()
        for chosen in ([p for p in paths if p in sites] if r < 0.15 else [],
                       [p for p in paths if p in hot] if r < 0.45 else []):
            if chosen:
                return chosen
        return paths

    def pick(self, s):
        """A change of the settings `s` (not applied), or None."""
        self.counter += 1
        kinds = ["set", "set", "type", "replace", "add key", "remove key", "reorder keys", "swap keys",
                 "rename key", "insert", "remove item", "reorder", "swap", "move item", "secret", "merge source"]
        kind = self.rng.choice(kinds)
        # Collections below the top level (its keys stay).
        colls = [(p, c) for p, c in collections_in(s) if p]
        maps = [(p, c) for p, c in colls if isinstance(c, dict)]
        lists = [(p, c) for p, c in colls if isinstance(c, list)]
        v = self.new_value(s)
        if kind == "set":
            leaves = self.hot([p for p in leaves_in(s) if p])
            if not leaves:
                return None
            p = self.rng.choice(leaves)
            return Change(kind, p[:-1], lambda s: set_at(s, p, v), diff_moves(p, get(s, p), v), p)
        if kind in ("type", "replace"):
            if not colls:
                return None
            hot = set(self.hot([p for p, _ in colls]))
            p, c = self.rng.choice([(p, c) for p, c in colls if p in hot])
            if kind == "type":
                new = f"nv{self.counter}" if self.rng.random() < 0.5 else ([] if isinstance(c, dict) else {})
            else:  # a collection in place of one: fresh, drawn, or itself edited
                new = self.held(copy.deepcopy(c)) if self.rng.random() < 0.3 else v
                if isinstance(new, dict) and self.rng.random() < 0.5:
                    new[f"nk{self.counter}r"] = self.fresh_value()
                elif isinstance(new, list) and new and self.rng.random() < 0.5:
                    new.pop(self.rng.randrange(len(new)))
            return Change(kind, p[:-1], lambda s: set_at(s, p, new), diff_moves(p, c, new), p)
        if kind == "add key" and maps:
            p, c = self.rng.choice(maps)
            i, key = self.rng.randrange(len(c) + 1), f"nk{self.counter}x"

            def add_key(s):
                m = get(s, p)
                items = list(m.items())
                items.insert(i, (key, v))
                m.clear()
                m.update(items)
            return Change(kind, p, add_key)
        if kind in ("remove key", "swap keys", "rename key"):
            maps = [(p, c) for p, c in maps if len(c) > (1 if kind == "swap keys" else 0)]
            if not maps:
                return None
            p, c = self.rng.choice(maps)
            k = self.rng.choice(list(c))
            if kind == "remove key":
                return Change(kind, p, lambda s: get(s, p).pop(k), replaced_at(p + (k,)), p + (k,))
            keys = list(c)
            if kind == "swap keys":
                a, b = self.rng.sample(range(len(keys)), 2)
                keys[a], keys[b] = keys[b], keys[a]
                renames = {}
            else:
                renames = {k: f"rk{self.counter}"}

            def rekey(s):
                m = get(s, p)
                items = [(renames.get(key, key), m[key]) for key in keys]
                m.clear()
                m.update(items)
            return Change(kind, p, rekey, renamed(p, k, renames[k]) if renames else lambda q: q)
        if kind == "reorder keys":
            maps = [(p, c) for p, c in maps if len(c) > 1]
            if not maps:
                return None
            p, c = self.rng.choice(maps)

            def reorder_keys(s):
                m = get(s, p)
                items = list(m.items())[::-1]
                m.clear()
                m.update(items)
            return Change(kind, p, reorder_keys)
        if kind == "insert" and lists:
            p, c = self.rng.choice(lists)
            i = self.rng.randrange(len(c) + 1)
            if c and self.rng.random() < 0.3:  # an item equal to one already there
                v = self.held(copy.deepcopy(self.rng.choice(c)))
            change = Change(kind, p, lambda s: get(s, p).insert(i, v),
                            index_moves(p, lambda j: j + 1 if j >= i else j))
            # The inserted item and those it equals (collections stay the same
            # objects while later changes edit them).
            change.equal_items = [x for x in c if same(v, x)] and [v] + [x for x in c if same(v, x)]
            return change
        if kind in ("remove item", "reorder", "swap", "move item"):
            lists = [(p, c) for p, c in lists if len(c) > (0 if kind == "remove item" else 1)]
            if not lists:
                return None
            p, c = self.rng.choice(lists)
            if kind == "remove item":
                i = self.rng.randrange(len(c))
                return Change(kind, p, lambda s: get(s, p).pop(i),
                              index_moves(p, lambda j: None if j == i else j - 1 if j > i else j))
            order = list(range(len(c)))
            if kind == "reorder":
                self.rng.shuffle(order)
            elif kind == "swap":
                a, b = self.rng.sample(order, 2)
                order[a], order[b] = order[b], order[a]
            else:
                order.insert(self.rng.randrange(len(order)), order.pop(self.rng.randrange(len(order))))
            place = {old: new for new, old in enumerate(order)}

            def permute(s):
                lst = get(s, p)
                lst[:] = [lst[i] for i in order]
            return Change(kind, p, permute, index_moves(p, place.get))
        if kind == "secret":
            paths = [path for text, _, path in self.config.directives
                     if text.startswith("!secret") and get(s, path) is not MISSING]
            if not paths:
                return None
            p = self.rng.choice(paths)
            new = f"rotated{self.counter}"
            return Change(kind, p[:-1], lambda s: set_at(s, p, new), replaced_at(p), p)
        if kind == "merge source":
            sources = [m[3] for m in self.config.merges if isinstance(get(s, m[3]), dict)]
            if not sources:
                return None
            p = self.rng.choice(sources)
            c = get(s, p)
            k = self.rng.choice(list(c)) if c and self.rng.random() < 0.7 else f"nk{self.counter}m"
            return Change(kind, p, lambda s: get(s, p).__setitem__(k, v),
                          diff_moves(p + (k,), c.get(k, MISSING), v), p + (k,))
        return None


    def restructure(self, s):
        """A change that moves or copies settings elsewhere (not applied):
        entries moved into a new nested mapping, items wrapped into
        mappings, an entry moved under another mapping, a collection copied
        (deepcopy, dict(x, **changes), {**defaults, ...}); what moves or is
        copied is the document's objects as read, rebuilt through JSON or
        typed anew."""
        rng = self.extra
        self.counter += 1
        n = self.counter
        kind = rng.choice(RESTRUCTURES)
        form = rng.choice(["as read", "as read", "json", "typed"])
        own = {"as read": lambda x: x, "json": rebuilt, "typed": typed}[form]
        colls = collections_in(s)

        def choose(places):
            # Most often one holding what a secret or a variable reads.
            hot = [pc for pc in places if holds(pc[1], self.readings)]
            return rng.choice(hot if hot and rng.random() < 0.75 else places) if places else (None, None)

        if kind == "nest":
            p, m = choose([(p, c) for p, c in colls if p and isinstance(c, dict) and set(c) - {"<<"}])
            if p is None:
                return None
            keys = [k for k in m if k != "<<"]
            inner = set(rng.sample(keys, rng.randrange(1, len(keys) + 1)))
            new = {k: v for k, v in m.items() if k not in inner}
            new[f"nx{n}"] = rng.choice([f"nv{n}", 1000 + n, True])
            new[f"credentials{n}"] = {k: own(m[k]) for k in keys if k in inner}
            return Change(f"{kind} ({form})", p[:-1], lambda s: set_at(s, p, new), diff_moves(p, m, new), p)
        if kind == "wrap":
            p, lst = choose([(p, c) for p, c in colls if p and isinstance(c, list) and c])
            if p is None:
                return None
            new = [{"name": own(h)} for h in lst]
            return Change(f"{kind} ({form})", p[:-1], lambda s: set_at(s, p, new), diff_moves(p, lst, new), p)
        # What moves or is copied: never into itself (a shallow copy shares its parts).
        if kind == "move":
            entries = [(p + (k,), v) for p, c in colls if isinstance(c, dict) for k, v in c.items() if k != "<<"]
            src, value = choose(entries)
            if src is None:
                return None
        else:
            src, value = choose([(p, c) for p, c in colls if p])
            if src is None:
                return None
        inside = {id(c) for _, c in collections_in(value)}
        dsts = [p for p, c in colls if isinstance(c, dict) and id(c) not in inside and not under(p, src)]
        if not dsts:
            return None
        dst = rng.choice(dsts)
        key = f"{'mv' if kind == 'move' else 'cp'}{n}"
        if kind == "move":
            def move(s):
                get(s, dst)[key] = own(get(s, src[:-1]).pop(src[-1]))
            change = Change(f"{kind} ({form})", dst, move, replaced_at(src), dst + (key,))
            change.also = [src[:-1]]
            return change
        how = rng.choice(["deepcopy", "changes", "defaults"]) if isinstance(value, dict) else "deepcopy"
        base = copy.deepcopy(value) if form == "as read" else own(value)
        if how == "changes":  # dict(x, **changes): one of its keys or a new one set
            changed = rng.choice([k for k in value if k != "<<"] or [f"nk{n}c"])
            new = dict(value if form == "as read" else base, **{changed: rng.choice([f"nv{n}", 4, False])})
        elif how == "defaults":  # an environment built on a defaults mapping
            new = {**(value if form == "as read" else base), f"nk{n}d": rng.choice([f"nv{n}", 3])}
        else:
            new = base
        return Change(f"copy {how} ({form})", dst, lambda s: get(s, dst).__setitem__(key, new),
                      at=dst + (key,))


RESTRUCTURES = ("nest", "wrap", "move", "copy")


def keeps_some(was, now):
    """Whether the collection `now` keeps some of `was` as an edit of it
    would: a mapping a key of it, a list an item the same."""
    if isinstance(was, dict) and isinstance(now, dict):
        return any(k in was for k in now)
    if isinstance(was, list) and isinstance(now, list):
        return any(same(x, y) for x in was for y in now)
    return False


def set_at(s, path, value):
    get(s, path[:-1])[path[-1]] = value


# ---- the roads ----

def dropped(doc, settings):
    """The keys the settings no longer hold, deleted after every key is
    assigned (a reading moved elsewhere stands for its directive while its
    node stands)."""
    for k in [k for k in doc.keys() if k not in settings]:
        yield k, lambda k=k: doc.__delitem__(k)


def road_document(doc, settings, config):
    for k, v in settings.items():
        yield k, lambda k=k, v=v: doc.__setitem__(k, v)
    yield from dropped(doc, settings)


def road_node(doc, settings, config):
    for k, v in settings.items():
        if k not in doc:
            yield k, lambda k=k, v=v: doc.__setitem__(k, v)
        else:
            yield k, lambda k=k, v=v: setattr(doc.node[k], "value", v)
    yield from dropped(doc, settings)


def road_view(doc, settings, config):
    """Each section's entries through its view where the section is a
    mapping that keeps its keys in order (new ones last), else the section
    as a whole."""
    merged = {m[2] for m in config.merges}
    # Sections whose aliases read an anchor of their own: entries assigned
    # one by one would change the anchor before the alias that reads it.
    # Every other run assigns them one by one all the same, as a program
    # may: the roads must still agree.
    inner = {a[2][0] for a in config.aliases + config.merges if a[3][:1] == a[2][:1]}
    if config.entries_inner:
        inner = set()
    for k, v in settings.items():
        if k not in doc:
            yield k, lambda k=k, v=v: doc.__setitem__(k, v)
            continue
        node = doc.node[k]
        old = node.value
        if (node.is_alias or (k,) in merged or k in inner or type(old) is not type(v)
                or not isinstance(v, (dict, list))):
            yield k, lambda k=k, v=v: doc.__setitem__(k, v)
            continue
        if isinstance(v, list):
            # Items assigned one by one would not move: the list as a whole.
            yield k, lambda k=k, v=v: doc.__setitem__(k, v)
            continue
        # Keys removed: a deletion, not an assignment.
        if list(v)[:len(old)] != list(old):
            yield k, lambda k=k, v=v: doc.__setitem__(k, v)
            continue
        for key, item in v.items():
            yield (k, key), lambda k=k, key=key, item=item: doc[k].__setitem__(key, item)
    yield from dropped(doc, settings)


ROADS = {"document": road_document, "view": road_view, "node": road_node}
REFUSED = (ValueError, TypeError, KeyError, q.QuillfernIncludeError)


def reason(e):
    """A refusal's message without its names and values."""
    text = re.sub(r"/[^\s,')]+", "…", re.sub(r"'[^']*'", "'…'", str(e)))
    text = re.sub(r"line \d+", "line …", text)
    return f"{type(e).__name__}: {text[:90]}"


def state(doc):
    """The main text and what would be written to the included files."""
    try:
        return doc.to_yaml(), q.dump_includes_map(doc)
    except q.QuillfernIncludeError as e:  # an edit inside listed content
        return doc.to_yaml(), str(e)
    except ValueError as e:  # loaded without OPT_INCLUDES: the main text is all
        if "not loaded with OPT_INCLUDES" not in str(e):
            raise
        return doc.to_yaml(), {}


def load(conf, option=RT):
    path = conf / "main.yaml"
    doc = q.loads(path.read_bytes(), option=option, include_dir=str(conf), root_path=str(path))
    doc.set_origin(str(path))
    return doc


def texts(conf):
    return {str(p.relative_to(conf)): p.read_bytes() for p in sorted(conf.rglob("*")) if p.is_file()}


# Disagreements with the oracle that no writer can avoid: the settings do not
# say which of two equal readings the user meant. Each is counted and
# reported; every other disagreement is a fault.
UNDECIDABLE = {
    "equal items": "a list holds two items that read the same and one of them was inserted, removed or moved: "
                   "which one is the user's, and which keeps its directive, alias or lines, cannot be told",
    "move": "the user removed an item and put one that reads the same elsewhere in the list: a diff sees the "
            "item moved, which keeps its directive, alias and lines",
    "rename": "the user removed an entry and added one that reads the same in the mapping (or in another "
              "item of its list): a diff sees the key renamed (and the items swapped), which keeps its directive, alias and lines",
}

CHANGED = "chg-"  # what secrets and variables read in the reload that tells a directive from a literal


def occurrences(text, block, brk="\n"):
    """How often `block` (whole lines ending in `brk`) is in `text`,
    overlapping ones too."""
    text, needle = brk + text, brk + block + brk
    n, i = 0, text.find(needle)
    while i >= 0:
        n, i = n + 1, text.find(needle, i + 1)
    return n


def token_count(text, token):
    """`*a1`, `<<: *a1` or `!secret s1` as a whole name (not `*a12`)."""
    return len(re.findall(re.escape(token) + r"(?![\w.-])", text))


class Run:
    def __init__(self, seed, feats, base, plain=False, crlf=False, moves=True):
        self.seed = seed
        self.faults = []  # (rule, detail)
        self.tolerated = []  # (undecidable case, rule, detail)
        self.lost = []  # (road, file, lines not kept, text written): what a failure shows
        self.loaded_at = {}  # id of a collection of the new settings -> the path it was loaded at
        rng = random.Random(seed)
        self.config = Config(rng, feats, plain).build()
        self.config.entries_inner = seed % 2 == 0  # apart from the seeded choices
        self.base = base
        self.rng = rng
        # Apart from the seeded choices, so that a seed makes the same changes
        # whether it saves as it goes or not.
        self.save_each = seed % 3 == 2
        # Each file's line break: with `crlf`, the main file's is CR LF and
        # each other file's CR LF or LF (drawn apart from the seeded choices).
        self.breaks = collections.defaultdict(lambda: "\n")
        if crlf:
            draw = random.Random(f"breaks {seed}")
            for file, text in self.config.files.items():
                if text is not None and (file == "main.yaml" or draw.random() < 0.5):
                    self.breaks[file] = "\r\n"
                    self.config.files[file] = text.replace("\n", "\r\n")
        # Moves and copies drawn apart from the seeded choices too, so that
        # the runs kept as found (made without them) make the same changes.
        self.extra = random.Random(f"moves {seed}") if moves else None

    def fault(self, rule, detail="", at=None):
        """A broken rule, unless what it concerns (`at`, a path of the new
        settings, or a list of them) is one of the undecidable cases."""
        if isinstance(at, list):
            case = next(filter(None, map(self.undecidable, at)), None)
        else:
            case = self.undecidable(at) if at is not None else None
        if case:
            self.tolerated.append((case, rule, str(detail)[:300]))
        else:
            self.faults.append((rule, str(detail)[:300]))

    def undecidable(self, path):
        """The undecidable case a disagreement at `path` (new settings) may
        come from, else None."""
        return (self.tie(path) or (None,))[0]

    def tie(self, path):
        """The undecidable case a disagreement at `path` may come from and
        the path of the collection whose entries or items tie, else None."""
        for k in range(len(path)):
            q, step = path[:k], path[k]
            now = get(self.new, q)
            # What it was loaded as: where a change moved it, not the same path.
            before = get(self.old, self.loaded_at.get(id(now)) or self.origin(q))
            if isinstance(now, list) and isinstance(step, int) and step < len(now):
                if not isinstance(before, list):
                    continue
                if not self.reshaped(now):
                    # An item set to what another item read, whose place a
                    # change set too: to a diff, that item moved here.
                    if path[:k + 1] not in self.kept and any(
                            same(x, now[step]) and self.unchanged(self.origin(q) + (j,)) is None
                            for j, x in enumerate(before)):
                        return "move", q
                    continue
                item = now[step]
                for i, c in enumerate(self.changes):
                    if get(self.new, self.later(i, c.where) or ()) is not now or not any(
                            x is item if isinstance(x, (dict, list)) else same(x, item) for x in c.equal_items):
                        continue
                    # A copy put beside an item that a later change removed or
                    # edited: to a diff, the copy is that item kept or moved.
                    if any(isinstance(x, (dict, list)) and not self.stands_as_loaded(x, now)
                           for x in c.equal_items[1:]):
                        return "move", q
                    return "equal items", q
                if sum(same(item, x) for x in now) > 1 or sum(same(item, x) for x in before) > 1:
                    return "equal items", q
                if path[:k + 1] not in self.kept and any(same(item, x) for x in before):
                    return "move", q
            elif isinstance(now, dict) and isinstance(before, dict) and step in now and step not in before:
                # Renamed by the user: undecidable only between two equal entries removed.
                gone = sum(key not in now and same(value, now[step]) for key, value in before.items())
                # Or one removed entry whose collection it keeps some of: the
                # diff sees that entry renamed and edited.
                gone = gone or any(key not in now and keeps_some(value, now[step]) for key, value in before.items())
                # Or, in an item of a list, one removed from another item: the
                # diff sees the two items swapped and that entry renamed.
                gone = gone or self.gone_from_sibling(q, now[step])
                # Or between two new entries that read as the one removed.
                rivals = sum(key not in before and same(value, now[step]) for key, value in now.items())
                if gone > (1 if path[:k + 1] in self.kept else 0) or (gone and rivals > 1):
                    return "rename", q
        return None

    def gone_from_sibling(self, q, value):
        """How many entries reading `value` the items of the list holding
        the mapping at `q` (new settings) lost: each was loaded in an item
        of that list, and no item now holds it under its key."""
        lst = get(self.new, q[:-1]) if q else None
        if not isinstance(lst, list):
            return 0
        before = get(self.old, self.loaded_at.get(id(lst)) or self.origin(q[:-1]))
        if not isinstance(before, list):
            return 0
        return sum(same(v, value) and not any(isinstance(y, dict) and key in y and same(y[key], v) for y in lst)
                   for x in before if isinstance(x, dict) for key, v in x.items())

    def stands_as_loaded(self, x, lst):
        """Whether the collection `x` is an item of `lst` and reads as it
        was loaded."""
        at = self.loaded_at.get(id(x))
        return any(y is x for y in lst) and at is not None and same(x, get(self.old, at))

    def origin(self, path):
        """The old path of what a change moved to `path` (of the new
        settings), else `path`."""
        if self.moved(path) != path:
            for p, _ in walk_order(self.old):
                if self.moved(p) == path:
                    return p
        return path

    def later(self, i, path):
        """Where `path`, as the change `i` saw it, is after the later changes."""
        for c in self.changes[i + 1:]:
            path = path and c.moves(path)
        return path

    def reshaped(self, lst):
        """Whether a change inserted, removed or moved items of the list
        `lst` (of the new settings), or put it in place of another."""
        for i, c in enumerate(self.changes):
            if c.kind in ("insert", "remove item", "reorder", "swap", "move item"):
                if get(self.new, self.later(i, c.where) or ()) is lst:
                    return True
            elif c.kind in ("set", "type", "replace", "merge source") or c.kind.split()[0] in RESTRUCTURES:
                at = self.later(i, c.at)
                if at is not None and any(x is lst for _, x in collections_in(get(self.new, at))):
                    return True
        return False

    def go(self, monkeypatch):
        self.monkeypatch = monkeypatch
        for name, value in self.config.env.items():
            monkeypatch.setenv(name, value)
        conf = tree(self.base / "first", self.config.files)
        try:
            doc = load(conf)
        except q.QuillfernError as e:  # a generated text the loader refuses: none are meant to be
            self.fault("the generated configuration loads", reason(e))
            return None
        old = doc.to_dict()
        new = copy.deepcopy(old)
        origin = {}  # a collection read at several places (an alias) is its anchor's, the first
        for p, c in collections_in(new):
            origin.setdefault(id(c), p)
        self.loaded_at = origin
        # The objects to_dict() gave for what secrets and variables read: a
        # value of the settings that is one of them is that reading.
        hidden = self.config.hidden_values()
        self.readings = {id(v): v for _, v in walk_order(old) if isinstance(v, str) and v in hidden}
        changer = Changer(self.rng, self.config, self.readings, self.extra)
        # The files holding the collections the changes edit; and those a
        # change may write (a collection given in place of one of its kind
        # is written where that one is).
        self.changes, self.edited, self.files_of_changes = [], set(), set()
        picked = [changer.pick for _ in range(self.rng.choice([0, 1, 1, 2, 3]))]
        if self.extra is not None:
            picked += [changer.restructure for _ in range(self.extra.choice([0, 0, 1, 1, 2]))]
        for pick in picked:
            c = pick(new)
            if c and ("source-changes" in self.config.feats or not self.touches_source(new, c.at)):
                for where in [c.where] + c.also:
                    self.edited.add(os.path.relpath(file_of(doc, new, origin, where), conf.resolve()))
                    self.files_of_changes.add(os.path.relpath(file_of(doc, new, origin, where), conf.resolve()))
                # The collection it edits is read at every alias of it too.
                target = get(new, c.where)
                others = [p for p, x in collections_in(new) if x is target and p != c.where]
                if others:
                    c.moves = aliased_moves(c.moves, c.where, others)
                for where in [c.where] + c.also:
                    # A change inside a file included from several places may be
                    # written at the place that includes it (the shared file
                    # stays what the other places read).
                    # Inside a collection given in place of one of its kind, the
                    # edit goes where that one's part is (an included file, say).
                    target = get(new, where)
                    if isinstance(target, (dict, list)) and id(target) not in origin:
                        there = loaded_node(doc, where)
                        if there is not None and type(there.value) is type(target):
                            self.files_of_changes.add(os.path.relpath(there.file, conf.resolve()))
                    at = loaded_path(new, origin, where)
                    for site in (p for paths in self.config.sites.values() if len(paths) > 1 for p in paths):
                        if under(at, site) and (holder := loaded_node(doc, site[:-1])) is not None:
                            self.files_of_changes.add(os.path.relpath(holder.file, conf.resolve()))
                replaced = get(new, c.at)
                c.apply(new)
                # A collection given in place of one of its kind is written
                # where that one is (inside an included file, say); where
                # earlier changes moved it, where it was loaded.
                now = get(new, c.at)
                for there in (loaded_node(doc, c.at), loaded_node(doc, origin[id(replaced)])
                              if isinstance(replaced, (dict, list)) and id(replaced) in origin else None):
                    if there is not None and isinstance(now, (dict, list)) and type(there.value) is type(now):
                        self.files_of_changes.add(os.path.relpath(there.file, conf.resolve()))
                if c.kind.split()[0] in ("nest", "wrap") and isinstance(replaced, (dict, list)):
                    # Restructured, its parts are collections given in place of
                    # others of their kind: an included one is edited in its file.
                    at = origin.get(id(replaced), c.at)
                    self.files_of_changes |= {f for f, sites in self.config.sites.items()
                                              if any(under(site, at) for site in sites)}
                self.changes.append(c)
        self.old, self.new = old, new
        # The places of the new settings whose reading did not change, and
        # those holding a secret's or a variable's value: kept (the directive
        # stays) or set by the user (written as given).
        self.kept = {now for p, _ in walk_order(old) if (now := self.unchanged(p)) is not None}
        # And those holding a reading the user moved or copied elsewhere: the
        # very object read (the directive is written).
        self.kept_hidden, self.user_hidden, self.copied_hidden = {}, {}, {}
        # A place set and set back to what it read as loaded is not one the
        # user set: its reading did not change (other changes may still move
        # it, an item inserted before it say).
        set_back = {now for p, _ in walk_order(old)
                    if (now := self.moved(p, through_sets=True)) is not None and same(get(old, p), get(new, now))}
        for p, v in walk_order(new):
            if isinstance(v, str) and v in hidden:
                if p in self.kept or p in set_back:
                    self.kept_hidden[p] = v
                elif id(v) in self.readings:
                    self.copied_hidden[p] = v
                else:
                    self.user_hidden[p] = v
        outcomes = {}
        for name, road in ROADS.items():
            outcomes[name] = self.road(name, road, new)
            if self.config.plain:
                # Without a directive in the text, options for them change nothing.
                alone = self.road(name + " (round trip alone)", road, new, q.OPT_ROUND_TRIP)
                if alone != outcomes[name]:
                    self.fault("a text without directives is written the same loaded with or without directive options",
                               f"{name}: {summary(outcomes[name])}; round trip alone: {summary(alone)}")
        first = outcomes["document"]

        def alike(a, b):
            # Saving after each assignment, a road that assigns a section
            # entry by entry meets a save's refusal after its first entries
            # where another road meets the assignment's refusal first: both
            # refuse the settings.
            refusals = {a[0], b[0]} <= {"refused", "save refused"}
            return a == b or (self.save_each and refusals and "save refused" in {a[0], b[0]})
        for name, outcome in outcomes.items():
            if not alike(outcome, first):
                self.fault("the three roads give the same text or the same refusal",
                           f"document: {summary(first)}; {name}: {summary(outcome)}")
        return first

    def touches_source(self, settings, at):
        """Whether a change at `at` edits what an alias or a merge key reads:
        the anchored node, a node around it, or a collection read at several
        places (to_dict() gives an alias the object of its anchor)."""
        anchors = [a[3] for a in self.config.aliases] + [m[3] for m in self.config.merges]
        if any(under(at, a) or under(a, at) for a in anchors):
            return True
        seen = collections.Counter(id(c) for _, c in collections_in(settings))
        data = settings
        for step in at:
            data = data[step]
            if isinstance(data, (dict, list)) and seen[id(data)] > 1:
                return True
        return False

    def refused(self, road, where, e):
        """Checks of a refusal that the changes do not explain."""
        if not self.changes:
            self.fault("an unchanged write-back is never refused", f"{road} at {where}: {reason(e)}")
        if "included more than once" in str(e):
            twice = {f for f, paths in self.config.sites.items() if len(paths) > 1}
            shared = [p for f in twice for p in self.config.sites[f]]
            # A collection given in place of one of its kind is an edit of the
            # file that holds that one (files_of_changes).
            if not (twice & (self.edited | self.files_of_changes)
                    or any(under(c.where, p) for c in self.changes for p in shared)):
                self.fault("a change that edits no file included from two places is not refused as one",
                           f"{road} at {where}: {reason(e)}; changes {[(c.kind, c.at) for c in self.changes]}")

    def road(self, name, road, new, option=RT):
        conf = tree(self.base / name, self.config.files)
        doc = load(conf, option)
        before = texts(conf)
        settings = self.read_by(doc, copy.deepcopy(new))
        saved = []

        def save():
            now = texts(conf)
            try:
                saved.extend(doc.save())
            except q.QuillfernIncludeError as e:
                if texts(conf) != now:
                    self.fault("a refused save writes nothing", name)
                self.refused(name, "save", e)
                return ("save refused", reason(e))
            return None

        for where, step in road(doc, settings, self.config):
            rendered, reading, written = state(doc), doc.to_dict(), texts(conf)
            try:
                step()
            except REFUSED as e:
                if state(doc) != rendered or not same(doc.to_dict(), reading):
                    self.fault("a refusal leaves the document unchanged", f"{name} at {where}: {reason(e)}")
                self.refused(name, where, e)
                self.check_files(conf, written, {}, name, unchanged=True)
                return ("refused", reason(e))
            if self.save_each and (refused := save()):
                self.check_files(conf, written, {}, name, unchanged=True)
                return refused
        if not same(doc.to_dict(), new, order=False):
            self.fault("to_dict() equals the settings after the loop", name)
        if refused := save():
            return refused
        after = texts(conf)
        self.check_files(conf, before, after, name, saved=saved)
        return ("saved", tuple(sorted(after.items())))

    def read_by(self, doc, settings):
        """`settings` holding, for each object the first load gave for a
        reading, the one `doc` gives for it: a reading moved or copied is
        the very object this document handed out."""
        if not self.readings:
            return settings
        fresh = doc.to_dict()
        ours = {id(v): get(fresh, p) for p, v in walk_order(self.old) if id(v) in self.readings}
        seen = set()

        def swap(c):
            if id(c) in seen:
                return
            seen.add(id(c))
            for k, v in (c.items() if isinstance(c, dict) else enumerate(c)):
                if isinstance(v, (dict, list)):
                    swap(v)
                elif id(v) in ours and v is self.readings[id(v)]:
                    c[k] = ours[id(v)]
        swap(settings)
        return settings

    def check_files(self, conf, before, after, road, saved=(), unchanged=False):
        after = after or texts(conf)
        if unchanged and after != before:
            self.fault("a refusal writes nothing", road)
        # A secret's or a variable's value is on disk only where the user set
        # it at a place whose reading changed.
        allowed = collections.Counter(self.user_hidden.values())
        for value in sorted(self.config.hidden_values()):
            at = {f: t.count(value.encode()) for f, t in after.items() if f != "secrets.yaml"}
            if sum(at.values()) > allowed[value]:
                self.fault("no secret or variable value on disk but where the user set it",
                           f"{road}: {value} in {sorted(f for f, n in at.items() if n)} "
                           f"{sum(at.values())} times, set by the user {allowed[value]} times")
        if unchanged:
            return
        changed = sorted(f for f in after if after[f] != before.get(f))
        for f in changed:
            if set(re.findall(rb"\r\n|\r|\n", after[f])) - {self.breaks[f].encode()}:
                self.fault("a file is written with the line break it was read with", f"{road}: {f}")
        if not self.changes:
            if changed or saved:
                self.fault("with no change save() writes nothing", f"{road}: {changed or saved}")
        else:
            allowed = self.files_of_changes
            if set(changed) - allowed:
                self.fault("only files holding a changed setting are written",
                           f"{road}: {sorted(set(changed) - allowed)} for {sorted(allowed)}")
        try:
            redoc = load(conf)
            reread = redoc.to_dict()
        except q.QuillfernError as e:
            self.fault("the saved files load", f"{road}: {reason(e)}")
            return
        if not same(reread, self.new, order=False):
            self.fault("the reload equals the settings", road)
        for where in self.reordered():
            if list(get(reread, where)) != list(get(self.new, where)) and merge_keeps_order(
                    reading_node(redoc, where), list(get(self.new, where))):
                self.fault("the reload keeps the order of keys the settings give", f"{road}: {where}", at=where)
        self.check_rebound(conf, road)
        self.check_kept(after, road)
        self.check_headers(after, road)

    def check_headers(self, after, road):
        """A comment on the line that opens a block collection stays while
        the collection does (edited in place, not replaced)."""
        for file, path, comment in self.config.headers:
            now = self.moved(path)
            if now is None or type(get(self.old, path)) is not type(get(self.new, now)):
                continue
            if not token_count(after.get(file, b"").decode(), comment):
                self.fault("a comment on the line opening a collection stays while the collection does",
                           f"{road}: {file}: {comment} at {path}", at=now)

    def check_rebound(self, conf, road):
        """Reloaded with every secret and variable reading otherwise: a place
        the user set reads their literal, a kept place and one holding a
        reading moved or copied read the directive. A reading (the very
        object) is never undecidable; where typed values tie (UNDECIDABLE),
        the tie counts as a whole: as many places read the literal as the
        user set, as many the directive as were kept."""
        if not (self.user_hidden or self.kept_hidden or self.copied_hidden):
            return
        other = self.base / f"{road}-rebound"
        shutil.copytree(conf, other)
        (other / "secrets.yaml").write_text("".join(f'{k}: "{CHANGED}{v}"\n' for k, v in self.config.secrets.items()))
        for name, value in self.config.env.items():
            self.monkeypatch.setenv(name, CHANGED + value)
        try:
            reread = load(other).to_dict()
        finally:
            for name, value in self.config.env.items():
                self.monkeypatch.setenv(name, value)
        rules = {"literal": "a value the user set where the reading changed is written as given, not as a directive",
                 "kept": "a secret or variable whose reading did not change is still read through its directive",
                 "copied": "a secret or variable the user moved or copied is read through its directive"}
        expected = {}  # place -> (rule, value)
        for rule, places in (("literal", self.user_hidden), ("kept", self.kept_hidden), ("copied", self.copied_hidden)):
            expected.update((p, (rule, v)) for p, v in places.items())

        def reads(p):
            got = get(reread, p)
            return "literal" if got == expected[p][1] else "directive" if got == CHANGED + expected[p][1] else repr(got)

        ties = {}
        for p, (rule, value) in expected.items():
            if reads(p) == ("literal" if rule == "literal" else "directive"):
                continue
            tie = None if id(get(self.new, p)) in self.readings else self.tie(p)
            if tie is None:
                self.fault(rules[rule], f"{road}: {p} reads {get(reread, p)!r} with the secrets and variables changed")
            else:
                ties.setdefault((tie[0], tie[1], value), []).append((rule, p))
        for (case, where, value), failed in ties.items():
            group = [p for p, (rule, v) in expected.items()
                     if v == value and under(p, where) and id(get(self.new, p)) not in self.readings]
            want = collections.Counter("literal" if expected[p][0] == "literal" else "directive" for p in group)
            got = collections.Counter(reads(p) for p in group)
            detail = f"{road}: {len(group)} places under {where} tie: read {dict(got)}, meant {dict(want)}"
            # A key renamed or an item moved keeps its directive, the value
            # typed or not: a literal may read as the directive there, never
            # the reverse.
            moved_along = (case in ("rename", "move") and set(got) <= {"literal", "directive"}
                           and sum(got.values()) == sum(want.values()) and got["directive"] >= want["directive"])
            if want == got or moved_along:
                self.tolerated.extend((case, rules[rule], f"{road}: {p}") for rule, p in failed)
            else:
                self.faults.append(("equal values that tie read the literal as often as the user set it and "
                                    "the directive as often as it was kept", f"{detail} ({case})"))

    def reordered(self):
        """The mappings whose keys a change put in another order, where the
        order is theirs to keep: not a merge source or a listed directory
        (its files are read in the order of their names); a mapping with a
        merge key only where the keys it read and keeps are in another order
        (a key added to it goes last, as one assigned on its own does) and
        own entries placed around the merge key can give that order
        (merge_keeps_order)."""
        fixed = [m[3] for m in self.config.merges] + self.config.listings
        fixed = [id(c) for p in fixed if isinstance(c := get(self.new, self.moved(p) or ()), dict)]
        merging = {id(c): m[2] for m in self.config.merges if isinstance(c := get(self.new, self.moved(m[2]) or ()), dict)}
        out = []
        for i, c in enumerate(self.changes):
            now = c.where
            for later in self.changes[i + 1:]:  # which may move or replace it
                now = now and later.moves(now)
            if c.kind in ("add key", "reorder keys", "swap keys", "rename key") and now is not None:
                if isinstance(m := get(self.new, now), dict) and id(m) not in fixed and (
                        id(m) not in merging or keys_reordered(get(self.old, merging[id(m)]), m)):
                    out.append(now)
        return out

    def moved(self, path, through_sets=False):
        """The new path of an old one; None where a change replaced it or
        what holds it (with `through_sets`: but for a value set in place,
        at a merge source too)."""
        for c in self.changes:
            if path is None:
                return None
            if not (through_sets and c.kind in ("set", "merge source")):
                path = c.moves(path)
        return path

    def unchanged(self, path):
        """The new path of a setting whose reading did not change, else None."""
        now = self.moved(path)
        if now is None:
            return None
        before, after = get(self.old, path), get(self.new, now)
        return now if before is not MISSING and after is not MISSING and same(before, after) else None

    def anchors_read(self, path):
        """The new paths of the anchors that aliases and merge keys at or
        below `path` (old settings) read."""
        return [self.moved(a[3]) for a in self.config.aliases + self.config.merges
                if under(a[2], path) and self.moved(a[3]) is not None]

    def links_stay(self, path, order):
        """Whether every alias and merge key at or below `path` (old
        settings) still reads what it read, from its anchor before it: the
        lines holding them are then kept too."""
        for name, file, at, anchor in self.config.aliases:
            if under(at, path) or under(anchor, path):
                now, defined = self.unchanged(at), self.unchanged(anchor)
                if now is None or defined is None or order.get(defined, -1) > order.get(now, -1):
                    return False
        for name, file, at, anchor, own in self.config.merges:
            if under(at, path) or under(anchor, path):
                now, defined = self.unchanged(at), self.unchanged(anchor)
                if now is None or defined is None or order.get(defined, -1) > order.get(now, -1):
                    return False
        return True

    def check_kept(self, after, road):
        text = {f: t.decode() for f, t in after.items()}
        order = {p: i for i, (p, _) in enumerate(walk_order(self.new))}
        for directive, file, path in self.config.directives:
            if (now := self.unchanged(path)) is not None and not token_count(text.get(file, ""), directive):
                self.fault("every directive whose reading did not change is still in the text",
                           f"{road}: {directive} at {path}", at=now)
        need, at = collections.defaultdict(set), {}
        for name, file, path, anchor in self.config.aliases:
            now, defined = self.unchanged(path), self.unchanged(anchor)
            # An alias moved before its anchor cannot stay an alias. Where the
            # anchor's item ties with equal items, which one stands (and so
            # whether the alias can) cannot be told.
            if now is not None and defined is not None and order.get(defined, -1) < order.get(now, -1):
                need[file, f"*{name}"].add(self.config.in_file(file, path))
                at[file, f"*{name}"] = [now, defined]
        # An alias inside a node that another alias reads, where that one
        # cannot stay: the copy in its place keeps the inner alias (its anchor
        # lies outside the copied node, and still before it).
        aliases, in_copies = self.config.aliases, set()
        for outer, o_file, o_path, o_anchor in aliases:
            now, defined = self.moved(o_path), self.moved(o_anchor)
            if now is None or (defined is not None and order.get(defined, -1) < order.get(now, -1)
                               and same(get(self.new, now), get(self.new, defined))):
                continue  # gone, or it stays (changed alike at both places)
            if self.undecidable(now):
                continue  # equal to its anchor's item, swapped: which one moved cannot be told
            for name, file, path, anchor in aliases:
                if file != o_file or not under(path, o_anchor) or under(anchor, o_anchor):
                    continue
                copied = o_path + path[len(o_anchor):]
                now, defined = self.unchanged(copied), self.unchanged(anchor)
                if now is not None and defined is not None and order.get(defined, -1) < order.get(now, -1):
                    need[file, f"*{name}"].add(("copied", copied))
                    at[file, f"*{name}"] = now
                    in_copies.add((file, f"*{name}"))
        for name, file, path, anchor, own in self.config.merges:
            now, defined = self.moved(path), self.unchanged(anchor)
            source = get(self.old, anchor)
            if now is None or defined is None or not isinstance(source, dict):
                continue
            # A merge moved before its source cannot stay either.
            if order.get(defined, -1) > order.get(now, -1):
                continue
            reader_before, reader_after = get(self.old, path), get(self.new, now)
            if not isinstance(reader_after, dict):
                continue
            source_now = get(self.new, defined)
            if isinstance(source_now, dict) and all(
                    k in reader_after and same(reader_before[k], reader_after[k]) for k in source if k not in own) and all(
                    k in reader_after and same(v, reader_after[k]) for k, v in source_now.items() if k not in own):
                for token in (f"<<: *{name}", f"*{name}"):
                    need[file, token].add(self.config.in_file(file, path))
                    at[file, token] = now
        for (file, token), places in need.items():
            if token_count(text.get(file, ""), token) < len(places):
                rule = "merge key" if token.startswith("<<") else "alias"
                if (file, token) in in_copies:
                    rule += " (some of them inside a copy made in another alias's place)"
                self.fault(f"every {rule} whose reading did not change is still in the text", f"{road}: {token}",
                           at=at[file, token])
        # Every entry and item whose reading did not change keeps its lines:
        # comments, quotes, spacing, directives, aliases and merge keys.
        need, at = collections.Counter(), {}
        for file, paths, lines, key in self.config.blocks:
            for path in paths:
                now = self.unchanged(path)
                if now is None or not self.links_stay(path, order):
                    continue
                lines = list(lines)
                if key is not None and now[-1] != key:  # renamed: its other lines stay
                    i = next(i for i, line in enumerate(lines) if not line.lstrip().startswith("#"))
                    # A merge key's tag goes with the merge key it made.
                    lines[i] = lines[i].replace(f"{written_key(key)}:", f"{now[-1]}:", 1)
                block = self.breaks[file].join(lines)
                need[file, block] += 1
                at[file, block] = [now] + self.anchors_read(path)
                break  # a file included from two places holds its lines once
        for (file, block), count in need.items():
            if occurrences(text.get(file, ""), block, self.breaks[file]) < count:
                self.lost.append((road, file, block, text.get(file, ""), at[file, block]))
                self.fault("every entry whose reading did not change keeps its lines byte for byte",
                           f"{road}: {file}: {block[:200]!r}", at=at[file, block])


def file_of(doc, settings, origin, path):
    """The file holding the collection at `path` of the settings: where its
    nearest collection that was loaded (not put there by a change) was read."""
    loaded, data = (), settings
    for i, step in enumerate(path):
        data = data[step]
        if id(data) in origin:
            loaded = origin[id(data)]
    node = doc.node
    for step in loaded:
        try:
            node = node[step]
        except KeyError:  # a key a merge brings: in the mapping's file
            break
    return node.file


def keys_reordered(before, after):
    """Whether the keys of `before` that `after` keeps are in another order."""
    return [k for k in before if k in after] != [k for k in after if k in before]


def reading_node(doc, path):
    """The node read at `path` of the document, through merge keys too, or
    None where there is none."""
    def child(node, step):
        try:
            return node[step]
        except KeyError:
            try:
                merge = node["<<"]
            except (KeyError, TypeError, IndexError):
                raise KeyError(step) from None
            sources = [merge[i] for i in range(len(merge.value))] if isinstance(merge.value, list) else [merge]
            for source in sources:
                try:
                    return child(source, step)
                except KeyError:
                    pass
            raise KeyError(step) from None

    node = doc.node
    try:
        for step in path:
            node = child(node, step)
    except (KeyError, IndexError, TypeError):
        return None
    return node


def merge_keeps_order(node, keys):
    """Whether the mapping `node` reads `keys` in that order with its merge
    key kept, its own entries placed before or after it; True where it has
    no merge key. A mapping reads its own entries before the merge key, the
    keys the merge brings that none of them holds (in the merge's order),
    then its own entries after the merge key that the merge did not bring.
    The order of keys only a merge brings is its source's."""
    try:
        source = node["<<"].value
    except (KeyError, TypeError, IndexError):
        return True
    brought = {}
    for m in source if isinstance(source, list) else [source]:
        for k in m:
            brought.setdefault(k, None)

    def own(k):
        try:
            node[k]
            return True
        except KeyError:
            return False

    for i in range(len(keys) + 1):
        if not all(own(k) for k in keys[:i]):
            break
        read = list(keys[:i]) + [k for k in brought if k not in keys[:i]]
        read += [k for k in keys[i:] if own(k) and k not in read]
        if read == keys:
            return True
    return False


def loaded_path(settings, origin, path):
    """Where the nearest collection on `path` of the settings that was
    loaded (not put there by a change) was read."""
    loaded, data = (), settings
    for step in path:
        data = data[step]
        if id(data) in origin:
            loaded = origin[id(data)]
    return loaded


def loaded_node(doc, path):
    """The loaded node at `path`, or None where there is none."""
    node = doc.node
    try:
        for step in path:
            node = node[step]
    except (KeyError, IndexError, TypeError):
        return None
    return node


def walk_order(data, path=()):
    """Every setting's path in the order the files hold them."""
    yield path, data
    items = data.items() if isinstance(data, dict) else enumerate(data) if isinstance(data, list) else ()
    for k, v in items:
        yield from walk_order(v, path + (k,))


def summary(outcome):
    if outcome is None or outcome[0] != "saved":
        return outcome
    return "saved " + "; ".join(f"{f}: {t[:160]!r}" for f, t in outcome[1] if f != "secrets.yaml")


def run_seeds(seeds, feats, tmp_path, monkeypatch, plain=False, crlf=False, moves=True):
    refusals = collections.Counter()
    faults = collections.defaultdict(list)
    tolerated = collections.defaultdict(list)
    for seed in seeds:
        run = Run(seed, feats, tmp_path / str(seed), plain, crlf, moves)
        outcome = run.go(monkeypatch)
        if outcome and outcome[0] != "saved":
            refusals[f"{outcome[0]}: {outcome[1]}"] += 1
        for rule, detail in run.faults:
            faults[rule].append((seed, detail))
        for case, rule, detail in run.tolerated:
            tolerated[case].append((seed, rule, detail))
    return refusals, faults, tolerated


LEAK = "a secret or variable the user moved or copied is read through its directive"
TIE = ("equal values that tie read the literal as often as the user set it and the directive as often as it "
       "was kept")

# Runs whose faults lie in the library, with the rules each breaks: printed
# by every run, and failing once the seed keeps them (fixed: take it out).
# None today.
KNOWN = {}


def known_apart(faults, seeds):
    """`faults` without those KNOWN for `seeds`; and the known ones no run
    broke any more."""
    left, fixed = collections.defaultdict(list), []
    for rule, cases in faults.items():
        left[rule] = [c for c in cases if rule not in KNOWN.get(c[0], ())]
        if not left[rule]:
            del left[rule]
    for seed in seeds:
        for rule in KNOWN.get(seed, ()):
            if not any(c[0] == seed for c in faults.get(rule, ())):
                fixed.append(f"known fault no longer found: seed {seed}: {rule}")
    return left, fixed


def test_the_settings_loop_keeps_what_did_not_change(tmp_path, monkeypatch):
    first = int(os.environ.get("QUILLFERN_RANDOM_SEED", "0"))
    feats = features()
    seeds = range(first, first + runs())
    refusals, faults, tolerated = run_seeds(seeds, feats, tmp_path, monkeypatch)
    lines = [f"settings loop, {runs()} runs from seed {first}, features {sorted(feats)}",
             f"refused {sum(refusals.values())} runs"]
    lines += [f"  refused {count}: {why}" for why, count in refusals.most_common()]
    lines += [f"undecidable, tolerated: {case}: {len({c[0] for c in cases})} runs, seeds "
              f"{sorted({c[0] for c in cases})[:10]} ({UNDECIDABLE[case]})" for case, cases in tolerated.items()]
    lines += [f"known library fault, reported: seed {seed}: {rule}" for seed in seeds for rule in KNOWN.get(seed, ())]
    print("\n" + "\n".join(lines))
    faults, fixed = known_apart(faults, seeds)
    report = [f"{rule}: {len({c[0] for c in cases})} runs, seeds {sorted({c[0] for c in cases})[:20]}, "
              f"e.g. seed {cases[0][0]}: {cases[0][1]}" for rule, cases in faults.items()]
    assert not faults and not fixed, "\n".join(lines + report + fixed)


def test_the_settings_loop_on_crlf_files(tmp_path, monkeypatch):
    """The main file's lines end in CR LF, each included file's in CR LF or
    LF: every file written keeps its own, and the lines kept are found with
    their breaks. A quarter of the runs, from the same first seed."""
    first = int(os.environ.get("QUILLFERN_RANDOM_SEED", "0"))
    count = max(1, runs() // 4)
    refusals, faults, tolerated = run_seeds(range(first, first + count), features(), tmp_path, monkeypatch, crlf=True)
    assert not faults, "\n".join(f"{rule}: {len({c[0] for c in cases})} runs, seeds {sorted({c[0] for c in cases})[:20]}, "
                                 f"e.g. seed {cases[0][0]}: {cases[0][1]}" for rule, cases in faults.items())


# Runs that found faults, kept as found: a key set inside an item whose file
# is included from two places (200920); an included item moved, then given a
# list (202022); keys of mappings with a merge key reordered, where own
# entries placed around the merge key give the order (76, 112), where only
# the merge's order can be read (2110), and reached through another section's
# merge key (100124).
FOUND = [76, 112, 2110, 100124, 200920, 202022]
# With settings moved and copied: items wrapped in a list that an alias reads
# (356), and in a list an earlier assignment of the loop put in an alias's
# place (3404), which the roads reach by different steps.
FOUND_WITH_MOVES = [356, 3404]


def test_the_settings_loop_on_runs_that_found_faults(tmp_path, monkeypatch):
    refusals, faults, tolerated = run_seeds(FOUND, features(), tmp_path, monkeypatch, moves=False)
    refusals, more, tolerated = run_seeds(FOUND_WITH_MOVES, features(), tmp_path, monkeypatch)
    for rule, cases in more.items():
        faults.setdefault(rule, []).extend(cases)
    assert not faults, "\n".join(f"{rule}: seeds {sorted({c[0] for c in cases})}, e.g. {cases[0][1]}"
                                 for rule, cases in faults.items())


def test_the_settings_loop_without_directives_needs_no_directive_option(tmp_path, monkeypatch):
    """Texts without directives, loaded with OPT_ROUND_TRIP alone and with
    every directive option: each road writes the same text or gives the same
    refusal both ways, besides every check of the loop."""
    first = int(os.environ.get("QUILLFERN_RANDOM_SEED", "0")) + 500000
    count = max(runs() // 2, 10)
    refusals, faults, tolerated = run_seeds(range(first, first + count), features(), tmp_path, monkeypatch, plain=True)
    print(f"\nsettings loop without directives, {count} runs from seed {first}: refused {sum(refusals.values())}; "
          + "; ".join(f"tolerated {case}: {len({c[0] for c in cases})} runs" for case, cases in tolerated.items()))
    assert not faults, "\n".join(f"{rule}: {len({c[0] for c in cases})} runs, seeds {sorted({c[0] for c in cases})[:20]}, "
                                 f"e.g. seed {cases[0][0]}: {cases[0][1]}" for rule, cases in faults.items())


# Runs without directives that found faults, kept as found: own entries of a
# merging mapping reordered by the value, an alias inside one of them reading
# an anchor defined before it in the same entry (501475).
FOUND_WITHOUT_DIRECTIVES = [501475]


def test_the_settings_loop_without_directives_on_runs_that_found_faults(tmp_path, monkeypatch):
    refusals, faults, tolerated = run_seeds(FOUND_WITHOUT_DIRECTIVES, features(), tmp_path, monkeypatch, plain=True, moves=False)
    assert not faults, "\n".join(f"{rule}: seeds {sorted({c[0] for c in cases})}, e.g. {cases[0][1]}"
                                 for rule, cases in faults.items())
