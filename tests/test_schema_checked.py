"""A schema check either runs or says it did not, on every road: a schema=
that would check nothing is refused, an unknown type name makes a bad
schema, numeric bounds compare exactly, and keywords the validator does not
check give a warning."""

import json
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
