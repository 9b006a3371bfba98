"""The settings loop as programs run it, over generated multi-file
configurations: read every setting (to_dict()), change some, assign every
key back (on the document, through views, through node values), save().
Each run checks every part of the write-back rule; the runs are seeded, so a
failure names the seed that repeats it.

QUILLFERN_RANDOM_RUNS sets the number of runs (a few dozen by default, fewer
under QUILLFERN_SANITIZED=1); QUILLFERN_RANDOM_SEED the first seed;
QUILLFERN_RANDOM_FEATURES narrows the generated kinds of aliases, merge keys
and changes (comma-separated; every one by default, or "all"). One run in
three saves after each assignment, as a program that saves as it goes."""

import collections
import copy
import math
import os
import random
import re

import pytest

import quillfern as q
from test_directives import tree

RT = q.OPT_ROUND_TRIP | q.OPT_INCLUDES | q.OPT_SECRETS | q.OPT_ENV_VAR

# Aliases and merge keys whose anchor lies in another section, or in the
# section that is assigned with them; changes of what they read.
ALL_FEATURES = {"aliases-outside", "merges-outside", "aliases-inside", "merges-inside", "source-changes"}
DEFAULT_FEATURES = ALL_FEATURES


def features():
    named = os.environ.get("QUILLFERN_RANDOM_FEATURES")
    if not named:
        return DEFAULT_FEATURES
    return ALL_FEATURES if named == "all" else {f.strip() for f in named.split(",") if f.strip()}


def runs():
    if os.environ.get("QUILLFERN_RANDOM_RUNS"):
        return int(os.environ["QUILLFERN_RANDOM_RUNS"])
    return 25 if os.environ.get("QUILLFERN_SANITIZED") == "1" else 150


# ---- values compared as written: the same type at every level ----

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(v, b[k]) for k, v in a.items())
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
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

class Config:
    """Files of one configuration, and what the checks need to know of them:
    the directives, aliases and merge keys written, each with the path of
    the setting it is read at."""

    def __init__(self, rng, feats):
        self.rng = rng
        self.feats = feats
        self.files = {}
        self.secrets = {}
        self.env = {}
        self.directives = []  # (text, file, path)
        self.aliases = []  # (name, file, path, anchor path)
        self.merges = []  # (name, file, path of the mapping, anchor path, own keys)
        self.counter = 0
        self.anchors = {}  # file -> [(name, path, kind, section)] complete definitions
        self.file = "main.yaml"
        self.section = None

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    # Scalars that read back as written.
    def scalar(self):
        r = self.rng.random()
        if r < 0.3:
            return str(self.rng.randrange(100))
        if r < 0.55:
            return self.fresh("w")
        if r < 0.65:
            return self.rng.choice(["true", "false", "null", "1.5", "'01'"])
        if r < 0.8:
            name = self.fresh("s")
            self.secrets[name] = f"sv-{name}-{self.rng.randrange(10**6):06d}"
            return f"!secret {name}"
        name = self.fresh("QF_RND_")
        self.env[name] = f"ev-{name}-{self.rng.randrange(10**6):06d}"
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
        if depth <= 0 or r < 0.35:
            return self.leaf(path), None
        if not in_flow and depth >= 1 and r < 0.42 and self.file == "main.yaml":
            return self.include(path, depth), None
        if not in_flow and r < 0.44 and self.file == "main.yaml":
            return self.listing(path), None
        if r < 0.55:
            aliases = self.usable_anchors()
            if aliases:
                name, apath, _, _ = self.rng.choice(aliases)
                self.aliases.append((name, self.file, path, apath))
                return f"*{name}", None
        anchor = self.fresh("a") if self.rng.random() < 0.3 else None
        flow = in_flow or self.rng.random() < 0.25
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
        if self.rng.random() < 0.12:
            anchor = self.fresh("a")
            self.define(anchor, path, "scalar")
            return f"&{anchor} {text}"
        return text

    def include(self, path, depth):
        name = self.fresh("f") + ".yaml"
        saved = self.file, self.section
        self.file = name
        text, lines = (self.mapping if self.rng.random() < 0.6 else self.sequence)(path, depth, "", False)
        self.files[name] = text + "\n" if lines is None else "\n".join(lines) + "\n"
        self.file, self.section = saved
        directive = f"!include {name}"
        self.directives.append((directive, self.file, path))
        return directive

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
        return directive

    def mapping(self, path, depth, ind, flow):
        entries = []
        own = []
        merge = None
        if self.rng.random() < 0.35:
            merges = self.usable_merges()
            if merges:
                merge = self.rng.choice(merges)
        n = self.rng.randrange(0 if flow else 1, 4)
        for i in range(n):
            key = self.fresh("k")
            if key in own:
                continue
            own.append(key)
            entries.append((key, self.value(path + (key,), depth - 1, ind + "  ", flow)))
        if merge:
            self.merges.append((merge[0], self.file, path, merge[1], tuple(own)))
        if flow:
            parts = [f"<<: *{merge[0]}"] if merge else []
            parts += [f"{k}: {t}" for k, (t, _) in entries]
            return "{" + ", ".join(parts) + "}", None
        lines = [f"{ind}<<: *{merge[0]}"] if merge else []
        for k, (t, sub) in entries:
            lines += self.entry_lines(f"{ind}{k}:", t, sub)
        if not lines:
            return "{}", None
        return None, lines

    def sequence(self, path, depth, ind, flow):
        n = self.rng.randrange(0, 4)
        items = [self.value(path + (i,), depth - 1, ind + "  ", flow) for i in range(n)]
        if flow or not items:
            return "[" + ", ".join(t for t, _ in items) + "]", None
        lines = []
        for t, sub in items:
            lines += self.entry_lines(f"{ind}-", t, sub)
        return None, lines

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
        for i in range(self.rng.randrange(2, 5)):
            key = f"sec{i}"
            self.section = key
            text, sub = self.value((key,), self.rng.randrange(1, 4), "  ")
            lines += self.entry_lines(f"{key}:", text, sub)
        self.section = None
        lines.append("port: 1")
        self.files["main.yaml"] = "\n".join(lines) + "\n"
        self.files["secrets.yaml"] = "".join(f"{k}: {v}\n" for k, v in self.secrets.items()) or "{}\n"
        return self


# ---- changes: each a function of the settings, and how it moves paths ----

class Change:
    """One change of the settings: `where` is the path of the collection it
    edits (whose file is written), `moves` maps an old path to its new one
    (None: the setting is gone or replaced)."""

    def __init__(self, kind, where, apply, moves=lambda p: p, at=None):
        self.kind, self.where, self.apply, self.moves = kind, where, apply, moves
        self.at = where if at is None else at  # the deepest setting it replaces or edits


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


class Changer:
    def __init__(self, rng, config):
        self.rng = rng
        self.config = config
        self.counter = 0

    def fresh_value(self):
        self.counter += 1
        r = self.rng.random()
        if r < 0.4:
            return f"nv{self.counter}"
        if r < 0.6:
            return 1000 + self.counter
        if r < 0.7:
            return self.rng.choice([True, None, 2.5])
        if r < 0.85:
            return {f"nk{self.counter}": f"nv{self.counter}", "n": self.counter}
        return [self.counter, f"nv{self.counter}"]

    def pick(self, s):
        """A change of the settings `s` (not applied), or None."""
        kinds = ["set", "type", "add key", "remove key", "reorder keys", "insert", "remove item", "reorder",
                 "swap", "secret", "merge source"]
        kind = self.rng.choice(kinds)
        # Collections below the top level (its keys stay).
        colls = [(p, c) for p, c in collections_in(s) if p]
        maps = [(p, c) for p, c in colls if isinstance(c, dict)]
        lists = [(p, c) for p, c in colls if isinstance(c, list)]
        v = self.fresh_value()
        if kind == "set":
            leaves = [p for p in leaves_in(s) if p]
            if not leaves:
                return None
            p = self.rng.choice(leaves)
            return Change(kind, p[:-1], lambda s: set_at(s, p, v), replaced_at(p), p)
        if kind == "type":
            if not colls:
                return None
            p, c = self.rng.choice(colls)
            new = f"nv{self.counter}" if self.rng.random() < 0.5 else ([] if isinstance(c, dict) else {})
            return Change(kind, p[:-1], lambda s: set_at(s, p, new), replaced_at(p), p)
        if kind == "add key" and maps:
            p, c = self.rng.choice(maps)
            return Change(kind, p, lambda s: get(s, p).__setitem__(f"nk{self.counter}x", v))
        if kind == "remove key":
            maps = [(p, c) for p, c in maps if c]
            if not maps:
                return None
            p, c = self.rng.choice(maps)
            k = self.rng.choice(list(c))
            return Change(kind, p, lambda s: get(s, p).pop(k), replaced_at(p + (k,)), p + (k,))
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
            return Change(kind, p, lambda s: get(s, p).insert(i, v),
                          index_moves(p, lambda j: j + 1 if j >= i else j))
        if kind in ("remove item", "reorder", "swap"):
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
            else:
                a, b = self.rng.sample(order, 2)
                order[a], order[b] = order[b], order[a]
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
            return Change(kind, p, lambda s: get(s, p).__setitem__(k, v), replaced_at(p + (k,)), p + (k,))
        return None


def set_at(s, path, value):
    get(s, path[:-1])[path[-1]] = value


# ---- the roads ----

def road_document(doc, settings, config):
    for k, v in settings.items():
        yield k, lambda k=k, v=v: doc.__setitem__(k, v)


def road_node(doc, settings, config):
    for k, v in settings.items():
        yield k, lambda k=k, v=v: setattr(doc.node[k], "value", v)


def road_view(doc, settings, config):
    """Each section's entries through its view where the section is a
    mapping that keeps its keys in order (new ones last), else the section
    as a whole."""
    merged = {m[2] for m in config.merges}
    # Sections whose aliases read an anchor of their own: entries assigned
    # one by one would change the anchor before the alias that reads it.
    inner = {a[2][0] for a in config.aliases + config.merges if a[3][:1] == a[2][:1]}
    for k, v in settings.items():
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


ROADS = {"document": road_document, "view": road_view, "node": road_node}
REFUSED = (ValueError, TypeError, KeyError, q.QuillfernIncludeError)


def reason(e):
    """A refusal's message without its names and values."""
    text = re.sub(r"'[^']*'", "'…'", str(e))
    return f"{type(e).__name__}: {text[:90]}"


def state(doc):
    """The main text and what would be written to the included files."""
    try:
        return doc.to_yaml(), q.dump_includes_map(doc)
    except q.QuillfernIncludeError as e:  # an edit inside listed content
        return doc.to_yaml(), str(e)


def load(conf):
    path = conf / "main.yaml"
    doc = q.loads(path.read_bytes(), option=RT, include_dir=str(conf), root_path=str(path))
    doc.set_origin(str(path))
    return doc


def texts(conf):
    return {str(p.relative_to(conf)): p.read_bytes() for p in sorted(conf.rglob("*")) if p.is_file()}


class Run:
    def __init__(self, seed, feats, base):
        self.seed = seed
        self.faults = []  # (rule, detail)
        rng = random.Random(seed)
        self.config = Config(rng, feats).build()
        self.base = base
        self.rng = rng
        # Apart from the seeded choices, so that a seed makes the same changes
        # whether it saves as it goes or not.
        self.save_each = seed % 3 == 2

    def fault(self, rule, detail=""):
        self.faults.append((rule, str(detail)[:300]))

    def go(self, monkeypatch):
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
        changer = Changer(self.rng, self.config)
        self.changes, self.files_of_changes = [], set()
        for _ in range(self.rng.choice([0, 1, 1, 2, 3])):
            c = changer.pick(new)
            if c and ("source-changes" in self.config.feats or not self.touches_source(new, c.at)):
                self.files_of_changes.add(os.path.relpath(file_of(doc, new, origin, c.where), conf.resolve()))
                c.apply(new)
                # A collection given in place of one of its kind is written
                # where that one is (inside an included file, say).
                if (there := loaded_node(doc, c.at)) is not None:
                    now = get(new, c.at)
                    if isinstance(now, (dict, list)) and type(there.value) is type(now):
                        self.files_of_changes.add(os.path.relpath(there.file, conf.resolve()))
                self.changes.append(c)
        self.old, self.new = old, new
        outcomes = {}
        for name, road in ROADS.items():
            outcomes[name] = self.road(name, road, new)
        first = outcomes["document"]
        for name, outcome in outcomes.items():
            if outcome != first:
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

    def road(self, name, road, new):
        conf = tree(self.base / name, self.config.files)
        doc = load(conf)
        before = texts(conf)
        settings = copy.deepcopy(new)
        saved = []

        def save():
            now = texts(conf)
            try:
                saved.extend(doc.save())
            except q.QuillfernIncludeError as e:
                if texts(conf) != now:
                    self.fault("a refused save writes nothing", name)
                if not self.changes:
                    self.fault("an unchanged write-back is never refused", f"{name}: save: {reason(e)}")
                return ("save refused", reason(e))
            return None

        for where, step in road(doc, settings, self.config):
            rendered = state(doc)
            try:
                step()
            except REFUSED as e:
                if state(doc) != rendered:
                    self.fault("a refusal leaves the document unchanged", f"{name} at {where}: {reason(e)}")
                if not self.changes:
                    self.fault("an unchanged write-back is never refused", f"{name} at {where}: {reason(e)}")
                self.check_files(conf, before, {}, name, unchanged=True)
                return ("refused", reason(e))
            if self.save_each and (refused := save()):
                self.check_files(conf, before, {}, name, unchanged=True)
                return refused
        if not same(doc.to_dict(), new):
            self.fault("to_dict() equals the settings after the loop", name)
        if refused := save():
            return refused
        after = texts(conf)
        self.check_files(conf, before, after, name, saved=saved)
        return ("saved", tuple(sorted(after.items())))

    def check_files(self, conf, before, after, road, saved=(), unchanged=False):
        after = after or texts(conf)
        hidden = [v for v in self.config.secrets.values()] + list(self.config.env.values())
        for file, text in after.items():
            if file == "secrets.yaml":
                continue
            for value in hidden:
                if value.encode() in text:
                    self.fault("no secret or variable value in any file", f"{road}: {value} in {file}")
        if unchanged:
            return
        changed = sorted(f for f in after if after[f] != before.get(f))
        if not self.changes:
            if changed or saved:
                self.fault("with no change save() writes nothing", f"{road}: {changed or saved}")
        else:
            allowed = self.files_of_changes
            if set(changed) - allowed:
                self.fault("only files holding a changed setting are written",
                           f"{road}: {sorted(set(changed) - allowed)} for {sorted(allowed)}")
        try:
            reread = load(conf).to_dict()
        except q.QuillfernError as e:
            self.fault("the saved files load", f"{road}: {reason(e)}")
            return
        if not same(reread, self.new):
            self.fault("the reload equals the settings", road)
        self.check_kept(after, road)

    def moved(self, path):
        for c in self.changes:
            if path is None:
                return None
            path = c.moves(path)
        return path

    def unchanged(self, path):
        """The new path of a setting whose reading did not change, else None."""
        now = self.moved(path)
        if now is None:
            return None
        before, after = get(self.old, path), get(self.new, now)
        return now if before is not MISSING and after is not MISSING and same(before, after) else None

    def check_kept(self, after, road):
        text = {f: t.decode() for f, t in after.items()}
        for directive, file, path in self.config.directives:
            if self.unchanged(path) is not None and directive not in text.get(file, ""):
                self.fault("every directive whose reading did not change is still in the text",
                           f"{road}: {directive} at {path}")
        need = collections.Counter()
        order = {p: i for i, (p, _) in enumerate(walk_order(self.new))}
        for name, file, path, anchor in self.config.aliases:
            now, defined = self.unchanged(path), self.unchanged(anchor)
            # An alias moved before its anchor cannot stay an alias.
            if now is not None and defined is not None and order.get(defined, -1) < order.get(now, -1):
                need[file, f"*{name}"] += 1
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
            if all(k in reader_after and same(reader_before[k], reader_after[k]) for k in source if k not in own):
                need[file, f"<<: *{name}"] += 1
                need[file, f"*{name}"] += 1
        for (file, token), count in need.items():
            if text.get(file, "").count(token) < count:
                rule = "merge key" if token.startswith("<<") else "alias"
                self.fault(f"every {rule} whose reading did not change is still in the text", f"{road}: {token}")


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


def run_seeds(seeds, feats, tmp_path, monkeypatch):
    refusals = collections.Counter()
    faults = collections.defaultdict(list)
    for seed in seeds:
        run = Run(seed, feats, tmp_path / str(seed))
        outcome = run.go(monkeypatch)
        if outcome and outcome[0] != "saved":
            refusals[f"{outcome[0]}: {outcome[1]}"] += 1
        for rule, detail in run.faults:
            faults[rule].append((seed, detail))
    return refusals, faults


def test_the_settings_loop_keeps_what_did_not_change(tmp_path, monkeypatch):
    first = int(os.environ.get("QUILLFERN_RANDOM_SEED", "0"))
    feats = features()
    refusals, faults = run_seeds(range(first, first + runs()), feats, tmp_path, monkeypatch)
    print(f"\nsettings loop, {runs()} runs from seed {first}, features {sorted(feats)}")
    for why, count in refusals.most_common():
        print(f"  refused {count}: {why}")
    report = [f"{rule}: {len(cases)} faults, seeds {sorted({c[0] for c in cases})[:20]}, e.g. seed {cases[0][0]}: {cases[0][1]}"
              for rule, cases in faults.items()]
    assert not faults, "\n".join(report)
