"""NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR are line breaks to a YAML 1.1
reader and ordinary characters to a 1.2 one: output for 1.1 readers writes a
string holding one double-quoted with it escaped (\\N, \\L, \\P), as keys
too, on every road that writes new values; 1.2 output is as it was."""

import pytest

import quillfern as q

yaml = pytest.importorskip("yaml")  # PyYAML reads YAML 1.1; only for comparison

Y11 = q.OPT_YAML_1_1
BREAKS = {"\x85": r"\N", "\u2028": r"\L", "\u2029": r"\P"}
# The character alone, first, last, beside other escapes and line feeds,
# beside a space where a long line would fold, and a multi-line text that
# would otherwise be a literal block.
SHAPES = ["{}", "{}x", "a{}", "a{}b{}c", "\t{}\"", "two\nlines{}\n", "word {} word"]
TEXTS = [shape.format(*[c] * shape.count("{}")) for c in BREAKS for shape in SHAPES]


def escaped(text):
    """The double-quoted form dumps writes for 1.1 readers."""
    body = text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\n", "\\n")
    for c, e in BREAKS.items():
        body = body.replace(c, e)
    return '"' + body + '"'


def pyyaml(text):
    return yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))


@pytest.mark.parametrize("mode", [Y11, q.OPT_KESTIL_COMPAT], ids=["1.1", "compat"])
@pytest.mark.parametrize("text", TEXTS, ids=ascii)
def test_dumps_for_yaml_1_1_escapes_the_breaks_in_values_and_keys(text, mode):
    out = q.dumps({"k": text, text: [text]}, option=mode)
    assert out.decode() == f"k: {escaped(text)}\n{escaped(text)}:\n  - {escaped(text)}\n"
    assert pyyaml(out) == {"k": text, text: [text]}
    assert q.loads(out, option=mode) == {"k": text, text: [text]}


@pytest.mark.parametrize("option, width", [
    (q.OPT_SINGLE_QUOTES, None),
    (q.OPT_FLOW_STYLE, None),
    (q.OPT_FLOW_STYLE | q.OPT_SINGLE_QUOTES, 8),
    (0, 8),
])
@pytest.mark.parametrize("text", TEXTS, ids=ascii)
def test_every_layout_keeps_the_breaks_for_yaml_1_1_readers(text, option, width):
    value = {text: [text, {"in": text}]}
    out = q.dumps(value, option=Y11 | option, width=width)
    assert not any(c in out.decode() for c in BREAKS), out
    assert pyyaml(out) == value


@pytest.mark.parametrize("text, out", [
    ("x\x85", "k: x\x85\n"),
    ("a\u2028b", "k: a\u2028b\n"),
    ("p\u2029", "k: p\u2029\n"),
    ("two\nlines\x85\n", "k: |\n  two\n  lines\x85\n"),
    ("say \"\u2029\"", "k: say \"\u2029\"\n"),
])
def test_yaml_1_2_output_is_unchanged(text, out):
    assert q.dumps({"k": text}) == out.encode()
    assert q.loads(out) == {"k": text}


def represent_as(**fields):
    return lambda o: q.QuillfernScalar(o, **fields) if isinstance(o, str) and o != "k" else None


def test_represent_road_writes_the_breaks_for_yaml_1_1_readers():
    text = "a\x85b\u2028"
    assert q.dumps({"k": text}, option=Y11, represent=lambda o: None) == b'k: "a\\Nb\\L"\n'
    assert q.dumps({"k": text}, option=Y11, represent=represent_as(style="double")) == b'k: "a\\Nb\\L"\n'
    # a custom tag over a text that could be single-quoted
    assert q.dumps({"k": text}, option=Y11, represent=represent_as(tag="!t")) == b'k: !t "a\\Nb\\L"\n'
    assert q.dumps({"k": text}, represent=represent_as(tag="!t")) == "k: !t 'a\x85b\u2028'\n".encode()


@pytest.mark.parametrize("style", ["plain", "single", "literal", "folded"])
def test_an_explicit_style_that_would_break_the_text_is_refused_for_yaml_1_1(style):
    with pytest.raises(ValueError, match=f"a {style} scalar cannot represent this value .*"
                                         "YAML 1.1 reader takes NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR"):
        q.dumps({"k": "a\u2029b"}, option=Y11, represent=represent_as(style=style))
    # 1.2 readers take the character as it is
    assert q.loads(q.dumps({"k": "a\u2029b"}, represent=represent_as(style=style))) == {"k": "a\u2029b"}


# Round-trip documents read under YAML 1.1 rules write new values for 1.1
# readers; the text they were loaded from is kept as it was.
@pytest.mark.parametrize("source, option, header", [
    ("a: x\nb: 'x'\nc: |\n  x\nd: \"x\"\n", Y11, ""),
    ("a: x\nb: 'x'\nc: |\n  x\nd: \"x\"\n", Y11 | q.OPT_SINGLE_QUOTES, ""),
    ("%YAML 1.1\n---\na: x\nb: 'x'\nc: |\n  x\nd: \"x\"\n", 0, "%YAML 1.1\n---\n"),
])
@pytest.mark.parametrize("text", ["x\x85", "a\u2028\nb\n", "\u2029"], ids=ascii)
def test_round_trip_documents_read_as_yaml_1_1_write_new_values_for_its_readers(source, option, header, text):
    doc = q.loads(source, option=q.OPT_ROUND_TRIP | option)
    for k in "abcd":
        doc[k] = text
    doc["new"] = {text: text}
    lines = "".join(f"{k}: {escaped(text)}\n" for k in "abcd")
    assert doc.to_yaml().decode() == f"{header}{lines}new:\n  {escaped(text)}: {escaped(text)}\n"
    assert doc["new"].to_yaml().decode() == f"{escaped(text)}: {escaped(text)}\n"
    want = {**{k: text for k in "abcd"}, "new": {text: text}}
    assert pyyaml(doc.to_yaml()) == want
    assert q.loads(doc.to_yaml(), option=option) == want


def test_round_trip_documents_under_yaml_1_2_keep_writing_the_characters():
    doc = q.loads("a: x\n", option=q.OPT_ROUND_TRIP)
    doc["a"] = "x\x85"
    assert doc.to_yaml() == "a: x\x85\n".encode()
    upgraded = q.loads("a: x\n", option=q.OPT_ROUND_TRIP | q.OPT_UPGRADE_1_1)
    upgraded["a"] = "x\x85"
    assert upgraded.to_yaml() == "%YAML 1.2\n---\na: x\x85\n".encode()


def test_scalars_of_the_text_keep_their_style_beside_an_edit():
    # Written as the text had them; double quotes read as a 1.1 reader reads
    # the escape, which a document read under 1.1 rules keeps.
    source = "p: x\x85y\ns: 'x\x85y'\nd: \"x\\Ny\"\nl: |\n  x\x85y\nf: ['x\u2028y', \"x\\Ly\"]\nb: 1\n"
    doc = q.loads(source, option=q.OPT_ROUND_TRIP | Y11)
    doc["b"] = 2
    assert doc.to_yaml().decode() == source.replace("b: 1", "b: 2")
