"""Write-back of included files that share an inode (hard links) or a path,
and of trees spread over more directories than a process may hold open."""

import os
import subprocess
import sys
import textwrap

import pytest

import quillfern as q
from test_directives import tree
from test_save_races import load_conf


def temporaries(directory):
    return sorted(str(p) for p in directory.rglob("*") if ".quillfern-tmp." in p.name)


# ---- hard links ----

NAMES = {"a": "x.yaml", "b": "hard.yaml"}


def edit(doc, **values):
    for key, value in values.items():
        doc[key]["v"] = value


# What is done first, and what each name holds afterwards. Replacing a file
# breaks the link: from then on each name is its own file.
FIRST = {
    "both names, equal edits": (lambda doc: (edit(doc, a=2, b=2), doc.save()), {"a": 2, "b": 2}),
    "both names, different edits": (lambda doc: (edit(doc, a=2, b=3), doc.save()), {"a": 2, "b": 3}),
    "only the first name edited": (lambda doc: (edit(doc, a=3), doc.save()), {"a": 3, "b": 1}),
    "only the second name edited": (lambda doc: (edit(doc, b=3), doc.save()), {"a": 1, "b": 3}),
    "no edit, dump_includes": (q.dump_includes, {"a": 1, "b": 1}),
    "edits, dump_includes": (lambda doc: (edit(doc, a=2, b=3), q.dump_includes(doc)), {"a": 2, "b": 3}),
    "dump_includes_map": (q.dump_includes_map, {"a": 1, "b": 1}),
}


@pytest.mark.parametrize("then", ["reload", "edit a then b", "edit b then a"])
@pytest.mark.parametrize("first", FIRST)
def test_every_edit_through_either_name_of_a_hard_link_reaches_its_file(first, then, tmp_path):
    conf = tree(tmp_path / "conf", {"main.yaml": "a: !include x.yaml\nb: !include hard.yaml\n", "x.yaml": "v: 1\n"})
    os.link(conf / "x.yaml", conf / "hard.yaml")
    doc = load_conf(conf)
    action, held = FIRST[first]
    action(doc)

    def on_disk():
        return {key: (conf / name).read_text() for key, name in NAMES.items()}

    assert on_disk() == {key: f"v: {v}\n" for key, v in held.items()}
    assert load_conf(conf).to_dict() == {key: {"v": v} for key, v in held.items()}
    if then != "reload":
        order = then.split()[1::2]  # "edit a then b": a, then b
        for step, key in enumerate(order):
            doc[key]["v"] = 10 + step
            assert str(conf.resolve() / NAMES[key]) in doc.save()
            assert (conf / NAMES[key]).read_text() == f"v: {10 + step}\n"
            assert load_conf(conf).to_dict() == doc.to_dict()
        q.dump_includes(doc)
        expected = {key: {"v": 10 + step} for step, key in enumerate(order)}
        assert load_conf(conf).to_dict() == doc.to_dict() == expected
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("second", ["x.yaml", "link.yaml"], ids=["same name", "through a link"])
def test_one_file_included_at_two_places_stays_writable_through_both(second, tmp_path):
    conf = tree(tmp_path / "conf", {"main.yaml": f"p: !include x.yaml\nq: !include {second}\n", "x.yaml": "v: 1\n"})
    os.symlink("x.yaml", conf / "link.yaml")
    doc = load_conf(conf)
    path = str(conf.resolve() / "x.yaml")
    # The place not edited still shows the loaded value: writing the edit
    # would change it too.
    doc["p"]["v"] = 2
    with pytest.raises(q.QuillfernIncludeError, match="included more than once with conflicting edits"):
        doc.save()
    assert (conf / "x.yaml").read_text() == "v: 1\n"
    doc["q"]["v"] = 2
    assert doc.save() == [path, path]
    # The file is the one just written, so further edits through both
    # places are written there too.
    doc["p"]["v"] = 3
    doc["q"]["v"] = 3
    assert doc.save() == [path, path]
    q.dump_includes(doc)
    assert (conf / "x.yaml").read_text() == "v: 3\n" and os.path.islink(conf / "link.yaml")
    assert load_conf(conf).to_dict() == doc.to_dict() == {"p": {"v": 3}, "q": {"v": 3}}


# ---- one file read at several places ----

# The main text, and how to reach the second place's content from the root.
# Every place reads conf/x.yaml.
SECOND_PLACES = {
    "same spelling": ("q: !include x.yaml\n", ("q",)),
    "another spelling": ("q: !include ./sub/../x.yaml\n", ("q",)),
    "through a link": ("q: !include link.yaml\n", ("q",)),
    "from a listed file": ("q: !include_dir_list parts\n", ("q", 0, "in")),
    "from a named listed file": ("q: !include_dir_named parts\n", ("q", "p", "in")),
}
CONFLICTING = "included more than once with conflicting edits"


def load_second_place(tmp_path, place):
    line, path = SECOND_PLACES[place]
    conf = tree(tmp_path / "conf", {"main.yaml": "p: !include x.yaml\n" + line + "t: 0\n", "x.yaml": "v: 1\n",
                                    "sub/keep.yaml": "", "parts/p.yaml": "in: !include ../x.yaml\n"})
    os.symlink("x.yaml", conf / "link.yaml")
    doc = load_conf(conf)

    def second():
        target = doc
        for step in path:
            target = target[step]
        return target
    return conf, doc, second


@pytest.mark.parametrize("place", SECOND_PLACES)
def test_a_file_read_at_two_places_is_saved_only_with_the_same_edit_at_both(place, tmp_path):
    conf, doc, second = load_second_place(tmp_path, place)
    before = {str(p): p.read_bytes() for p in conf.rglob("*.yaml")}
    path = str(conf.resolve() / "x.yaml")
    for edit in (lambda: doc["p"].__setitem__("v", 2), lambda: second().__setitem__("v", 3)):
        edit()
        doc["t"] = 1  # an edit of the main text is held back too
        for call in (doc.save, lambda: q.dump_includes(doc)):
            with pytest.raises(q.QuillfernIncludeError, match=CONFLICTING) as info:
                call()
            assert info.value.file == path
            assert {str(p): p.read_bytes() for p in conf.rglob("*.yaml")} == before
    second()["v"] = 2
    assert doc.save() == [str(conf / "main.yaml"), path, path]
    assert (conf / "x.yaml").read_text() == "v: 2\n"
    assert load_conf(conf).to_dict() == doc.to_dict()
    assert doc.to_dict()["p"] == {"v": 2}


@pytest.mark.parametrize("place", SECOND_PLACES)
def test_a_file_read_at_two_places_and_not_edited_leaves_other_edits_free(place, tmp_path):
    conf, doc, _ = load_second_place(tmp_path, place)
    doc["t"] = 1
    assert doc.save() == [str(conf / "main.yaml")]
    assert (conf / "x.yaml").read_text() == "v: 1\n"
    q.dump_includes(doc)
    assert load_conf(conf).to_dict() == doc.to_dict()


# The tree (main.yaml first), the key edited, the place included and the
# other place (another inclusion, named in either order, or a listing).
CONFLICTS = {
    "two includes": ({"main.yaml": "p: !include x.yaml\nq: !include x.yaml\n"}, "q",
                     "{main}, line 2", "{main}, line 1"),
    "an include in an included file": (
        {"main.yaml": "a: !include a.yaml\n\nq: !include x.yaml\n", "a.yaml": "# x\n\nv: !include x.yaml\n"},
        "q", "{main}, line 3", "{conf}/a.yaml, line 3"),
    "an include and a named listing": (
        {"main.yaml": "q: !include parts/x.yaml\nl: !include_dir_named parts\n"}, "q",
        "{main}, line 1", "listed by !include_dir_named parts at {main}, line 2"),
    "an include and a listing in an included file": (
        {"main.yaml": "q: !include parts/x.yaml\nl: !include sub/l.yaml\n",
         "sub/l.yaml": "- !include_dir_list ../parts\n"}, "q",
        "{main}, line 1", "listed by !include_dir_list ../parts at {conf}/sub/l.yaml, line 1"),
}


@pytest.mark.parametrize("case", CONFLICTS)
def test_a_conflict_names_both_places_and_what_to_do(case, tmp_path):
    files, key, included, other = CONFLICTS[case]
    x = "parts/x.yaml" if "parts/x.yaml" in files["main.yaml"] else "x.yaml"
    conf = tree(tmp_path / "conf", {**files, x: "v: 1\n"})
    doc = load_conf(conf)
    doc[key]["v"] = 2
    resolved = conf.resolve()
    included, other = (p.format(main=conf / "main.yaml", conf=resolved) for p in (included, other))
    if other.startswith("listed by "):
        places = [f"included at {included} and {other}"]
        advice = "a listed copy cannot be edited, so undo the edit of the included copy or include the file only once"
    else:
        places = [f"included at {included} and at {other}", f"included at {other} and at {included}"]
        advice = "make the same edit at every place, or include the file once"
    for call in (doc.save, lambda: q.dump_includes(doc)):
        with pytest.raises(q.QuillfernIncludeError) as info:
            call()
        assert str(info.value) in [
            f"'{resolved / x}' is included more than once with conflicting edits ({p}): {advice}; write-back "
            f"cannot store two different versions of one file in {resolved / x}" for p in places]
        assert info.value.file == str(resolved / x)
    assert (conf / x).read_text() == "v: 1\n"


def test_the_main_text_saved_over_an_included_file_is_refused(tmp_path):
    conf = tree(tmp_path / "conf", {"main.yaml": "p: !include x.yaml\n", "x.yaml": "v: 1\n"})
    doc = load_conf(conf)
    doc["p"]["v"] = 2
    target = conf.resolve() / "x.yaml"
    with pytest.raises(q.QuillfernIncludeError) as info:
        doc.save(str(target))
    assert str(info.value) == (
        f"'{target}' is included more than once with conflicting edits (saved as the main text and included at "
        f"{conf / 'main.yaml'}, line 1): save the main text to another path; write-back cannot store two "
        f"different versions of one file in {target}")
    assert info.value.written == []
    assert target.read_text() == "v: 1\n"


@pytest.mark.parametrize("listing", ["!include_dir_list", "!include_dir_named"])
def test_a_listed_file_is_not_written_through_an_include_of_it(listing, tmp_path):
    """A directory listing reads its files as loaded: an edit of one of them
    through an !include would change what the listing reads back."""
    conf = tree(tmp_path / "conf", {"main.yaml": f"i: !include parts/p.yaml\nl: {listing} parts\n",
                                    "parts/p.yaml": "v: 1\n"})
    doc = load_conf(conf)
    doc["i"]["v"] = 2
    for call in (doc.save, lambda: q.dump_includes(doc)):
        with pytest.raises(q.QuillfernIncludeError, match=CONFLICTING):
            call()
    assert (conf / "parts/p.yaml").read_text() == "v: 1\n"
    doc["i"]["v"] = 1  # as loaded again: the listing reads the same bytes
    q.dump_includes(doc)
    assert load_conf(conf).to_dict() == doc.to_dict()


# ---- descriptors ----

# The start of a child that works on a tree of n included files in n
# directories (argv: the tree, n): load() gives the document with every
# file's value edited.
MANY_DIRECTORIES_CHILD = textwrap.dedent("""
    import pathlib, resource, sys
    import quillfern as q
    conf = pathlib.Path(sys.argv[1])
    n = int(sys.argv[2])

    def load():
        main = conf / "main.yaml"
        doc = q.loads(main.read_bytes(), option=q.OPT_ROUND_TRIP | q.OPT_INCLUDES, include_dir=str(conf),
                      root_path=str(main))
        doc.set_origin(str(main))
        for i in range(n):
            doc[f"k{i}"]["v"] = i + 1
        return doc
""")


def test_a_tree_in_more_directories_than_descriptors_allowed_is_written(tmp_path):
    """Each save holds a bounded number of directory descriptors, however
    many directories its files lie in."""
    code = MANY_DIRECTORIES_CHILD + textwrap.dedent("""
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        doc = load()
        assert len(doc.save()) == n
        files = [conf / f"d{i}/f.yaml" for i in range(n)]
        inodes = [f.stat().st_ino for f in files]
        q.dump_includes(doc)  # replaces every file, edited or not
        assert all(f.stat().st_ino != ino for f, ino in zip(files, inodes))
        assert all(f.read_text() == f"v: {i + 1}\\n" for i, f in enumerate(files))
        # The files written are the document's: a further edit of each saves.
        for i in range(n):
            doc[f"k{i}"]["v"] = -i
        doc["main"] = "edited"
        assert len(doc.save()) == n + 1
        print("ok")
    """)
    n = 1100
    files = {"main.yaml": "main: 0\n" + "".join(f"k{i}: !include d{i}/f.yaml\n" for i in range(n))}
    files.update({f"d{i}/f.yaml": "v: 0\n" for i in range(n)})
    conf = tree(tmp_path / "conf", files)
    out = subprocess.run([sys.executable, "-c", code, str(conf), str(n)], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr[-2000:]
    assert all((conf / f"d{i}/f.yaml").read_text() == f"v: {-i}\n" for i in range(n))
    assert (conf / "main.yaml").read_text().startswith("main: edited\n")
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("limit, in_use", [(16, 0), (32, 0), (64, 0), (256, 244)])
def test_a_save_under_a_small_descriptor_limit_writes_every_directory(tmp_path, limit, in_use):
    """A process allowed few descriptors, or using most of its own: the
    directories are written in smaller groups, down to one at a time."""
    code = MANY_DIRECTORIES_CHILD + textwrap.dedent("""
        import os
        limit, in_use = int(sys.argv[3]), int(sys.argv[4])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(in_use)]
        doc = load()
        assert len(doc.save()) == n
        files = [conf / f"d{i}/f.yaml" for i in range(n)]
        inodes = [f.stat().st_ino for f in files]
        q.dump_includes(doc)
        assert all(f.stat().st_ino != ino for f, ino in zip(files, inodes))
        assert all(f.read_text() == f"v: {i + 1}\\n" for i, f in enumerate(files))
        print("ok")
    """)
    n = 130
    files = {"main.yaml": "".join(f"k{i}: !include d{i}/f.yaml\n" for i in range(n))}
    files.update({f"d{i}/f.yaml": "v: 0\n" for i in range(n)})
    conf = tree(tmp_path / "conf", files)
    out = subprocess.run([sys.executable, "-c", code, str(conf), str(n), str(limit), str(in_use)],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr[-2000:]
    assert load_conf(conf).to_dict() == {f"k{i}": {"v": i + 1} for i in range(n)}
    assert temporaries(tmp_path) == []


def test_a_refusal_in_the_last_of_many_directories_comes_before_any_write(tmp_path):
    n = 80  # more directories than one group of writes holds open
    files = {"main.yaml": "".join(f"k{i}: !include d{i}/f.yaml\n" for i in range(n)), "other.yaml": "v: other\n"}
    files.update({f"d{i}/f.yaml": "v: 0\n" for i in range(n)})
    conf = tree(tmp_path / "conf", files)
    doc = load_conf(conf)
    for i in range(n):
        doc[f"k{i}"]["v"] = 1
    last = conf / f"d{n - 1}/f.yaml"
    os.rename(last, conf / "moved.yaml")
    os.symlink(conf / "other.yaml", last)
    before = {str(p): p.read_bytes() for p in conf.rglob("*.yaml")}
    for call, exc in ((doc.save, OSError), (lambda: q.dump_includes(doc), ValueError)):
        with pytest.raises(exc, match="no longer resolves to the file that was loaded"):
            call()
        assert {str(p): p.read_bytes() for p in conf.rglob("*.yaml")} == before
    os.unlink(last)
    os.rename(conf / "moved.yaml", last)
    assert len(doc.save()) == n
    assert load_conf(conf).to_dict() == doc.to_dict()
    assert temporaries(tmp_path) == []


def test_a_write_failing_in_the_last_of_many_directories_changes_no_file(tmp_path):
    """Every temporary is written before the first rename, however many
    groups of directories the save works in: a file too large for the
    process's size limit leaves the whole tree as it was."""
    code = MANY_DIRECTORIES_CHILD + textwrap.dedent("""
        import signal
        doc = load()
        doc[f"k{n - 1}"]["v"] = "x" * 10000
        doc["main"] = 1
        before = {str(p): p.read_bytes() for p in conf.rglob("*") if p.is_file()}
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
        for call, exc in ((doc.save, OSError), (lambda: q.dump_includes(doc), ValueError)):
            try:
                call()
                raise SystemExit("written past the size limit")
            except exc as e:
                assert "File too large" in str(e), e
            assert {str(p): p.read_bytes() for p in conf.rglob("*") if p.is_file()} == before
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert len(doc.save()) == n + 1
        print("ok")
    """)
    for n in (60, 80, 200):  # one group of directories, two, four
        files = {"main.yaml": "main: 0\n" + "".join(f"k{i}: !include d{i}/f.yaml\n" for i in range(n))}
        files.update({f"d{i}/f.yaml": "v: 0\n" for i in range(n)})
        conf = tree(tmp_path / str(n), files)
        out = subprocess.run([sys.executable, "-c", code, str(conf), str(n)], capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout == "ok\n", out.stderr[-2000:]
        assert load_conf(conf).to_dict()[f"k{n - 1}"] == {"v": "x" * 10000}
        assert temporaries(tmp_path) == []
