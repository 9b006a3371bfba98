"""JSON texts load as json.loads reads them: escaped surrogate pairs are one
character and quoted scalars hold every character but the C0 controls, on
every road; a byte-order mark may begin each document of a joined stream,
which then reads as its documents do alone."""

import json

import pytest

import quillfern as q
from quillfern import exceptions as qe

from helpers import refusal

DIRECTIVES = q.OPT_INCLUDES | q.OPT_SECRETS | q.OPT_ENV_VAR

# Every road a text's value is read on.
ROADS = {
    "plain": 0,
    "annotated": q.OPT_ANNOTATED,
    "round trip": q.OPT_ROUND_TRIP,
    "directives": DIRECTIVES,
    "annotated directives": DIRECTIVES | q.OPT_ANNOTATED,
    "round trip directives": DIRECTIVES | q.OPT_ROUND_TRIP,
}


def value(doc):
    """A loaded document's value: round-trip documents through to_dict()."""
    return doc.to_dict() if isinstance(doc, q.QuillfernDocument) else doc


def read_on(road, text, tmp_path):
    return value(q.loads(text, option=ROADS[road], include_dir=str(tmp_path)))


def read_all_on(road, text):
    return [value(d) for d in q.loads_all(text, option=ROADS[road])]



# Strings a JSON writer escapes or writes raw: past U+FFFF (one surrogate
# pair each when escaped), DEL, C1 controls, the noncharacters U+FFFE and
# U+FFFF, NEL, a byte-order mark and line separators.
STRINGS = {
    "emoji": "hi 😀",
    "emoji only": "😀",
    "emoji run": "🎉🎉a🎉",
    "supplementary planes": "\U00010000 \U0001D11E \U0010FFFF \U000E0001",
    "DEL": "a\x7fb",
    "C1 controls": "\x80\x85\x9f x \x90",
    "noncharacters": "\ufffe\uffff",
    "NEL": "line\x85next",
    "BOM inside": "\ufeffstart",
    "separators": "\u2028\u2029",
    "mixed": "é\x7f😀\x9f\ufffe",
}
JSON_TEXTS = {f"{name}, {how}": text
              for name, s in STRINGS.items()
              for how, text in (
                  ("escaped", json.dumps({"k": s, s: [s, {"n": s}]})),
                  ("raw", json.dumps({"k": s, s: [s, {"n": s}]}, ensure_ascii=False)),
                  ("scalar", json.dumps(s)),
                  ("raw scalar", json.dumps(s, ensure_ascii=False)),
              )}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text", JSON_TEXTS.values(), ids=JSON_TEXTS.keys())
def test_json_text_reads_as_json_loads_reads_it(text, road, tmp_path):
    assert read_on(road, text, tmp_path) == json.loads(text)


@pytest.mark.parametrize("road", ["plain", "annotated", "round trip"])
@pytest.mark.parametrize("text", JSON_TEXTS.values(), ids=JSON_TEXTS.keys())
def test_json_texts_joined_read_on_loads_all(text, road):
    stream = f"{text}\n---\n{text}\n"
    assert read_all_on(road, stream) == [json.loads(text)] * 2


@pytest.mark.parametrize("text", JSON_TEXTS.values(), ids=JSON_TEXTS.keys())
def test_json_text_round_trips_byte_for_byte(text):
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    assert doc.to_yaml() == text.encode()
    docs = q.loads_all(text + "\n...\n" + text, option=q.OPT_ROUND_TRIP)
    assert b"".join(d.to_yaml() for d in docs) == (text + "\n...\n" + text).encode()


@pytest.mark.parametrize("s", STRINGS.values(), ids=STRINGS.keys())
def test_round_trip_node_values_and_validator_view(s):
    text = json.dumps({"k": s, "l": [s]})
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    assert doc["k"] == s and doc["l"][0] == s
    # The validator sees the characters, not the escapes: the enum matches
    # and a pair counts as one character.
    schema = {"properties": {"k": {"enum": [s], "maxLength": len(s)}}}
    for option in (0, q.OPT_ROUND_TRIP):
        assert value(q.loads(text, schema=schema, option=option)) == json.loads(text)
    with pytest.raises(qe.QuillfernError):
        q.loads(text, schema={"properties": {"k": {"maxLength": len(s) - 1}}})


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("s", STRINGS.values(), ids=STRINGS.keys())
def test_written_texts_load_back(s, road, tmp_path):
    for x in (s, {s: s}, [s, {"k": s}]):
        assert read_on(road, q.to_json(x), tmp_path) == x
        assert read_on(road, q.dumps(x), tmp_path) == x


def test_dumps_keeps_escaping_what_only_quotes_may_hold():
    out = q.dumps({"k": "a\x7f\x9f\ufffe"})
    assert all(c not in out.decode() for c in "\x7f\x9f\ufffe")


# Surrogate escapes that are no pair: refused where the scalar starts, as
# before, on every road. JSON writers make most of them from strings that
# hold lone surrogates.
LONE = {"high alone": "\ud83d", "low alone": "\ude00", "high at the end": "ab\ud83d",
        "high then text": "\ud83dx", "high then high": "\ud83d\ud83d", "low then high": "\ude00\ud83d",
        "after a pair": "😀\udbff"}
LONE_SURROGATES = {
    **{f"{name}, {how}": text for name, s in LONE.items()
       for how, text in (("scalar", json.dumps(s)), ("in a key", json.dumps({s: 1})),
                         ("in a later item", json.dumps(["ok", {"k": s}])))},
    "high then BMP escape": '"\\ud83d\\u0041"',
    "high then short escape": '"\\ud83d\\ude0"',
    "pair split by a fold": '"\\ud83d\\\n  \\ude00"',
    "high with long escape": '"\\U0000d83d"',
    "pair with long escapes": '"\\U0000d83d\\U0000de00"',
    "high then long low": '"\\ud83d\\U0000de00"',
}


@pytest.mark.parametrize("text", LONE_SURROGATES.values(), ids=LONE_SURROGATES.keys())
def test_lone_surrogate_escape_is_refused_with_its_position(text, tmp_path):
    with pytest.raises(qe.QuillfernParseError, match="invalid unicode code point: U\\+D[89A-F]") as info:
        q.loads(text)
    expected = refusal(lambda: q.loads(text))
    scalar = text.rfind('"', 0, text.find("\\"))
    assert (info.value.line, info.value.column) == (1 + text.count("\n", 0, scalar), scalar + 1)
    for road in ROADS:
        assert refusal(lambda: read_on(road, text, tmp_path)) == expected
    later = refusal(lambda: q.loads_all("a\n---\n" + text))
    assert later[2:] == (expected[2] + 2, expected[3]) and later[1].startswith(expected[1].split(" at ")[0])


@pytest.mark.parametrize("s", LONE.values(), ids=LONE.keys())
def test_raw_lone_surrogate_is_refused_alike_on_every_road(s, tmp_path):
    # Written raw (ensure_ascii=False) the text is no UTF-8: refused before
    # any scan, naming the character's index.
    text = json.dumps({"k": s}, ensure_ascii=False)
    for road in ROADS:
        with pytest.raises(UnicodeEncodeError) as info:
            read_on(road, text, tmp_path)
        assert text[info.value.start] == next(c for c in s if "\ud800" <= c <= "\udfff")


# Raw characters outside quoted scalars stay refused, with the position of
# the character, whatever quoted scalars before them hold.
OUTSIDE_QUOTES = {
    "plain": ("a\x7fb\n", 1, 2),
    "plain key": ("k\x86x: 1\n", 1, 2),
    "comment": ("a: 1 # \ufffe\n", 1, 8),
    "block scalar": ("a: |\n  x\x9f\n", 2, 4),
    "tag": ("a: !t\x7f x\n", 1, 6),
    "flow plain": ("[a, b\x80]\n", 1, 6),
    "after a quoted one": ('a: "\x7f"\nb: c\x7f\n', 2, 5),
    "between quoted ones": ("- '\x9f'\n- x\x9f\n- \"\x9f\"\n", 2, 4),
    "after a BOM document": ("a: 1\n...\n\ufeffb: \x7f\n", 3, 4),
    "before a control": ('a: "\x7f"\nb: \x7f\x01\n', 2, 4),
    "control after a quoted one": ('a: "\x7f"\nb: x\x01\n', 2, 5),
    "control inside a quoted one": ('a: "\x7f\x01"\n', 1, 6),
    "control in a later document": ('a: "\x7f"\n---\nb: [1, 2\nc\x00\n', 4, 2),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text, line, column", OUTSIDE_QUOTES.values(), ids=OUTSIDE_QUOTES.keys())
def test_raw_character_outside_quotes_is_refused(text, line, column, road, tmp_path):
    e = refusal(lambda: read_on(road, text, tmp_path) if "---" not in text and "..." not in text
                else read_all_on(road if road in ("plain", "annotated", "round trip") else "plain", text))
    assert e is not None and e[0] is qe.QuillfernParseError
    assert e[1].startswith("disallowed control character U+") and (e[2], e[3]) == (line, column)



# The same characters where a check of what follows a token, or of a block
# scalar's header or first line, meets them before the step that refuses
# them: still refused as themselves, at their place ("§" stands for each).
BESIDE_TOKENS = {
    "after a double-quoted scalar": ('a: "x"§\n', 1, 7),
    "after a single-quoted scalar": ("a: 'x'§\n", 1, 7),
    "after a quoted scalar and a blank": ('- "x" §\n', 1, 7),
    "after a quoted scalar, blanks and tabs": ('a: "x" \t §  # c\n', 1, 10),
    "after a quoted key": ('"k"§: 1\n', 1, 4),
    "after a top-level quoted scalar": ('"x"§\n', 1, 4),
    "after a multi-line quoted scalar": ('a: "x\n  y"§\n', 2, 5),
    "after a flow sequence": ("a: [x]§\n", 1, 7),
    "after a flow mapping and a blank": ("a: {x: 1} §\n", 1, 11),
    "after a nested flow collection": ("[[a], {b: c}]§\n", 1, 14),
    "after a block scalar indicator": ("a: |§\n  x\n", 1, 5),
    "after chomping and indentation indicators": ("a: >-2§\n  x\n", 1, 7),
    "after a block scalar header and a blank": ("a: | §\n  x\n", 1, 6),
    "first content of a block scalar": ("a: >\n   \n  §x\n", 3, 3),
    "after a document-end marker": ("a\n... §\n", 2, 5),
    "right after a document-end marker": ("a\n...§\n", 2, 4),
    "after a document-start marker": ("--- §\n", 1, 5),
    "right after a document-start marker": ("---§\n", 1, 4),
    "after an alias": ("a: &x 1\nb: *x§\n", 2, 6),
    "after an anchor": ("a: &x§ 1\n", 1, 6),
    "after a tag": ("a: !t§ 1\n", 1, 6),
    "in an unterminated verbatim tag": ("a: !<t§\n", 1, 7),
    "at a comment start": ("a: 1 #§\n", 1, 7),
    "on a directive line": ("%YAML 1.2§\n---\na\n", 1, 10),
    "after a flow entry": ("[a,§]\n", 1, 4),
    "after a flow value indicator": ("{a:§ 1}\n", 1, 4),
    "after ':' following a flow node": ("[&x a, *x :§]\n", 1, 12),
    "after '-' following a flow node": ("[&x a, *x -§]\n", 1, 12),
    "after a tab starting a flow line": ("[a,\n\t§]\n", 2, 2),
    "in a multi-line plain key": ("a§\n b: 1\n", 1, 2),
    "in a multi-line flow scalar": ("{a: 1\n§ b: 2}\n", 2, 1),
    "after a quoted scalar, CRLF lines": ('a: 1\r\nb: "x"§\r\n', 2, 7),
    "after a quoted scalar in a document with a BOM": ('a: 1\n...\n\ufeff"b"§\n', 3, 4),
    "after wide characters": ('é: "ü"§\n', 1, 7),
    "after quoted scalars holding it": ('a: "§"\nb: ["§", \'§\']§\n', 2, 14),
    "far into the text": ("k: v\n" * 60 + 'a: "x"§\n', 61, 7),
}
HELD_ONLY_IN_QUOTES = {"DEL": "\x7f", "U+0080": "\x80", "U+009F": "\x9f", "U+FFFE": "\ufffe",
                       "U+FFFF": "\uffff"}


@pytest.mark.parametrize("c", HELD_ONLY_IN_QUOTES.values(), ids=HELD_ONLY_IN_QUOTES.keys())
@pytest.mark.parametrize("template, line, column", BESIDE_TOKENS.values(), ids=BESIDE_TOKENS.keys())
def test_raw_character_beside_a_token_is_refused_as_itself(template, line, column, c, tmp_path):
    text = template.replace("§", c)
    expected = (qe.QuillfernParseError,
                f"disallowed control character U+{ord(c):04X} at line {line}, column {column}", line, column)
    for road in ROADS:
        assert refusal(lambda: read_on(road, text, tmp_path)) == expected, road
    for road in ("plain", "annotated", "round trip"):
        assert refusal(lambda: read_all_on(road, text)) == expected, road
    for option in (0, q.OPT_ROUND_TRIP):
        assert refusal(lambda: q.loads(text, schema={}, option=option)) == expected
    for encoding in ("utf-8", "utf-16", "utf-32-be"):
        assert refusal(lambda: q.loads(text.encode(encoding))) == expected, encoding


@pytest.mark.parametrize("option", [q.OPT_INCLUDES, q.OPT_INCLUDES | q.OPT_ROUND_TRIP,
                                    DIRECTIVES | q.OPT_ANNOTATED], ids=["includes", "round trip", "annotated"])
@pytest.mark.parametrize("template, line, column", BESIDE_TOKENS.values(), ids=BESIDE_TOKENS.keys())
def test_raw_character_beside_a_token_in_an_included_file(template, line, column, option, tmp_path):
    (tmp_path / "inner.yaml").write_text(template.replace("§", "\x7f"), encoding="utf-8", newline="")
    with pytest.raises(qe.QuillfernParseError) as info:
        q.loads("x: !include inner.yaml\n", option=option, include_dir=str(tmp_path))
    e = info.value
    assert (str(e), e.line, e.column) == (
        f"disallowed control character U+007F at line {line}, column {column}", line, column)
    assert e.file.endswith("inner.yaml")



# A fault the scan finds before reaching the character, or inside the quoted
# scalar that holds it, keeps its own message.
BEFORE_THE_CHARACTER = {
    "content after a quoted scalar": ("'x' y\x7f\n", "unexpected content after quoted scalar", 1, 4),
    "content after a flow collection": ("[a]]\x7f\n", "unexpected content after flow collection", 1, 4),
    "block scalar header": ("a: |0\x7f\n", "unexpected content after block scalar indicator", 1, 5),
    "missing ','": ("[a, *x b\x7f]\n", "missing ',' between flow collection entries", 1, 8),
    "escape after it in quotes": ('"a\x7f\\q"\n', "unknown escape character: '\\q'", 1, 5),
    "unterminated quotes": ('a: "x\x9f\n', "unterminated double-quoted scalar", 1, 4),
    "quoted line at its block's column": ('k: "a\n\ufffe"\n',
                                          "a multi-line quoted scalar must be indented past its block context", 2, 1),
}


@pytest.mark.parametrize("text, message, line, column", BEFORE_THE_CHARACTER.values(),
                         ids=BEFORE_THE_CHARACTER.keys())
def test_fault_before_a_raw_character_keeps_its_message(text, message, line, column, tmp_path):
    expected = (qe.QuillfernParseError, f"{message} at line {line}, column {column}", line, column)
    for road in ROADS:
        assert refusal(lambda: read_on(road, text, tmp_path)) == expected, road
    for road in ("plain", "annotated", "round trip"):
        assert refusal(lambda: read_all_on(road, text)) == expected, road


# ---- byte-order marks of joined files ----------------------------------------

BOM = "\ufeff"

# Streams made of documents as they are saved alone (some with a BOM), the
# way joining files makes them; each document alone and the stream must read
# alike.
JOINED = {
    "after '...'": ["a: 1\n...\n", BOM + "b: 2\n"],
    "sequence after '...'": ["- a\n...\n", BOM + "- b\n"],
    "every document": [BOM + "a: 1\n...\n", BOM + "b: 2\n...\n", BOM + "c: 3\n"],
    "before '---'": ["a: 1\n", BOM + "---\nb: 2\n"],
    "before '--- value'": ["- a\n", BOM + "--- b\n"],
    "before directives": ["a: 1\n...\n", BOM + "%YAML 1.2\n---\nb: 2\n"],
    "before a comment after '...'": ["a: 1\n...\n", BOM + "# two\nb: 2\n"],
    "before a comment and '---'": ["a: 1\n", BOM + "# two\n\n  # more\n---\nb: 2\n"],
    "before comments with BOMs": ["a: 1\n", BOM + "# two\n" + BOM + "# three\n---\nb: 2\n"],
    "blank BOM line before '---'": ["a: 1\n", BOM + "\n---\nb: 2\n"],
    "after a top-level plain scalar": ["--- \ntext\n", BOM + "---\nb\n"],
    "after a top-level block scalar": ["--- |\ntext\n", BOM + "---\nb\n"],
    "after a flow collection": ["[a,\n b]\n", BOM + "---\n{c: d}\n"],
    "after a quoted scalar": ['"x\n y"\n...\n', BOM + '"z"\n'],
    "crlf after '...'": ["a: 1\r\n...\r\n", BOM + "# two\r\nb: 2\r\n"],
    "crlf before '---'": ["a: 1\r\n", BOM + "---\r\nb: 2\r\n"],
    "json documents": ['{"a": "\\ud83d\\ude00"}\n...\n', BOM + '{"b": "\x7f"}\n'],
}


def alone(parts, road):
    return [d for p in parts for d in read_all_on(road, p)]


@pytest.mark.parametrize("road", ["plain", "annotated", "round trip"])
@pytest.mark.parametrize("parts", JOINED.values(), ids=JOINED.keys())
def test_joined_stream_reads_as_its_documents_alone(parts, road):
    assert read_all_on(road, "".join(parts)) == alone(parts, road)


@pytest.mark.parametrize("parts", JOINED.values(), ids=JOINED.keys())
def test_joined_stream_round_trips_byte_for_byte(parts):
    text = "".join(parts)
    assert q.loads(text, option=q.OPT_ROUND_TRIP).to_yaml() == text.encode()
    docs = q.loads_all(text, option=q.OPT_ROUND_TRIP)
    assert b"".join(d.to_yaml() for d in docs) == text.encode()


@pytest.mark.parametrize("parts", JOINED.values(), ids=JOINED.keys())
def test_positions_after_a_document_bom_count_as_after_the_first(parts):
    # The last document's positions, shifted by the lines before it, are
    # those it has alone.
    text = "".join(parts)
    before = "".join(parts[:-1])
    lines = before.count("\n")
    joined = q.loads_all(text, option=q.OPT_ANNOTATED)[-1]
    single = q.loads(parts[-1], option=q.OPT_ANNOTATED)

    def spots(v):
        out = []
        if hasattr(v, "__line__"):
            out.append((v.__line__, v.__column__, v.__end_line__, v.__end_column__))
        items = v.items() if isinstance(v, dict) else enumerate(v) if isinstance(v, list) else ()
        for k, x in items:
            out += spots(k) + spots(x)
        return out

    assert [(a + lines, b, c + lines, d) for a, b, c, d in spots(single)] == spots(joined)


@pytest.mark.parametrize("before", ["x: 1\n...\n", "x: 1\r\n...\r\n# c\r\n", "- x\n...\n" + BOM + "# c\n"])
@pytest.mark.parametrize("broken", [BOM + "a: b: c\n", BOM + "a: [b, c\x01]\n", BOM + "k: 'x\n"])
def test_errors_after_a_document_bom_are_placed_as_after_the_first(before, broken):
    lines = before.count("\n")
    alone_error = refusal(lambda: q.loads_all(broken))
    for road in ["plain", "annotated", "round trip"]:
        joined_error = refusal(lambda: read_all_on(road, before + broken))
        assert joined_error[0] is alone_error[0]
        assert joined_error[2:] == (alone_error[2] + lines, alone_error[3])


def test_round_trip_edit_keeps_each_document_bom():
    text = BOM + "a: 1\n...\n" + BOM + "b: 2\n" + BOM + "---\nc: 3\n"
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    doc[1]["z"] = 0
    out = doc.to_yaml().decode()
    assert out.count(BOM) == 3 and [value(d) for d in q.loads_all(out, option=q.OPT_ROUND_TRIP)] == [
        {"a": 1}, {"b": 2, "z": 0}, {"c": 3}]
    docs = q.loads_all(text, option=q.OPT_ROUND_TRIP)
    for d in docs:
        d["z"] = 0
    assert all(d.to_yaml().startswith(BOM.encode()) for d in docs)


# A text, the document edited (its index among the non-empty ones, None for
# a single one), the key set and its new value, and the text re-emitted after
# that edit: every document that began with a BOM (empty ones too) has one
# at its own start, the first one before its comment lines.
EDITED_BOMS = {
    "first document after a comment": ("# c\n" + BOM + "a: 1\n", None, "a", 2, BOM + "# c\na: 2\n"),
    "stream start on a comment": (BOM + "# c\na: 1\n", None, "a", 2, BOM + "# c\na: 2\n"),
    "first document indented": ("# c\n" + BOM + "  a: 1\n", None, "a", 2, BOM + "# c\na: 2\n"),
    "empty document between": ("a: 1\n...\n" + BOM + "---\n...\n" + BOM + "c: 3\n", 0, "a", 99,
                               "a: 99\n...\n" + BOM + "---\n" + BOM + "---\nc: 3\n"),
    "empty documents first and last": (BOM + "---\n...\n" + BOM + "a: 1\n" + BOM + "---\n", None, "a", 2,
                                       BOM + "---\n" + BOM + "---\na: 2\n" + BOM + "---\n"),
    "some empty documents without": ("a: 1\n---\n" + BOM + "---\nb: 2\n---\n" + BOM + "---\n---\n", 0, "a", 5,
                                     "a: 5\n---\n" + BOM + "---\nb: 2\n---\n" + BOM + "---\n---\n"),
    "before '---', the other document edited": ("a: 1\n" + BOM + "---\nb: 2\n", 0, "a", 5,
                                                "a: 5\n" + BOM + "---\nb: 2\n"),
    "before content, that document edited": ("a: 1\n...\n" + BOM + "b: 2\n", 1, "b", 3,
                                             "a: 1\n...\n" + BOM + "---\nb: 3\n"),
    "crlf": ("# c\r\n" + BOM + "a: 1\r\n...\r\n" + BOM + "b: 2\r\n", 1, "b", 3,
             BOM + "# c\r\na: 1\r\n...\r\n" + BOM + "---\r\nb: 3\r\n"),
    "first document's directives after a comment": ("# c\n" + BOM + "%YAML 1.2\n---\na: 1\n", None, "a", 2,
                                                    BOM + "%YAML 1.2\n---\n# c\na: 2\n"),
    "directives after an empty document": ("a: 1\n" + BOM + "---\n...\n" + BOM + "%TAG !e! tag:e,1:\n---\nb: 2\n",
                                           1, "b", 3, "a: 1\n" + BOM + "---\n...\n" + BOM +
                                           "%TAG !e! tag:e,1:\n---\nb: 3\n"),
}


def edit(doc, index, key, new):
    (doc if index is None else doc[index])[key] = new


def edited_values(text, index, key, new):
    values = q.loads_all(text)
    values[[i for i, v in enumerate(values) if v is not None][index or 0]][key] = new
    return values


def marked_documents(text):
    """Which documents of the text hold a BOM in their own part of it."""
    return [BOM.encode() in d.to_yaml() for d in q.loads_all(text, option=q.OPT_ROUND_TRIP)]


@pytest.mark.parametrize("text, index, key, new, expected", EDITED_BOMS.values(), ids=EDITED_BOMS.keys())
def test_round_trip_edit_keeps_each_bom_at_its_document(text, index, key, new, expected, tmp_path):
    doc = q.loads(text, option=q.OPT_ROUND_TRIP)
    assert doc.to_yaml() == text.encode()
    edit(doc, index, key, new)
    assert doc.to_yaml() == expected.encode()
    assert q.loads_all(expected) == edited_values(text, index, key, new)
    assert marked_documents(expected) == marked_documents(text)
    path = tmp_path / "doc.yaml"
    doc.save(str(path))
    assert path.read_bytes() == expected.encode()


@pytest.mark.parametrize("text, index, key, new, expected", EDITED_BOMS.values(), ids=EDITED_BOMS.keys())
def test_documents_read_apart_keep_their_bom_when_one_is_edited(text, index, key, new, expected):
    docs = q.loads_all(text, option=q.OPT_ROUND_TRIP)
    edited = [i for i, d in enumerate(docs) if len(d.to_yaml().strip(BOM.encode() + b"-.\n"))][index or 0]
    edit(docs[edited], None, key, new)
    parts = [d.to_yaml() for d in docs]
    alone = [d.to_yaml() for d in q.loads_all(text, option=q.OPT_ROUND_TRIP)]
    assert [p for i, p in enumerate(parts) if i != edited] == [p for i, p in enumerate(alone) if i != edited]
    assert (BOM.encode() in parts[edited]) == (BOM.encode() in alone[edited])
    assert q.loads(parts[edited]) == edited_values(text, index, key, new)[edited]


# A BOM anywhere else stays what it was: content, or an error.
ELSEWHERE = {
    "inside a document": ("a: 1\n" + BOM + "b: 2\n", [{"a": 1, BOM + "b": 2}]),
    "starting a later item": ("- a\n" + BOM + "x\n", None),
    "not at a line start": ("a: 1\n...\n " + BOM + "b\n", [{"a": 1}, BOM + "b"]),
    "before content after a comment": ("a: 1\n" + BOM + "# c\nb: 2\n", None),
    "between directives and '---'": ("%YAML 1.2\n" + BOM + "---\nb: 2\n", None),
    "inside a quoted scalar": ('"a\n' + BOM + '---"\n', ["a " + BOM + "---"]),
    "continuing a quoted scalar": ('"a\n' + BOM + 'b"\n', ["a " + BOM + "b"]),
    "in a flow collection": ("[a,\n" + BOM + "b]\n", [["a", BOM + "b"]]),
}


@pytest.mark.parametrize("road", ["plain", "annotated", "round trip"])
@pytest.mark.parametrize("text, expected", ELSEWHERE.values(), ids=ELSEWHERE.keys())
def test_bom_elsewhere_is_not_a_document_start(text, expected, road):
    if expected is None:
        assert refusal(lambda: read_all_on(road, text))[0] is qe.QuillfernParseError
    else:
        assert read_all_on(road, text) == expected
