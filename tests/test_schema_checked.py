"""A schema check either runs or says it did not, on every road: a schema=
that would check nothing is refused, an unknown type name makes a bad
schema, numeric bounds compare exactly, and keywords the validator does not
check give a warning."""

import json
import time
import warnings

import pytest

import quillfern as q

RT = q.OPT_ROUND_TRIP
MODELINE = "# yaml-language-server: $schema=s.json\n"


def with_option(option):
    return lambda text, schema: q.loads(text, schema=schema, option=option)


def auto(option):
    return lambda text, schema: q.loads(MODELINE + text, schema="auto", schema_resolver=lambda ref: schema,
                                        option=option)


ROADS = {
    "plain": with_option(0),
    "round trip": with_option(RT),
    "annotated": with_option(q.OPT_ANNOTATED),
    "directives": with_option(q.OPT_ENV_VAR),
    "auto": auto(0),
    "auto round trip": auto(RT),
    "auto annotated": auto(q.OPT_ANNOTATED),
}


def run(road, text, schema):
    """("valid", warnings) or (the exception, warnings): the warnings as
    (category, message) pairs."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            ROADS[road](text, schema)
            outcome = "valid"
        except Exception as e:  # noqa: BLE001 - the outcome is compared
            outcome = e
    return outcome, [(w.category, str(w.message)) for w in seen]


# ------------------------------------------------------- schema= of a kind

SCHEMA_TEXT = json.dumps({"properties": {"port": {"type": "integer"}}})

NOT_SCHEMAS = [SCHEMA_TEXT, "schema.json", "AUTO", "", 5, 1.5, [{"type": "integer"}], ({"type": "integer"},),
               b"{}", object()]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("schema", NOT_SCHEMAS, ids=range(len(NOT_SCHEMAS)))
def test_a_schema_that_would_check_nothing_is_refused(road, schema):
    outcome, _ = run(road, "port: x\n", schema)
    assert isinstance(outcome, TypeError), outcome
    text = str(outcome)
    # It names what it takes, and what it was given.
    assert "a mapping (dict)" in text and "a bool" in text and "None" in text, text
    assert type(schema).__name__ in text, text
    if road.startswith("auto"):
        assert text.startswith("schema_resolver must return") and "'s.json'" in text, text
    else:
        assert text.startswith('schema= takes') and '"auto"' in text, text


def test_a_str_without_a_utf8_form_is_refused_too():
    with pytest.raises(TypeError, match="not str"):
        q.loads("a: 1", schema="\udc80")


@pytest.mark.parametrize("road", ["plain", "round trip"])
def test_the_kind_is_refused_before_parsing_and_for_any_document(road):
    # Whatever the text holds, even nothing or broken YAML: the argument is wrong.
    for text in ["", "# only a comment\n", "a: [\n"]:
        outcome, _ = run(road, text, SCHEMA_TEXT)
        assert isinstance(outcome, TypeError), (text, outcome)


def test_what_a_schema_may_be():
    class Sub(dict):
        pass

    annotated = q.loads("type: integer\n", option=q.OPT_ANNOTATED)
    for schema in [{"type": "integer"}, Sub(type="integer"), annotated, False]:
        with pytest.raises(q.QuillfernSchemaError):
            q.loads("x", schema=schema)
    assert q.loads("x", schema=True) == "x"
    assert q.loads("x", schema=None) == "x"
    # A resolver may decline with None.
    assert q.loads(MODELINE + "x", schema="auto", schema_resolver=lambda ref: None) == "x"


# ------------------------------------------------------------ bad schemas

# (schema, where in it, what the message names)
BAD_TYPES = [
    ({"type": "interger"}, "#/type", "unknown type 'interger'"),
    ({"type": "Integer"}, "#/type", "unknown type 'Integer'"),
    ({"type": ""}, "#/type", "unknown type ''"),
    ({"type": ["string", "nul"]}, "#/type/1", "unknown type 'nul'"),
    ({"type": 5}, "#/type", "type must be a type name or a list of them, found integer"),
    ({"type": ["string", None]}, "#/type/1", "type must be a type name or a list of them, found null"),
    ({"properties": {"port": {"type": "int"}}}, "#/properties/port/type", "unknown type 'int'"),
    ({"properties": {"a/b~c": {"type": "int"}}}, "#/properties/a~1b~0c/type", "unknown type 'int'"),
    ({"patternProperties": {"^x": {"type": "str"}}}, "#/patternProperties/^x/type", "unknown type 'str'"),
    ({"additionalProperties": {"type": "str"}}, "#/additionalProperties/type", "unknown type 'str'"),
    ({"propertyNames": {"type": "str"}}, "#/propertyNames/type", "unknown type 'str'"),
    ({"dependencies": {"a": {"type": "str"}, "b": ["c"]}}, "#/dependencies/a/type", "unknown type 'str'"),
    ({"items": {"type": "str"}}, "#/items/type", "unknown type 'str'"),
    ({"items": [{}, {"type": "str"}]}, "#/items/1/type", "unknown type 'str'"),
    ({"items": [{}], "additionalItems": {"type": "str"}}, "#/additionalItems/type", "unknown type 'str'"),
    ({"contains": {"type": "str"}}, "#/contains/type", "unknown type 'str'"),
    ({"allOf": [{}, {"anyOf": [{"oneOf": [{"not": {"type": "str"}}]}]}]},
     "#/allOf/1/anyOf/0/oneOf/0/not/type", "unknown type 'str'"),
    ({"definitions": {"unused": {"type": "str"}}}, "#/definitions/unused/type", "unknown type 'str'"),
    ({"if": {"type": "str"}}, "#/if/type", "unknown type 'str'"),
    # A schema kept where no keyword holds one is reviewed when a $ref leads there.
    ({"$ref": "#/components/port", "components": {"port": {"type": "int"}}}, "#/components/port/type",
     "unknown type 'int'"),
    ({"properties": {"a": {"$ref": "#/x/0"}}, "x": [{"items": {"type": "int"}}]}, "#/x/0/items/type",
     "unknown type 'int'"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("schema, where, named", BAD_TYPES, ids=range(len(BAD_TYPES)))
def test_an_unknown_type_is_a_bad_schema(road, schema, where, named):
    # The document would pass or fail by the rest of the schema; either way
    # the schema is refused before it is judged.
    for text in ["x", "port: 1\n", "[1, 2]"]:
        outcome, _ = run(road, text, schema)
        assert isinstance(outcome, q.QuillfernSchemaError), (text, outcome)
        assert str(outcome).startswith(f"invalid schema: {named} at {where}"), str(outcome)
        assert outcome.schema_path == where
        assert outcome.line is None and outcome.column is None


def test_an_unknown_type_lists_the_known_ones():
    with pytest.raises(q.QuillfernSchemaError) as info:
        q.loads("x", schema={"type": "interger"})
    assert str(info.value) == ("invalid schema: unknown type 'interger' at #/type; the types are null, boolean, "
                               "object, array, number, string and integer")


def test_the_bad_schema_is_reported_before_any_violation():
    # Checking in order would stop at "required" first; the schema is refused.
    schema = {"required": ["z"], "properties": {"a": {"type": "int"}}}
    for road in ROADS:
        outcome, _ = run(road, "a: 1\n", schema)
        assert str(outcome).startswith("invalid schema: unknown type 'int' at #/properties/a/type"), (road, outcome)


# Keys that look like keywords but hold data, and every known name.
GOOD_TYPES = [
    {"type": ["null", "boolean", "object", "array", "number", "string", "integer"]},
    {"properties": {"type": {"type": "string"}}},
    {"properties": {"type": {"enum": [{"type": "nonsense"}]}}},
    {"const": {"type": "nonsense"}},
    {"x-extension": {"type": "nonsense"}},
    {"required": ["type"], "dependencies": {"type": ["items"]}},
    {"$ref": "#/definitions/a", "definitions": {"a": {"$ref": "#/definitions/a"}}},
    {"$ref": "elsewhere.json#/type"},
]


@pytest.mark.parametrize("schema", GOOD_TYPES, ids=range(len(GOOD_TYPES)))
def test_keys_that_hold_data_are_not_reviewed_as_schemas(schema):
    for road in ROADS:
        outcome, _ = run(road, "type: x\n", schema)
        assert not (isinstance(outcome, q.QuillfernSchemaError) and str(outcome).startswith("invalid schema")), \
            (road, outcome)


def test_no_document_no_review():
    # As the schema is not even converted without a document to judge.
    assert q.loads("# only a comment\n", schema={"type": "interger"}) is None
    q.loads("", schema={"type": "interger"}, option=RT)


# ------------------------------------------------------ unchecked keywords

# (schema, text, the places named in the warning) - the verdict is that of
# the schema without those keywords.
UNCHECKED = [
    ({"if": {"type": "string"}, "then": {"minLength": 3}}, "ab", ["'if' at #/if", "'then' at #/then"]),
    ({"if": {}, "else": {}}, "1", ["'if' at #/if", "'else' at #/else"]),
    ({"properties": {"when": {"format": "date-time"}}}, "when: yesterday\n", ["'format' at #/properties/when/format"]),
    ({"items": [{"contentMediaType": "application/json", "contentEncoding": "base64"}]}, "[x]",
     ["'contentMediaType' at #/items/0/contentMediaType", "'contentEncoding' at #/items/0/contentEncoding"]),
    ({"$ref": "#/definitions/d", "definitions": {"d": {"format": "email"}}}, "x",
     ["'format' at #/definitions/d/format"]),
    ({"$ref": "#/components/d", "components": {"d": {"format": "email"}}}, "x", ["'format' at #/components/d/format"]),
    # Each place once, however many references lead there and however written.
    ({"allOf": [{"$ref": "#/definitions/a~1b"}, {"$ref": "#/definitions/a~1b"}, {"$ref": "#/x/+0"},
                {"$ref": "#/x/0"}], "definitions": {"a/b": {"format": "email"}}, "x": [{"if": {}}]}, "x",
     ["'format' at #/definitions/a~1b/format", "'if' at #/x/+0/if"]),
    ({"items": [{"$ref": "#/items/1"}, {"format": "email"}]}, "[x]", ["'format' at #/items/1/format"]),
    ({"minimum": 5, "exclusiveMinimum": True}, "5", ["'exclusiveMinimum: true' at #/exclusiveMinimum"]),
    # What is checked still is.
    ({"type": "integer", "format": "int32"}, "x", ["'format' at #/format"]),
]


def unchecked_warnings(seen):
    return [m for c, m in seen if c is q.QuillfernSchemaWarning]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("schema, text, places", UNCHECKED, ids=range(len(UNCHECKED)))
def test_unchecked_keywords_give_one_warning_per_call(road, schema, text, places):
    outcome, seen = run(road, text, schema)
    messages = unchecked_warnings(seen)
    assert len(messages) == 1, seen
    assert messages[0] == ("schema keywords not checked (documents are not validated against them): "
                           + ", ".join(places))
    if schema.get("type") == "integer":
        assert isinstance(outcome, q.QuillfernSchemaError) and "expected type integer" in str(outcome)
    else:
        assert outcome == "valid"
    # Another call warns again.
    assert len(unchecked_warnings(run(road, text, schema)[1])) == 1


def test_the_warning_category_and_where_it_points():
    assert issubclass(q.QuillfernSchemaWarning, UserWarning)
    assert "QuillfernSchemaWarning" in q.__all__
    with pytest.warns(q.QuillfernSchemaWarning) as record:
        q.loads("x", schema={"format": "email"})
    assert record[0].filename == __file__  # the caller of loads


def test_many_unchecked_places_are_counted_past_ten():
    schema = {"properties": {f"p{i}": {"format": "uri"} for i in range(14)}}
    (message,) = unchecked_warnings(run("plain", "{}", schema)[1])
    assert message.endswith("'format' at #/properties/p9/format, and 4 more"), message
    assert message.count("'format'") == 10


def test_warnings_as_errors_stop_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error", q.QuillfernSchemaWarning)
        for road in ROADS:
            with pytest.raises(q.QuillfernSchemaWarning):
                ROADS[road]("x", {"format": "email"})


# Keywords the validator checks, and annotations that check nothing in any
# validator: no warning.
QUIET = [
    {"$schema": "http://json-schema.org/draft-07/schema#", "$id": "s.json", "$comment": "c", "title": "t",
     "description": "d", "default": 1, "examples": [1], "readOnly": True, "writeOnly": False},
    {"type": "object", "required": ["a"], "properties": {"a": {"enum": [1]}}, "additionalProperties": False,
     "patternProperties": {"^x": {}}, "propertyNames": {"maxLength": 9}, "minProperties": 0, "maxProperties": 9,
     "dependencies": {"a": ["a"], "b": {"const": 1}}},
    {"items": [{"const": 1}], "additionalItems": False, "minItems": 0, "maxItems": 9, "uniqueItems": True,
     "contains": {}},
    {"allOf": [{}], "anyOf": [{}], "oneOf": [{}], "not": False, "minimum": 0, "maximum": 9,
     "exclusiveMinimum": -1, "exclusiveMaximum": 10, "multipleOf": 1, "minLength": 0, "maxLength": 9,
     "pattern": ".", "const": 1},
    {"exclusiveMinimum": False},
    # Data that looks like keywords.
    {"properties": {"format": {"type": "string"}, "if": {}}, "enum": [{"format": "x"}], "x-if": {"then": 1}},
]


@pytest.mark.parametrize("schema", QUIET, ids=range(len(QUIET)))
def test_no_warning_for_what_is_checked(schema):
    for road in ROADS:
        _, seen = run(road, "a: 1\n", schema)
        assert not unchecked_warnings(seen), (road, seen)


# ------------------------------------------------------------ exact numbers

P53, P63, P64 = 2**53, 2**63, 2**64
# Integers of every size, and doubles beside them, as Python compares them.
NUMBERS = [
    0, 1, -1, 0.5, -0.0, 2.5,
    P53 - 1, P53, P53 + 1, float(P53), float(P53 + 2), P53 + 0.0 + 2,
    P63 - 1, P63, P63 + 1, -P63, -P63 - 1, float(P63), -float(P63),
    P64, P64 + 1, float(P64),
    2**127 - 1, 2**127, float(2**127), 10**40, -(10**40), 1e40, -1e40,
    2**1100, -(2**1100), 1.7976931348623157e308, -1.7976931348623157e308,
]
BOUNDS = {
    "minimum": lambda x, b: x < b,
    "maximum": lambda x, b: x > b,
    "exclusiveMinimum": lambda x, b: x <= b,
    "exclusiveMaximum": lambda x, b: x >= b,
}
WORDS = {"minimum": "is less than minimum", "maximum": "is greater than maximum",
         "exclusiveMinimum": "is not greater than", "exclusiveMaximum": "is not less than"}


def as_written(n):
    if isinstance(n, float):
        text = f"{n:f}".rstrip("0").rstrip(".")  # no exponent, no trailing zeros
        return "-0" if n == 0 and str(n).startswith("-") else text
    return str(n)


def yaml_text(n):
    return repr(n) if isinstance(n, float) else str(n)


@pytest.mark.parametrize("option", [0, RT])
@pytest.mark.parametrize("keyword", BOUNDS)
def test_bounds_compare_exactly_as_python_does(keyword, option):
    for x in NUMBERS:
        text = yaml_text(x)
        assert q.loads(text) == x and type(q.loads(text)) is type(x), text
        for b in NUMBERS:
            try:
                q.loads(text, schema={keyword: b}, option=option)
                got = None
            except q.QuillfernSchemaError as e:
                got = str(e)
            if not BOUNDS[keyword](x, b):
                assert got is None, (x, keyword, b, got)
            else:
                want = f"schema validation failed: value {as_written(x)} {WORDS[keyword]} {as_written(b)} at $"
                assert got is not None and got.startswith(want), (x, keyword, b, got)


@pytest.mark.parametrize("road", ROADS)
def test_integers_beyond_64_bits_on_every_road(road):
    # The rows as filed: a bound at the edge of int64, and one at 2**53.
    outcome, _ = run(road, "9223372036854775808\n", {"type": "integer", "maximum": 9223372036854775807})
    assert str(outcome).startswith(
        "schema validation failed: value 9223372036854775808 is greater than maximum 9223372036854775807"), outcome
    outcome, _ = run(road, "9007199254740993\n", {"maximum": 9007199254740992})
    assert str(outcome).startswith(
        "schema validation failed: value 9007199254740993 is greater than maximum 9007199254740992"), outcome
    assert run(road, "-9223372036854775809\n", {"minimum": -(2**63)})[0] != "valid"
    assert run(road, "-9223372036854775808\n", {"minimum": -(2**63)})[0] == "valid"


def test_other_radixes_and_long_integers_are_written_as_read():
    # YAML 1.2 hex, and a YAML 1.1 binary integer, beyond 64 bits.
    with pytest.raises(q.QuillfernSchemaError, match=r"value 0x10000000000000001 is greater than maximum 18446744073709551616 "):
        q.loads("0x10000000000000001", schema={"maximum": 2**64})
    assert q.loads("0x10000000000000000", schema={"maximum": 2**64}) == 2**64
    with pytest.raises(q.QuillfernSchemaError, match=r"value -0b1(0{64}) is less than minimum -18446744073709551615 "):
        q.loads("-0b1" + "0" * 64, schema={"minimum": -(2**64) + 1}, option=q.OPT_YAML_1_1)
    long = "9" * 1000
    with pytest.raises(q.QuillfernSchemaError, match=r"value 9{40}\.\.\. \(1000 digits\) is greater than maximum 5 "):
        q.loads(long, schema={"maximum": 5})


# (divisor, instance) - the verdict is that of exact arithmetic with the
# divisor as written: an integer, or a double's shortest decimal.
MULTIPLES = [
    (3, 3 * 2**70), (3, 3 * 2**70 + 1), (2**70, 2**71), (2**70, 2**71 + 2), (2**70 + 1, 5 * (2**70 + 1)),
    (2**70 + 1, -5 * (2**70 + 1)), (2**70 + 1, 2**70), (2**64, 0), (7, -(7 * 10**30)), (10**20, 10**40 + 10**20),
    (10**20, 10**40 + 1), (2, 2**60 + 1), (2.0, 2**60 + 1), (2.0, 2**60 + 2), (2.0, 2**80 + 1),
    (0.5, 2**80 + 1), (1.5, 3 * 2**60 + 1), (1.5, 3 * 2**60), (0.1, 10**25 + 1), (0.3, 10**25), (0.3, 3 * 10**25),
    (2.5, 5 * 2**70), (2.5, 5 * 2**70 + 2), (1e20, 10**40), (1e20, 10**40 + 1), (1e-300, 3 * 2**70 + 1),
    (1e16, 10**16), (1e16, 10**16 + 1), (12345.678, 12345678 * 10**20), (12345.678, 12345678 * 10**20 + 1),
    # divisors beyond every int64 but its least
    (2**63, -2**63), (2**63, 2**63 - 1), (2**63, 0), (9223372036854775808.0, -2**63), (1e19, -2**63 + 1),
    (10**300, 5), (1e300, 0),
]


def exact_multiple(x, d):
    from fractions import Fraction
    return (Fraction(x) / Fraction(repr(d) if isinstance(d, float) else d)).denominator == 1


@pytest.mark.parametrize("option", [0, RT])
@pytest.mark.parametrize("divisor, x", MULTIPLES, ids=range(len(MULTIPLES)))
def test_multiples_of_integers_are_exact(divisor, x, option):
    try:
        q.loads(str(x), schema={"multipleOf": divisor}, option=option)
        got = None
    except q.QuillfernSchemaError as e:
        got = str(e)
    if exact_multiple(x, divisor):
        assert got is None, got
    else:
        assert got is not None and got.startswith(
            f"schema validation failed: value {x} is not a multiple of {as_written(divisor)} at $"), got


def test_huge_integers_are_judged_in_linear_time():
    # A document's 2,000,000-digit integer against ordinary bounds: digit
    # counts decide, and remainders take one pass. (The round trip keeps the
    # text; a plain load would stop at Python's own digit limit after.)
    big = "7" * 2_000_000
    cases = [({"maximum": 5}, False), ({"minimum": 2**70}, True), ({"maximum": 1e308}, False),
             ({"multipleOf": 7}, True), ({"multipleOf": 2**70 + 1}, False), ({"multipleOf": 0.3}, False),
             ({"multipleOf": 0.7}, True)]
    start = time.monotonic()
    for schema, passes in cases:
        try:
            q.loads(big, schema=schema, option=RT)
            assert passes, schema
        except q.QuillfernSchemaError as e:
            assert not passes, (schema, e)
    assert time.monotonic() - start < 5
